// What the substitute monitoring server answers: from the command line and
// an optional JSON settings file.
//
// Thread-compatible; the server reads a finished PeerSettings from many
// threads without changing it.
#ifndef VT_TOOLS_HVPEER_PEER_SETTINGS_H_
#define VT_TOOLS_HVPEER_PEER_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/hvpeer/peer_atlas_options.h"

namespace vt::hvpeer {

struct WebAccessOption {
  int32_t use_ssl = 0;  // -1 means true, as the client reads it
  int32_t https_port = 443;
  int32_t http_port = 80;
};

// The values of the server-status reply, in wire order.
struct ServerStatus {
  int32_t remote_object_count = 0;
  int32_t current_atlas_id = 1;
  std::string current_atlas_name = "Default";
  bool monitoring_enabled = true;
  bool atlas_is_loading = false;
  std::string server_locale = "en-US";
  // Values in the reply: 5, 10, 14 or 15.
  int32_t value_count = 10;
  // The atlas is loading this long after the server's start.
  uint32_t loading_ms = 0;
};

// The profile IHalvoraServer.GetCurrentUserInfo answers.
struct CurrentUserProfile {
  int32_t access_profile = 1;
  int32_t org_id = 0;
  std::string name = "admin";
  std::string full_name = "Administrator";
};

struct PeerSettings {
  std::string listen = "127.0.0.1";
  int32_t port = 12009;                     // 0: a free port
  std::string port_file;                    // where the port actually bound is written
  std::string hello = "MORVEX HALVORA 15";  // empty: any hello is accepted
  int32_t cipher = 0;                       // TEncryptionType offered, 0-3
  std::string version = "15.0.0.0";
  std::map<std::string, std::string> users;  // user name -> password
  int32_t wrong_password_result = 2;         // login result for a refused login
  WebAccessOption web_access;
  ServerStatus status;
  CurrentUserProfile current_user;
  std::string install_path = "C:\\Program Files\\Morvex\\Halvora";
  int32_t local_server_port = 12009;  // what IHalvoraServer reports
  // Connections served at once, each on a thread of its own; one past it
  // is closed as soon as it arrives (and logged), never left waiting.
  int32_t threads = 256;
  // A connection that has not finished its connection start by then is
  // closed, so that half a hello holds a thread only this long.
  uint32_t start_timeout_ms = 10000;
  // A token stays valid while a connection that logged in or presented it
  // is open, and this long after the last such one closes (for a client's
  // reconnect).
  uint32_t token_grace_ms = 60000;
  // Broadcast events queued for a connection that does not read them
  // before it is closed.
  int32_t max_queued_events = 256;
  // One log line per request (off for load tests and benchmarks).
  bool log_requests = true;
  // Login answers wait this long (for tests of a client's time-out).
  uint32_t login_delay_ms = 0;
  // The user value of a local-user login (empty: every such login fails).
  std::string local_credential;
  // Logins end in a server exception of this class (empty: they do not).
  std::string login_exception;
  // Logins close the connection without an answer.
  bool login_drop = false;
  // Data version of the "HVMIBDATA" store.
  int32_t mib_version = 1;
  // Creations of objects of this class are never answered (0: none), as by
  // a server that stalls after the login.
  int32_t unanswered_class = 0;
  // Each subscription of a connection's event manager is followed by one
  // event of the subscribed class (as a server whose data changes at once).
  bool event_on_subscribe = false;
  // The atlas options kept in memory; copies of these settings share them
  // (the server changes them through IRemoteAtlasOptions.SetValues).
  std::shared_ptr<PeerAtlasOptions> atlas_options = std::make_shared<PeerAtlasOptions>();
};

// A settings file beyond this is refused unread.
constexpr size_t kMaxSettingsBytes = size_t{1} << 20;

// Reads the JSON settings file into `settings` (keys that are missing keep
// their value). Returns an empty text on success, else one line naming the
// file and the problem. Never throws: text that is too large, nested too
// deeply, not UTF-8 or not JSON is such an error.
std::string LoadSettingsFile(const std::string& path, PeerSettings& settings);
// The same for JSON text (the error without the file's name).
std::string ParseSettingsJson(const std::string& text, PeerSettings& settings);

// Environment variables that hold secrets, so that they stay out of the
// process list.
constexpr char kPasswordVariable[] = "HVPEER_PASSWORD";
constexpr char kLocalCredentialVariable[] = "HVPEER_LOCAL_CREDENTIAL";

// Applies the command line: the settings file first, then the environment
// variables above, then every other option over them. Returns an empty text
// on success, else a one-line error. `show_help` is set for -h/--help.
std::string ParseCommandLine(const std::vector<std::string>& args, PeerSettings& settings,
                             bool& show_help);

extern const char kUsage[];

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_SETTINGS_H_
