#include "tools/hvpeer/peer_settings.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "packets/packet_json.h"

namespace vt::hvpeer {

const char kUsage[] =
    "usage: hvpeer [--listen ADDR] [--port N] [--port-file FILE] [--cipher 0-3]\n"
    "              [--hello TEXT] [--version TEXT] [--password TEXT]\n"
    "              [--settings FILE.json] [--threads N] [--quiet]\n"
    "              [--local-credential TEXT] [--loading-ms N] [--status-values N]\n"
    "A substitute monitoring server for tests and trials. It listens on ADDR:N\n"
    "(default 127.0.0.1:12009) and runs until SIGTERM or SIGINT (Ctrl+C, or the\n"
    "console window's close on Windows), then closes every connection.\n"
    "\n"
    "options:\n"
    "  --port 0         take a free port; it is printed to stdout and written to\n"
    "                   --port-file when given\n"
    "  --cipher N       cipher offered: 0 none, 1 TEA, 2 triple DES, 3 AES\n"
    "  --hello TEXT     the hello accepted (default \"MORVEX HALVORA 15\"; empty:\n"
    "                   any)\n"
    "  --version TEXT   the server version reported (default 15.0.0.0)\n"
    "  --password TEXT  the password of the user admin (without users every\n"
    "                   login is refused)\n"
    "  --settings FILE  JSON settings, read first; the other options win\n"
    "  --threads N      connections served at once (default 64)\n"
    "  --quiet          no log line per request (connections are still logged)\n"
    "  --local-credential TEXT  the user value a local-user login must carry\n"
    "  --loading-ms N   the atlas is loading for N ms after the start\n"
    "  --status-values N  values in the status reply: 5, 10, 14 or 15 (default 10)\n"
    "\n"
    "settings file (every key optional):\n"
    "  {\"listen\": \"127.0.0.1\", \"port\": 12009, \"hello\": \"MORVEX HALVORA 15\",\n"
    "   \"cipher\": 3, \"version\": \"15.0.0.0\", \"users\": {\"admin\": \"...\"},\n"
    "   \"wrong_password_result\": 2, \"threads\": 64, \"start_timeout_ms\": 60000,\n"
    "   \"web_access\": {\"UseSSL\": -1, \"HttpsPort\": 443, \"HttpPort\": 80},\n"
    "   \"server_status\": {\"RemoteObjectCount\": 0, \"CurrentAtlasId\": 1,\n"
    "     \"CurrentAtlasName\": \"Default\", \"MonitoringEnabled\": true,\n"
    "     \"AtlasIsLoading\": false, \"ServerLocale\": \"en-US\", \"ValueCount\": 10,\n"
    "     \"LoadingMs\": 0},\n"
    "   \"current_user\": {\"AccessProfile\": 1, \"orgId\": 0, \"Name\": \"admin\",\n"
    "     \"FullName\": \"Administrator\"},\n"
    "   \"install_path\": \"C:\\\\Program Files\\\\Morvex\\\\Halvora\",\n"
    "   \"local_server_port\": 12009,\n"
    "   \"local_credential\": \"...\", \"login_exception\": \"\", \"login_drop\": false,\n"
    "   \"mib_version\": 1,\n"
    "   \"atlas_options\": {\"1\": [{\"Name\": \"General\", \"Values\": {\"Interval\": 60}}]}}\n"
    "\n"
    "requests answered: 4101 login, 4103 token check, 4113 connection id,\n"
    "4114 interface calls: IGlobalOptions GetOption(\"WebAccess\"), GetProviders,\n"
    "SetOption; IHalvoraServer GetCurrentUserInfo, GetHalvoraInstallPath,\n"
    "GetIsMonitoringEnabled, GetServerSystemVersion, GetLocalServerPort,\n"
    "GetWebConfig; IRemoteAtlasOptions GetAll, SetValues, GetValues over the\n"
    "option groups of \"atlas_options\" per atlas id, kept in memory (always\n"
    "those of the status's CurrentAtlasId); IClientPlugin WaitReady; 4117 server\n"
    "information,\n"
    "12294 server status, 12297 application name (no reply), 12298 data version\n"
    "of \"HVMIBDATA\", 65000 echo (the parameters come back as reply values),\n"
    "65020 [Boolean] the atlas is loading from now on, 65021 the application\n"
    "name announced last; server objects (4098, 4099, 4100,\n"
    "32770), among them the event manager (class 1073741824: object requests\n"
    "8194/8195 subscribe and unsubscribe an event class; broadcasts 8208 reach\n"
    "subscribed connections only); any other code, interface or method is\n"
    "refused with completion code -32768.\n";

namespace {

bool ParseInt(const std::string& text, long min, long max, int32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || value < min || value > max) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Reads `key` of `object` into `out` when present; false with `error` set
// when it has the wrong kind or range.
bool GetInt(const rapidjson::Value& object, const char* key, long min, long max, int32_t& out,
            std::string& error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsInt64() || it->value.GetInt64() < min || it->value.GetInt64() > max) {
    error = std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to " +
            std::to_string(max);
    return false;
  }
  out = static_cast<int32_t>(it->value.GetInt64());
  return true;
}

bool GetText(const rapidjson::Value& object, const char* key, std::string& out,
             std::string& error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsString()) {
    error = std::string("\"") + key + "\" must be a text";
    return false;
  }
  out.assign(it->value.GetString(), it->value.GetStringLength());
  return true;
}

bool GetBool(const rapidjson::Value& object, const char* key, bool& out, std::string& error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return true;
  if (!it->value.IsBool()) {
    error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  out = it->value.GetBool();
  return true;
}

const rapidjson::Value* GetObject(const rapidjson::Value& object, const char* key,
                                  std::string& error) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) return nullptr;
  if (!it->value.IsObject()) error = std::string("\"") + key + "\" must be an object";
  return it->value.IsObject() ? &it->value : nullptr;
}

// The status reply has these lengths only.
bool ValidValueCount(int32_t n) { return n == 5 || n == 10 || n == 14 || n == 15; }
const char kValueCountError[] = "\"ValueCount\" must be 5, 10, 14 or 15";

// {"<atlas id>": [{"Name": text, "Values": {...}}, ...], ...}
std::string ParseAtlasOptions(const rapidjson::Value& atlases, PeerAtlasOptions& out) {
  for (auto it = atlases.MemberBegin(); it != atlases.MemberEnd(); ++it) {
    int32_t atlas_id;
    if (!ParseInt(it->name.GetString(), INT32_MIN, INT32_MAX, atlas_id))
      return "\"atlas_options\" must be keyed by atlas ids";
    if (!it->value.IsArray()) return "the atlas options of an atlas must be an array of groups";
    for (const rapidjson::Value& group : it->value.GetArray()) {
      if (!group.IsObject())
        return "every atlas options group must be an object with a text \"Name\"";
      auto name = group.FindMember("Name");
      if (name == group.MemberEnd() || !name->value.IsString())
        return "every atlas options group must be an object with a text \"Name\"";
      auto values = group.FindMember("Values");
      if (values != group.MemberEnd() && !values->value.IsObject())
        return "the \"Values\" of an atlas options group must be an object";
      rapidjson::StringBuffer text;
      rapidjson::Writer<rapidjson::StringBuffer> writer(text);
      group.Accept(writer);
      out.Store(atlas_id, name->value.GetString(), PacketFromJSON(text.GetString()));
    }
  }
  return {};
}

}  // namespace

std::string ParseSettingsJson(const std::string& text, PeerSettings& s) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) {
    return std::string("invalid JSON at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
           rapidjson::GetParseError_En(doc.GetParseError());
  }
  if (!doc.IsObject()) return "the settings must be a JSON object";
  std::string error;
  bool ok =
      GetText(doc, "listen", s.listen, error) && GetInt(doc, "port", 0, 65535, s.port, error) &&
      GetText(doc, "hello", s.hello, error) && GetInt(doc, "cipher", 0, 3, s.cipher, error) &&
      GetText(doc, "version", s.version, error) &&
      GetInt(doc, "wrong_password_result", INT32_MIN, INT32_MAX, s.wrong_password_result, error) &&
      GetInt(doc, "threads", 1, 4096, s.threads, error);
  int32_t start_timeout = static_cast<int32_t>(s.start_timeout_ms);
  ok = ok && GetInt(doc, "start_timeout_ms", 1, 600000, start_timeout, error);
  s.start_timeout_ms = static_cast<uint32_t>(start_timeout);
  if (!ok) return error;
  if (const rapidjson::Value* users = GetObject(doc, "users", error)) {
    for (auto it = users->MemberBegin(); it != users->MemberEnd(); ++it) {
      if (!it->value.IsString()) return "every user's password must be a text";
      s.users[it->name.GetString()] = it->value.GetString();
    }
  }
  if (!error.empty()) return error;
  if (const rapidjson::Value* web = GetObject(doc, "web_access", error)) {
    if (!GetInt(*web, "UseSSL", INT32_MIN, INT32_MAX, s.web_access.use_ssl, error) ||
        !GetInt(*web, "HttpsPort", 0, 65535, s.web_access.https_port, error) ||
        !GetInt(*web, "HttpPort", 0, 65535, s.web_access.http_port, error))
      return error;
  }
  if (!error.empty()) return error;
  if (const rapidjson::Value* st = GetObject(doc, "server_status", error)) {
    if (!GetInt(*st, "RemoteObjectCount", 0, INT32_MAX, s.status.remote_object_count, error) ||
        !GetInt(*st, "CurrentAtlasId", INT32_MIN, INT32_MAX, s.status.current_atlas_id, error) ||
        !GetText(*st, "CurrentAtlasName", s.status.current_atlas_name, error) ||
        !GetBool(*st, "MonitoringEnabled", s.status.monitoring_enabled, error) ||
        !GetBool(*st, "AtlasIsLoading", s.status.atlas_is_loading, error) ||
        !GetText(*st, "ServerLocale", s.status.server_locale, error) ||
        !GetInt(*st, "ValueCount", 5, 15, s.status.value_count, error))
      return error;
    int32_t loading_ms = static_cast<int32_t>(s.status.loading_ms);
    if (!GetInt(*st, "LoadingMs", 0, 3600000, loading_ms, error)) return error;
    s.status.loading_ms = static_cast<uint32_t>(loading_ms);
    if (!ValidValueCount(s.status.value_count)) return kValueCountError;
  }
  if (!error.empty()) return error;
  if (const rapidjson::Value* user = GetObject(doc, "current_user", error)) {
    if (!GetInt(*user, "AccessProfile", INT32_MIN, INT32_MAX, s.current_user.access_profile,
                error) ||
        !GetInt(*user, "orgId", INT32_MIN, INT32_MAX, s.current_user.org_id, error) ||
        !GetText(*user, "Name", s.current_user.name, error) ||
        !GetText(*user, "FullName", s.current_user.full_name, error))
      return error;
  }
  if (!error.empty()) return error;
  if (!GetText(doc, "install_path", s.install_path, error) ||
      !GetInt(doc, "local_server_port", 0, 65535, s.local_server_port, error) ||
      !GetText(doc, "local_credential", s.local_credential, error) ||
      !GetText(doc, "login_exception", s.login_exception, error) ||
      !GetBool(doc, "login_drop", s.login_drop, error) ||
      !GetInt(doc, "mib_version", INT32_MIN, INT32_MAX, s.mib_version, error))
    return error;
  if (const rapidjson::Value* atlases = GetObject(doc, "atlas_options", error))
    error = ParseAtlasOptions(*atlases, *s.atlas_options);
  return error;
}

std::string LoadSettingsFile(const std::string& path, PeerSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read the settings file " + path;
  std::ostringstream text;
  text << in.rdbuf();
  std::string error = ParseSettingsJson(text.str(), settings);
  return error.empty() ? error : path + ": " + error;
}

std::string ParseCommandLine(const std::vector<std::string>& args, PeerSettings& s,
                             bool& show_help) {
  show_help = false;
  // The settings file first, so that the options given with it win.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--settings") {
      std::string error = LoadSettingsFile(args[i + 1], s);
      if (!error.empty()) return error;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      show_help = true;
      return {};
    }
    if (arg == "--quiet") {
      s.log_requests = false;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value for " + arg + " (see --help)";
    const std::string& value = args[++i];
    if (arg == "--listen") {
      s.listen = value;
    } else if (arg == "--port") {
      if (!ParseInt(value, 0, 65535, s.port)) return "invalid port: " + value;
    } else if (arg == "--port-file") {
      s.port_file = value;
    } else if (arg == "--cipher") {
      if (!ParseInt(value, 0, 3, s.cipher)) return "invalid cipher (0-3): " + value;
    } else if (arg == "--hello") {
      s.hello = value;
    } else if (arg == "--version") {
      s.version = value;
    } else if (arg == "--password") {
      s.users["admin"] = value;
    } else if (arg == "--local-credential") {
      s.local_credential = value;
    } else if (arg == "--loading-ms") {
      int32_t ms = 0;
      if (!ParseInt(value, 0, 3600000, ms)) return "invalid loading time: " + value;
      s.status.loading_ms = static_cast<uint32_t>(ms);
    } else if (arg == "--status-values") {
      if (!ParseInt(value, 5, 15, s.status.value_count) || !ValidValueCount(s.status.value_count))
        return "invalid status value count (5, 10, 14 or 15): " + value;
    } else if (arg == "--threads") {
      if (!ParseInt(value, 1, 4096, s.threads)) return "invalid thread count: " + value;
    } else if (arg == "--settings") {
      // read above
    } else {
      return "unknown option " + arg + " (see --help)";
    }
  }
  return {};
}

}  // namespace vt::hvpeer
