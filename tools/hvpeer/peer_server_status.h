// The substitute server's side of the monitoring-server client: the status
// reply (5, 10, 14 or 15 values, with an atlas that is loading for a while
// or until a test says otherwise), the announced application name, the data
// version of the MIB store, and the logins: by user and password, and the
// local-user login whose user name is a property packet's text with "user"
// set to this machine's local credential and an empty password.
//
// Test requests (this server only):
//   65020 [Boolean]  the atlas is loading (true) or loaded (false) from now on
//   65021            answers the application name announced last (12297)
//
// Thread-safety: the shared state is locked; Answer* run on many connection
// threads at once.
#ifndef VT_TOOLS_HVPEER_PEER_SERVER_STATUS_H_
#define VT_TOOLS_HVPEER_PEER_SERVER_STATUS_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "packets/packet.h"
#include "platform/mutex.h"

namespace vt::hvpeer {

class PeerState;
struct ConnectionContext;

constexpr uint32_t kDataVersion = 12298;
constexpr uint32_t kSetAtlasLoading = 65020;
constexpr uint32_t kAnnouncedApplication = 65021;

// What the status requests change while the server runs.
class StatusState {
 public:
  StatusState() : started_(std::chrono::steady_clock::now()) {}

  // The setting's flag, or loading for loading_ms after the start, unless a
  // test request has decided.
  bool AtlasIsLoading(bool setting, uint32_t loading_ms);
  void SetAtlasLoading(bool loading);
  void SetAnnouncedApplication(const std::string& name);
  std::string AnnouncedApplication();

 private:
  Mutex mu_;
  const std::chrono::steady_clock::time_point started_;
  std::optional<bool> loading_;
  std::string announced_;
};

// Request 12294.
void AnswerServerStatus(PeerState& state, const PacketPtr& response, std::string& note);
// Request 4101. Throws Refusal for a configured login failure; sets the
// context to drop the connection unanswered when so configured.
void AnswerLogin(PeerState& state, ConnectionContext& context, const PacketPtr& params,
                 const PacketPtr& response, std::string& note);
// Request 12297 (no answer goes back).
void AnswerApplicationName(PeerState& state, const PacketPtr& params, std::string& note);
// 12298 and the test requests above; false for any other code.
bool AnswerStatusRequests(PeerState& state, uint32_t code, const PacketPtr& params,
                          const PacketPtr& response, std::string& note);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_SERVER_STATUS_H_
