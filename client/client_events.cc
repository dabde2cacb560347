/*
 * Keeps the subscribers of each event class in subscription order, and keeps the server object's
 * class list in step with them. A class's first subscriber sends kRqSubscribe, and its last one
 * leaving sends kRqUnsubscribe; ObjectCreated sends every class again whenever the server object
 * is created. DispatchEvents walks an event message, copies each class's list under mu_ and
 * delivers outside that lock. A synchronous subscriber reached off the main thread gets a cloned
 * packet queued through ClientSynchronize. TSimpleClientEventSubscriber forwards one class to a
 * handler and holds its client only weakly.
 */
#include "client/client_events.h"

#include <exception>

#include "common/lib/ex_thread.h"
#include "platform/debug_output.h"
#include "platform/thread.h"

namespace vt {

// -1 means the constructor adds no "maxEventsPerClass" property; the value is read once, when a
// manager is made.
std::atomic<int32_t> MaxEventsPerClass{-1};

TClientEventManager::TClientEventManager(TCustomRemoteClient* client)
    : TCustomRemoteObj(client, kClassId, false, romBlocking) {
  // Neither connected nor reconnecting: no server object is asked for here.
  if (!client->Connected() && !client->AutoReconnect()) return;
  PacketPtr params;
  if (const int32_t max = MaxEventsPerClass.load(); max != -1) {
    params = NewPacket();
    params->AddProperty("maxEventsPerClass", Variant(max));
  }
  try {
    Create(params);
  } catch (const std::exception& e) {
    // The classes go out when a later connect creates the object.
    DebugOutput(e.what());
  }
}

void TClientEventManager::Subscribe(int32_t event_class,
                                    const RefPtr<IClientEventSubscriber>& subscriber, bool sync) {
  // A null subscriber is ignored, so no null ever reaches a list.
  if (!subscriber) return;
  bool is_new = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subscribers_.find(event_class);
    // Only the first subscriber of a class leads to a request. The same subscriber subscribing
    // twice to one class is logged and dropped, so it appears at most once per class.
    if (it == subscribers_.end()) {
      it = subscribers_.emplace(event_class, TEventClassSubscribers()).first;
      is_new = true;
    } else {
      for (const TEventSubscriber& entry : it->second) {
        if (entry.subscriber == subscriber) {
          DebugOutput("************************* Duplicate subscriptions found!");
          return;
        }
      }
    }
    it->second.push_back(TEventSubscriber{subscriber, sync});
  }
  if (is_new) SendClassRequest(kRqSubscribe, event_class);
}

void TClientEventManager::Unsubscribe(int32_t event_class,
                                      const RefPtr<IClientEventSubscriber>& subscriber) {
  bool gone = false;
  RefPtr<IClientEventSubscriber> released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subscribers_.find(event_class);
    if (it == subscribers_.end()) return;
    TEventClassSubscribers& list = it->second;
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
      if (entry->subscriber == subscriber) {
        // Released after the lock: its destructor may subscribe elsewhere.
        released = std::move(entry->subscriber);
        list.erase(entry);
        break;
      }
    }
    // A class entry goes with its last subscriber, so no empty list stays in the map. If the
    // subscriber was not found, the list is still non-empty and nothing is sent.
    if (list.empty()) {
      subscribers_.erase(it);
      gone = true;
    }
  }
  if (gone) SendClassRequest(kRqUnsubscribe, event_class);
}

bool TClientEventManager::HasSubscribers() {
  std::lock_guard<std::mutex> lock(mu_);
  return !subscribers_.empty();
}

void TClientEventManager::ClearSubscribers() {
  // gone is declared before the lock, so the lock is released first; the subscribers are then
  // released outside mu_ when gone is destroyed.
  std::map<int32_t, TEventClassSubscribers> gone;
  std::lock_guard<std::mutex> lock(mu_);
  gone.swap(subscribers_);
}

void TClientEventManager::ObjectCreated(int32_t cc) {
  TCustomRemoteObj::ObjectCreated(cc);
  std::vector<int32_t> classes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Classes subscribed while there was no server object are sent here as well.
    for (const auto& entry : subscribers_) classes.push_back(entry.first);
  }
  for (int32_t event_class : classes) SendClassRequest(kRqSubscribe, event_class);
}

void TClientEventManager::SendClassRequest(int32_t code, int32_t event_class) {
  // Without a server object the classes go out when it is created.
  if (CurrentHandle() == 0 || !Connected()) return;
  RefPtr<TCustomClient> core = Core();
  if (!core) return;
  RefPtr<IRemoteRequest> request = core->NewRequest(CurrentHandle(), code, -1);
  request->Execute({Variant(event_class)});
}

bool TClientEventManager::DispatchEvents(const PacketPtr& events) {
  TExThread::SetWarnOnSynchronize(true);
  events->Reset();
  while (!events->Eof()) {
    const int32_t event_class = events->GetAsInt();
    // A copy of the list. Its RefPtrs keep each subscriber alive during delivery, even one that
    // unsubscribes from inside ClientEvent.
    TEventClassSubscribers snapshot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = subscribers_.find(event_class);
      if (it != subscribers_.end()) snapshot = it->second;
    }
    // For example, [5, 2, p1, p2, 7, 1, p3] gives p1 and p2 to each subscriber of class 5. p3 is
    // read and dropped when class 7 has no subscriber.
    const int32_t n = events->Eof() ? 0 : events->GetAsInt();
    // Every event is read, delivered or not, to find the next class.
    for (int32_t i = 0; i < n && !events->Eof(); ++i) {
      PacketPtr data = VarToPacket(events->GetAsVar());
      if (data && !snapshot.empty()) Deliver(event_class, snapshot, data);
    }
  }
  return events->Eof();
}

void TClientEventManager::Deliver(int32_t event_class, const TEventClassSubscribers& subscribers,
                                  const PacketPtr& data) {
  for (const TEventSubscriber& entry : subscribers) {
    // Reset for every subscriber, so each one reads from the first value whatever the previous one
    // consumed.
    data->Reset();
    try {
      Notify(entry, event_class, data);
    } catch (const std::exception&) {
      // One subscriber's failure does not keep the event from the others.
    }
  }
}

void TClientEventManager::Notify(const TEventSubscriber& entry, int32_t event_class,
                                 const PacketPtr& data) {
  TCustomRemoteClient* client = Client();
  if (!client) return;
  // Asynchronous subscribers, and any subscriber when already on the main thread, are called at
  // once on the shared packet.
  if (!entry.sync || IsMainThread()) {
    entry.subscriber->ClientEvent(client, event_class, data);
    return;
  }
  // The main thread runs it later, on its own copy of the data; by then the
  // subscriber may have been dropped by everybody else.
  PacketPtr copy = ClonePacket(data);
  RefPtr<IClientEventSubscriber> subscriber = entry.subscriber;
  client->ClientSynchronize([client, subscriber, event_class, copy] {
    // AddRef returns the new count, so holders is the count before it. At 1 only this lambda's
    // capture holds the subscriber, and the event is skipped; a subscriber still in a manager's
    // list gives 2 or more.
    const int32_t holders = subscriber->AddRef() - 1;
    subscriber->Release();
    if (holders <= 1) {
      DebugOutput("=======> Event not called because subscriber has been freed <=======");
      return;
    }
    copy->Reset();
    try {
      subscriber->ClientEvent(client, event_class, copy);
    } catch (const std::exception&) {
      // As on the dispatcher: a subscriber's failure stays with it.
    }
  });
}

// --- the simple subscriber -------------------------------------------------------

TSimpleClientEventSubscriber::TSimpleClientEventSubscriber(TCustomRemoteClient* client,
                                                           int32_t event_class, Handler handler,
                                                           bool sync)
    : handler_(std::move(handler)),
      client_(client ? client->WeakRef() : RemoteClientWeakRef()),
      event_class_(event_class),
      sync_(sync) {}

RefPtr<TSimpleClientEventSubscriber> TSimpleClientEventSubscriber::Create(
    TCustomRemoteClient* client, int32_t event_class, Handler handler, bool sync) {
  RefPtr<TSimpleClientEventSubscriber> made(
      new TSimpleClientEventSubscriber(client, event_class, std::move(handler), sync));
  if (client) client->Subscribe(event_class, made, sync);
  return made;
}

void TSimpleClientEventSubscriber::ClientEvent(TCustomRemoteClient* client, int32_t event_class,
                                               const PacketPtr& data) {
  // Events of any other class arriving here are ignored.
  if (event_class != event_class_) return;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under mu_ and run outside it, so a handler may call Unsubscribe, which takes mu_ only
    // after this lock has ended.
    handler = handler_;
  }
  if (handler) handler(client, event_class, data);
}

void TSimpleClientEventSubscriber::Unsubscribe(bool force) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared first: from here on, events already dispatched (including queued synchronous ones)
    // find no handler.
    handler_ = nullptr;
  }
  if (sync_ && !IsMainThread()) DebugOutput("===> Possible receiving event by invalid object ====");
  // A client already destroyed yields null here, and nothing more is done.
  RefPtr<TCustomRemoteClient> client = client_.Lock();
  if (client) client->Unsubscribe(event_class_, RefPtr<IClientEventSubscriber>(this));
}

}  // namespace vt
