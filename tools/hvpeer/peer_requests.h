// The requests the substitute monitoring server answers, on decoded packets:
// a request [id, code, reply size, parameters...] in, the response
// [id, completion code, values...] out.
//
// Thread-safety: Answer may run on many connections' threads at once.
#ifndef VT_TOOLS_HVPEER_PEER_REQUESTS_H_
#define VT_TOOLS_HVPEER_PEER_REQUESTS_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "packets/packet.h"
#include "platform/mutex.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_server_status.h"
#include "tools/hvpeer/peer_settings.h"

namespace vt::hvpeer {

constexpr uint32_t kLogin = 4101;
constexpr uint32_t kAuthenticate = 4103;
constexpr uint32_t kConnectionId = 4113;
constexpr uint32_t kInvoke = 4114;
constexpr uint32_t kServerInfo = 4117;
constexpr uint32_t kServerStatus = 12294;
constexpr uint32_t kApplicationName = 12297;
// Not a request of the real server: replies with its own parameters, for
// transport tests.
constexpr uint32_t kEcho = 65000;

constexpr int32_t kServerExceptionCode = -32768;
// The interface call's marker value before the interface's GUID.
constexpr uint32_t kInterfaceCallTag = 12289;

// What the connection's log line says about one request; never a password.
struct RequestOutcome {
  uint32_t id = 0;
  uint32_t code = 0;
  int32_t completion_code = 0;
  bool replied = false;
  std::string note;
};

// State shared by all connections of one server.
class PeerState {
 public:
  explicit PeerState(const PeerSettings& settings) : settings_(settings) {}
  const PeerSettings& settings() const { return settings_; }

  int32_t NewConnectionId() { return ++last_connection_id_; }
  void ConnectionOpened() { ++open_connections_; }
  void ConnectionClosed() { --open_connections_; }
  int32_t OpenConnections() const { return open_connections_.load(); }

  // Tokens live with the connections that hold them: the one that logged in
  // and those that presented the token since. A connection holds one token
  // at a time (a new login ends the one it had); a token whose last holder
  // closed stays valid for settings().token_grace_ms, so that a client's
  // reconnect can present it.
  std::string NewToken(int32_t connection_id);
  // Whether `token` is valid; when it is, `connection_id` holds it from now.
  bool AcceptToken(const std::string& token, int32_t connection_id);
  // At the connection's end.
  void ReleaseTokensOf(int32_t connection_id);
  size_t TokenCount();

  // Named locks, held by one connection at a time.
  bool AcquireLock(const std::string& name, int32_t connection_id);
  void ReleaseLock(const std::string& name, int32_t connection_id);
  std::string LockInfo(const std::string& name);
  void ReleaseLocksOf(int32_t connection_id);

  // Connections that hear broadcast events. `push` must not block: a
  // broadcast calls it on the broadcasting connection's thread (outside
  // every lock here), for each listener in turn.
  void AddListener(int32_t connection_id, std::function<void(const PacketPtr&)> push);
  void RemoveListener(int32_t connection_id);
  void Broadcast(const PacketPtr& event);

  StatusState& status_state() { return status_state_; }

 private:
  StatusState status_state_;
  Mutex locks_mu_;
  std::map<std::string, int32_t> locks_;
  Mutex listeners_mu_;
  std::map<int32_t, std::shared_ptr<const std::function<void(const PacketPtr&)>>> listeners_;
  const PeerSettings settings_;
  std::atomic<int32_t> last_connection_id_{0};
  std::atomic<int32_t> open_connections_{0};
  struct TokenEntry {
    int holders = 0;
    std::chrono::steady_clock::time_point released;
  };
  void ReleaseHeldToken(int32_t connection_id, bool closing);
  void DropExpiredTokens();
  Mutex tokens_mu_;
  std::map<std::string, TokenEntry> tokens_;
  std::map<int32_t, std::string> held_tokens_;
  // Tokens without a holder, oldest first (the grace period is the same
  // for each, so this is also the order in which they expire).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> released_tokens_;
};

// Answers one request of connection `connection_id`. Returns the response,
// or null when the request expects none (reply size below 0) or is not a
// request at all. A request that cannot be read is refused like an unknown
// code.
PacketPtr Answer(PeerState& state, int32_t connection_id, const PacketPtr& request,
                 RequestOutcome& outcome);
// The same with the connection's own state (objects, pushed events, what to
// do after the answer).
PacketPtr Answer(PeerState& state, ConnectionContext& context, const PacketPtr& request,
                 RequestOutcome& outcome);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_REQUESTS_H_
