// The remote client's less used operations (request 4328, requests made
// for callers, the remembered proxy, the event manager's release, the busy
// and object counts) and its notifications of managed objects' events and
// finished asynchronous requests.
#include "client/async_request.h"
#include "client/client_events.h"
#include "client/remote_client.h"

namespace vt {

// --- requests of the remote client -------------------------------------------------------

void TCustomRemoteClient::SetConnectionInfo(const std::string& user_agent,
                                            const std::string& referer,
                                            const std::string& user_address) {
  if (RefPtr<TCustomClient> c = C()) c->SetConnectionInfo(user_agent, referer, user_address);
}

bool TCustomRemoteClient::TextPair(const std::string& first, const std::string& second,
                                   std::string& text, int32_t& number) {
  RefPtr<TCustomClient> c = C();
  if (!c) return false;
  PacketPtr params = NewPacket();
  params->Put(Variant(first));
  params->Put(Variant(second));
  PacketPtr reply = NewPacket();
  // The reply must hold at least two values, the text and then the integer, read in that order; a
  // failed request or a shorter reply returns false and leaves `text` and `number` as they were.
  if (c->ExecuteRequest(0, kRqTextPair, params, reply) != kCcSuccess || reply->GetCount() < 2)
    return false;
  text = reply->GetAsStr();
  number = reply->GetAsInt();
  return true;
}

RefPtr<IRemoteRequest> TCustomRemoteClient::NewRequest(int32_t obj_handle, int32_t code,
                                                       int32_t reply_size) {
  RefPtr<TCustomClient> c = C();
  return c ? c->NewRequest(obj_handle, code, reply_size) : nullptr;
}

RefPtr<IAsyncRemoteRequest> TCustomRemoteClient::NewAsyncRequest(int32_t obj_handle, int32_t code,
                                                                 int32_t reply_size) {
  RefPtr<TCustomClient> c = C();
  return c ? c->NewAsyncRequest(obj_handle, code, reply_size) : nullptr;
}

TClientRequest TCustomRemoteClient::InvokeRequest(const std::string& intf_guid,
                                                  const std::string& method,
                                                  const TVariantArray& params) {
  RefPtr<TCustomClient> c = C();
  // Without a client or a connection nothing is sent: the returned request carries code 0, which
  // tells ClientAsyncRequest there is nothing to send.
  if (!c || !Connected()) return TClientRequest{0, 1, nullptr};
  return c->InvokeRequest(intf_guid, method, params);
}

int32_t TCustomRemoteClient::OpenProxy(const std::string& addr, const std::string& port,
                                       const std::string& hello, int32_t proxy_class) {
  {
    // The settings are stored first, even without a client, so that ReopenProxy can open the same
    // proxy again after a later connect; without a client the result is kCcNotConnected.
    std::lock_guard<std::mutex> lock(proxy_mu_);
    proxy_addr_ = addr;
    proxy_port_ = port;
    proxy_hello_ = hello;
    proxy_class_ = proxy_class;
  }
  RefPtr<TCustomClient> c = C();
  return c ? c->OpenProxy(addr, port, hello, proxy_class) : kCcNotConnected;
}

int32_t TCustomRemoteClient::CloseProxy() {
  {
    // Clearing the address is what stops ReopenProxy; without a client the close reports
    // kCcSuccess, since no proxy is open.
    std::lock_guard<std::mutex> lock(proxy_mu_);
    proxy_addr_.clear();
    proxy_port_.clear();
    proxy_hello_.clear();
    proxy_class_ = 0;
  }
  RefPtr<TCustomClient> c = C();
  return c ? c->CloseProxy() : kCcSuccess;
}

void TCustomRemoteClient::ReopenProxy() {
  std::string addr, port, hello;
  int32_t proxy_class = 0;
  {
    std::lock_guard<std::mutex> lock(proxy_mu_);
    // An empty address means no proxy is remembered: it was never opened or it was closed.
    if (proxy_addr_.empty()) return;
    addr = proxy_addr_;
    port = proxy_port_;
    hello = proxy_hello_;
    proxy_class = proxy_class_;
  }
  // The settings are copied under proxy_mu_ and the request runs after the lock is released; its
  // completion code is not looked at here.
  if (RefPtr<TCustomClient> c = C()) c->OpenProxy(addr, port, hello, proxy_class);
}

void TCustomRemoteClient::CloseEvents() {
  // The managed objects' subscription is dropped together with the manager; a later handler or
  // observer makes it again through EnsureManagedObjectsSubscription.
  DropManagedObjectsSubscription();
  ReleaseEventManager();
}

bool TCustomRemoteClient::Busy() {
  RefPtr<TCustomClient> c = C();
  // A client with waiting requests but no connection does not count as busy.
  return c && Connected() && c->PendingCount() > 0;
}

size_t TCustomRemoteClient::GetRemoteObjectsCount() {
  return objects_.Size();
}

// --- managed objects' events and finished requests ---------------------------------------

void TCustomRemoteClient::SetOnBeforeReinitObjects(std::function<void()> h) {
  std::lock_guard<std::mutex> lock(notify_mu_);
  on_before_reinit_ = std::move(h);
}

void TCustomRemoteClient::SetOnManagedObjectsEvent(ManagedObjectsEventHandler h) {
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    on_managed_event_ = std::move(h);
  }
  EnsureManagedObjectsSubscription();
}

void TCustomRemoteClient::SetOnAsyncRequestFinished(AsyncRequestFinishedHandler h) {
  std::lock_guard<std::mutex> lock(notify_mu_);
  on_async_finished_ = std::move(h);
}

TCustomRemoteClient::AsyncRequestFinishedHandler TCustomRemoteClient::GetOnAsyncRequestFinished() {
  std::lock_guard<std::mutex> lock(notify_mu_);
  return on_async_finished_;
}

void TCustomRemoteClient::AsyncRequestFinished(IAsyncRemoteRequest* request) {
  // The handler is copied under notify_mu_ and called without it. It goes first, then the
  // observers, which are walked on a copy of their list.
  AsyncRequestFinishedHandler handler = GetOnAsyncRequestFinished();
  if (handler) handler(request);
  observers_.ForEach([&](IRemoteClientObserver* o) { o->AsyncRequestFinished(request); });
}

void TCustomRemoteClient::EnsureManagedObjectsSubscription() {
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    // managed_subscribing_ makes a second caller return while a first one is still making the
    // subscriber. There is nothing to do unless a handler is set or at least one observer is
    // registered.
    if (managed_subscriber_ || managed_subscribing_) return;
    if (!on_managed_event_ && observers_.Size() == 0) return;
    // Subscribing while closed would open the connection from here (the
    // event manager's object is made at once with automatic
    // reconnection), maybe before a derived client can log in: Open
    // subscribes once connected.
    if (!opened_) return;
    // The flag is set under the lock, and it is cleared again on both outcomes below.
    managed_subscribing_ = true;
  }
  // Subscribing may ask the server: no lock held meanwhile.
  RefPtr<TSimpleClientEventSubscriber> made;
  try {
    made = TSimpleClientEventSubscriber::Create(
        this, kManagedObjectsEventClass,
        [](TCustomRemoteClient* sender, int32_t, const PacketPtr& data) {
          // The events are delivered unsynchronised, on the dispatcher thread, and a null sender
          // is ignored.
          if (sender) sender->ManagedObjectsEvent(data);
        },
        false);
  } catch (...) {
    // After a failure the flag is reset so that a later call can try again, and the exception
    // passes on to the caller.
    std::lock_guard<std::mutex> lock(notify_mu_);
    managed_subscribing_ = false;
    throw;
  }
  std::lock_guard<std::mutex> lock(notify_mu_);
  managed_subscriber_ = made;
  managed_subscribing_ = false;
}

void TCustomRemoteClient::DropManagedObjectsSubscription() {
  RefPtr<TSimpleClientEventSubscriber> old;
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    // The subscriber is taken out under notify_mu_, but it is unsubscribed outside the lock.
    // Unsubscribe waits for the dispatcher, and the dispatcher takes notify_mu_ in
    // ManagedObjectsEvent.
    old.swap(managed_subscriber_);
  }
  if (old) old->Unsubscribe();
}

void TCustomRemoteClient::ManagedObjectsEvent(const PacketPtr& data) {
  if (!data) return;
  data->Reset();
  // Events with fewer than two values (GUID and event id) are ignored.
  if (data->GetCount() < 2) return;
  const std::string guid = data->GetVar(0).ToString();
  const int32_t event_id = data->GetVar(1).ToInt32();
  PacketPtr values;
  // [guid, 7] leaves `values` null. [guid, 7, packet] passes that packet on. [guid, 7, 1, 2]
  // builds a new packet from the values starting at index 2.
  if (data->GetCount() >= 3 && !TryVarAsPacket(data->GetVar(2), values))
    values = NewPacketFrom(data, 2);
  ManagedObjectsEventHandler handler;
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    // The handler is copied under the lock and called after it is released, so the handler may
    // itself set handlers.
    handler = on_managed_event_;
  }
  if (handler) handler(*this, guid, values, event_id);
  observers_.ForEach(
      [&](IRemoteClientObserver* o) { o->ManagedObjectEvent(*this, guid, values, event_id); });
}

}  // namespace vt
