/*
 * Builds the PeerSettings of the substitute server from a JSON settings file, two environment
 * variables and the command line, where each later source overrides the one before it. The JSON
 * text is parsed once into a packet tree by PacketFromJSON. That tree is then walked as lists of
 * named members, and small getters leave a setting unchanged when its key is absent. Every problem
 * comes back as a one-line text rather than an exception, and an empty text means success. A
 * failure can leave the settings partly updated by the keys read before it, so a caller should
 * discard them on error.
 */
#include "tools/hvpeer/peer_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "packets/packet_json.h"
#include "tools/hvpeer/json_error.h"

namespace vt::hvpeer {

// The defaults named here are those of the PeerSettings initializers, and the ranges are those
// checked by ParseCommandLine and ParseSettingsJson; the text has to be kept in step with both by
// hand.
const char kUsage[] =
    "usage: hvpeer [--listen ADDR] [--port N] [--port-file FILE] [--cipher 0-3]\n"
    "              [--hello TEXT] [--version TEXT] [--password TEXT]\n"
    "              [--settings FILE.json] [--threads N] [--start-timeout-ms N]\n"
    "              [--quiet]\n"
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
    "                   login is refused); the command line shows in the\n"
    "                   process list, so rather set HVPEER_PASSWORD or \"users\"\n"
    "                   in the settings file\n"
    "  --settings FILE  JSON settings (at most 1 MB), read first; then the\n"
    "                   environment variables; the other options win\n"
    "  --threads N      connections served at once, one thread each (default\n"
    "                   256); a connection past the limit is logged and closed\n"
    "                   at once\n"
    "  --start-timeout-ms N  a connection that has not finished its connection\n"
    "                   start within N ms is closed (default 10000)\n"
    "  --quiet          no log line per request (connections are still logged)\n"
    "  --local-credential TEXT  the user value a local-user login must carry\n"
    "                   (rather HVPEER_LOCAL_CREDENTIAL or \"local_credential\")\n"
    "  --loading-ms N   the atlas is loading for N ms after the start\n"
    "  --status-values N  values in the status reply: 5, 10, 14 or 15 (default 10)\n"
    "\n"
    "environment: HVPEER_PASSWORD (the password of admin), HVPEER_LOCAL_CREDENTIAL.\n"
    "The log never shows a password, a credential or a token.\n"
    "\n"
    "settings file (every key optional):\n"
    "  {\"listen\": \"127.0.0.1\", \"port\": 12009, \"hello\": \"MORVEX HALVORA 15\",\n"
    "   \"cipher\": 3, \"version\": \"15.0.0.0\", \"users\": {\"admin\": \"...\"},\n"
    "   \"wrong_password_result\": 2, \"threads\": 256, \"start_timeout_ms\": 10000,\n"
    "   \"token_grace_ms\": 60000, \"max_queued_events\": 256,\n"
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

// Accepts only a whole decimal number within [min, max] and leaves `out` untouched otherwise. For
// example, "12x" fails on the leftover character and "99999999999" fails on the range or on
// ERANGE. strtol skips leading white space and takes a sign, so " -5" parses.
bool ParseInt(const std::string& text, long min, long max, int32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno only on failure, so a stale value from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || value < min || value > max) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// The settings are read once, by the packet reader, which bounds the
// nesting and checks the encoding. It keeps each member of an object as a
// named packet holding the member's values: an object's members are such
// packets (one packet named like the member for an object of one member), an
// array is one array value, a scalar one value. A member with no values is an
// empty object or, as the only member of its object, an empty array.
struct Member {
  std::string name;
  // Points into the packet tree parsed from the settings text, so a Members list must not outlive
  // that tree.
  const TVariantArray* values;
};
using Members = std::vector<Member>;

// The members held by `values` (a member's values); false when they are not
// an object's.
bool MembersOfValues(const TVariantArray& values, Members& out) {
  out.clear();
  for (const Variant& v : values) {
    IPacket* p = PacketOfValue(v);
    // A value that is not a packet, or a packet that is neither typed nor a property, shows that
    // these values are not an object's members; an array of numbers is one example.
    if (!p || !(p->IsTyped() || p->IsProperty())) return false;
    out.push_back({p->GetTypeName(), &p->RawData()});
  }
  return true;
}

// The members of an object that stands as one value (the root, an element
// of an array); false when `v` is not an object.
bool MembersOfValue(const Variant& v, Members& out) {
  IPacket* p = PacketOfValue(v);
  if (!p) return false;
  // A typed packet is the one-member case: the packet itself is the single member, named by its
  // type name.
  if (p->IsTyped()) {
    out.assign(1, Member{p->GetTypeName(), &p->RawData()});
    return true;
  }
  return MembersOfValues(p->RawData(), out);
}

// Linear search that returns the first member with the name, or null.
const Member* Find(const Members& members, const char* key) {
  for (const Member& m : members)
    if (m.name == key) return &m;
  return nullptr;
}

// The one value of a scalar member, or null.
const Variant* Scalar(const Member& m) {
  // No values (an empty object or array) or several values are not a scalar.
  if (m.values->size() != 1) return nullptr;
  const Variant& v = (*m.values)[0];
  // Arrays and nested packets (objects) are refused, so a setting cannot be given as a list or an
  // object.
  return v.IsArray() || PacketOfValue(v) ? nullptr : &v;
}

// Reads `key` of `object` into `out` when present; false with `error` set
// when it has the wrong kind or range.
bool GetInt(const Members& object, const char* key, long min, long max, int32_t& out,
            std::string& error) {
  const Member* m = Find(object, key);
  // An absent key succeeds without touching `out`, which is how missing keys keep their defaults.
  if (!m) return true;
  const Variant* v = Scalar(*m);
  // Only a value the reader typed as kVarInt64 passes, so a quoted "1" is refused just as an
  // out-of-range number is.
  if (!v || v->Type() != kVarInt64 || v->ToInt64() < min || v->ToInt64() > max) {
    error = std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to " +
            std::to_string(max);
    return false;
  }
  out = static_cast<int32_t>(v->ToInt64());
  return true;
}

bool TextOf(const Member& m, std::string& out, std::string& error) {
  const Variant* v = Scalar(m);
  // Checked before the text test so that a date-like text gets its own message instead of the
  // generic one.
  if (v && v->Type() == kVarDate) {
    // The reader takes date-time texts for dates; the text itself is gone.
    error = "\"" + m.name + "\" must be a text that is not a date and time";
    return false;
  }
  if (!v || !v->IsString()) {
    error = "\"" + m.name + "\" must be a text";
    return false;
  }
  out = v->ToString();
  return true;
}

bool GetText(const Members& object, const char* key, std::string& out, std::string& error) {
  const Member* m = Find(object, key);
  // An absent key succeeds; a present key must hold a text.
  return !m || TextOf(*m, out, error);
}

bool GetBool(const Members& object, const char* key, bool& out, std::string& error) {
  const Member* m = Find(object, key);
  if (!m) return true;
  const Variant* v = Scalar(*m);
  // Only a real JSON boolean passes; 0 and 1 are refused.
  if (!v || v->Type() != kVarBoolean) {
    error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  out = v->ToBool();
  return true;
}

// The members of the object at `key`; false when it is absent, and also
// with `error` set when it is not an object. `empty_array` says that a
// member without values was an empty array.
bool GetObject(const Members& object, const char* key, Members& out, std::string& error,
               bool empty_array = false) {
  const Member* m = Find(object, key);
  // Absent returns false with `error` untouched, while a bad value returns false with `error` set,
  // so callers test `error` after a false result.
  if (!m) return false;
  // With `empty_array`, a member without values came from `[]` and is refused instead of being
  // read as an empty object.
  if ((empty_array && m->values->empty()) || !MembersOfValues(*m->values, out)) {
    error = std::string("\"") + key + "\" must be an object";
    return false;
  }
  return true;
}

// The status reply has these lengths only.
bool ValidValueCount(int32_t n) { return n == 5 || n == 10 || n == 14 || n == 15; }
// Used after the range check of 5 to 15, so a count such as 7 gets this message.
const char kValueCountError[] = "\"ValueCount\" must be 5, 10, 14 or 15";

// {"<atlas id>": [{"Name": text, "Values": {...}}, ...], ...}
std::string ParseAtlasOptions(const Members& atlases, PeerAtlasOptions& out) {
  const char kGroupError[] = "every atlas options group must be an object with a text \"Name\"";
  for (const Member& atlas : atlases) {
    int32_t atlas_id;
    // Keys must be decimal int32 texts, such as "1" or "-3"; a key like "x" is refused.
    if (!ParseInt(atlas.name, INT32_MIN, INT32_MAX, atlas_id))
      return "\"atlas_options\" must be keyed by atlas ids";
    // An atlas without values is an empty object, or an empty array as the
    // only atlas given; either way no groups, which is refused.
    const TVariantArray& values = *atlas.values;
    // The groups of one atlas must arrive as exactly one array of variants; a scalar, an object or
    // no value fails here.
    if (values.size() != 1 || values[0].Type() != (kVarArray | kVarVariant))
      return "the atlas options of an atlas must be an array of groups";
    const VarArray& groups = *values[0].Array();
    for (size_t i = 0; i < groups.Count(); ++i) {
      Members group;
      // Each element of the array must itself be an object.
      if (!MembersOfValue(groups.Items()[i], group)) return kGroupError;
      const Member* name = Find(group, "Name");
      std::string name_text, ignored;
      // The detail from TextOf is dropped in favour of the shared group message.
      if (!name || !TextOf(*name, name_text, ignored)) return kGroupError;
      Members group_values;
      // "Values" is optional; when present it must be an object. Its members are only checked here
      // and not kept separately.
      if (const Member* v = Find(group, "Values"); v && !MembersOfValues(*v->values, group_values))
        return "the \"Values\" of an atlas options group must be an object";
      // The whole group element, "Name" and "Values" included, is handed to Store as a packet.
      out.Store(atlas_id, name_text, VarToPacket(groups.Items()[i]));
    }
  }
  // An empty text reports that every atlas was accepted.
  return {};
}

// The four white-space characters that JSON allows between tokens.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string ParseSettingsJson(const std::string& text, PeerSettings& s) {
  // The size is checked before any parsing, so an oversized text is refused without being read
  // into a tree.
  if (text.size() > kMaxSettingsBytes) return "larger than 1 MB";
  PacketPtr root;
  try {
    root = PacketFromJSON(text);
  } catch (const std::exception&) {
    // Malformed text throws from PacketFromJSON, and the reason is then worked out afresh from the
    // text by WhyNotJson.
    return WhyNotJson(text);
  }
  const size_t first = std::find_if_not(text.begin(), text.end(), IsJsonSpace) - text.begin();
  // Empty or white-space-only text is handled here, before `text[first]` is indexed.
  if (first == text.size()) return WhyNotJson(text);  // no document at all
  Members doc;
  // The first non-space character must be '{', so a top-level array or scalar is refused even when
  // the reader accepts it.
  if (text[first] != '{' || !root || !MembersOfValue(PacketAsValue(root.get()), doc))
    return "the settings must be a JSON object";
  // In a document of one member, an empty array and an empty object leave
  // the member alike; the text, a valid object, tells them apart by what
  // stands before its closing brace.
  const size_t closing = text.find_last_not_of(" \t\n\r");
  // `closing` is the final '}' and `before` is the last non-space character ahead of it. For
  // `{"users": []}` that is ']', and for `{"users": {}}` it is '}'. A valid object is at least
  // "{}", so `closing - 1` cannot underflow.
  const size_t before = text.find_last_not_of(" \t\n\r", closing - 1);
  // Only a document of one value-less member is ambiguous; with more members, the empty array and
  // the empty object are told apart elsewhere, as the comment on Member notes.
  const bool empty_array = doc.size() == 1 && doc[0].values->empty() && text[before] == ']';
  std::string error;
  // The && chain stops at the first failing key, so `error` names that key alone.
  bool ok =
      GetText(doc, "listen", s.listen, error) && GetInt(doc, "port", 0, 65535, s.port, error) &&
      GetText(doc, "hello", s.hello, error) && GetInt(doc, "cipher", 0, 3, s.cipher, error) &&
      GetText(doc, "version", s.version, error) &&
      GetInt(doc, "wrong_password_result", INT32_MIN, INT32_MAX, s.wrong_password_result, error) &&
      GetInt(doc, "threads", 1, 4096, s.threads, error) &&
      GetInt(doc, "max_queued_events", 1, 1000000, s.max_queued_events, error);
  // GetInt writes int32, so the unsigned fields go through temporaries. Their ranges fit in int32,
  // so the round trip is exact. When `ok` is already false, GetInt is skipped and the temporary
  // writes back the unchanged value.
  int32_t start_timeout = static_cast<int32_t>(s.start_timeout_ms);
  ok = ok && GetInt(doc, "start_timeout_ms", 1, 600000, start_timeout, error);
  s.start_timeout_ms = static_cast<uint32_t>(start_timeout);
  int32_t token_grace = static_cast<int32_t>(s.token_grace_ms);
  ok = ok && GetInt(doc, "token_grace_ms", 0, 86400000, token_grace, error);
  s.token_grace_ms = static_cast<uint32_t>(token_grace);
  if (!ok) return error;
  Members object;
  // Users from the file are added to the map, and a name already present is overwritten.
  if (GetObject(doc, "users", object, error, empty_array)) {
    for (const Member& user : object) {
      std::string password, ignored;
      // The detail from TextOf is dropped; a password such as 1234 must be quoted.
      if (!TextOf(user, password, ignored)) return "every user's password must be a text";
      s.users[user.name] = password;
    }
  }
  // Reached after GetObject returned false: an empty `error` means the key was absent, otherwise
  // the object was malformed.
  if (!error.empty()) return error;
  if (GetObject(doc, "web_access", object, error, empty_array)) {
    if (!GetInt(object, "UseSSL", INT32_MIN, INT32_MAX, s.web_access.use_ssl, error) ||
        !GetInt(object, "HttpsPort", 0, 65535, s.web_access.https_port, error) ||
        !GetInt(object, "HttpPort", 0, 65535, s.web_access.http_port, error))
      return error;
  }
  if (!error.empty()) return error;
  if (GetObject(doc, "server_status", object, error, empty_array)) {
    if (!GetInt(object, "RemoteObjectCount", 0, INT32_MAX, s.status.remote_object_count, error) ||
        !GetInt(object, "CurrentAtlasId", INT32_MIN, INT32_MAX, s.status.current_atlas_id, error) ||
        !GetText(object, "CurrentAtlasName", s.status.current_atlas_name, error) ||
        !GetBool(object, "MonitoringEnabled", s.status.monitoring_enabled, error) ||
        !GetBool(object, "AtlasIsLoading", s.status.atlas_is_loading, error) ||
        !GetText(object, "ServerLocale", s.status.server_locale, error) ||
        !GetInt(object, "ValueCount", 5, 15, s.status.value_count, error))
      return error;
    int32_t loading_ms = static_cast<int32_t>(s.status.loading_ms);
    if (!GetInt(object, "LoadingMs", 0, 3600000, loading_ms, error)) return error;
    s.status.loading_ms = static_cast<uint32_t>(loading_ms);
    // The range of 5 to 15 was checked above, and this narrows the count to the four lengths the
    // reply has.
    if (!ValidValueCount(s.status.value_count)) return kValueCountError;
  }
  if (!error.empty()) return error;
  if (GetObject(doc, "current_user", object, error, empty_array)) {
    if (!GetInt(object, "AccessProfile", INT32_MIN, INT32_MAX, s.current_user.access_profile,
                error) ||
        !GetInt(object, "orgId", INT32_MIN, INT32_MAX, s.current_user.org_id, error) ||
        !GetText(object, "Name", s.current_user.name, error) ||
        !GetText(object, "FullName", s.current_user.full_name, error))
      return error;
  }
  if (!error.empty()) return error;
  // The remaining top-level scalars, each optional.
  if (!GetText(doc, "install_path", s.install_path, error) ||
      !GetInt(doc, "local_server_port", 0, 65535, s.local_server_port, error) ||
      !GetText(doc, "local_credential", s.local_credential, error) ||
      !GetText(doc, "login_exception", s.login_exception, error) ||
      !GetBool(doc, "login_drop", s.login_drop, error) ||
      !GetInt(doc, "mib_version", INT32_MIN, INT32_MAX, s.mib_version, error))
    return error;
  if (GetObject(doc, "atlas_options", object, error, empty_array))
    error = ParseAtlasOptions(object, *s.atlas_options);
  return error;
}

std::string LoadSettingsFile(const std::string& path, PeerSettings& settings) {
  // The deleter closes the file on every return path. Binary mode keeps the bytes unchanged on
  // Windows.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return "cannot read the settings file " + path;
  // Read in pieces up to one byte past the limit, so that an endless file
  // (a device, a pipe that keeps writing) ends the read at once.
  std::string text;
  // 64 KiB on the stack per piece.
  char chunk[64 * 1024];
  // At most one piece past the limit is read. A file of exactly 1 MiB fills 16 pieces, the 17th
  // read returns 0 and the file is accepted. A 2 MiB file stops after 17 pieces at 1 MiB plus 64
  // KiB, which ParseSettingsJson then refuses.
  while (text.size() <= kMaxSettingsBytes) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, got);
    // A short read means end of file or a read error; ferror below tells the two apart.
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return "cannot read the settings file " + path;
  std::string error = ParseSettingsJson(text, settings);
  // Only errors get the file's path as a prefix.
  return error.empty() ? error : "settings file " + path + ": " + error;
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
  // An empty variable counts as unset. A set one replaces the admin password from the file, while
  // the options still override it.
  if (const char* password = std::getenv(kPasswordVariable); password && *password)
    s.users["admin"] = password;
  if (const char* credential = std::getenv(kLocalCredentialVariable); credential && *credential)
    s.local_credential = credential;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so options after -h are not applied; those before it already are.
    if (arg == "-h" || arg == "--help") {
      show_help = true;
      return {};
    }
    if (arg == "--quiet") {
      s.log_requests = false;
      continue;
    }
    // Every argument except --quiet and the help flags needs a value, so an unknown option given
    // last is reported as missing its value.
    if (i + 1 >= args.size()) return "missing value for " + arg + " (see --help)";
    // Consumes the value so the loop resumes at the next option.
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
      // The range check lets 7 through and ValidValueCount then refuses it.
      if (!ParseInt(value, 5, 15, s.status.value_count) || !ValidValueCount(s.status.value_count))
        return "invalid status value count (5, 10, 14 or 15): " + value;
    } else if (arg == "--threads") {
      if (!ParseInt(value, 1, 4096, s.threads)) return "invalid thread count: " + value;
    } else if (arg == "--start-timeout-ms") {
      int32_t ms = 0;
      if (!ParseInt(value, 1, 600000, ms)) return "invalid start time-out: " + value;
      s.start_timeout_ms = static_cast<uint32_t>(ms);
    } else if (arg == "--settings") {
      // read above
    } else {
      return "unknown option " + arg + " (see --help)";
    }
  }
  return {};
}

}  // namespace vt::hvpeer
