// Server events by class: the subscriber interface, a ready-made subscriber
// that forwards one class to a function, and the remote client's event
// manager.
//
// The event manager is a remote object of class 0x40000000. It keeps the
// subscribers of every event class in subscription order and tells its
// server object which classes to send: request 8194 with the class id when a
// class gets its first subscriber (and for every class whenever the server
// object is created anew, as after a reconnection), 8195 when a class loses
// its last one; while not connected only the local lists change. An event
// message holds, until it ends, [class id, n, n event packets]; every event
// goes to each subscriber of its class in order, each reading the data from
// its first value; events of classes without subscribers are read over.
// Subscribers that asked for synchronous delivery get their own copy of the
// data on the main thread, through the client's ClientSynchronize.
//
// Failures: a subscriber's Exception is swallowed and the others are
// served; a malformed message raises EPacketError-family exceptions from
// DispatchEvents (what was read before is delivered).
//
// Thread-safety: every operation from any thread; the subscriber lists
// have their own lock, held by dispatching only to take a snapshot, so a
// subscriber may subscribe and unsubscribe from inside ClientEvent.
#ifndef VT_CLIENT_CLIENT_EVENTS_H_
#define VT_CLIENT_CLIENT_EVENTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/remote_object.h"
#include "platform/mutex.h"

namespace vt {

class IClientEventSubscriber : public IInterface {
 public:
  // One event of `event_class`; `data` is positioned at its first value.
  virtual void ClientEvent(TCustomRemoteClient* client, int32_t event_class,
                           const PacketPtr& data) = 0;

 protected:
  ~IClientEventSubscriber() = default;
};

// The setting the manager sends at creation as "maxEventsPerClass" unless it
// is -1; nothing here changes it.
extern std::atomic<int32_t> MaxEventsPerClass;

class TClientEventManager : public TCustomRemoteObj {
 public:
  static constexpr int32_t kClassId = 0x40000000;
  static constexpr int32_t kRqSubscribe = 8194;
  static constexpr int32_t kRqUnsubscribe = 8195;

  explicit TClientEventManager(TCustomRemoteClient* client);

  void Subscribe(int32_t event_class, const RefPtr<IClientEventSubscriber>& subscriber, bool sync);
  void Unsubscribe(int32_t event_class, const RefPtr<IClientEventSubscriber>& subscriber);
  // Delivers a whole event message; true when it was read to its end.
  bool DispatchEvents(const PacketPtr& events);
  bool HasSubscribers();
  // Drops every subscriber without telling the server.
  void ClearSubscribers();
  using TCustomRemoteObj::DetachClient;

 protected:
  ~TClientEventManager() override = default;
  void ObjectCreated(int32_t cc) override;
  std::string RemoteClassName() const override { return "TClientEventManager"; }

 private:
  struct TEventSubscriber {
    RefPtr<IClientEventSubscriber> subscriber;
    bool sync;
  };
  using TEventClassSubscribers = std::vector<TEventSubscriber>;

  void SendClassRequest(int32_t code, int32_t event_class);
  void Deliver(int32_t event_class, const TEventClassSubscribers& subscribers,
               const PacketPtr& data);
  void Notify(const TEventSubscriber& entry, int32_t event_class, const PacketPtr& data);

  Mutex mu_;
  std::map<int32_t, TEventClassSubscribers> subscribers_;
};

// Forwards the events of one class to a function. It holds its client
// weakly: the subscription does not keep the client alive.
class TSimpleClientEventSubscriber : public InterfacedObject<IClientEventSubscriber> {
 public:
  using Handler =
      std::function<void(TCustomRemoteClient* sender, int32_t event_class, const PacketPtr& data)>;

  // Subscribes the new subscriber to `client` when one is given.
  static RefPtr<TSimpleClientEventSubscriber> Create(TCustomRemoteClient* client,
                                                     int32_t event_class, Handler handler,
                                                     bool sync);

  void ClientEvent(TCustomRemoteClient* client, int32_t event_class,
                   const PacketPtr& data) override;
  // Later events are ignored from now on, then the subscription ends.
  // `force` has no effect.
  void Unsubscribe(bool force = false);
  int32_t EventClass() const { return event_class_; }

 private:
  TSimpleClientEventSubscriber(TCustomRemoteClient* client, int32_t event_class, Handler handler,
                               bool sync);

  Mutex mu_;
  Handler handler_;
  RemoteClientWeakRef client_;
  const int32_t event_class_;
  const bool sync_;
};

}  // namespace vt

#endif  // VT_CLIENT_CLIENT_EVENTS_H_
