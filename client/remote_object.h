// TCustomRemoteObj: the client-side proxy of an object that the server
// creates on request (ObjCreate) and addresses by a handle.
//
// The proxy keeps its creation parameters and (re)creates its server object
// when asked to (Create), when the connection opens (rorOnConnect, the
// remote client batches these in one request 32770), or when its handle is
// first needed (rorOnDemand). Its handle is 0 while no server object exists:
// before creation, after a connection loss, after a failed creation.
//
// Requests go to the server object (request 4099 around the code). In
// romAsyncBlocking they run one at a time as jobs of one server-side
// executor (class 0x20000000, made with [true, handle, true] by the first
// job and kept for the next ones): a request handed out holds the proxy's
// turn until the job's end is reported by an event 0x70000004 (or found by
// a poll), until it fails to start, until it is dropped unrun, or until
// Cancel; the next caller waits meanwhile (so a thread must not hold one
// request while asking for another). Execute waits for the end and
// raises the server exception the job reported. In romBlocking
// AsyncRequest starts long operations on executors of their own; they
// report by polling, or by events of class 0x70000002 while the proxy's
// events are on, and may outlive the proxy (freeing the proxy detaches
// them and closes their executors).
//
// Failures: EClientException "Can't create remote object %s (%x). Error %d"
// when the server refuses the creation while connected (not connected: no
// error, the object is created on the next connect); EClientException
// "Remote object not created - class:%s (%x)." for a request while
// connected and without a server object (code 4100 instead gives a request
// that fails); Exception "Error - NIL client passed to remote object" and
// "Async requests are not allowed in the current calling mode.".
//
// Thread-safety: every operation from any thread. Handlers run on the
// thread that caused them: events on the remote client's dispatcher,
// creation and connection changes on the opening or closing thread.
#ifndef VT_CLIENT_REMOTE_OBJECT_H_
#define VT_CLIENT_REMOTE_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/async_request.h"
#include "client/remote_client.h"
#include "platform/mutex.h"

namespace vt {

enum TRemoteReconnectMode { rorOnConnect, rorOnDemand };
enum TRemoteObjectRequestMode { romBlocking, romAsyncBlocking };

// Event class of the events addressed to remote objects, and the event id
// that reports on an asynchronous request.
constexpr int32_t kRemoteObjectEventClass = 0x70000002;
constexpr int32_t kAsyncRequestEventId = 0x70000004;

class TSimpleClientEventSubscriber;

class TCustomRemoteObj : public InterfacedObject<IInterface>, public RemoteObjectLink {
 public:
  using CreatedHandler = std::function<void(TCustomRemoteObj& sender, int32_t cc)>;
  using DisconnectedHandler = std::function<void(TCustomRemoteObj& sender)>;
  using RemoteEventHandler =
      std::function<void(TCustomRemoteObj& sender, int32_t event_id, const PacketPtr& data)>;
  using RequestFinishedHandler = std::function<void(IAsyncRemoteRequest* request)>;

  TCustomRemoteObj(const RefPtr<TCustomRemoteClient>& client, int32_t class_id,
                   bool events_enabled = false, TRemoteObjectRequestMode mode = romBlocking);

  // The destruction step needs the whole object: see Release.
  int32_t Release() noexcept override;

  // Keeps `params` for every later re-creation and creates the server
  // object now: always with automatic reconnection off, only while
  // connected with it on.
  void Create(const PacketPtr& params = nullptr);
  // The handle, created first in rorOnDemand.
  int32_t Handle() override;
  int32_t CurrentHandle() const { return handle_.load(); }
  int32_t ClassId() override { return class_id_; }
  TRemoteReconnectMode ReconnectMode() const { return reconnect_mode_.load(); }
  void SetReconnectMode(TRemoteReconnectMode mode) { reconnect_mode_ = mode; }
  TRemoteObjectRequestMode Mode() const { return mode_; }

  // A request to the server object (reply size 0 means 1: a reply wanted).
  RefPtr<IRemoteRequest> Request(int32_t code, int32_t reply_size = 0);
  RefPtr<IAsyncRemoteRequest> AsyncRequest(int32_t code, int32_t reply_size = 0);
  // Drops the request of romAsyncBlocking now in hand, whether it ran or
  // not, so that the next caller goes on at once. Also done when the
  // connection closes and when the proxy is freed.
  void Cancel();
  // Asynchronous requests still listed (romBlocking).
  size_t AsyncRequestCount();

  bool EventsEnabled();
  void SetEventsEnabled(bool enabled);
  bool Connected();
  TCustomRemoteClient* Client() const { return client_.load(); }

  void SetOnObjectCreated(CreatedHandler h);
  void SetOnObjectDisconnected(DisconnectedHandler h);
  void SetOnRemoteEvent(RemoteEventHandler h);
  void SetOnRequestFinished(RequestFinishedHandler h);

  // An event of class 0x70000002: [class tag, handle, event id, values...].
  void RemoteEventReceived(const PacketPtr& event);

 protected:
  // `client` is not held: for an object that its client owns (the event
  // manager), which calls DetachClient before the client goes.
  TCustomRemoteObj(TCustomRemoteClient* client, int32_t class_id, bool events_enabled,
                   TRemoteObjectRequestMode mode);
  ~TCustomRemoteObj() override;

  void DetachClient();
  // After the server object was created (cc 0) or found existing.
  virtual void ObjectCreated(int32_t cc);
  virtual void RemoteEvent(int32_t event_id, const PacketPtr& data);
  virtual void RequestFinished(IAsyncRemoteRequest* request);
  // The class name in messages.
  virtual std::string RemoteClassName() const;
  // ObjCreate unless a handle exists; see the header comment for failures.
  void CreateServerObject(const PacketPtr& params);
  RefPtr<TCustomClient> Core();

 private:
  struct AsyncIndex;
  class TAsyncRemoteObjectRequest;
  struct TCommonRequestVault;

  void Register(bool with_events);
  // Runs once, with the object still whole, when the last reference goes.
  void Destroying();
  RefPtr<IRemoteRequest> CheckedRequest(int32_t code, int32_t& reply_size, bool& refused);
  // Waits for the turn and hands out its request (romAsyncBlocking).
  RefPtr<IRemoteRequest> VaultRequest(const RefPtr<TCustomClient>& core, int32_t code,
                                      int32_t reply_size);
  void CancelVault(bool close_executor);

  // RemoteObjectLink
  PacketPtr CreationParams() override;
  void SetHandle(int32_t handle) override;
  bool DefaultRecreation() override { return reconnect_mode_.load() == rorOnConnect; }
  void ConnectionOpened() override {}
  void ConnectionReestablished() override;
  void ConnectionClosed() override;

  std::atomic<TCustomRemoteClient*> client_;
  RefPtr<TCustomRemoteClient> client_hold_;
  const int32_t class_id_;
  const TRemoteObjectRequestMode mode_;
  std::atomic<TRemoteReconnectMode> reconnect_mode_{rorOnConnect};
  std::atomic<int32_t> handle_{0};
  Mutex create_mu_;  // one creation at a time
  Mutex mu_;         // parameters, handlers, subscription
  PacketPtr param_;
  CreatedHandler on_created_;
  DisconnectedHandler on_disconnected_;
  RemoteEventHandler on_remote_event_;
  RequestFinishedHandler on_request_finished_;
  RefPtr<TSimpleClientEventSubscriber> subscriber_;
  // The proxy's asynchronous requests, shared with them.
  std::shared_ptr<AsyncIndex> index_;
  std::shared_ptr<TCommonRequestVault> vault_;
};

}  // namespace vt

#endif  // VT_CLIENT_REMOTE_OBJECT_H_
