/*
 * Wraps one inner TCustomClient connection as a remote client that reopens on demand, re-creates
 * its remote objects after each connect, keeps the login token, and hands server events to a queue
 * of their own. The inner client is replaced by BuildClient when the channel kind changes, and its
 * callbacks lead back here: checks go to CheckReconnect, events to EventReceived, and drops to
 * DisconnectProcedure through a weak reference tagged with the connection generation. Open and
 * Close do their work under the inner client's lock, while AfterConnect and its requests run
 * outside it. Events and main-thread procedures run on synchronizers from the shared pool, which
 * are let go on a final close or on destruction. TPluginClient is a sub-server client that borrows
 * its parent's address and token and asks the plug-in whether it is ready after each connect.
 */
#include "client/remote_client.h"

#include "client/client_events.h"

#include <algorithm>
#include <random>
#include <thread>

#include "common/lib/app_timer.h"
#include "common/lib/main_thread.h"
#include "common/lib/shared_synchronizers.h"
#include "common/lib/thread_reaper.h"
#include "platform/scope_exit.h"
#include "platform/text.h"
#include "platform/debug_output.h"
#include "platform/thread.h"
#include "transport/channel_providers.h"

namespace vt {

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreAsciiCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Holds a TXCriticalSection for a scope.
class SectionLock {
 public:
  // Entered in the constructor and released in the destructor; with copying deleted, each Enter
  // gets exactly one Release.
  explicit SectionLock(TXCriticalSection& section) : section_(section) { section_.Enter(); }
  ~SectionLock() { section_.Release(); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  TXCriticalSection& section_;
};

// Finalizes (flushes) a proxy of the shared pool, on a thread of its own
// where the flush would wait for itself: on the synchronizer's own thread
// (inside one of its tasks), and for the main-thread synchronizer off the
// main thread (its task may be waiting for the main thread, which may be
// waiting for the caller).
void ReleaseSynchronizer(RefPtr<IDataSynchronizer> synchronizer, bool waits_for_main) {
  if (!synchronizer) return;
  // In every other case the proxy is finalized inline on the caller's thread, at the end.
  if (synchronizer->InSynchronizerThread() || (waits_for_main && !IsMainThread())) {
    // Finalized from a thread of its own, handed over so that a library's
    // call can wait for it before returning.
    ThreadStarting();
    // ThreadStarting is balanced by one ThreadEnded: inside the thread when it starts, or here
    // when it cannot be started or handed over, and the error is then rethrown.
    try {
      HandOverThread(std::thread([synchronizer = std::move(synchronizer)]() mutable {
        synchronizer->Finalize();
        // The lambda's reference is dropped before ThreadEnded is reported, so the proxy is
        // released while the thread still counts as running.
        synchronizer = nullptr;
        ThreadEnded();
      }));
    } catch (...) {
      ThreadEnded();
      throw;
    }
    return;
  }
  synchronizer->Finalize();
}

}  // namespace

std::string TCustomRemoteClient::ChannelKindOf(const std::string& addr) {
  if (!addr.empty() && addr[0] == '@') return "WS";
  if (StartsWithNoCase(addr, "ws://") || StartsWithNoCase(addr, "wss://")) return "WS";
  return "TCP";
}

TCustomRemoteClient::TCustomRemoteClient(const std::string& addr, const std::string& port,
                                         const std::string& hello, const std::string& channel_kind,
                                         uint32_t time_out)
    : host_(addr), port_(port), hello_(hello), time_out_(time_out) {
  // Thrown before anything is built or registered.
  if (hello.empty()) throw EClientException("Empty Hello String not allowed!");
  // From here on, weak references resolve to this object until the destructor clears the link.
  weak_->client = this;
  {
    std::lock_guard<std::mutex> lock(address_mu_);
    channel_kind_ = channel_kind.empty() ? ChannelKindOf(addr) : channel_kind;
  }
  // Comes after the fields are set, because BuildClient reads host, port, hello and time-out.
  BuildClient();
  // With no application timer there is no keep-alive. The timer procedure fetches the current
  // inner client on every tick, so a client rebuilt later is kept alive as well.
  if (RefPtr<ITxTimer> timer = AppTimer()) {
    keep_alive_ = timer->AddEvent(kKeepAliveMs, "Keep Alive Event",
                                  TimerProc{[this](ITxTimerEvent*) {
                                              if (RefPtr<TCustomClient> c = C())
                                                c->KeepConnectionAlive();
                                            },
                                            "TCustomRemoteClient"},
                                  false);
    keep_alive_->Activate();
  }
}

// The order matters: the weak link is cut first so no deferred procedure reaches this object, then
// alive_ stops queued tasks, and the inner client's callbacks are cleared before Close so closing
// cannot call back into this object while it is being destroyed.
TCustomRemoteClient::~TCustomRemoteClient() {
  {
    std::lock_guard<std::mutex> lock(weak_->mu);
    weak_->client = nullptr;
  }
  alive_->store(false);
  if (keep_alive_) keep_alive_->Delete();
  ReleaseEventManager();
  RefPtr<TCustomClient> c = C();
  if (c) {
    c->SetOnEventReceived(nullptr);
    c->SetOnDisconnect(nullptr);
    c->SetOnCheckConn(nullptr);
    c->SetOnError(nullptr);
    c->SetOnBeforeSubServerConnect(nullptr);
    c->Close();
  }
  RefPtr<IDataSynchronizer> dispatcher, main_sync;
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    dispatcher.swap(dispatcher_);
    main_sync.swap(main_thread_sync_);
    // Its tasks stop waiting for the main thread: the flush must end.
    if (main_sync_stop_) main_sync_stop_->store(true);
    main_sync_stop_ = nullptr;
  }
  // What they still hold checks alive_ first.
  ReleaseSynchronizer(std::move(dispatcher), false);
  ReleaseSynchronizer(std::move(main_sync), true);
}

// Returns a counted copy taken under client_mu_, so a caller keeps its client even if BuildClient
// swaps in a new one meanwhile.
RefPtr<TCustomClient> TCustomRemoteClient::C() {
  std::lock_guard<std::mutex> lock(client_mu_);
  return client_;
}

void TCustomRemoteClient::BuildClient() {
  // The old client loses its callbacks before it closes, so its close reports nothing to this
  // object.
  if (RefPtr<TCustomClient> old = C()) {
    old->SetOnCheckConn(nullptr);
    old->SetOnError(nullptr);
    old->SetOnDisconnect(nullptr);
    old->SetOnEventReceived(nullptr);
    old->Close();
  }
  // The address fields are copied under address_mu_; the client itself is built outside the lock.
  std::string kind, host, port;
  {
    std::lock_guard<std::mutex> lock(address_mu_);
    kind = channel_kind_;
    host = host_;
    port = port_;
  }
  // Only "TCP" is provided here: a "WS" client has no channel and never
  // connects.
  RefPtr<TCustomClient> c(new TCustomClient(TClientMessageChannelProviders::ClientChannel(kind)));
  // A time-out of 0 keeps the inner client's own default.
  if (time_out_ != 0) c->SetTimeOut(time_out_);
  c->SetHelloStr(hello_);
  c->SetRemoteHost(host);
  c->SetRemotePort(port);
  c->SetOnCheckConn([this](TCustomClient&) { CheckReconnect(false); });
  c->SetOnError([this](TCustomClient&, int code) {
    if (on_error_) on_error_(code);
  });
  // The procedure reaches this client only while someone else holds it.
  RemoteClientWeakRef weak = WeakRef();
  // The generation is captured so that DisconnectProcedure can tell whether a newer connection has
  // replaced the one that dropped. With an empty weak reference no procedure is returned.
  c->SetOnDisconnect([weak](TCustomClient&, uint64_t generation) -> std::function<void()> {
    if (weak.Empty()) return nullptr;
    // What the drop itself ends (a plug-in's readiness) ends now, not when
    // the procedure gets its turn.
    if (RefPtr<TCustomRemoteClient> self = weak.Lock()) self->ChannelDropped();
    return [weak, generation] {
      if (RefPtr<TCustomRemoteClient> self = weak.Lock()) self->DisconnectProcedure(generation);
    };
  });
  c->SetOnEventReceived([this](TCustomClient&, const PacketPtr& event) { EventReceived(event); });
  // The sub-server is applied only when one is set, and it carries over to every rebuilt client.
  if (!sub_server_.empty()) {
    c->SetSubServer(sub_server_);
    c->SetOnBeforeSubServerConnect([this](TCustomClient&) { return BeforeSubServerConnect(); });
  }
  // The new client is published only after it is fully configured.
  std::lock_guard<std::mutex> lock(client_mu_);
  client_ = c;
}

void TCustomRemoteClient::SetRemoteAddress(const std::string& addr, const std::string& port) {
  if (!addr.empty()) {
    const std::string kind = ChannelKindOf(addr);
    bool rebuild = false;
    {
      std::lock_guard<std::mutex> lock(address_mu_);
      if (!EqualsIgnoreAsciiCase(kind, channel_kind_)) {
        channel_kind_ = kind;
        host_ = addr;
        port_ = port;
        rebuild = true;
      }
    }
    if (rebuild) BuildClient();
  }
  RefPtr<TCustomClient> c = C();
  // An open or close in progress holds this lock; after kAddressLockMs the call gives up and
  // changes nothing further.
  if (!c || !c->Lock().TryEnter(kAddressLockMs)) return;
  {
    std::lock_guard<std::mutex> lock(address_mu_);
    host_ = addr;
    port_ = port;
  }
  c->SetRemoteHost(addr);
  c->SetRemotePort(port);
  c->Lock().Release();
}

// Does nothing for a client without a channel. The singletons are cleared but the factory is kept,
// the close is not final, and the open is not forced.
void TCustomRemoteClient::Reconnect(const std::string& addr, const std::string& port) {
  RefPtr<TCustomClient> c = C();
  if (!c || !c->Channel()) return;
  ClearSingletons(false);
  Close(false);
  SetRemoteAddress(addr, port);
  Open(false);
}

void TCustomRemoteClient::SetSubServer(const std::string& name) {
  // Kept so that BuildClient applies it again to a rebuilt client.
  sub_server_ = name;
  if (RefPtr<TCustomClient> c = C()) {
    c->SetSubServer(name);
    c->SetOnBeforeSubServerConnect([this](TCustomClient&) { return BeforeSubServerConnect(); });
  }
}

bool TCustomRemoteClient::Connected() {
  RefPtr<TCustomClient> c = C();
  // The cheap checks come first; a missing client or channel counts as not connected.
  if (!c || !c->Channel() || !c->Connected()) return false;
  // The liveness question only while nobody opens or closes.
  if (c->Lock().TryEnter(0)) {
    const bool alive = c->Channel()->IsAlive();
    c->Lock().Release();
    if (!alive) {
      Close(false);
      return false;
    }
  }
  return true;
}

void TCustomRemoteClient::CheckReconnect(bool force) {
  // Unless forced, this only acts when auto-reconnect is on; it skips while any Open is running or
  // while still connected.
  if (!force && !auto_reconnect_) return;
  if (opening_.load() > 0 || Connected()) return;
  {
    std::lock_guard<std::mutex> lock(last_open_mu_);
    // last_open_time_ is stamped at the end of every open attempt, whether it succeeded or failed,
    // so attempts are at least kReconnectSpacingSeconds apart.
    if (std::chrono::steady_clock::now() - last_open_time_ <
        std::chrono::seconds(kReconnectSpacingSeconds))
      return;
  }
  Open(false);
}

void TCustomRemoteClient::Open(bool force) {
  // Only the caller that raises the counter from 0 opens; any concurrent caller undoes its
  // increment and returns at once without waiting.
  if (opening_.fetch_add(1) != 0) {
    --opening_;
    return;
  }
  ScopeExit leave([this] { --opening_; });
  RefPtr<TCustomClient> c = C();
  if (!c || !c->Channel()) return;
  // An open that is not forced, on a connection that is still up, is a no-op.
  if (!force && opened_ && c->Connected()) return;
  ++open_attempts_;
  {
    SectionLock lock(c->Lock());
    // The stamp is taken when the locked section ends, on success, failure or exception alike.
    ScopeExit stamp([this] {
      std::lock_guard<std::mutex> l(last_open_mu_);
      last_open_time_ = std::chrono::steady_clock::now();
    });
    // A connection that is already open is closed first, so objects hear ConnectionClosed before
    // the new open.
    if (opened_) Close(false);
    BeforeOpen();
    c->Open();
    // When AfterOpen rejects the connection it is closed again, and opened_ then reads false.
    if (c->Connected() && !AfterOpen()) c->Close();
    opened_ = c->Connected();
  }
  if (!opened_) return;
  // AfterConnect runs after the client's lock is released, because it sends requests; with
  // sync_reconnect_ it runs on the main thread.
  if (sync_reconnect_)
    SynchronizeMain([this] { AfterConnect(); });
  else
    AfterConnect();
  // Not from inside the making of the event manager (whose first request
  // may open the connection): that subscription comes once it is made.
  if (making_event_manager_.load() == 0) EnsureManagedObjectsSubscription();
}

// A final close also drops the managed-objects subscription and the event manager and lets the
// synchronizers go; a close that is not final keeps them for the next Open.
void TCustomRemoteClient::Close(bool final_close) {
  ClearSingletons(final_close);
  if (final_close) {
    DropManagedObjectsSubscription();
    ReleaseEventManager();
  }
  RefPtr<TCustomClient> c = C();
  // With nothing opened, a close that is not final only closes the inner client and tells no
  // object.
  if (!c || (!opened_ && !final_close)) {
    if (c) c->Close();
    return;
  }
  {
    SectionLock lock(c->Lock());
    interfaces_ = nullptr;
    c->Close();
    // The exchange makes objects hear ConnectionClosed once per opened connection, even when Close
    // runs twice.
    if (opened_.exchange(false)) {
      objects_.ForEach([](RemoteObjectLink* object) {
        try {
          object->ConnectionClosed();
        } catch (...) {
          // One object's failure does not keep the others from hearing it.
        }
      });
    }
  }
  if (final_close) {
    // The synchronizers are taken under threads_mu_ and released outside it, in the same way as in
    // the destructor.
    RefPtr<IDataSynchronizer> dispatcher, main_sync;
    {
      std::lock_guard<std::mutex> lock(threads_mu_);
      dispatcher.swap(dispatcher_);
      main_sync.swap(main_thread_sync_);
      // Its tasks stop waiting for the main thread: the flush must end.
      if (main_sync_stop_) main_sync_stop_->store(true);
      main_sync_stop_ = nullptr;
    }
    ReleaseSynchronizer(std::move(dispatcher), false);
    ReleaseSynchronizer(std::move(main_sync), true);
  }
}

void TCustomRemoteClient::AfterConnect() {
  std::function<void()> before;
  {
    // The callback is copied under notify_mu_ and called outside it.
    std::lock_guard<std::mutex> lock(notify_mu_);
    before = on_before_reinit_;
  }
  if (before) before();
  ReopenProxy();
  // When re-creation fails, the connection is closed and no Connected notification is sent.
  if (RecreateObjects()) {
    NotifyConnected();
  } else if (RefPtr<TCustomClient> c = C()) {
    c->Close();
  }
}

bool TCustomRemoteClient::RecreateObjects() {
  RefPtr<TCustomClient> c = C();
  // No lock is held while the requests run: a time-out closes the
  // connection, and that close walks the same list.
  try {
    // The batch request is sent only when the list holds more than one object. It includes only
    // objects with default recreation and no handle, each as one value [class id, creation
    // params...].
    if (objects_.Size() > 1) {
      std::vector<RemoteObjectLink*> batch;
      PacketPtr params = NewPacket();
      objects_.ForEach([&](RemoteObjectLink* object) {
        // (Handle of an object created on demand would create it.)
        if (!object->DefaultRecreation() || object->Handle() != 0) return;
        PacketPtr one = NewPacket();
        one->Put(Variant(object->ClassId()));
        PacketPtr creation = object->CreationParams();
        if (creation && creation->GetCount() > 0) one->AppendPacket(creation);
        params->Put(PacketAsValue(one.get()));
        batch.push_back(object);
      });
      if (!batch.empty()) {
        PacketPtr reply = NewPacket();
        const int32_t cc = c->ExecuteRequest(0, kRqCreateObjects, params, reply);
        if (cc != kCcSuccess) throw EClientError("Objects not created", cc);
        std::vector<int32_t> handles;
        for (size_t i = 0; i < batch.size(); ++i) {
          // The reply must hold one handle per batched object, in batch order. Example: 3 batched
          // objects and 2 handles throw "Too few handles", and the method returns false.
          if (reply->Eof()) throw EClientException("Too few handles");
          handles.push_back(reply->GetAsInt());
        }
        // Objects removed meanwhile are passed over.
        objects_.ForEach([&](RemoteObjectLink* object) {
          const auto at = std::find(batch.begin(), batch.end(), object);
          if (at == batch.end()) return;
          // The position in the batch picks the handle: the object at batch[2] gets handles[2].
          object->SetHandle(handles[static_cast<size_t>(at - batch.begin())]);
          object->ConnectionOpened();
        });
      }
    }
    // Every object still listed hears this, whether or not it was in the batch.
    objects_.ForEach([](RemoteObjectLink* object) { object->ConnectionReestablished(); });
    return true;
  } catch (const std::exception& e) {
    DebugOutput(std::string("Client reconnection error ") + e.what());
    return false;
  }
}

void TCustomRemoteClient::NotifyConnected() {
  // The callback runs first, then each observer in turn; the same order is used for disconnection.
  if (on_connected_) on_connected_();
  observers_.ForEach([](IRemoteClientObserver* o) { o->Connected(); });
}

void TCustomRemoteClient::NotifyDisconnected() {
  if (on_disconnected_) on_disconnected_();
  observers_.ForEach([](IRemoteClientObserver* o) { o->Disconnected(); });
}

void TCustomRemoteClient::DisconnectProcedure(uint64_t generation) {
  RefPtr<TCustomClient> c = C();
  if (!c) return;
  {
    // The check and the close share the client's lock with Open, so a reconnect cannot slip in
    // between them.
    SectionLock lock(c->Lock());
    // A later connection is not this drop's to close, nor to report as
    // lost.
    if (c->Generation() != generation || c->Connected()) return;
    Close(false);
  }
  // Reached only when this drop did the closing; observers are told outside the lock.
  NotifyDisconnected();
}

bool TCustomRemoteClient::BeforeSubServerConnect() {
  RefPtr<TCustomClient> c = C();
  const SecretString token(Token());
  // A failed authentication clears the token only if it is still the one that was tried, so a
  // token stored meanwhile survives. The result is always true: the sub-server connect goes on
  // even without a token.
  if (!token.empty() && c && c->Authenticate(token.str()) != 0) {
    std::lock_guard<std::mutex> lock(token_mu_);
    if (token_ == token) token_.clear();
  }
  return true;
}

void TCustomRemoteClient::BeforeOpen() {
  // Each open starts with no token; it must be set again by a login, an authentication or a
  // hand-in.
  std::lock_guard<std::mutex> lock(token_mu_);
  token_.clear();
}

std::string TCustomRemoteClient::Token() {
  std::lock_guard<std::mutex> lock(token_mu_);
  return token_.str();
}

std::string TCustomRemoteClient::ChannelKind() {
  std::lock_guard<std::mutex> lock(address_mu_);
  return channel_kind_;
}

// --- login ----------------------------------------------------------------------

int32_t TCustomRemoteClient::Login(const std::string& user, const std::string& password,
                                   std::string& token) {
  // May reopen first, if auto-reconnect allows it. The stored token follows the result: set on 0,
  // cleared on any other code. LoginEx works the same way.
  CheckReconnect(false);
  RefPtr<TCustomClient> c = C();
  if (!c || !Connected()) return kCcNotConnected;
  const int32_t result = c->Login(user, password, token);
  std::lock_guard<std::mutex> lock(token_mu_);
  if (result == 0)
    token_.Assign(token);
  else
    token_.clear();
  return result;
}

int32_t TCustomRemoteClient::LoginEx(const std::string& user, const std::string& digest,
                                     const std::string& key, std::string& token) {
  CheckReconnect(false);
  RefPtr<TCustomClient> c = C();
  if (!c || !Connected()) return kCcNotConnected;
  const int32_t result = c->LoginEx(user, digest, key, token);
  std::lock_guard<std::mutex> lock(token_mu_);
  if (result == 0)
    token_.Assign(token);
  else
    token_.clear();
  return result;
}

int32_t TCustomRemoteClient::Authenticate(const std::string& token) {
  CheckReconnect(false);
  RefPtr<TCustomClient> c = C();
  if (!c) return kCcNotConnected;
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    // Unless forced, no request is sent and 0 is returned when a token is already held or the
    // given one is empty.
    if (!force_auth_ && (!token_.empty() || token.empty())) return 0;
  }
  const int32_t result = c->Authenticate(token);
  std::lock_guard<std::mutex> lock(token_mu_);
  if (result == 0) {
    token_.Assign(token);
    // A successful send ends the forcing; a failure clears the token but leaves force_auth_ as it
    // was.
    force_auth_ = false;
  } else {
    token_.clear();
  }
  return result;
}

void TCustomRemoteClient::HandInToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(token_mu_);
  token_.Assign(token);
  // A non-empty token forces the next Authenticate to send it, even though token_ is then set.
  if (!token.empty()) force_auth_ = true;
}

// --- requests ---------------------------------------------------------------------

int32_t TCustomRemoteClient::Broadcast(int32_t event_class, const PacketPtr& params) {
  RefPtr<TCustomClient> c = C();
  if (!c) return kCcNotConnected;
  PacketPtr p = NewPacket();
  // Example: an untyped packet holding a and b gives [class, a, b]; a typed packet gives [class,
  // packet]. No reply packet is passed.
  p->Put(Variant(event_class));
  // Single-level, like every request's values: an untyped parameter packet
  // adds its values, a typed one stays one value.
  if (params && params->IsTyped())
    p->Put(PacketAsValue(params.get()));
  else if (params && params->GetCount() > 0)
    p->AppendPacket(params);
  return c->ExecuteRequest(0, kRqBroadcast, p, nullptr);
}

PacketPtr TCustomRemoteClient::ServerInformation() {
  RefPtr<TCustomClient> c = C();
  PacketPtr reply = NewPacket();
  // Null both without a client and on any code other than success.
  if (!c || c->ExecuteRequest(0, kRqServerInfo, nullptr, reply) != kCcSuccess) return nullptr;
  return reply;
}

void TCustomRemoteClient::DropManagedInterfaces() {
  RefPtr<TCustomClient> c = C();
  if (!c) return;
  // Taken under the client's lock, so this cannot interleave with Open or Close clearing the same
  // field.
  SectionLock lock(c->Lock());
  interfaces_ = nullptr;
}

PacketPtr TCustomRemoteClient::GetManagedInterfaces() {
  RefPtr<TCustomClient> c = C();
  if (!c) return nullptr;
  {
    SectionLock lock(c->Lock());
    // A cached list is returned without a request. The request runs outside the lock, so two
    // concurrent callers may both send it, and the later one stores its list.
    if (interfaces_) return interfaces_;
  }
  PacketPtr reply = NewPacket();
  if (c->ExecuteRequest(0, kRqManagedInterfaces, nullptr, reply) != kCcSuccess) return nullptr;
  SectionLock lock(c->Lock());
  interfaces_ = reply;
  return reply;
}

// --- objects and observers ------------------------------------------------------------

void TCustomRemoteClient::AddRemoteObject(RemoteObjectLink* object) { objects_.Add(object); }

void TCustomRemoteClient::RemoveRemoteObject(RemoteObjectLink* object) { objects_.Remove(object); }

void TCustomRemoteClient::AddObserver(IRemoteClientObserver* observer) {
  observers_.Add(observer);
  // Adding an observer is enough to start the managed-objects subscription.
  EnsureManagedObjectsSubscription();
}

void TCustomRemoteClient::RemoveObserver(IRemoteClientObserver* observer) {
  observers_.Remove(observer);
}

// --- events ----------------------------------------------------------------------------

RefPtr<IDataSynchronizer> TCustomRemoteClient::Dispatcher() {
  std::lock_guard<std::mutex> lock(threads_mu_);
  // Made afresh when missing or finalized, so events after a final close and a reopen get a new
  // dispatcher.
  if (!dispatcher_ || dispatcher_->IsFinalized())
    dispatcher_ = TSharedSynchronizersPool::NewSynchronizer("Client Event Dispatcher");
  return dispatcher_;
}

RefPtr<IDataSynchronizer> TCustomRemoteClient::MainThreadSync(
    std::shared_ptr<std::atomic<bool>>& stop) {
  std::lock_guard<std::mutex> lock(threads_mu_);
  // Each new synchronizer gets a fresh stop flag; tasks of an earlier one keep the old flag,
  // already set to true.
  if (!main_thread_sync_ || main_thread_sync_->IsFinalized()) {
    main_thread_sync_ =
        TSharedSynchronizersPool::NewSynchronizer("Client Main Thread Synchronizer");
    main_sync_stop_ = std::make_shared<std::atomic<bool>>(false);
  }
  stop = main_sync_stop_;
  return main_thread_sync_;
}

void TCustomRemoteClient::EventReceived(const PacketPtr& event) {
  RefPtr<TClientEventManager> manager = EventManager();
  // Without a manager or subscribers the event is dropped at once, and nothing is counted.
  if (!manager || !manager->HasSubscribers()) return;
  // On the connection manager's thread: hand over, never run subscribers
  // here, never wait for room in a full queue.
  RefPtr<IDataSynchronizer> dispatcher = Dispatcher();
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  // A slow subscriber must not let a server fill memory with large events.
  const uint64_t size = static_cast<uint64_t>(std::max(event->DataSize(), 0));
  *queued_event_bytes_ += size;
  // The bytes count until the task's last copy goes, whether it ran or the
  // queue refused it.
  auto uncount = [total = queued_event_bytes_, size] { *total -= size; };
  // The lambda keeps a copy of held, so the bytes are subtracted once the last copy is destroyed:
  // after the task has run, or when this function returns if the queue refused it. Example: a
  // limit of 1000, 900 bytes queued and a 200-byte event give 1100, the event is dropped, and the
  // count goes back to 900.
  auto held = std::make_shared<ScopeExit<decltype(uncount)>>(uncount);
  if (queued_event_bytes_->load() > max_queued_event_bytes_.load() ||
      dispatcher->PendingCount() >= max_queued_events_.load() ||
      !dispatcher->Synchronize([alive, manager, event, held] {
        // After destruction, tasks still queued do nothing.
        if (!alive->load()) return;
        try {
          manager->DispatchEvents(event);
        } catch (const std::exception& e) {
          DebugOutput(std::string("Malformed event dropped: ") + e.what());
        }
      })) {
    // Only the first drop is logged; later drops are counted silently.
    if (dropped_events_++ == 0) DebugOutput("Client Event Dispatcher: queue full, events dropped");
  }
}

RefPtr<TClientEventManager> TCustomRemoteClient::EventManager() {
  std::lock_guard<std::mutex> lock(events_mu_);
  return events_;
}

void TCustomRemoteClient::Subscribe(int32_t event_class,
                                    const RefPtr<IClientEventSubscriber>& subscriber, bool sync) {
  // Called for its side effect, so the dispatcher exists before any event is queued.
  Dispatcher();
  RefPtr<TClientEventManager> manager = EventManager();
  bool made_here = false;
  if (!manager) {
    // Made outside the lock: its creation waits for the server, and the
    // connection manager's thread takes the lock for every event.
    ++making_event_manager_;
    RefPtr<TClientEventManager> made;
    try {
      made = RefPtr<TClientEventManager>(new TClientEventManager(this));
    } catch (...) {
      --making_event_manager_;
      throw;
    }
    --making_event_manager_;
    std::lock_guard<std::mutex> lock(events_mu_);
    // If another thread stored a manager meanwhile, that one is kept and the one made here is
    // released.
    if (!events_) events_ = made;
    manager = events_;
    made_here = true;
  }
  manager->Subscribe(event_class, subscriber, sync);
  if (made_here) EnsureManagedObjectsSubscription();
}

void TCustomRemoteClient::Unsubscribe(int32_t event_class,
                                      const RefPtr<IClientEventSubscriber>& subscriber) {
  RefPtr<TClientEventManager> manager = EventManager();
  if (!manager) return;
  // On the dispatcher, behind the events already queued; a dispatcher
  // finalized meanwhile runs nothing more, so then it is done here.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The wait is unbounded; the flag tells whether the task actually ran.
  TDataSynchronizerTask::RunAndWait(
      Dispatcher(),
      [manager, event_class, subscriber, ran] {
        manager->Unsubscribe(event_class, subscriber);
        ran->store(true);
      },
      nullptr, kInfinite, "Unsubscribe");
  // Otherwise the unsubscription is done on this thread.
  if (!ran->load()) manager->Unsubscribe(event_class, subscriber);
}

void TCustomRemoteClient::ReleaseEventManager() {
  RefPtr<TClientEventManager> manager;
  {
    std::lock_guard<std::mutex> lock(events_mu_);
    // Swapped out under the lock; the clearing and detaching run outside it.
    manager.swap(events_);
  }
  if (!manager) return;
  manager->ClearSubscribers();
  // Tasks still queued on the dispatcher may hold it a little longer; from
  // now on it does not reach this client.
  manager->DetachClient();
}

RefPtr<TRemoteSingeltonInterfaceFactory> TCustomRemoteClient::Singletons() {
  std::lock_guard<std::mutex> lock(singletons_mu_);
  if (!singletons_) {
    // The factory's implementations may outlive this client: they reach it
    // through a weak reference.
    RemoteClientWeakRef weak = WeakRef();
    // The weak reference lets the factory's implementations outlive this client.
    singletons_ = RefPtr<TRemoteSingeltonInterfaceFactory>(
        new TRemoteSingeltonInterfaceFactory([weak](const InvokeCall& call, bool& sent) -> Variant {
          RefPtr<TCustomRemoteClient> self = weak.Lock();
          RefPtr<TCustomClient> c = self ? self->Client() : nullptr;
          // Without a client or a connection, nothing is sent and -1 is returned with sent set to
          // false.
          if (!c || !self->Connected()) {
            sent = false;
            return Variant(int8_t{-1});
          }
          return c->Invoke(call.interface_id, call.method, call.args, call.no_result);
        }));
  }
  return singletons_;
}

void TCustomRemoteClient::ClearSingletons(bool free_factory) {
  RefPtr<TRemoteSingeltonInterfaceFactory> gone;
  {
    std::lock_guard<std::mutex> lock(singletons_mu_);
    if (!singletons_) return;
    // Either way Clear runs outside the lock; only with free_factory is the factory itself
    // dropped.
    if (free_factory)
      gone.swap(singletons_);
    else
      gone = singletons_;
  }
  gone->Clear();
}

RefPtr<TCustomRemoteClient> RemoteClientWeakRef::Lock() const {
  if (!link_) return nullptr;
  // Under the link's mutex, so the destructor cannot clear the client between the test and the
  // AddRef. Adopt takes over the reference that TryAddRef added.
  std::lock_guard<std::mutex> lock(link_->mu);
  if (!link_->client || !link_->client->TryAddRef()) return nullptr;
  return RefPtr<TCustomRemoteClient>::Adopt(link_->client);
}

void TCustomRemoteClient::ClientSynchronize(std::function<void()> proc) {
  RefPtr<TCustomClient> c = C();
  auto may_run = [this, c] {
    return !synchronizing_disabled_ && (!c || c->MainThreadPendingCount() == 0);
  };
  // On the main thread, with no main-thread requests pending, the procedure runs at once.
  if (IsMainThread() && (!c || c->MainThreadPendingCount() == 0)) {
    proc();
    return;
  }
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  std::shared_ptr<std::atomic<bool>> stop;
  RefPtr<IDataSynchronizer> synchronizer = MainThreadSync(stop);
  synchronizer->Synchronize([alive, stop, may_run, proc = std::move(proc)] {
    // Seeded with the thread id. Sleeps last 1 to 10 ms: a draw of 23 gives 1 + 23 % 10 = 4 ms.
    std::minstd_rand random(static_cast<uint32_t>(CurrentThreadId()));
    // Ends when the synchronizer is let go (final close, destruction) or
    // the runtime shuts down, even when the main thread never comes by.
    while (alive->load() && !stop->load()) {
      bool ran = false;
      // A false result means the main thread cannot be reached, and the task gives up without
      // running the procedure.
      if (!TrySynchronizeMain(
              [&] {
                // The conditions are tested again on the main thread, because they may have
                // changed while the call waited.
                if (alive->load() && !stop->load() && may_run()) {
                  proc();
                  ran = true;
                }
              },
              stop.get()))
        return;
      if (ran) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 10));
    }
  });
}

// --- plug-in client -----------------------------------------------------------------------

namespace {

// Only ASCII letters change. Example: "ab-1" gives "AB-1".
std::string Upper(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

}  // namespace

// Connects to the parent's current host, port and hello; the channel kind comes from the address,
// and a time-out of 0 keeps the inner client's default.
TPluginClient::TPluginClient(RefPtr<TCustomRemoteClient> parent, const std::string& plugin_id,
                             int32_t wait_for_ready_ms)
    : TCustomRemoteClient(parent->Client()->RemoteHost(), parent->Client()->RemotePort(),
                          parent->Client()->HelloStr(), {}, 0),
      parent_(parent->WeakRef()),
      check_ready_(wait_for_ready_ms) {
  SetAutoReconnect(true);
  SetSubServer("CLIENTPLUGIN:" + Upper(plugin_id));
}

void TPluginClient::BeforeOpen() {
  TCustomRemoteClient::BeforeOpen();
  RefPtr<TCustomClient> mine = Client();
  RefPtr<TCustomRemoteClient> parent = parent_.Lock();
  RefPtr<TCustomClient> theirs = parent ? parent->Client() : nullptr;
  // The port follows the parent's current port on every open.
  if (mine && theirs && mine->RemotePort() != theirs->RemotePort())
    mine->SetRemotePort(theirs->RemotePort());
}

bool TPluginClient::BeforeSubServerConnect() {
  // Without its parent the plug-in has no token to log in with.
  RefPtr<TCustomRemoteClient> parent = parent_.Lock();
  if (!parent) return false;
  // The parent's token is handed in, which forces the authentication in the base call.
  HandInToken(parent->Token());
  return TCustomRemoteClient::BeforeSubServerConnect();
}

namespace {

class IClientPlugin : public RemoteInterface {
 public:
  static constexpr RemoteInterfaceId kId{"IClientPlugin", TPluginClient::kPluginGuid};
  using RemoteInterface::RemoteInterface;
  // The plug-in's Boolean comes as an ordinal (any non-zero integer is
  // true) or as a Boolean.
  bool WaitReady(int32_t wait_ms) { return Call<bool>("WaitReady", wait_ms); }
};

}  // namespace

// Returns true when it asked the plug-in; false when no wait is set (0 or less) or readiness is
// already known. The cached interface list is dropped before asking.
bool TPluginClient::CheckReadiness() {
  if (check_ready_ <= 0 || ready_) return false;
  DropManagedInterfaces();
  ready_ = Get<IClientPlugin>()->WaitReady(check_ready_);
  return true;
}

void TPluginClient::AfterConnect() {
  // Readiness is reset for every connection; the base work comes first, and the question follows
  // it.
  ready_ = false;
  TCustomRemoteClient::AfterConnect();
  CheckReadiness();
}

PacketPtr TPluginClient::GetManagedInterfaces() {
  // A plug-in that is not ready yet is asked again before the list is returned.
  CheckReadiness();
  return TCustomRemoteClient::GetManagedInterfaces();
}

}  // namespace vt
