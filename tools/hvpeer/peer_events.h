// The substitute server's event side: the server object of a client's event
// manager (class 0x40000000; object requests 8194 subscribe and 8195
// unsubscribe an event class for the connection), the filter that lets
// broadcast events through only for subscribed classes, and requests for
// tests that push events.
//
// Thread-safety: EventSubscriptions is locked (broadcasts read it from other
// connections' threads); the rest runs on the connection's thread.
#ifndef VT_TOOLS_HVPEER_PEER_EVENTS_H_
#define VT_TOOLS_HVPEER_PEER_EVENTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "packets/packet.h"
#include "platform/mutex.h"

namespace vt::hvpeer {

class PeerState;
struct ConnectionContext;

constexpr int32_t kEventManagerClass = 0x40000000;
constexpr uint32_t kSubscribeClass = 8194;
constexpr uint32_t kUnsubscribeClass = 8195;
// Requests of this server only, for tests:
// [count, event class] -> when the connection subscribed to the class,
// count event messages [class, 1, [i]] pushed in a burst; answers the count
// pushed.
constexpr uint32_t kPushSubscribedEvents = 65008;
// [values...] -> the values pushed as one event message exactly as given.
constexpr uint32_t kPushEventMessage = 65009;

// The event classes one connection subscribed to.
class EventSubscriptions {
 public:
  void Add(int32_t event_class);
  void Remove(int32_t event_class);
  void Clear();
  bool Wants(int32_t event_class);
  std::set<int32_t> Classes();

 private:
  Mutex mu_;
  std::set<int32_t> classes_;
};

// `push` for the event messages [0, 0, class, ...] whose class is
// subscribed; other messages are dropped.
std::function<void(const PacketPtr&)> SubscribedOnly(
    std::shared_ptr<EventSubscriptions> subscriptions, std::function<void(const PacketPtr&)> push);

// An object request to the event manager's server object.
void AnswerEventManager(ConnectionContext& context, uint32_t object_code, const PacketPtr& params,
                        std::string& note);

// Event class of the events addressed to remote objects, and the event id
// of an asynchronous request's completion.
constexpr int32_t kRemoteObjectEventClass = 0x70000002;
constexpr int32_t kAsyncRequestEventId = 0x70000004;

// At the creation of an executor with [use events, owner handle]: an owner
// that wants events hears of the job's end.
void RememberExecutor(ConnectionContext& context, int32_t executor, const PacketPtr& params);
// At the start of a job [hash, ...] on `executor`: its completion pushed at
// once as an event of class 0x70000002 to the owner, when the connection
// subscribed to that class.
void PushAsyncCompletion(ConnectionContext& context, int32_t executor, const PacketPtr& job);

// A server event message holding one event of `event_class`:
// [0 (uint16), 0, event_class, 1, data].
PacketPtr OneEventMessage(int32_t event_class, const PacketPtr& data);

// The event test requests; false when `code` is not one of them.
bool AnswerEvents(PeerState& state, ConnectionContext& context, uint32_t code,
                  const PacketPtr& params, const PacketPtr& response, std::string& note);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_EVENTS_H_
