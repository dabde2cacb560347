#include "client/custom_client.h"

#include <cstdio>
#include <thread>

#include "client/client_runtime.h"
#include "client/request_secrets.h"
#include "common/lib/main_thread.h"
#include "common/lib/ticks.h"
#include "platform/text.h"
#include "platform/debug_output.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"
#include "transport/crypto_library.h"

namespace vt {

namespace {

void Diagnostic(const std::string& line) { DebugOutput(line); }

void PutParams(IPacket& into, const PacketPtr& params) {
  if (!params) return;
  if (params->IsTyped()) {
    into.Put(PacketAsValue(params.get()));
  } else if (params->GetCount() > 0) {
    // (An empty packet is not appended: the packet library's insert of an
    // empty range trips UBSan.)
    into.AppendPacket(params);
  }
}

PacketPtr ParamsOf(const TVariantArray& values) { return NewPacketOfVars(values, true); }

}  // namespace

// --- errors ----------------------------------------------------------------

std::string HexCode(int32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<uint32_t>(code));
  return buf;
}

EClientError::EClientError(const std::string& text, int32_t code)
    : Exception(text + " (" + HexCode(code) + ")"), code_(code) {}

EServerException MakeServerException(const std::string& class_name, const std::string& message,
                                     const std::string& stack) {
  return EServerException(class_name,
                          "Server Exception (" + class_name + ") \r\n" + message + "\r\n" + stack);
}

// --- construction --------------------------------------------------------------

TCustomClient::TCustomClient(ClientMessageChannelPtr channel) : channel_(std::move(channel)) {
  if (!channel_) return;
  stream_channel_ = dynamic_cast<IStreamMessageChannel*>(channel_.get());
  channel_->SetOnError([this](void*, int code) { ChannelError(code); });
  channel_->SetOnDisconnect([this](void*) { ChannelDisconnected(); });
}

TCustomClient::~TCustomClient() {
  if (channel_) channel_->SetOnError(nullptr);
  try {
    Close();
  } catch (...) {
  }
  if (channel_) channel_->SetOnDisconnect(nullptr);
}

void TCustomClient::FInalize() { ClientRuntime::EndManager(); }

// --- settings ------------------------------------------------------------------

void TCustomClient::SetHelloStr(const std::string& value) {
  // A carriage return would end the hello line early on the wire; a line
  // feed is harmless.
  if (value.find('\r') != std::string::npos)
    throw EClientException("Invalid Hello string (contains LF character)");
  hello_str_ = value;
}

void TCustomClient::SetRemoteHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(address_mu_);
  remote_host_ = host;
}

void TCustomClient::SetRemotePort(const std::string& port) {
  std::lock_guard<std::mutex> lock(address_mu_);
  remote_port_ = port;
}

std::string TCustomClient::RemoteHost() {
  std::lock_guard<std::mutex> lock(address_mu_);
  return remote_host_;
}

std::string TCustomClient::RemotePort() {
  std::lock_guard<std::mutex> lock(address_mu_);
  return remote_port_;
}

std::string TCustomClient::Url() {
  std::lock_guard<std::mutex> lock(address_mu_);
  return remote_port_.empty() ? remote_host_ : remote_host_ + ":" + remote_port_;
}

void TCustomClient::AddFilter(RefPtr<IClientRequestFilter> filter) {
  std::lock_guard<std::mutex> lock(filters_mu_);
  filters_.push_back(std::move(filter));
}

void TCustomClient::RemoveFilter(const RefPtr<IClientRequestFilter>& filter) {
  std::lock_guard<std::mutex> lock(filters_mu_);
  std::erase(filters_, filter);
}

void TCustomClient::SetOnEventReceived(EventHandler handler) {
  std::lock_guard<std::mutex> lock(handlers_mu_);
  on_event_ = std::move(handler);
}

void TCustomClient::SetOnCheckConn(std::function<void(TCustomClient&)> handler) {
  std::lock_guard<std::mutex> lock(handlers_mu_);
  on_check_conn_ = std::move(handler);
}

void TCustomClient::SetOnDisconnect(DisconnectHandler handler) {
  std::lock_guard<std::mutex> lock(handlers_mu_);
  on_disconnect_ = std::move(handler);
}

void TCustomClient::SetOnError(ErrorHandler handler) {
  std::lock_guard<std::mutex> lock(handlers_mu_);
  on_error_ = std::move(handler);
}

void TCustomClient::RestartRequestIdsAfter(uint16_t id) { pending_.RestartIdsAfter(id); }

// --- open and close ---------------------------------------------------------------

ClientConnectionPtr TCustomClient::Current() {
  std::lock_guard<std::mutex> lock(connection_mu_);
  return connection_;
}

uint64_t TCustomClient::Generation() {
  ClientConnectionPtr connection = Current();
  return connection ? connection->Generation() : 0;
}

bool TCustomClient::Connected() {
  ClientConnectionPtr connection = Current();
  return channel_ && connection && connection->IsOpen() && channel_->Connected();
}

ClientConnectionPtr TCustomClient::UsableConnection() {
  ClientConnectionPtr connection = Current();
  if (!connection || !channel_) return nullptr;
  // The opener's own requests (a sub-server hand-over) never wait for
  // themselves.
  if (connection->CurrentState() == ClientConnection::State::kStarting &&
      connection->OpenerThread() != CurrentThreadId())
    connection->WaitStarted(time_out_.load());
  if (!connection->IsOpen() || !channel_->Connected()) return nullptr;
  return connection;
}

bool TCustomClient::Register(const ClientConnectionPtr& connection) {
  std::shared_ptr<ClientConnectionManager> manager = ClientConnectionManager::Instance();
  auto link = std::make_shared<ConnectionLink>(static_cast<ManagedConnection*>(this));
  if (manager && !connection->SetLink(link)) return true;  // closed meanwhile: nothing to serve
  // The runtime ended while this connection started (also just now, after
  // the manager was looked up).
  if (!manager || !manager->Add(std::move(link))) {
    CloseConnection(connection, kCloseChannel | kDetach);
    return false;
  }
  return true;
}

void TCustomClient::Unregister(const ClientConnectionPtr& connection) {
  std::shared_ptr<ConnectionLink> link = connection ? connection->TakeLink() : nullptr;
  if (!link) return;
  // Waits for a pass of the manager's thread that reads this connection;
  // after it the thread no longer touches the client or its channel.
  link->Detach();
  // After the runtime's end nothing is served any more: the link is
  // simply dropped.
  if (auto manager = ClientConnectionManager::Instance()) manager->Remove(link);
}

void TCustomClient::Open() {
  if (!channel_) return;
  // Nothing would serve the connection, and no thread may start outside a
  // runtime's life.
  if (!ClientConnectionManager::Instance()) throw EClientException(kNoClientRuntime);
  if (ClientConnectionPtr previous = Current()) {
    CloseConnection(previous, kCloseChannel | kDetach | kStartingToo);
    // Sends still in the old connection fail at once on its closed socket;
    // until they have, the channel is not opened again under them.
    if (!previous->WaitFinished(time_out_.load())) {
      Diagnostic("Open: the previous connection is still in use");
      return;
    }
    Unregister(previous);
  }
  ClientConnectionPtr connection;
  {
    std::lock_guard<std::mutex> lock(connection_mu_);
    connection = std::make_shared<ClientConnection>(++last_generation_, CurrentThreadId());
    connection_ = connection;
  }
  channel_error_ = 0;
  // Only here, with no connection using the channel, may its address change.
  channel_->SetURL(Url());
  if (!channel_->Open() || !channel_->Connected()) {
    connection->BeginClose(true);
    FinishClose(connection, 0);
    bool has_handler;
    {
      std::lock_guard<std::mutex> lock(handlers_mu_);
      has_handler = static_cast<bool>(on_error_);
    }
    if (const int code = channel_error_.exchange(0); code != 0 && !has_handler)
      throw EClientError("Communication error", code);
    return;
  }
  bool valid_hello = false;
  if (!channel_->StartConnection(hello_str_, valid_hello)) {
    // Also when the owner closed meanwhile, the opener finishes the close:
    // no other thread touches the channel while it starts.
    connection->BeginClose(true);
    FinishClose(connection, kCloseChannel);
    throw EClientError("Communication rejected", valid_hello ? kCcHelloFailed : kCcHelloRefused);
  }
  if (!connection->SetOpen()) {
    // The owner closed it during the start.
    FinishClose(connection, kCloseChannel);
    return;
  }
  if (sub_server_.empty()) {
    if (!Register(connection)) throw EClientException(kNoClientRuntime);
  } else {
    OpenSubServer(connection);
  }
  if (Connected() && on_opening_ && !on_opening_(*this)) Close();
}

void TCustomClient::OpenSubServer(const ClientConnectionPtr& connection) {
  if (!stream_channel_) {
    CloseConnection(connection, kCloseChannel | kDetach);
    throw EClientError("Subserver available only on a streaming (TCP) channel.", kCcSubServer);
  }
  if (!Register(connection)) throw EClientException(kNoClientRuntime);
  if (!Connected()) return;
  if (on_before_sub_server_ && !on_before_sub_server_(*this)) {
    Close();
    return;
  }
  for (int attempt = 1; attempt <= kSubServerAttempts; ++attempt) {
    Diagnostic("Trying to connect to subserver " + sub_server_ + " (" + std::to_string(attempt) +
               ")");
    PacketPtr reply = NewPacket();
    PacketPtr params = NewPacket();
    params->Put(Variant(sub_server_));
    int32_t cc = kCcNotConnected;
    try {
      cc = DoRequest(kRqSubServerConnect, params, reply);
    } catch (const EServerException&) {
      // The sub-server is not there (yet): another attempt.
      cc = kCcServerException;
    }
    if (cc == kCcSuccess) {
      stream_channel_->DisableReceive();
      // Off the manager's thread for the hand-over, and closed to other
      // senders: the transport is used directly here.
      Unregister(connection);
      connection->SetRestarting();
      ScopeExit reenable([this, &connection] {
        stream_channel_->EnableReceive();
        if (connection->SetOpen()) {
          // Without a runtime any more it is closed; the open then ends
          // unconnected.
          if (channel_->Connected()) Register(connection);
        } else if (connection->CurrentState() == ClientConnection::State::kClosing) {
          // The owner closed it during the hand-over.
          FinishClose(connection, kCloseChannel);
        }
      });
      TTransportChannel* transport = stream_channel_->GetChannel();
      transport->SetTimeOut(10000);
      Diagnostic("********** Client: Subserver handshaking started " + sub_server_);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (transport->SendACK() && stream_channel_->WaitACK()) {
        const std::string& hello =
            sub_server_hello_str_.empty() ? hello_str_ : sub_server_hello_str_;
        bool valid_hello = false;
        if (!channel_->StartConnection(hello, valid_hello)) {
          Diagnostic("********** Client: Subserver connection error ");
          connection->BeginClose(true);
          FinishClose(connection, kCloseChannel);
          throw EClientError("Communication rejected",
                             valid_hello ? kCcHelloFailed : kCcHelloRefused);
        }
      } else {
        Diagnostic("********** Client: Subserver handshaking error - no ACK " + sub_server_);
      }
      Diagnostic("********** Client: Subserver handshaking finished " + sub_server_);
      return;
    }
    if (!Connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSubServerRetryMs));
  }
  Close();
  throw EClientError("Server (" + sub_server_ + ") not available", kCcSubServer);
}

void TCustomClient::CloseConnection(const ClientConnectionPtr& connection, unsigned how) {
  if (!connection) return;
  bool was_starting = false;
  if (!connection->BeginClose((how & kStartingToo) != 0, &was_starting)) return;
  // The opener finishes the close once its start has returned.
  if (was_starting && connection->OpenerThread() != CurrentThreadId()) return;
  FinishClose(connection, how);
}

void TCustomClient::FinishClose(const ClientConnectionPtr& connection, unsigned how) {
  if (how & kDetach) Unregister(connection);
  // The channel's own disconnect notification, raised by this close, finds
  // the connection closing and does nothing.
  if (how & kCloseChannel) channel_->Close();
  // Whatever still waits has no answer coming.
  pending_.SignalAll(kCcNotConnected);
  conn_id_ = -1;
  connection->SetClosed();
  if (how & kNotify) QueueDisconnect(connection->Generation());
}

void TCustomClient::QueueDisconnect(uint64_t generation) {
  DisconnectHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mu_);
    handler = on_disconnect_;
  }
  if (!handler) return;
  std::function<void()> proc;
  try {
    proc = handler(*this, generation);
  } catch (const std::exception& e) {
    Diagnostic(std::string("Disconnect handler failed: ") + e.what());
  }
  // Queued even on the main thread: it may be inside a request of this
  // client right now, and the procedure closes and notifies.
  if (proc) ForceQueueMain(std::move(proc));
}

void TCustomClient::CloseChannel(const ClientConnectionPtr& connection) {
  CloseConnection(connection, kCloseChannel | kDetach | kNotify);
}

void TCustomClient::Close() {
  ClientConnectionPtr connection = Current();
  if (connection) {
    CloseConnection(connection, kCloseChannel | kDetach | kStartingToo);
    // Also after a drop the channel reported itself: the link goes here.
    if (connection->CurrentState() == ClientConnection::State::kClosed) Unregister(connection);
  }
  pending_.SignalAll(kCcNotConnected);
  // The proxy object lived in the closed connection.
  proxy_obj_ = 0;
  conn_id_ = -1;
}

void TCustomClient::CheckConnection() {
  std::function<void(TCustomClient&)> check;
  {
    std::lock_guard<std::mutex> lock(handlers_mu_);
    check = on_check_conn_;
  }
  if (check) check(*this);
}

void TCustomClient::KeepConnectionAlive() {
  try {
    // Connected is false while a start runs: the probe never goes into a
    // connection that is still saying hello.
    if (TickDiff(last_request_time_.load(), TickNow()) > kKeepAliveAfterMs - 1 && Connected()) {
      DoRequest(kRqConnectionId, nullptr, nullptr);
    }
  } catch (const std::exception& e) {
    Diagnostic(std::string("TCustomClient.KeepConnectionAlive: ") + e.what());
  }
}

// --- the channel's notifications -------------------------------------------------

void TCustomClient::ChannelDisconnected() {
  // From inside the channel (a failed read or write, or its close): record
  // and return. A connection still starting belongs to its opener.
  CloseConnection(Current(), kNotify);
}

void TCustomClient::ChannelError(int error_code) {
  if (error_code != 0) channel_error_ = error_code;
  ErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mu_);
    handler = on_error_;
  }
  if (!handler) return;
  try {
    handler(*this, error_code);
  } catch (const std::exception& e) {
    Diagnostic(std::string("Channel error handler failed: ") + e.what());
  } catch (...) {
    Diagnostic("Channel error handler failed");
  }
}

void TCustomClient::ConnectionLost() {
  // The manager's dispatch: the client stays alive until it returns, even
  // when what runs here lets go of the last reference elsewhere.
  RefPtr<TCustomClient> keep = TryAddRef() ? RefPtr<TCustomClient>::Adopt(this) : nullptr;
  ClientConnectionPtr connection = Current();
  CloseConnection(connection, kCloseChannel | kDetach | kNotify);
  Unregister(connection);
}

void TCustomClient::ManagerEnded() {
  RefPtr<TCustomClient> keep = TryAddRef() ? RefPtr<TCustomClient>::Adopt(this) : nullptr;
  // The runtime's end is no drop to reconnect from: no disconnect
  // procedure. A start running now fails at its registration instead.
  CloseConnection(Current(), kCloseChannel | kDetach);
}

void TCustomClient::MessageReceived(const PacketPtr& message) {
  RefPtr<TCustomClient> keep = TryAddRef() ? RefPtr<TCustomClient>::Adopt(this) : nullptr;
  // Served now; set before any handler, after which nothing here touches
  // the client.
  last_process = TickNow();
  uint16_t id = 0;
  int32_t code = 0;
  try {
    message->Reset();
    id = static_cast<uint16_t>(message->GetAsUInt() & 0xFFFF);
    code = message->GetAsInt();
  } catch (const std::exception& e) {
    Diagnostic(std::string("Malformed response dropped: ") + e.what());
    return;
  }
  if (id != 0) {
    if (!pending_.Deliver(id, code, message))
      Diagnostic("Response received after timeout? (" + std::to_string(id) + ")");
    return;
  }
  EventHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mu_);
    handler = on_event_;
  }
  if (!handler) return;
  try {
    handler(*this, NewPacketFrom(message, message->Pos()));
  } catch (const std::exception& e) {
    Diagnostic(std::string("Event handler failed: ") + e.what());
  }
}

// --- requests --------------------------------------------------------------------

size_t TCustomClient::PendingCount() { return pending_.Count(); }

PacketPtr TCustomClient::BuildRequest(uint16_t id, uint32_t code, bool code32, int32_t reply_size,
                                      const PacketPtr& params) {
  PacketPtr message = NewPacket();
  message->Put(Variant(id));
  if (code32)
    message->Put(Variant(code));
  else
    message->Put(Variant(static_cast<uint16_t>(code)));
  message->Put(Variant(reply_size));
  PutParams(*message, params);
  return message;
}

int TCustomClient::Send(const ClientConnectionPtr& connection, const PacketPtr& message) {
  // Entering the connection keeps a later one from starting on this
  // channel until the frame is out (or has failed).
  if (!connection->BeginSend()) return -1;
  bool sent = false;
  try {
    // The request's time-out bounds its send as well: a peer that reads
    // slowly must not hold the caller longer than an answer would.
    sent = channel_->SendMessageWithin(message, time_out_.load());
  } catch (const std::exception& e) {
    Diagnostic(std::string("Channel SendMessage: ") + e.what());
  }
  connection->EndSend();
  if (sent) return 1;
  Diagnostic("Channel SendMessage Error");
  return 0;
}

void TCustomClient::LogClosed(const char* why, uint32_t code, const PacketPtr& params,
                              bool secret) {
  const std::string text = DescribeRequestParams(code, params, secret);
  char head[96];
  std::snprintf(head, sizeof head,
                ">>>>>>> Client connection closed (%s) - request:%x params: ", why, code);
  Diagnostic(head + text);
}

int32_t TCustomClient::DoRequest(uint32_t code, const PacketPtr& params, const PacketPtr& reply,
                                 bool secret_params) {
  CheckConnection();
  // The connection this request lives in; every close below is of it alone.
  ClientConnectionPtr connection = UsableConnection();
  if (!connection) return kCcNotConnected;
  const int32_t reply_size = reply ? 1 : -1;
  uint16_t id = 0;
  PendingRequests::EntryPtr entry;
  if (reply)
    entry = pending_.Add(reply, nullptr, id);
  else
    id = pending_.TakeId();
  const bool main_thread = IsMainThread();
  if (main_thread) ++main_thread_pending_;
  bool remove_entry = entry != nullptr;
  ScopeExit cleanup([this, id, &remove_entry, main_thread] {
    if (remove_entry) pending_.Remove(id);
    if (main_thread) --main_thread_pending_;
  });

  int32_t cc = kCcSuccess;
  const uint32_t sent_from = TickNow();
  const int sent = Send(connection, BuildRequest(id, code, false, reply_size, params));
  if (sent < 0) {
    // Closed before the frame went out: nothing of it reached any channel.
    cc = kCcNotConnected;
    if (reply) reply->Reset();
  } else if (sent == 0) {
    cc = kCcSendFailed;
  } else if (!reply) {
    return kCcSuccess;
  } else {
    const uint32_t time_out = time_out_.load();
    const uint32_t spent = TickDiff(sent_from, TickNow());
    AccessWaitHandler access_wait;
    if (main_thread) {
      std::lock_guard<std::mutex> lock(handlers_mu_);
      access_wait = on_access_wait_;
    }
    bool signaled = access_wait ? WaitThroughHandler(*entry, access_wait)
                                : pending_.Wait(*entry, spent < time_out ? time_out - spent : 0);
    if (!signaled) {
      // Taken out first, so that a late answer finds no entry to fill; one
      // that came just before still counts.
      pending_.Remove(id);
      remove_entry = false;
      signaled = entry->Signaled();
    }
    cc = entry->Code();
    if (!signaled || !entry->Answered() || !connection->IsOpen() || !channel_->IsAlive()) {
      CloseChannel(connection);
      reply->Reset();
      LogClosed("timeout", code, params, secret_params);
      cc = kCcNotConnected;
    }
  }
  if (cc == kCcSendFailed ||
      (cc == kCcServerException && reply && reply->GetCount() > 0 &&
       EqualsIgnoreAsciiCase(reply->GetVar(0).ToString(), "EServerAccessDenied"))) {
    CloseChannel(connection);
    LogClosed("disconnected", code, params, secret_params);
  }
  if (server_exceptions_ && cc == kCcServerException && reply) {
    reply->Reset();
    std::string class_name = reply->Eof() ? std::string() : reply->GetAsStr();
    std::string message = reply->Eof() ? std::string() : reply->GetAsStr();
    std::string stack = reply->Eof() ? std::string("<no stack>") : reply->GetAsStr();
    reply->Reset();
    // The server may quote what it was sent; a secret must not travel on in
    // the exception's text.
    const std::vector<SecretString> secrets = SecretTextsOf(code, params, secret_params);
    if (!secrets.empty()) {
      class_name = HideSecrets(class_name, secrets);
      message = HideSecrets(message, secrets);
      stack = HideSecrets(stack, secrets);
    }
    throw MakeServerException(class_name, message, stack);
  }
  if (request_exceptions_) {
    if (cc == kCcNotConnected) throw EClientException("Communication error");
    if (cc != kCcSuccess && cc != kCcNoException)
      throw EClientError("DoRequest " + HexCode(cc) + " error. ", cc);
  }
  return cc;
}

int32_t TCustomClient::CallFilters(TClientRequest& request, bool after, bool& go_on) {
  std::vector<RefPtr<IClientRequestFilter>> filters;
  {
    std::lock_guard<std::mutex> lock(filters_mu_);
    filters = filters_;
  }
  int32_t result = kCcSuccess;
  go_on = true;
  for (const auto& filter : filters) {
    result = filter->FilterRequest(request, after, go_on);
    if (!go_on) break;
  }
  return result;
}

int32_t TCustomClient::ExecuteRequest(int32_t obj_handle, uint32_t code, const PacketPtr& params,
                                      const PacketPtr& reply) {
  TClientRequest request{code, reply ? 1 : -1, params};
  bool go_on = true;
  int32_t filtered = CallFilters(request, false, go_on);
  if (!go_on) return filtered;
  uint32_t send_code = request.Code & 0xFFFF;
  PacketPtr send_params = request.Params;
  if (obj_handle != 0) {
    send_params = NewPacket();
    send_params->Put(Variant(obj_handle));
    send_params->Put(Variant(static_cast<int32_t>(request.Code)));
    PutParams(*send_params, request.Params);
    send_code = kRqObjRequest;
  }
  if (IsMainThread() && main_thread_pending_.load() > 0) {
    Diagnostic("!!!! Aborting main thread request !!!");
    throw EAbort();
  }
  if (const int32_t proxy = proxy_obj_.load(); proxy != 0) {
    PacketPtr wrapped = NewPacket();
    wrapped->Put(Variant(proxy));
    wrapped->Put(Variant(static_cast<uint16_t>(send_code)));
    wrapped->Put(PacketAsValue((send_params ? send_params : NewPacket()).get()));
    send_params = wrapped;
    send_code = kRqObjRequest;
  }
  int32_t cc;
  try {
    CheckConnection();
    if (!Connected()) {
      cc = kCcNotConnected;
    } else {
      last_request_time_ = TickNow();
      cc = DoRequest(send_code, send_params, reply);
    }
  } catch (...) {
    CallFilters(request, true, go_on);
    throw;
  }
  if (cc == kCcNotConnected && reply) reply->Clear();
  CallFilters(request, true, go_on);
  return cc;
}

void TCustomClient::SetOnAccessWait(AccessWaitHandler handler) {
  std::lock_guard<std::mutex> lock(handlers_mu_);
  on_access_wait_ = std::move(handler);
}

bool TCustomClient::WaitThroughHandler(PendingRequests::Entry& entry,
                                       const AccessWaitHandler& handler) {
  const uint32_t start = TickNow();
  const auto finished = [&] { return pending_.Wait(entry, 25) || !channel_->IsAlive(); };
  while (true) {
    const uint32_t waited = TickNow() - start;
    int status = 1;
    try {
      status = handler(waited, finished);
    } catch (...) {
      // A failing dialog must not leave the request waiting for ever.
      status = 2;
    }
    if (status != 0) return status == 1 && entry.Signaled();
    // Work queued for the main thread waits no longer than a second.
    if (waited > 999) CheckSynchronize();
  }
}

int32_t TCustomClient::CallAsyncFilters(const RefPtr<IClientAsyncRequest>& request,
                                        int32_t reply_size, bool after, bool& go_on) {
  std::vector<RefPtr<IClientRequestFilter>> filters;
  {
    std::lock_guard<std::mutex> lock(filters_mu_);
    filters = filters_;
  }
  TClientRequestInfo info{request, reply_size};
  int32_t result = kCcSuccess;
  go_on = true;
  for (const auto& filter : filters) {
    result = filter->FilterAsyncRequest(info, after, go_on);
    if (!go_on) break;
  }
  return result;
}

void TCustomClient::ClientAsyncRequest(const RefPtr<IClientAsyncRequest>& request) {
  CheckConnection();
  ClientConnectionPtr connection = UsableConnection();
  if (!connection) {
    request->Reply(TClientReply{kCcNotConnected, nullptr});
    return;
  }
  bool go_on = true;
  const int32_t filtered = CallAsyncFilters(request, 0, false, go_on);
  if (!go_on) {
    // Stopped by a filter: its result is the answer, nothing is sent.
    request->Reply(TClientReply{filtered, nullptr});
    return;
  }
  uint16_t id = 0;
  RefPtr<IClientAsyncRequest> keep = request;
  // The completion runs on the manager's thread after the entry has been
  // taken out of the table; what it closes is the request's own connection.
  auto complete = [this, keep, connection](const TClientReply& reply) {
    if (reply.CC == kCcServerException && reply.Reply && reply.Reply->GetCount() > 0) {
      if (EqualsIgnoreAsciiCase(reply.Reply->GetVar(0).ToString(), "EServerAccessDenied"))
        CloseChannel(connection);
    } else if (reply.CC == kCcSendFailed) {
      CloseChannel(connection);
    }
    bool go_on = true;
    CallAsyncFilters(keep, reply.Reply ? reply.Reply->DataSize() : 0, true, go_on);
    if (!keep->Cancelled()) keep->Reply(reply);
  };
  bool added = false;
  try {
    TClientRequest r = request->Request();
    if (r.ReplyLen < 0)
      throw EAssertionFailed("Negative reply length", "ClientServer\\Client\\uCustomClient", 0);
    pending_.Add(nullptr, complete, id);
    added = true;
    last_request_time_ = TickNow();
    const int sent = Send(connection, BuildRequest(id, r.Code, true, r.ReplyLen, r.Params));
    // A drop meanwhile may have answered it already: one reply only.
    if (sent <= 0 && pending_.Remove(id)) {
      CallAsyncFilters(request, 0, true, go_on);
      request->Reply(TClientReply{sent < 0 ? kCcNotConnected : kCcSendFailed, nullptr});
    }
  } catch (...) {
    if (!added || pending_.Remove(id)) {
      CallAsyncFilters(request, 0, true, go_on);
      request->Reply(TClientReply{kCcNotConnected, nullptr});
    }
  }
}

// --- built-in operations -------------------------------------------------------------

int32_t TCustomClient::ObjCreate(int32_t class_tag, const PacketPtr& params, int32_t& obj_handle) {
  PacketPtr p = NewPacket();
  p->Put(Variant(class_tag));
  PutParams(*p, params);
  PacketPtr reply = NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqObjCreate, p, reply);
  obj_handle = cc == kCcSuccess && !reply->Eof() ? reply->GetAsInt() : -1;
  return cc;
}

int32_t TCustomClient::ObjClose(int32_t obj_handle) {
  ExecuteRequest(0, kRqObjClose, ParamsOf({Variant(obj_handle)}), NewPacket());
  return kCcSuccess;
}

namespace {

PacketPtr CallPacket(const std::string& intf_guid, const std::string& method,
                     const TVariantArray& params) {
  PacketPtr call = NewPacketOfVars(method, params, true);
  PacketPtr p = NewPacket();
  p->Put(Variant(kInterfaceCallTag));
  p->Put(Variant(intf_guid));
  p->Put(PacketAsValue(call.get()));
  return p;
}

}  // namespace

Variant TCustomClient::Invoke(const std::string& intf_guid, const std::string& method,
                              const TVariantArray& params, bool no_return_value) {
  PacketPtr reply = no_return_value ? nullptr : NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqInvoke, CallPacket(intf_guid, method, params), reply);
  if (cc != kCcSuccess || !reply || reply->GetCount() == 0) return Variant();
  if (reply->GetCount() < 2) return reply->GetVar(0);
  return reply->AsVariant();
}

TClientRequest TCustomClient::InvokeRequest(const std::string& intf_guid, const std::string& method,
                                            const TVariantArray& params) {
  return TClientRequest{kRqInvoke, 1, CallPacket(intf_guid, method, params)};
}

bool TCustomClient::AcquireLock(const std::string& lock_name) {
  PacketPtr reply = NewPacket();
  return ExecuteRequest(0, kRqAcquireLock, ParamsOf({Variant(lock_name)}), reply) == kCcSuccess &&
         !reply->Eof() && reply->GetAsBoolean();
}

std::string TCustomClient::GetLockInfo(const std::string& lock_name) {
  PacketPtr reply = NewPacket();
  if (ExecuteRequest(0, kRqGetLockInfo, ParamsOf({Variant(lock_name)}), reply) != kCcSuccess ||
      reply->Eof())
    return {};
  return reply->GetAsStr();
}

void TCustomClient::ReleaseLock(const std::string& lock_name) {
  ExecuteRequest(0, kRqReleaseLock, ParamsOf({Variant(lock_name)}), NewPacket());
}

int32_t TCustomClient::Login(const std::string& user_name, const std::string& password,
                             std::string& token) {
  PacketPtr params = NewPacket();
  params->Put(Variant(user_name));
  params->Put(Variant(password));
  PacketPtr reply = NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqLogin, params, reply);
  // The packet's copy of the password goes too.
  params->Clear();
  if (cc != kCcSuccess) return kCcNotConnected;
  token = reply->Eof() ? std::string() : reply->GetAsStr();
  return reply->Eof() ? kCcNotConnected : reply->GetAsInt();
}

int32_t TCustomClient::LoginEx(const std::string& user_name, const std::string& password_digest,
                               const std::string& key, std::string& token) {
  PacketPtr reply = NewPacket();
  const int32_t cc = ExecuteRequest(
      0, kRqLoginEx, ParamsOf({Variant(user_name), Variant(password_digest), Variant(key)}), reply);
  if (cc != kCcSuccess) return kCcNotConnected;
  token = reply->Eof() ? std::string() : reply->GetAsStr();
  return reply->Eof() ? kCcNotConnected : reply->GetAsInt();
}

int32_t TCustomClient::Authenticate(const std::string& token) {
  PacketPtr reply = NewPacket();
  if (ExecuteRequest(0, kRqAuthenticate, ParamsOf({Variant(token)}), reply) != kCcSuccess ||
      reply->Eof())
    return kCcNotConnected;
  return reply->GetAsInt();
}

void TCustomClient::SetConnectionInfo(const std::string& user_agent, const std::string& referer,
                                      const std::string& user_address) {
  ExecuteRequest(0, kRqSetConnectionInfo,
                 ParamsOf({Variant(user_agent), Variant(referer), Variant(user_address)}), nullptr);
}

int32_t TCustomClient::OpenProxy(const std::string& addr, const std::string& port,
                                 const std::string& hello, int32_t proxy_class) {
  CloseProxy();
  int32_t handle = 0;
  const int32_t cc =
      ObjCreate(proxy_class, ParamsOf({Variant(addr), Variant(port), Variant(hello)}), handle);
  if (cc == kCcSuccess) proxy_obj_ = handle;
  return cc;
}

int32_t TCustomClient::CloseProxy() {
  const int32_t handle = proxy_obj_.exchange(0);
  if (handle != 0) ObjClose(handle);
  return kCcSuccess;
}

int32_t TCustomClient::ConnectionID() {
  if (!Connected()) return -1;
  if (conn_id_.load() == -1) {
    PacketPtr reply = NewPacket();
    if (ExecuteRequest(0, kRqConnectionId, nullptr, reply) == kCcSuccess && !reply->Eof())
      conn_id_ = reply->GetAsInt();
  }
  return conn_id_.load();
}

TEncryptionType TCustomClient::Encryption() {
  return channel_ ? channel_->GetEncryption() : encNone;
}

}  // namespace vt
