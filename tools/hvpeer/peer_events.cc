/*
 * Tracks, per connection, which event classes a client subscribed to, and builds the event
 * messages pushed to it. The event manager requests fill an EventSubscriptions set. SubscribedOnly
 * consults that set to filter broadcast messages, and the test pushes and async completions check
 * it before pushing. RememberExecutor must run when an executor is created, so that
 * PushAsyncCompletion later finds its owner. Each pushed message starts with the same [0, 0, ...]
 * header.
 */
#include "tools/hvpeer/peer_events.h"

#include "tools/hvpeer/peer_objects.h"

namespace vt::hvpeer {

namespace {

// Events one push request may ask for.
constexpr int32_t kMaxPushedEvents = 100000;

// Reads the next value as the class. A request that ends before it is refused rather than given a
// default.
int32_t NextClass(const PacketPtr& params) {
  if (params->Eof()) throw Refusal{"EInvalidRequest", "Missing event class"};
  return params->GetAsInt();
}

}  // namespace

// Set semantics: adding a class twice, or removing one never added, changes nothing.
void EventSubscriptions::Add(int32_t event_class) {
  std::lock_guard<std::mutex> lock(mu_);
  classes_.insert(event_class);
}

void EventSubscriptions::Remove(int32_t event_class) {
  std::lock_guard<std::mutex> lock(mu_);
  classes_.erase(event_class);
}

void EventSubscriptions::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  classes_.clear();
}

bool EventSubscriptions::Wants(int32_t event_class) {
  std::lock_guard<std::mutex> lock(mu_);
  return classes_.count(event_class) != 0;
}

// Returns a copy taken under the lock, so the caller can iterate while other threads add or remove
// classes.
std::set<int32_t> EventSubscriptions::Classes() {
  std::lock_guard<std::mutex> lock(mu_);
  return classes_;
}

std::function<void(const PacketPtr&)> SubscribedOnly(
    std::shared_ptr<EventSubscriptions> subscriptions, std::function<void(const PacketPtr&)> push) {
  // The lambda holds its own shared_ptr, which keeps the subscriptions alive for as long as the
  // filter is held.
  return [subscriptions, push](const PacketPtr& message) {
    // [id 0, CC, class, ...]
    if (!push || !message || message->GetCount() < 3) return;
    const Variant event_class = message->GetVar(2);
    // A class value that is not ordinal is dropped, just like an unsubscribed class.
    if (!event_class.IsOrdinal() || !subscriptions->Wants(event_class.ToInt32())) return;
    push(message);
  };
}

void AnswerEventManager(ConnectionContext& context, uint32_t object_code, const PacketPtr& params,
                        std::string& note) {
  // The code is checked before the class is read, so an unsupported request is refused even with
  // no parameters.
  if (object_code != kSubscribeClass && object_code != kUnsubscribeClass)
    throw Refusal{"ERequestNotSupported",
                  "Event manager request " + std::to_string(object_code) + " is not supported"};
  const int32_t event_class = NextClass(params);
  if (object_code == kSubscribeClass) {
    context.subscriptions->Add(event_class);
    note = "subscribe class " + std::to_string(event_class);
  } else {
    context.subscriptions->Remove(event_class);
    note = "unsubscribe class " + std::to_string(event_class);
  }
}

void RememberExecutor(ConnectionContext& context, int32_t executor, const PacketPtr& params) {
  // Values are read in order, each defaulting when the parameters run out. [], [false, 5] and
  // [true, 0] record nothing; [true, 5] makes handle 5 the executor's owner. When nothing is
  // recorded, an earlier entry for the executor is left as it was.
  const bool use_events = !params->Eof() && params->GetAsBoolean();
  const int32_t owner = params->Eof() ? 0 : params->GetAsInt();
  if (use_events && owner != 0) context.executor_owners[executor] = owner;
}

void PushAsyncCompletion(ConnectionContext& context, int32_t executor, const PacketPtr& job) {
  auto it = context.executor_owners.find(executor);
  if (it == context.executor_owners.end() || !context.push ||
      !context.subscriptions->Wants(kRemoteObjectEventClass))
    return;
  // The owner handle may no longer be among the connection's objects; then nothing is pushed.
  auto owner = context.objects.find(it->second);
  if (owner == context.objects.end()) return;
  // A job with no values gets hash 0.
  const int32_t hash = job->Eof() ? 0 : job->GetAsInt();
  // [class tag, handle, event id, then the poll answer of a finished job]
  PacketPtr event = NewPacket();
  event->Put(Variant(owner->second));
  event->Put(Variant(owner->first));
  event->Put(Variant(kAsyncRequestEventId));
  event->Put(Variant(hash));
  event->Put(Variant(true));
  event->Put(Variant(int32_t{100}));
  event->Put(Variant("done"));
  event->Put(TStrings{"job finished by event"});
  event->Put(Variant(int32_t{0}));
  event->Put(Variant(""));
  event->Put(Variant(""));
  PacketPtr result = NewPacket();
  result->Put(Variant("result"));
  event->Put(PacketAsValue(result.get()));
  context.push(OneEventMessage(kRemoteObjectEventClass, event));
}

// Field order: the uint16 0 and the 0 of the header, the class at index 2 where SubscribedOnly
// looks for it, an event count of 1, then the data as one packet value.
PacketPtr OneEventMessage(int32_t event_class, const PacketPtr& data) {
  PacketPtr message = NewPacket();
  message->Put(Variant(uint16_t{0}));
  message->Put(Variant(int32_t{0}));
  message->Put(Variant(event_class));
  message->Put(Variant(int32_t{1}));
  message->Put(PacketAsValue(data.get()));
  return message;
}

bool AnswerEvents(PeerState& state, ConnectionContext& context, uint32_t code,
                  const PacketPtr& params, const PacketPtr& response, std::string& note) {
  switch (code) {
    case kPushSubscribedEvents: {
      // The count is clamped before the class is read: -5 pushes nothing and 250000 pushes 100000.
      // A missing count reads as 0, and the class read that follows then refuses the request.
      int32_t count = params->Eof() ? 0 : params->GetAsInt();
      if (count < 0) count = 0;
      if (count > kMaxPushedEvents) count = kMaxPushedEvents;
      const int32_t event_class = NextClass(params);
      int32_t pushed = 0;
      // Without a push target or a subscription to the class, pushed stays 0, and 0 is the answer.
      if (context.push && context.subscriptions->Wants(event_class)) {
        for (; pushed < count; ++pushed) {
          PacketPtr data = NewPacket();
          // Each event's data is its own index, from 0 to count - 1.
          data->Put(Variant(pushed));
          context.push(OneEventMessage(event_class, data));
        }
      }
      response->Put(Variant(pushed));
      note = std::to_string(pushed) + " events of class " + std::to_string(event_class) + " pushed";
      return true;
    }
    case kPushEventMessage: {
      PacketPtr message = NewPacket();
      message->Put(Variant(uint16_t{0}));
      message->Put(Variant(int32_t{0}));
      // The parameters follow the two header values unchanged, so the first parameter lands at
      // index 2, the place of the event class.
      if (params->GetCount() > 0) message->AppendPacket(params);
      if (context.push) context.push(message);
      // The note counts the parameters even when there is no push target.
      note = "event message of " + std::to_string(params->GetCount()) + " values pushed";
      return true;
    }
    default:
      return false;
  }
}

}  // namespace vt::hvpeer
