// The requests of the substitute server beyond login and server information:
// server-side objects (create, close, object requests, a batch create, the
// asynchronous-request executor, a proxy object), named locks, the
// sub-server hand-over, managed interfaces, broadcast events, and requests
// for tests (sleep, hold, drop, pushed events, out-of-order answers).
//
// Thread-safety: one ConnectionContext per connection thread; the shared
// parts live in PeerState under its locks.
#ifndef VT_TOOLS_HVPEER_PEER_OBJECTS_H_
#define VT_TOOLS_HVPEER_PEER_OBJECTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "packets/packet.h"
#include "tools/hvpeer/peer_events.h"

namespace vt::hvpeer {

class PeerState;

constexpr uint32_t kObjCreate = 4098;
constexpr uint32_t kObjRequest = 4099;
constexpr uint32_t kObjClose = 4100;
constexpr uint32_t kLoginEx = 4104;
constexpr uint32_t kSetConnectionInfo = 4116;
constexpr uint32_t kAcquireLock = 4128;
constexpr uint32_t kReleaseLock = 4129;
constexpr uint32_t kGetLockInfo = 4130;
constexpr uint32_t kSubServerConnect = 4322;
constexpr uint32_t kManagedInterfaces = 4327;
constexpr uint32_t kTextPair = 4328;
constexpr uint32_t kBroadcast = 8208;
constexpr uint32_t kCreateObjects = 32770;
// Requests of this server only, for tests:
// [ms] -> waits, then answers [ms].
constexpr uint32_t kSleep = 65001;
// Never answered.
constexpr uint32_t kHold = 65002;
// [ms] -> waits, then closes the connection without an answer.
constexpr uint32_t kDrop = 65003;
// [count, event class, optional padding bytes per event] -> count events
// pushed with id 0, then the answer.
constexpr uint32_t kPushEvents = 65004;
// Echo whose answers are held back and sent in reverse order.
constexpr uint32_t kShuffledEcho = 65005;
// Refused as "EServerAccessDenied".
constexpr uint32_t kDenied = 65006;
// [code] -> answered with that completion code and no values.
constexpr uint32_t kCompletionCode = 65007;
// As a job of a proxy's own executor: ends with the server exception
// "EJobFailed" ("The job failed"). (kSleep as such a job ends after the
// milliseconds asked for, answering them.)
constexpr uint32_t kFailingJob = 65010;
// [id] -> an answer [id, 0] pushed before this request's own, as a
// server answering a request the client gave up on would.
constexpr uint32_t kStrayAnswer = 65011;

// Class tags with a meaning here.
constexpr int32_t kAsyncExecutorClass = 0x20000000;
constexpr int32_t kProxyClass = 7;
// Never created: its creation is refused.
constexpr int32_t kRefusedClass = 0x7FFFFFFF;
// Sub-servers that accept the hand-over (besides any "CLIENTPLUGIN:" name).
constexpr char kKnownSubServer[] = "ANALYTICS";

// A refusal the client turns into a server exception (class, message).
struct Refusal {
  std::string class_name;
  std::string message;
};

// What the connection's thread does after sending the answer.
enum class AfterAnswer { kNothing, kSubServerHandOver, kDrop, kHoldBack };

// The job of a proxy's own executor (created with [use events, owner,
// true]): the proxy's ordinary requests run there one after the other.
struct PrivateJob {
  int32_t owner = 0;
  bool running = false;
  bool finished = false;
  int32_t hash = 0;
  std::chrono::steady_clock::time_point due{};
  int32_t completion_code = 0;
  std::string e_class, e_message;
  PacketPtr result;
};

struct ConnectionContext {
  // kCompletionCode: the code the answer carries.
  int32_t completion_code = 0;
  int32_t id = 0;
  std::map<int32_t, int32_t> objects;  // handle -> class tag
  // Executors of asynchronous requests that report by event: executor
  // handle -> the handle of the object that owns the request.
  std::map<int32_t, int32_t> executor_owners;
  // Executors of proxies' own jobs, by executor handle.
  std::map<int32_t, PrivateJob> private_jobs;
  int32_t last_handle = 0;
  // Sends a message on this connection (events pushed before an answer).
  std::function<void(const PacketPtr&)> push;
  // The event classes the connection's event manager subscribed to.
  std::shared_ptr<EventSubscriptions> subscriptions = std::make_shared<EventSubscriptions>();
  AfterAnswer after = AfterAnswer::kNothing;
  // False where nobody waits on a connection (fuzzing, answer tables): the
  // test requests that sleep answer at once.
  bool allow_waits = true;
  uint32_t drop_after_ms = 0;
  // Set by a request that gets no answer; taken by the answer step.
  bool no_answer = false;
};

// Ends the proxies' jobs whose time has come: each end is pushed as an
// event 0x70000004 of class 0x70000002 to the owner (when the connection
// subscribed to that class). Run by the connection's thread after each
// answer and while idle.
void EndDueJobs(ConnectionContext& context);
// How long the connection's thread may wait for a request before a job is
// due, at most `idle_ms`.
uint32_t WaitBeforeDueJob(const ConnectionContext& context, uint32_t idle_ms);

// Answers `code` with `params` into `response`; false when the code is not
// one of these. Throws Refusal for requests it refuses.
bool AnswerObjects(PeerState& state, ConnectionContext& context, uint32_t code,
                   const PacketPtr& params, const PacketPtr& response, std::string& note);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_OBJECTS_H_
