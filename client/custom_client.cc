#include "client/custom_client.h"

#include <cstdio>
#include <thread>

#include "client/client_runtime.h"
#include "common/lib/main_thread.h"
#include "common/lib/ticks.h"
#include "platform/debug_output.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"
#include "transport/crypto_library.h"

namespace vt {

namespace {

void Diagnostic(const std::string& line) { DebugOutput(line); }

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

}  // namespace vt
