#include "client/remote_object.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "client/client_events.h"
#include "common/lib/class_name.h"
#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace vt {

namespace {

// Set on the count while the destruction step runs, so that references
// taken and dropped by it never bring the count to 0 a second time.
constexpr int32_t kDestroying = INT32_MIN / 2;

std::string Format(const char* pattern, const std::string& name, int32_t tag, int32_t code) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, name.c_str(), HexCode(tag).c_str(), code);
  return buffer;
}

}  // namespace

// The owner link of a proxy's asynchronous requests and the proxy's list
// of them, read and cleared under one lock, so that a request may outlive
// its proxy. The list does not hold its requests.
struct TCustomRemoteObj::AsyncIndex {
  Mutex mu;
  TCustomRemoteObj* owner = nullptr;
  std::map<int32_t, TAsyncRemoteObjectRequest*> requests;
};

// romAsyncBlocking: the proxy's requests run one at a time as jobs of one
// server-side executor, which the vault keeps from job to job. Each turn
// gets a request object of its own, so that a caller still reading its
// answer is never disturbed by the next caller's turn.
struct TCustomRemoteObj::TCommonRequestVault {
  Mutex mu;
  std::condition_variable cv;
  bool busy = false;
  // The request of the turn, not held: it leaves here when it goes.
  TAsyncRemoteObjectRequest* current = nullptr;
  int32_t executor = 0;
};

class TCustomRemoteObj::TAsyncRemoteObjectRequest : public TAsyncRemoteRequest {
 public:
  TAsyncRemoteObjectRequest(TCustomRemoteObj& owner, std::shared_ptr<AsyncIndex> index,
                            RefPtr<TCustomClient> client, int32_t code, bool owner_events,
                            std::shared_ptr<TCommonRequestVault> vault = nullptr)
      : TAsyncRemoteRequest(std::move(client), owner.CurrentHandle(), code, -1, true),
        index_(std::move(index)),
        vault_(std::move(vault)),
        owner_events_(owner_events) {}

  ~TAsyncRemoteObjectRequest() override {
    if (vault_) {
      // The executor is the vault's, not closed with one request.
      async_handle_ = 0;
      EndTurn();
      return;
    }
    std::lock_guard<std::mutex> lock(index_->mu);
    auto it = index_->requests.find(HashCode());
    if (it != index_->requests.end() && it->second == this) index_->requests.erase(it);
  }

  bool Execute() override {
    handle_ = OwnerHandle();
    const bool started = TAsyncRemoteRequest::Execute();
    if (!vault_) return started;
    if (!started) {
      // No end will be reported: the turn goes on now.
      EndTurn();
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(vault_->mu);
      if (vault_->current == this) vault_->executor = async_handle_.load();
    }
    WaitForEnd();
    bool finished = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished = finished_;
    }
    if (finished && client_ && client_->Connected()) RaiseException();
    return finished && CC() == kCcSuccess;
  }

  bool Finished() override {
    if (!owner_events_) return PolledFinished();
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }

  // The owner went: the request goes on alone and its executor is closed.
  void Detach() {
    DebugOutput("==============> AsynRequest Terminated <========= Owner Object Freed =======>");
    const int32_t handle = async_handle_.exchange(0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    owner_events_ = false;
    if (handle != 0 && client_) client_->ObjClose(handle);
  }

  // The job's end, reported by event or found by a poll: the answer is in,
  // the owner hears of it, the turn goes on and the caller wakes.
  void Complete(const PacketPtr& data, TCustomRemoteObj* owner) {
    if (data) ReadReply(data);
    if (owner) owner->RequestFinished(this);
    EndTurn();
    Signal();
  }

  // Cancelled: ends without an answer; gives back the executor it made,
  // if any, for closing.
  int32_t Cancelled() {
    const int32_t handle = async_handle_.exchange(0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!finished_) {
        finished_ = true;
        cc_ = kCcNotConnected;
      }
    }
    Signal();
    return handle;
  }

 protected:
  int32_t SpareInt() override { return OwnerHandle(); }
  void AddExecutorParams(const PacketPtr& params) override {
    params->Put(Variant(vault_ != nullptr));
  }

  void Poll() override {
    // Progress arrives by event while the owner receives them; a poll now
    // and then still catches a lost event.
    const auto now = std::chrono::steady_clock::now();
    if (owner_events_ && now - last_checked_ < std::chrono::milliseconds(250)) return;
    last_checked_ = now;
    TAsyncRemoteRequest::Poll();
  }

 private:
  int32_t OwnerHandle() {
    std::lock_guard<std::mutex> lock(index_->mu);
    return index_->owner ? index_->owner->CurrentHandle() : 0;
  }

  void EndTurn() {
    std::lock_guard<std::mutex> lock(vault_->mu);
    if (vault_->current != this) return;
    // The end may be reported before Execute has handed the executor on.
    if (const int32_t executor = async_handle_.load(); executor != 0)
      vault_->executor = executor;
    vault_->current = nullptr;
    vault_->busy = false;
    vault_->cv.notify_all();
  }

  void Signal() {
    std::lock_guard<std::mutex> lock(signal_mu_);
    signalled_ = true;
    signal_cv_.notify_all();
  }

  // Until the end is reported or the connection is gone. The end comes by
  // event; a poll now and then finds it should an event be lost.
  void WaitForEnd() {
    auto last_poll = std::chrono::steady_clock::now();
    while (true) {
      {
        std::unique_lock<std::mutex> lock(signal_mu_);
        if (signal_cv_.wait_for(lock, std::chrono::milliseconds(25), [this] { return signalled_; }))
          return;
      }
      if (!client_ || !client_->Connected()) return;
      client_->CheckConnection();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_poll < std::chrono::seconds(1)) continue;
      last_poll = now;
      if (PolledFinished()) {
        RefPtr<TCustomRemoteObj> owner;
        {
          std::lock_guard<std::mutex> lock(index_->mu);
          if (index_->owner && index_->owner->TryAddRef())
            owner = RefPtr<TCustomRemoteObj>::Adopt(index_->owner);
        }
        Complete(nullptr, owner.get());
        return;
      }
    }
  }

  std::shared_ptr<AsyncIndex> index_;
  const std::shared_ptr<TCommonRequestVault> vault_;
  std::atomic<bool> owner_events_;
  std::chrono::steady_clock::time_point last_checked_{};
  Mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool signalled_ = false;
};

TCustomRemoteObj::TCustomRemoteObj(const RefPtr<TCustomRemoteClient>& client, int32_t class_id,
                                   bool events_enabled, TRemoteObjectRequestMode mode)
    : client_(client.get()), client_hold_(client), class_id_(class_id), mode_(mode) {
  if (!client) throw Exception("Error - NIL client passed to remote object");
  Register(events_enabled || mode == romAsyncBlocking);
}

TCustomRemoteObj::TCustomRemoteObj(TCustomRemoteClient* client, int32_t class_id,
                                   bool events_enabled, TRemoteObjectRequestMode mode)
    : client_(client), class_id_(class_id), mode_(mode) {
  if (!client) throw Exception("Error - NIL client passed to remote object");
  Register(events_enabled || mode == romAsyncBlocking);
}

void TCustomRemoteObj::Register(bool with_events) {
  index_ = std::make_shared<AsyncIndex>();
  index_->owner = this;
  if (mode_ == romAsyncBlocking) vault_ = std::make_shared<TCommonRequestVault>();
  client_.load()->AddRemoteObject(this);
  try {
    if (with_events) SetEventsEnabled(true);
  } catch (...) {
    client_.load()->RemoveRemoteObject(this);
    throw;
  }
}

TCustomRemoteObj::~TCustomRemoteObj() = default;

int32_t TCustomRemoteObj::Release() noexcept {
  const int32_t n = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n != 0) return n;
  ref_count_.store(kDestroying, std::memory_order_relaxed);
  try {
    Destroying();
  } catch (...) {
    // A failed close of the server object does not keep the proxy alive.
  }
  delete this;
  return 0;
}

void TCustomRemoteObj::Destroying() {
  Cancel();
  std::vector<RefPtr<TAsyncRemoteObjectRequest>> detached;
  {
    std::lock_guard<std::mutex> lock(index_->mu);
    index_->owner = nullptr;
    if (mode_ == romBlocking) {
      for (auto& [hash, request] : index_->requests)
        if (request->TryAddRef())
          detached.push_back(RefPtr<TAsyncRemoteObjectRequest>::Adopt(request));
      index_->requests.clear();
    }
  }
  for (const auto& request : detached) request->Detach();
  detached.clear();
  TCustomRemoteClient* client = client_.load();
  if (client) {
    client->RemoveRemoteObject(this);
    const int32_t handle = handle_.exchange(0);
    if (handle != 0 && client->Connected())
      if (RefPtr<TCustomClient> core = client->Client()) core->ObjClose(handle);
  }
  SetEventsEnabled(false);
}

void TCustomRemoteObj::DetachClient() {
  TCustomRemoteClient* client = client_.exchange(nullptr);
  if (client) client->RemoveRemoteObject(this);
  handle_ = 0;
  std::lock_guard<std::mutex> lock(mu_);
  subscriber_ = nullptr;
}

RefPtr<TCustomClient> TCustomRemoteObj::Core() {
  TCustomRemoteClient* client = client_.load();
  return client ? client->Client() : nullptr;
}

bool TCustomRemoteObj::Connected() {
  TCustomRemoteClient* client = client_.load();
  return client && client->Connected();
}

std::string TCustomRemoteObj::RemoteClassName() const { return ClassName(*this); }

void TCustomRemoteObj::SetOnObjectCreated(CreatedHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  on_created_ = std::move(h);
}

void TCustomRemoteObj::SetOnObjectDisconnected(DisconnectedHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  on_disconnected_ = std::move(h);
}

void TCustomRemoteObj::SetOnRemoteEvent(RemoteEventHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  on_remote_event_ = std::move(h);
}

void TCustomRemoteObj::SetOnRequestFinished(RequestFinishedHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  on_request_finished_ = std::move(h);
}

// --- creation --------------------------------------------------------------------

void TCustomRemoteObj::CreateServerObject(const PacketPtr& params) {
  std::unique_lock<std::mutex> lock(create_mu_);
  if (handle_.load() != 0) {
    lock.unlock();
    ObjectCreated(kCcSuccess);
    return;
  }
  RefPtr<TCustomClient> core = Core();
  if (!core) return;
  int32_t handle = 0;
  const int32_t cc = core->ObjCreate(class_id_, params, handle);
  if (cc == kCcSuccess) {
    handle_ = handle;
    lock.unlock();
    ObjectCreated(cc);
    return;
  }
  handle_ = 0;
  lock.unlock();
  // While not connected the next connect creates it.
  if (Connected())
    throw EClientException(
        Format("Can't create remote object %s (%s). Error %d", RemoteClassName(), class_id_, cc));
}

void TCustomRemoteObj::Create(const PacketPtr& params) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    param_ = params;
  }
  TCustomRemoteClient* client = client_.load();
  if (!client) return;
  if (!client->AutoReconnect() || client->Connected()) CreateServerObject(params);
}

void TCustomRemoteObj::ObjectCreated(int32_t cc) {
  CreatedHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = on_created_;
  }
  if (handler) handler(*this, cc);
}

int32_t TCustomRemoteObj::Handle() {
  if (handle_.load() == 0 && reconnect_mode_.load() == rorOnDemand && Connected())
    CreateServerObject(CreationParams());
  return handle_.load();
}

PacketPtr TCustomRemoteObj::CreationParams() {
  std::lock_guard<std::mutex> lock(mu_);
  return param_;
}

void TCustomRemoteObj::SetHandle(int32_t handle) {
  handle_ = handle;
  if (handle != 0) ObjectCreated(kCcSuccess);
}

void TCustomRemoteObj::ConnectionReestablished() {
  if (handle_.load() == 0 && reconnect_mode_.load() == rorOnConnect && Connected())
    CreateServerObject(CreationParams());
}

void TCustomRemoteObj::ConnectionClosed() {
  // The executor went with the connection.
  CancelVault(false);
  if (handle_.exchange(0) == 0) return;
  DisconnectedHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = on_disconnected_;
  }
  if (handler) handler(*this);
}

// --- requests --------------------------------------------------------------------

RefPtr<IRemoteRequest> TCustomRemoteObj::CheckedRequest(int32_t code, int32_t& reply_size,
                                                        bool& refused) {
  refused = false;
  TCustomRemoteClient* client = client_.load();
  RefPtr<TCustomClient> core = Core();
  if (!client || !core) {
    refused = true;
    return nullptr;
  }
  if (reply_size == 0) reply_size = 1;
  if (handle_.load() != 0 || !client->Connected()) {
    client->CheckReconnect(false);
    // Still without a server object: a request that fails, never one that
    // the server would take as a request to itself.
    if (Handle() == 0) return core->NewRequest(0, -1, reply_size);
    return nullptr;
  }
  if (Handle() != 0) return nullptr;  // created on demand just now
  if (code != kRqObjClose)
    throw EClientException(
        Format("Remote object not created - class:%s (%s).", RemoteClassName(), class_id_, 0));
  return core->NewRequest(0, -1, reply_size);
}

RefPtr<IRemoteRequest> TCustomRemoteObj::Request(int32_t code, int32_t reply_size) {
  bool refused = false;
  RefPtr<IRemoteRequest> early = CheckedRequest(code, reply_size, refused);
  if (refused || early) return early;
  RefPtr<TCustomClient> core = Core();
  if (!core) return nullptr;
  if (mode_ == romAsyncBlocking) return VaultRequest(core, code, reply_size);
  return core->NewRequest(handle_.load(), code, reply_size);
}

RefPtr<IAsyncRemoteRequest> TCustomRemoteObj::AsyncRequest(int32_t code, int32_t reply_size) {
  bool refused = false;
  RefPtr<IRemoteRequest> early = CheckedRequest(code, reply_size, refused);
  if (refused) return nullptr;
  if (mode_ == romAsyncBlocking)
    throw Exception("Async requests are not allowed in the current calling mode.");
  RefPtr<TAsyncRemoteObjectRequest> request(
      new TAsyncRemoteObjectRequest(*this, index_, Core(), early ? -1 : code, EventsEnabled()));
  std::lock_guard<std::mutex> lock(index_->mu);
  index_->requests[request->HashCode()] = request.get();
  return request;
}

RefPtr<IRemoteRequest> TCustomRemoteObj::VaultRequest(const RefPtr<TCustomClient>& core,
                                                      int32_t code, int32_t reply_size) {
  RefPtr<TAsyncRemoteObjectRequest> request(
      new TAsyncRemoteObjectRequest(*this, index_, core, code, true, vault_));
  if (reply_size >= 0) request->SetReply(NewPacket());
  std::unique_lock<std::mutex> lock(vault_->mu);
  vault_->cv.wait(lock, [this] { return !vault_->busy; });
  vault_->busy = true;
  vault_->current = request.get();
  request->AdoptExecutor(vault_->executor);
  return request;
}

void TCustomRemoteObj::Cancel() { CancelVault(true); }

void TCustomRemoteObj::CancelVault(bool close_executor) {
  if (!vault_) return;
  RefPtr<TAsyncRemoteObjectRequest> request;
  int32_t executor = 0;
  {
    std::lock_guard<std::mutex> lock(vault_->mu);
    executor = std::exchange(vault_->executor, 0);
    if (vault_->current && vault_->current->TryAddRef())
      request = RefPtr<TAsyncRemoteObjectRequest>::Adopt(vault_->current);
    vault_->current = nullptr;
    vault_->busy = false;
    vault_->cv.notify_all();
  }
  int32_t made = 0;
  if (request) made = request->Cancelled();
  if (!close_executor || !Connected()) return;
  RefPtr<TCustomClient> core = Core();
  if (!core) return;
  if (executor != 0) core->ObjClose(executor);
  if (made != 0 && made != executor) core->ObjClose(made);
}

size_t TCustomRemoteObj::AsyncRequestCount() {
  std::lock_guard<std::mutex> lock(index_->mu);
  return index_->requests.size();
}

// --- events ----------------------------------------------------------------------

bool TCustomRemoteObj::EventsEnabled() {
  std::lock_guard<std::mutex> lock(mu_);
  return subscriber_ != nullptr;
}

void TCustomRemoteObj::SetEventsEnabled(bool enabled) {
  RefPtr<TSimpleClientEventSubscriber> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (enabled == (subscriber_ != nullptr)) return;
    if (!enabled) old.swap(subscriber_);
  }
  if (old) {
    old->Unsubscribe();
    return;
  }
  TCustomRemoteClient* client = client_.load();
  if (!client) return;
  // The subscription must not keep the proxy alive: it reaches the proxy
  // only while the proxy is listed with its client.
  std::shared_ptr<AsyncIndex> index = index_;
  RefPtr<TSimpleClientEventSubscriber> made = TSimpleClientEventSubscriber::Create(
      client, kRemoteObjectEventClass,
      [index](TCustomRemoteClient*, int32_t, const PacketPtr& data) {
        RefPtr<TCustomRemoteObj> owner;
        {
          std::lock_guard<std::mutex> lock(index->mu);
          if (index->owner && index->owner->TryAddRef())
            owner = RefPtr<TCustomRemoteObj>::Adopt(index->owner);
        }
        if (owner) owner->RemoteEventReceived(data);
      },
      false);
  std::lock_guard<std::mutex> lock(mu_);
  subscriber_ = made;
}

void TCustomRemoteObj::RemoteEventReceived(const PacketPtr& event) {
  event->Reset();
  if (event->GetCount() < 3) return;
  const int32_t class_tag = event->GetAsInt();
  const int32_t handle = event->GetAsInt();
  const int32_t event_id = event->GetAsInt();
  if (class_tag != class_id_ && class_tag != -1) return;
  if (handle != handle_.load() && handle != -1) return;
  PacketPtr data = event->GetAsPacketClone();
  if (event_id == kAsyncRequestEventId) {
    if (data->Eof()) return;
    const int32_t hash = data->PeekInt();
    if (vault_) {
      RefPtr<TAsyncRemoteObjectRequest> request;
      {
        std::lock_guard<std::mutex> lock(vault_->mu);
        // An event of a cancelled job finds another request in hand.
        if (vault_->busy && vault_->current && vault_->current->HashCode() == hash &&
            vault_->current->TryAddRef())
          request = RefPtr<TAsyncRemoteObjectRequest>::Adopt(vault_->current);
      }
      if (request) request->Complete(data, this);
      return;
    }
    RefPtr<TAsyncRemoteObjectRequest> request;
    {
      std::lock_guard<std::mutex> lock(index_->mu);
      auto it = index_->requests.find(hash);
      if (it != index_->requests.end() && it->second->TryAddRef())
        request = RefPtr<TAsyncRemoteObjectRequest>::Adopt(it->second);
    }
    if (!request) return;
    request->ReadReply(data);
    RequestFinished(request.get());
    return;
  }
  if (handle_.load() != 0) RemoteEvent(event_id, data);
}

void TCustomRemoteObj::RemoteEvent(int32_t event_id, const PacketPtr& data) {
  RemoteEventHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = on_remote_event_;
  }
  if (handler) handler(*this, event_id, data);
}

void TCustomRemoteObj::RequestFinished(IAsyncRemoteRequest* request) {
  RequestFinishedHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = on_request_finished_;
  }
  if (handler) handler(request);
  if (TCustomRemoteClient* client = client_.load()) client->AsyncRequestFinished(request);
}

}  // namespace vt
