// The remote client: a long-lived, self-healing connection around one
// TCustomClient.
//
// It picks the channel kind from the address ("WS" for an address starting
// with "@", "ws://" or "wss://", else "TCP"), rebuilds the client when the
// kind changes, opens it again on the first request after a loss (at most
// once every 5 seconds), probes it every 30 s through the application
// timer's "Keep Alive Event", re-creates the server objects its users hold
// in one batch when the connection comes back, keeps the login token,
// dispatches server events on its own "Client Event Dispatcher" thread
// (never on the connection manager's), and runs procedures on the main
// thread through "Client Main Thread Synchronizer".
//
// Failures: the constructor raises EClientException "Empty Hello String not
// allowed!"; Open passes on the client's EClientError (-7, -8, -16).
//
// Thread-safety: every operation from any thread; Open, Close and address
// changes are serialised by the client's Lock ("CustomClient.Lock"), which
// Open holds across the client's open and the login (AfterOpen) but not
// across the after-connect work. The texts (address, token) are read and
// written under small locks of their own and handed out as copies. No lock
// of this class is held while a request runs or a callback (observer,
// remote object, connect and disconnect notifications, event subscribers)
// is called: the object and observer lists are walked on copies
// (visited_list.h). The disconnect procedure of a dropped connection runs
// queued on the main thread and acts only when the client's connection is
// still the one that dropped.
#ifndef VT_CLIENT_REMOTE_CLIENT_H_
#define VT_CLIENT_REMOTE_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/custom_client.h"
#include "client/remote_interface.h"
#include "client/visited_list.h"
#include "common/lib/data_synchronizer.h"
#include "common/lib/tx_timer.h"
#include "platform/mutex.h"
#include "platform/secret_string.h"

namespace vt {

class TClientEventManager;
class IClientEventSubscriber;
class TCustomRemoteClient;
class TSimpleClientEventSubscriber;
class IAsyncRemoteRequest;

// A server object that a remote client re-creates after a reconnection
// (TCustomRemoteObj in client/remote_object.h).
class RemoteObjectLink {
 public:
  virtual int32_t ClassId() = 0;
  virtual PacketPtr CreationParams() = 0;
  virtual int32_t Handle() = 0;
  // The handle of a batch creation; the object counts as created.
  virtual void SetHandle(int32_t handle) = 0;
  // False for objects that re-create themselves one by one.
  virtual bool DefaultRecreation() = 0;
  virtual void ConnectionOpened() = 0;
  // After every reconnection; an object still without a handle creates
  // itself here.
  virtual void ConnectionReestablished() = 0;
  virtual void ConnectionClosed() = 0;

 protected:
  ~RemoteObjectLink() = default;
};

class IRemoteClientObserver {
 public:
  virtual void Connected() = 0;
  virtual void Disconnected() = 0;
  // An event of a managed object (class 0x70000003); `data` is null when
  // the event carries none. On the client's event dispatcher thread.
  virtual void ManagedObjectEvent(TCustomRemoteClient& sender, const std::string& object_guid,
                                  const PacketPtr& data, int32_t event_id) {
    (void)sender, (void)object_guid, (void)data, (void)event_id;
  }
  // An asynchronous request of a remote object of the client finished.
  virtual void AsyncRequestFinished(IAsyncRemoteRequest* request) { (void)request; }

 protected:
  ~IRemoteClientObserver() = default;
};

// A reference that does not keep the remote client alive: Lock gives the
// client while someone else still holds it, else null.
class RemoteClientWeakRef {
 public:
  RemoteClientWeakRef() = default;
  RefPtr<TCustomRemoteClient> Lock() const;
  bool Empty() const { return !link_; }

 private:
  friend class TCustomRemoteClient;
  struct Link {
    Mutex mu;
    TCustomRemoteClient* client = nullptr;
  };
  explicit RemoteClientWeakRef(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  std::shared_ptr<Link> link_;
};

class TCustomRemoteClient : public InterfacedObject<IInterface> {
 public:
  static constexpr uint32_t kReconnectSpacingSeconds = 5;
  static constexpr int32_t kKeepAliveMs = 30000;
  static constexpr uint32_t kAddressLockMs = 250;
  // Events waiting for the dispatcher at most, by number and by their
  // estimated size; more are dropped and counted.
  static constexpr int kMaxQueuedEvents = 131072;
  static constexpr uint64_t kMaxQueuedEventBytes = 64ull << 20;
  // The event class of managed objects' events: [object GUID, event id]
  // or [object GUID, event id, data packet].
  static constexpr int32_t kManagedObjectsEventClass = 0x70000003;

  using ManagedObjectsEventHandler =
      std::function<void(TCustomRemoteClient& sender, const std::string& object_guid,
                         const PacketPtr& data, int32_t event_id)>;
  using AsyncRequestFinishedHandler = std::function<void(IAsyncRemoteRequest* request)>;

  // channel_kind empty: chosen from the address. time_out 0 keeps the
  // client's default.
  TCustomRemoteClient(const std::string& addr, const std::string& port, const std::string& hello,
                      const std::string& channel_kind = {}, uint32_t time_out = 0);
  ~TCustomRemoteClient() override;

  static std::string ChannelKindOf(const std::string& addr);

  void SetRemoteAddress(const std::string& addr, const std::string& port);
  void Reconnect(const std::string& addr, const std::string& port);
  void Open(bool force = false);
  void Close(bool final_close = false);
  bool Connected();
  // Opens again when not connected and 5 s have passed since the last try.
  void CheckReconnect(bool force);

  int32_t Login(const std::string& user, const std::string& password, std::string& token);
  int32_t LoginEx(const std::string& user, const std::string& digest, const std::string& key,
                  std::string& token);
  int32_t Authenticate(const std::string& token);
  // Forwarded to the client; nothing without one.
  void SetConnectionInfo(const std::string& user_agent, const std::string& referer,
                         const std::string& user_address);
  // A token from outside, presented on the next Authenticate.
  void HandInToken(const std::string& token);
  std::string Token();

  int32_t Broadcast(int32_t event_class, const PacketPtr& params);
  // Request 4328: two texts in, a text and an integer out; false when it
  // failed (the outputs are then left alone).
  bool TextPair(const std::string& first, const std::string& second, std::string& text,
                int32_t& number);
  // Null without a client.
  RefPtr<IRemoteRequest> NewRequest(int32_t obj_handle, int32_t code, int32_t reply_size);
  RefPtr<IAsyncRemoteRequest> NewAsyncRequest(int32_t obj_handle, int32_t code, int32_t reply_size);
  // The interface call for ClientAsyncRequest; its code is 0 when not
  // connected (nothing to send).
  TClientRequest InvokeRequest(const std::string& intf_guid, const std::string& method,
                               const TVariantArray& params);
  // The server-side proxy object; the settings are kept, and the proxy is
  // opened again after every connect until CloseProxy. The completion code.
  int32_t OpenProxy(const std::string& addr, const std::string& port, const std::string& hello,
                    int32_t proxy_class);
  int32_t CloseProxy();
  // Drops the event manager with every subscription (the server-side
  // object goes with it); the next subscription makes a new one.
  void CloseEvents();
  // Connected with requests waiting.
  bool Busy();
  size_t GetRemoteObjectsCount();
  PacketPtr ServerInformation();
  // The reply of request 4327, kept until the next close.
  virtual PacketPtr GetManagedInterfaces();

  // Events of a class go to its subscribers on the "Client Event
  // Dispatcher" thread, or on the main thread for `sync` subscribers
  // (client/client_events.h). The event manager is made by the first
  // subscription. Unsubscribe runs on the dispatcher and waits for it: no
  // event reaches the subscriber after it returns (a synchronous delivery
  // already handed to the main thread still checks that the subscriber is
  // referenced elsewhere).
  void Subscribe(int32_t event_class, const RefPtr<IClientEventSubscriber>& subscriber, bool sync);
  void Unsubscribe(int32_t event_class, const RefPtr<IClientEventSubscriber>& subscriber);
  // The event manager, null before the first subscription and after the
  // final close.
  RefPtr<TClientEventManager> EventManager();

  // The remote interface factory, made on first use; cleared by every
  // close and Reconnect, freed by the final close.
  RefPtr<TRemoteSingeltonInterfaceFactory> Singletons();
  template <class T>
  RefPtr<T> Get() {
    return Singletons()->Get<T>();
  }
  RemoteClientWeakRef WeakRef() const { return RemoteClientWeakRef(weak_); }

  // Runs `proc` on the main thread (at once there when no request of the
  // main thread waits).
  void ClientSynchronize(std::function<void()> proc);
  void DisableClientSynchronizing(bool disabled) { synchronizing_disabled_ = disabled; }

  void AddRemoteObject(RemoteObjectLink* object);
  void RemoveRemoteObject(RemoteObjectLink* object);
  void AddObserver(IRemoteClientObserver* observer);
  void RemoveObserver(IRemoteClientObserver* observer);

  void SetSubServer(const std::string& name);
  void SetAutoReconnect(bool on) { auto_reconnect_ = on; }
  bool AutoReconnect() const { return auto_reconnect_; }
  void SetSyncReconnect(bool on) { sync_reconnect_ = on; }
  void SetOnConnected(std::function<void()> h) { on_connected_ = std::move(h); }
  void SetOnDisconnected(std::function<void()> h) { on_disconnected_ = std::move(h); }
  void SetOnError(std::function<void(int)> h) { on_error_ = std::move(h); }
  // Before the remote objects are made anew after a connect.
  void SetOnBeforeReinitObjects(std::function<void()> h);
  // Setting a handler (or adding an observer) subscribes the client to the
  // managed objects' events.
  void SetOnManagedObjectsEvent(ManagedObjectsEventHandler h);
  void SetOnAsyncRequestFinished(AsyncRequestFinishedHandler h);
  AsyncRequestFinishedHandler GetOnAsyncRequestFinished();
  // Tells OnAsyncRequestFinished, then every observer (remote objects call
  // it when one of their asynchronous requests ends).
  void AsyncRequestFinished(IAsyncRemoteRequest* request);

  RefPtr<TCustomClient> Client() { return C(); }
  std::string ChannelKind();
  size_t DroppedEvents() const { return dropped_events_.load(); }
  // Lowers the event queue's bound (tests flood a smaller one).
  void SetMaxQueuedEvents(int max_events) { max_queued_events_ = max_events; }
  void SetMaxQueuedEventBytes(uint64_t max_bytes) { max_queued_event_bytes_ = max_bytes; }
  uint64_t MaxQueuedEventBytes() const { return max_queued_event_bytes_.load(); }
  uint64_t QueuedEventBytes() const { return queued_event_bytes_->load(); }
  // Open attempts so far (for tests of the reconnection spacing).
  int OpenAttempts() const { return open_attempts_.load(); }

 protected:
  virtual void BeforeOpen();
  virtual bool AfterOpen() { return true; }
  virtual void AfterConnect();
  virtual bool BeforeSubServerConnect();
  // On the connection manager's thread when the channel dropped.
  virtual void ChannelDropped() {}
  void DropManagedInterfaces();

 private:
  void BuildClient();
  bool RecreateObjects();
  void NotifyConnected();
  void NotifyDisconnected();
  void EventReceived(const PacketPtr& event);
  RefPtr<IDataSynchronizer> Dispatcher();
  // With the flag that tells its tasks to stop waiting for the main thread.
  RefPtr<IDataSynchronizer> MainThreadSync(std::shared_ptr<std::atomic<bool>>& stop);
  void ClearSingletons(bool free_factory);
  // The queued disconnect procedure: closes and notifies only when the
  // client's connection is still the one of `generation`.
  void DisconnectProcedure(uint64_t generation);
  void ReleaseEventManager();
  void EnsureManagedObjectsSubscription();
  void ReopenProxy();
  void DropManagedObjectsSubscription();
  void ManagedObjectsEvent(const PacketPtr& data);

  Mutex address_mu_;
  std::string host_, port_, channel_kind_;  // under address_mu_
  const std::string hello_;
  uint32_t time_out_;
  RefPtr<TCustomClient> C();
  Mutex client_mu_;
  RefPtr<TCustomClient> client_;
  std::atomic<bool> opened_{false};
  std::atomic<int> opening_{0};
  std::atomic<int> open_attempts_{0};
  std::atomic<bool> auto_reconnect_{true};
  std::atomic<bool> sync_reconnect_{false};
  std::atomic<bool> synchronizing_disabled_{false};
  std::chrono::steady_clock::time_point last_open_time_{};
  Mutex last_open_mu_;
  Mutex token_mu_;
  SecretString token_;       // under token_mu_; wiped whenever it changes or goes
  bool force_auth_ = false;  // under token_mu_
  std::string sub_server_;
  PacketPtr interfaces_;
  std::function<void()> on_connected_, on_disconnected_;
  std::function<void(int)> on_error_;
  VisitedList<RemoteObjectLink> objects_;
  VisitedList<IRemoteClientObserver> observers_;
  Mutex notify_mu_;
  std::function<void()> on_before_reinit_;
  ManagedObjectsEventHandler on_managed_event_;
  AsyncRequestFinishedHandler on_async_finished_;
  RefPtr<TSimpleClientEventSubscriber> managed_subscriber_;
  Mutex proxy_mu_;
  std::string proxy_addr_, proxy_port_, proxy_hello_;
  int32_t proxy_class_ = 0;
  bool managed_subscribing_ = false;
  std::atomic<int> making_event_manager_{0};
  Mutex events_mu_;
  RefPtr<TClientEventManager> events_;
  Mutex singletons_mu_;
  RefPtr<TRemoteSingeltonInterfaceFactory> singletons_;
  const std::shared_ptr<RemoteClientWeakRef::Link> weak_ =
      std::make_shared<RemoteClientWeakRef::Link>();
  Mutex threads_mu_;
  // Proxies of the shared synchronizers "Client Event Dispatcher" and
  // "Client Main Thread Synchronizer", made on first need.
  RefPtr<IDataSynchronizer> dispatcher_;
  RefPtr<IDataSynchronizer> main_thread_sync_;
  std::shared_ptr<std::atomic<bool>> main_sync_stop_;
  std::atomic<size_t> dropped_events_{0};
  std::atomic<int> max_queued_events_{kMaxQueuedEvents};
  std::atomic<uint64_t> max_queued_event_bytes_{kMaxQueuedEventBytes};
  // Shared with the queued tasks, which give their bytes back when they have
  // run or are discarded, also after the client is gone.
  const std::shared_ptr<std::atomic<uint64_t>> queued_event_bytes_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  RefPtr<ITxTimerEvent> keep_alive_;
  // Cleared at destruction: procedures handed to the main thread check it.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// A remote client to a server plug-in, reached through the sub-server
// hand-over as "CLIENTPLUGIN:" + the plug-in id; it logs in with its
// parent's token and, when asked to, waits for the plug-in to be ready.
class TPluginClient : public TCustomRemoteClient {
 public:
  static constexpr char kPluginGuid[] = "{D8CAE492-E490-D8CA-0000-000000000000}";

  TPluginClient(RefPtr<TCustomRemoteClient> parent, const std::string& plugin_id,
                int32_t wait_for_ready_ms);
  bool Ready() const { return ready_.load(); }
  // Asks the plug-in whether it is ready (when it was not yet) first.
  PacketPtr GetManagedInterfaces() override;

 protected:
  void BeforeOpen() override;
  void AfterConnect() override;
  bool BeforeSubServerConnect() override;
  void ChannelDropped() override { ready_ = false; }
  // While readiness is to be checked and the plug-in is not ready: drops
  // the kept interfaces (a starting plug-in may not have listed all yet)
  // and asks "IClientPlugin.WaitReady" with the wait time. True when asked.
  bool CheckReadiness();

 private:
  // Weak: the parent holds its plug-in clients, and a strong link back would
  // keep both alive for ever.
  RemoteClientWeakRef parent_;
  int32_t check_ready_;
  std::atomic<bool> ready_{false};
};

}  // namespace vt

#endif  // VT_CLIENT_REMOTE_CLIENT_H_
