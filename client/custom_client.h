// TCustomClient: one message channel turned into a request/response
// connection to the monitoring server.
//
// A request is the packet [id (16-bit), code, reply size (1 or -1),
// parameters...]; a response [id, completion code, values...], id 0 being a
// server event. Ids start at 2 and run to 65535, then 1; 0 is never used.
// Callers block on their own pending entry until the connection manager's
// thread (client/connection_manager.h) hands them their response; a
// time-out or a lost connection ends the wait with -1 and closes the
// connection, and a response that comes later is dropped. When the channel
// drops, every waiting request ends at once with -1.
//
// Failures: completion codes (client/client_errors.h). Open raises
// EClientError -7 (hello refused), -16 (hello exchange failed), -8
// (sub-server not reached). With ServerExceptions (default on) a server's
// exception (-32768) raises EServerException; with RequestExceptions (off)
// -1 raises EClientException "Communication error" and other non-zero codes
// but -6 EClientError "DoRequest %x error. ". SetHelloStr raises
// EClientException for a carriage return. More than 100000 waiting
// requests raise "Too many pending requests". Open without a running
// ClientRuntime (client_runtime.h) raises EClientException
// kNoClientRuntime before it touches the channel.
//
// Connections: each open starts a new ClientConnection (client_connection.h)
// with the next generation. A request, the keep-alive, the manager's reads
// and every close act on the connection they started with and only while it
// is the open one; a request made while a start runs on another thread
// waits for the start (up to the time-out). The disconnect procedure
// (SetOnDisconnect) is asked for once per dropped connection, with its
// generation, and queued to the main thread, never run inline.
//
// Thread-safety: requests from any number of threads at once; Open, Close
// and the setters under the caller's own order (the remote client holds
// Lock() around them). Locks: the client's small mutexes (handlers,
// filters, address, current connection) and the pending table's lock are
// held only to copy or change a value, never across a send, a wait or a
// handler (pending_requests.h). Handlers
// and completions run on the connection manager's thread with nothing of
// the client's locked, and must not wait for a further request of the same
// client. The channel's callbacks (error, disconnect) only record and
// return: the call that caused them raises afterwards.
#ifndef VT_CLIENT_CUSTOM_CLIENT_H_
#define VT_CLIENT_CUSTOM_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_connection.h"
#include "client/client_errors.h"
#include "client/connection_manager.h"
#include "client/pending_requests.h"
#include "common/lib/interfaces.h"
#include "common/lib/sync_objs.h"
#include "packets/packet.h"
#include "platform/mutex.h"
#include "transport/message_channel_intf.h"

namespace vt {

class TCustomClient;
class IAsyncRemoteRequest;

// A request whose reply is handed over instead of waited for.
class AsyncClientRequest : public IInterface {
 public:
  virtual TClientRequest Request() = 0;
  virtual void Reply(const TClientReply& reply) = 0;
  virtual bool Cancelled() = 0;

 protected:
  ~AsyncClientRequest() = default;
};

struct TClientRequestInfo {
  RefPtr<AsyncClientRequest> Request;
  int32_t ReplySize = 0;
};

class IClientRequestFilter : public IInterface {
 public:
  // `after` false before sending, true after; clearing `go_on` stops the
  // request (before) or the chain; the result is then the completion code.
  virtual int32_t FilterRequest(TClientRequest& request, bool after, bool& go_on) = 0;
  virtual int32_t FilterAsyncRequest(TClientRequestInfo& info, bool after, bool& go_on) = 0;

 protected:
  ~IClientRequestFilter() = default;
};

// A request prepared by NewRequest and run by Execute (client/remote_request.h).
class IRemoteRequest : public IInterface {
 public:
  virtual bool Execute() = 0;
  virtual bool Execute(const TVariantArray& params) = 0;
  virtual std::string AsString(const std::string& def = {}) = 0;
  virtual int32_t AsInteger(int32_t def = 0) = 0;
  virtual bool AsBoolean(bool def = false) = 0;
  virtual Variant AsVariant() = 0;
  // A date-time as days since 1899-12-30.
  virtual double AsDateTime(double def = 0) = 0;
  // The first reply value as it came, unconverted.
  virtual Variant AsIs() = 0;
  // The same after appending `params` to the parameters (single-level).
  virtual std::string AsString(const TVariantArray& params, const std::string& def) = 0;
  virtual int32_t AsInteger(const TVariantArray& params, int32_t def) = 0;
  virtual bool AsBoolean(const TVariantArray& params, bool def) = 0;
  virtual double AsDateTime(const TVariantArray& params, double def) = 0;
  // The number 0 when the request failed.
  virtual Variant AsVariant(const TVariantArray& params) = 0;
  virtual Variant AsIs(const TVariantArray& params) = 0;
  virtual PacketPtr GetParam() = 0;
  virtual void SetParam(const PacketPtr& params) = 0;
  virtual PacketPtr GetReply() = 0;
  virtual void SetReply(const PacketPtr& reply) = 0;
  virtual int32_t CC() = 0;
  virtual int32_t Code() = 0;
  virtual void AfterRequest(std::function<void()> after) = 0;

 protected:
  ~IRemoteRequest() = default;
};

class TCustomClient : public InterfacedObject<IInterface>, private ManagedConnection {
 public:
  static constexpr uint32_t kDefaultTimeOut = 60000;
  static constexpr size_t kMaxPending = PendingRequests::kMaxPending;
  static constexpr int kSubServerAttempts = 20;
  static constexpr uint32_t kSubServerRetryMs = 250;
  static constexpr uint32_t kKeepAliveAfterMs = 60000;

  using EventHandler = std::function<void(TCustomClient& sender, const PacketPtr& event)>;
  using OpeningHandler = std::function<bool(TCustomClient& sender)>;
  // Returns false to abort the hand-over silently.
  using SubServerHandler = std::function<bool(TCustomClient& sender)>;
  // Gives the procedure to run on the main thread after the connection of
  // that generation dropped (see Generation).
  using DisconnectHandler =
      std::function<std::function<void()>(TCustomClient& sender, uint64_t generation)>;
  using ErrorHandler = std::function<void(TCustomClient& sender, int error_code)>;
  // While the main thread waits for a reply (client/wait_handler.h): the
  // milliseconds waited and a test that waits up to 25 ms and tells whether
  // the wait is over; 0 goes on, 1 ends it answered, 2 ends it failed.
  using AccessWaitHandler =
      std::function<int(uint32_t waited_ms, const std::function<bool()>& finished)>;

  explicit TCustomClient(ClientMessageChannelPtr channel);
  ~TCustomClient() override;

  // Opens a new connection (the next generation) once the previous one is
  // closed and no send is left in it. Raises the errors above, and
  // EClientError "Communication error" with the channel's error code when
  // the channel failed to open and no OnError handler is set, and
  // kNoClientRuntime when no runtime runs. Takes the connection lock only to
  // swap the connection; runs OnOpeningConnection and the sub-server
  // handlers with no lock of the client held.
  void Open();
  // Closes the current connection, also one whose start is running on
  // another thread (that open then ends unconnected). No disconnect
  // procedure follows.
  void Close();
  // True while the current connection is open: not during its start.
  bool Connected();
  // The current connection's generation: 0 before the first open; the
  // number stays with the connection after it closed, until the next open.
  uint64_t Generation();
  void CheckConnection();
  void KeepConnectionAlive();

  RefPtr<IRemoteRequest> NewRequest(int32_t obj_handle, int32_t code, int32_t reply_size);
  // A request run by a server-side executor (client/async_request.h).
  RefPtr<IAsyncRemoteRequest> NewAsyncRequest(int32_t obj_handle, int32_t code, int32_t reply_size);
  // Sends `code` with `params`; waits for the reply into `reply` unless it is
  // null (then returns 0 once sent). The completion code. What is secret is
  // decided by client/request_secrets.h, wrapped requests included;
  // `secret_params` makes every text of `params` secret besides.
  int32_t DoRequest(uint32_t code, const PacketPtr& params, const PacketPtr& reply,
                    bool secret_params = false);
  // The whole request path of a prepared request: filters, object wrapping,
  // the main-thread guard, the proxy.
  int32_t ExecuteRequest(int32_t obj_handle, uint32_t code, const PacketPtr& params,
                         const PacketPtr& reply);
  void ClientAsyncRequest(const RefPtr<AsyncClientRequest>& request);

  int32_t ObjCreate(int32_t class_tag, const PacketPtr& params, int32_t& obj_handle);
  int32_t ObjClose(int32_t obj_handle);
  Variant Invoke(const std::string& intf_guid, const std::string& method,
                 const TVariantArray& params, bool no_return_value);
  // The same with typed arguments (client/remote_interface.cc).
  Variant Invoke(const std::string& intf_guid, const std::string& method,
                 const std::vector<TValue>& params, bool no_return_value);
  TClientRequest InvokeRequest(const std::string& intf_guid, const std::string& method,
                               const TVariantArray& params);
  bool AcquireLock(const std::string& lock_name);
  std::string GetLockInfo(const std::string& lock_name);
  void ReleaseLock(const std::string& lock_name);
  int32_t Login(const std::string& user_name, const std::string& password, std::string& token);
  int32_t LoginEx(const std::string& user_name, const std::string& password_digest,
                  const std::string& key, std::string& token);
  int32_t Authenticate(const std::string& token);
  void SetConnectionInfo(const std::string& user_agent, const std::string& referer,
                         const std::string& user_address);
  int32_t OpenProxy(const std::string& addr, const std::string& port, const std::string& hello,
                    int32_t proxy_class);
  bool ProxyEnabled() const { return proxy_obj_.load() != 0; }
  int32_t CloseProxy();

  int32_t ConnectionID();
  TEncryptionType Encryption();
  size_t PendingCount();
  int32_t MainThreadPendingCount() const { return main_thread_pending_.load(); }

  uint32_t TimeOut() const { return time_out_.load(); }
  void SetTimeOut(uint32_t ms) { time_out_ = ms; }
  const std::string& HelloStr() const { return hello_str_; }
  void SetHelloStr(const std::string& value);
  void SetRemoteHost(const std::string& host);
  void SetRemotePort(const std::string& port);
  // Copies: the address may change on another thread. A change reaches the
  // channel at the next open.
  std::string RemoteHost();
  std::string RemotePort();
  bool ServerExceptions() const { return server_exceptions_; }
  void SetServerExceptions(bool on) { server_exceptions_ = on; }
  bool RequestExceptions() const { return request_exceptions_; }
  void SetRequestExceptions(bool on) { request_exceptions_ = on; }
  void SetSubServer(const std::string& name) { sub_server_ = name; }
  const std::string& SubServer() const { return sub_server_; }
  void SetSubServerHelloStr(const std::string& hello) { sub_server_hello_str_ = hello; }
  const std::string& SubServerHelloStr() const { return sub_server_hello_str_; }
  void AddFilter(RefPtr<IClientRequestFilter> filter);
  void RemoveFilter(const RefPtr<IClientRequestFilter>& filter);

  void SetOnEventReceived(EventHandler handler);
  void SetOnCheckConn(std::function<void(TCustomClient&)> handler);
  void SetOnOpeningConnection(OpeningHandler handler) { on_opening_ = std::move(handler); }
  void SetOnBeforeSubServerConnect(SubServerHandler h) { on_before_sub_server_ = std::move(h); }
  void SetOnDisconnect(DisconnectHandler handler);
  void SetOnError(ErrorHandler handler);
  void SetOnAccessWait(AccessWaitHandler handler);

  TXCriticalSection& Lock() { return lock_; }
  IClientMessageChannel* Channel() { return channel_.get(); }
  uint32_t LastRequestTime() const { return last_request_time_.load(); }
  // Makes `id` the last id given out (tests start near the wrap).
  void RestartRequestIdsAfter(uint16_t id);

  // Ends the connection manager ahead of the rest of the runtime: a thin
  // forward to ClientRuntime::EndManager, whose destructor is the ordered
  // shutdown that programs and the library's call frame rely on. Returns
  // when the manager's last pass has run; clients opened later fail with
  // kNoClientRuntime. Idempotent; not on the manager's thread.
  static void FInalize();

 private:
  // How a connection is closed: whether the channel is closed here (not
  // when the channel itself reported the drop), whether the manager's link
  // is cut here (not from inside a channel callback, which may run under
  // the channel's locks), whether the disconnect procedure follows, and
  // whether a connection whose start runs is closed too (only the owner's
  // Close; the opener then finishes the close).
  enum CloseHow : unsigned {
    kCloseChannel = 1,
    kDetach = 2,
    kNotify = 4,
    kStartingToo = 8,
  };
  ClientConnectionPtr Current();
  // The current connection when it is open; a start running on another
  // thread is waited for (up to the time-out) first.
  ClientConnectionPtr UsableConnection();
  // Once per connection: the first caller closes it, later ones return.
  void CloseConnection(const ClientConnectionPtr& connection, unsigned how);
  void FinishClose(const ClientConnectionPtr& connection, unsigned how);
  void QueueDisconnect(uint64_t generation);
  // 1 sent, 0 refused by the channel, -1 the connection was no longer open.
  int Send(const ClientConnectionPtr& connection, const PacketPtr& message);
  std::string Url();
  PacketPtr BuildRequest(uint16_t id, uint32_t code, bool code32, int32_t reply_size,
                         const PacketPtr& params);
  void LogClosed(const char* why, uint32_t code, const PacketPtr& params, bool secret);
  void ChannelDisconnected();
  void ChannelError(int error_code);
  // Hands the connection to the runtime's manager; false when no runtime
  // runs (the connection is closed then). Takes the connection's lock only.
  bool Register(const ClientConnectionPtr& connection);
  // Takes the connection off the manager's thread (waiting for a read in
  // progress); then its channel may be closed from any thread.
  void Unregister(const ClientConnectionPtr& connection);
  // A close after a failed request: the channel, the link, the procedure.
  void CloseChannel(const ClientConnectionPtr& connection);
  void OpenSubServer(const ClientConnectionPtr& connection);
  int32_t CallFilters(TClientRequest& request, bool after, bool& go_on);
  // The main thread's wait through the access-wait handler; true when
  // answered.
  bool WaitThroughHandler(PendingRequests::Entry& entry, const AccessWaitHandler& handler);
  int32_t CallAsyncFilters(const RefPtr<AsyncClientRequest>& request, int32_t reply_size,
                           bool after, bool& go_on);

  // ManagedConnection
  bool HoldForDispatch() override { return TryAddRef(); }
  void EndDispatch() override { Release(); }
  IClientMessageChannel* ManagedChannel() override { return channel_.get(); }
  void MessageReceived(const PacketPtr& message) override;
  void ConnectionLost() override;
  void ManagerEnded() override;

  ClientMessageChannelPtr channel_;
  IStreamMessageChannel* stream_channel_ = nullptr;
  PendingRequests pending_;
  std::atomic<uint32_t> time_out_{kDefaultTimeOut};
  Mutex handlers_mu_;
  EventHandler on_event_;
  std::function<void(TCustomClient&)> on_check_conn_;
  DisconnectHandler on_disconnect_;
  ErrorHandler on_error_;
  OpeningHandler on_opening_;
  SubServerHandler on_before_sub_server_;
  AccessWaitHandler on_access_wait_;
  Mutex address_mu_;
  std::string remote_host_, remote_port_;  // under address_mu_
  std::atomic<int32_t> conn_id_{-1};
  std::atomic<bool> server_exceptions_{true};
  std::atomic<bool> request_exceptions_{false};
  std::string sub_server_, sub_server_hello_str_;
  Mutex filters_mu_;
  std::vector<RefPtr<IClientRequestFilter>> filters_;
  std::atomic<int32_t> proxy_obj_{0};
  std::atomic<uint32_t> last_request_time_{0};
  std::atomic<int32_t> main_thread_pending_{0};
  std::string hello_str_;
  TXCriticalSection lock_{"CustomClient.Lock"};
  // The channel's error, recorded by its callback and raised by the call
  // that caused it once it returns (callbacks never throw into the channel).
  std::atomic<int> channel_error_{0};
  Mutex connection_mu_;
  ClientConnectionPtr connection_;  // under connection_mu_
  uint64_t last_generation_ = 0;    // under connection_mu_
};

using CustomClientPtr = RefPtr<TCustomClient>;

}  // namespace vt

#endif  // VT_CLIENT_CUSTOM_CLIENT_H_
