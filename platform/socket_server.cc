// The listening socket and its threads: one server thread watches for
// pending connections and hands each to an idle accept thread of its pool.
#include <chrono>
#include <stdexcept>

#include "platform/socket_server.h"
#include "platform/socket_os.h"
#include "platform/thread.h"

namespace vt {

namespace {

// The accept thread that runs the calling thread; a plain pointer, so no
// destructor runs at thread exit.
thread_local TClientSocketThread* current_accept_thread = nullptr;

// The server thread looks at its terminate flag at least this often.
constexpr int kServerPollMs = 50;
// How long the server thread waits for the resumed accept thread to take the
// connection before it looks for the next one.
constexpr int kAcceptWaitMs = 5000;

}  // namespace

TClientSocketThread* TCustomIpClient::GetThreadObject() { return current_accept_thread; }

// ---------------------------------------------------------------------------
// TClientSocketThread

TClientSocketThread::TClientSocketThread(TServerSocketThread* server_socket_thread)
    : server_socket_thread_(server_socket_thread) {}

TClientSocketThread::~TClientSocketThread() { TerminateAndJoin(); }

void TClientSocketThread::Start() {
  thread_ = std::thread([this] {
    SetThreadName(kCallingThread, "Socket Thread");
    current_accept_thread = this;
    Execute();
    current_accept_thread = nullptr;
  });
}

bool TClientSocketThread::Idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !resumed_ && !terminated_.load();
}

void TClientSocketThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resumed_ = true;
  }
  wake_.notify_one();
}

void TClientSocketThread::TerminateAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TClientSocketThread::Execute() {
  while (!terminated_) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return resumed_ || terminated_.load(); });
      if (terminated_) break;
    }
    TServerSocketThread* pool = server_socket_thread_;
    TCustomTcpServer* server = pool ? pool->ServerSocket() : nullptr;
    if (server && !pool->Terminated()) {
      TCustomIpClient client;
      client_socket_ = &client;
      try {
        server->Accept(client);
      } catch (...) {
        // A failing OnAccept handler ends its connection, not the process;
        // the connection closes with `client`.
      }
      client_socket_ = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resumed_ = false;
    }
    if (pool) pool->ThreadBecameIdle();
  }
}

// ---------------------------------------------------------------------------
// TServerSocketThread

TServerSocketThread::TServerSocketThread(TCustomTcpServer* server_socket)
    : server_socket_(server_socket) {}

TServerSocketThread::~TServerSocketThread() {
  Terminate();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  ClearThreadPool();
}

void TServerSocketThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    SetThreadName(kCallingThread, "Server Socket Thread");
    Execute();
  });
}

void TServerSocketThread::Terminate() {
  terminated_ = true;
  pool_changed_.notify_all();
}

size_t TServerSocketThread::PoolSize() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return thread_pool_.size();
}

std::unique_ptr<TClientSocketThread> TServerSocketThread::CreateClientThread() {
  return std::make_unique<TClientSocketThread>(this);
}

void TServerSocketThread::ThreadBecameIdle() {
  { std::lock_guard<std::mutex> lock(pool_mutex_); }
  pool_changed_.notify_all();
}

TClientSocketThread* TServerSocketThread::FindIdleThread() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  int size = static_cast<int>(thread_pool_.size());
  if (size == 0) return nullptr;
  int start = pool_index_ % size;
  int index = start;
  do {
    index = (index + 1) % size;
    if (thread_pool_[static_cast<size_t>(index)]->Idle()) {
      pool_index_ = index;
      return thread_pool_[static_cast<size_t>(index)].get();
    }
  } while (index != start);
  pool_index_ = index;
  return nullptr;
}

TClientSocketThread* TServerSocketThread::NewPooledThread() {
  if (static_cast<int>(PoolSize()) >= ThreadCacheSize()) return nullptr;
  std::unique_ptr<TClientSocketThread> thread = CreateClientThread();
  if (!thread) return nullptr;
  thread->server_socket_thread_ = this;
  TClientSocketThread* raw = thread.get();
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    thread_pool_.push_back(std::move(thread));
  }
  raw->Start();
  return raw;
}

void TServerSocketThread::ClearThreadPool() {
  std::vector<std::unique_ptr<TClientSocketThread>> pool;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool.swap(thread_pool_);
  }
  for (auto it = pool.rbegin(); it != pool.rend(); ++it) (*it)->TerminateAndJoin();
  pool.clear();
}

void TServerSocketThread::Execute() {
  while (!terminated_ && server_socket_ && server_socket_->Listening()) {
    if (!server_socket_->WaitForConnection(kServerPollMs) || terminated_) continue;
    TClientSocketThread* thread = FindIdleThread();
    if (!thread) thread = NewPooledThread();
    if (thread) {
      thread->Resume();
      server_socket_->WaitAcceptedEvent(kAcceptWaitMs);
    } else {
      // Every pooled thread is serving a connection: wait until one is idle
      // again instead of spinning on the pending connection. The check runs
      // under the pool lock that ThreadBecameIdle takes, so no wake-up is lost.
      std::unique_lock<std::mutex> lock(pool_mutex_);
      pool_changed_.wait_for(lock, std::chrono::milliseconds(kServerPollMs), [this] {
        if (terminated_) return true;
        for (const auto& thread : thread_pool_)
          if (thread->Idle()) return true;
        return static_cast<int>(thread_pool_.size()) < ThreadCacheSize();
      });
    }
  }
}

// ---------------------------------------------------------------------------
// TCustomTcpServer

TCustomTcpServer::TCustomTcpServer() = default;

TCustomTcpServer::~TCustomTcpServer() { Close(); }

void TCustomTcpServer::SetServerBlockMode(TServerSocketBlockMode value) {
  if (value == server_block_mode_) return;
  Close();
  server_block_mode_ = value;
  SetBlockMode(value == TServerSocketBlockMode::bmNonBlocking ? bmNonBlocking : bmBlocking);
}

TServerSocketThread& TCustomTcpServer::ServerSocketThread() {
  if (server_socket_thread_ && server_socket_thread_->Terminated()) server_socket_thread_.reset();
  if (!server_socket_thread_) server_socket_thread_ = std::make_unique<TServerSocketThread>(this);
  return *server_socket_thread_;
}

void TCustomTcpServer::SetServerSocketThread(std::unique_ptr<TServerSocketThread> thread) {
  if (thread && thread->ServerSocket() != this)
    throw InvalidArgument("server socket thread of another server");
  if (server_socket_thread_) {
    server_socket_thread_->Terminate();
    Close();
  }
  server_socket_thread_ = std::move(thread);
}

void TCustomTcpServer::Open() {
  if (!Active()) {
    // A literal IPv6 local address needs an IPv6 socket.
    int family = kFamilyInet;
    LookupHostAddr(LocalHost(), family);
    SetDomain(family == kFamilyInet6 ? pfInet6 : pfInet);
  }
  TBaseSocket::Open();
  if (!Active()) return;
  socket_os::SetReuseAddress(Handle());
  if (BindLocal() && StartListening(listen_backlog_) &&
      server_block_mode_ == TServerSocketBlockMode::bmThreadBlocking) {
    // The accept threads wait in select, never in accept: a connection that
    // vanished between the two must not leave a thread stuck.
    socket_os::SetNonBlocking(Handle(), true);
    ServerSocketThread().Start();
  }
}

void TCustomTcpServer::Close() {
  if (server_socket_thread_) server_socket_thread_->Terminate();
  listening_ = false;
  // The threads use the handle, so they end before it is closed.
  server_socket_thread_.reset();
  TBaseSocket::Close();
}

bool TCustomTcpServer::StartListening(int backlog) {
  if (Active() && !listening_) listening_ = CheckResult(socket_os::Listen(Handle(), backlog)) == 0;
  return listening_;
}

bool TCustomTcpServer::WaitForConnection() { return WaitForConnection(-1); }

bool TCustomTcpServer::WaitForConnection(int timeout_ms) {
  bool readable = false, exception = false;
  return Select(&readable, nullptr, &exception, timeout_ms) && readable && !exception;
}

bool TCustomTcpServer::Accept(TCustomIpClient& client_socket) {
  SocketAddress peer;
  SocketHandle handle = kInvalidSocket;
  try {
    handle = socket_os::Accept(Handle(), &peer);
    if (handle == kInvalidSocket) {
      int code = socket_os::LastError();
      // Another thread took it, or the peer gave up first: nothing to report.
      if (code != kWsaWouldBlock) ReportError(code);
    }
  } catch (...) {
    handle = kInvalidSocket;
  }
  SignalAcceptedEvent();
  if (handle == kInvalidSocket) return false;
  ScopedSocket owned(handle);
  socket_os::SetNonBlocking(handle, BlockMode() == bmNonBlocking);
  client_socket.SetDomain(Domain());
  client_socket.SetSockType(SockType());
  client_socket.SetProtocol(Protocol());
  client_socket.SetBlockMode(BlockMode());
  client_socket.SetRemoteHost(socket_os::AddressText(peer));
  client_socket.SetRemotePort(std::to_string(peer.port));
  client_socket.SetHandle(owned.release());
  SignalAccepted(client_socket);
  return true;
}

bool TCustomTcpServer::Accept() {
  TCustomIpClient client;
  return Accept(client);
}

void TCustomTcpServer::SignalAccepted(TCustomIpClient& client_socket) {
  if (on_accept_) on_accept_(*this, client_socket);
}

void TCustomTcpServer::SignalAcceptedEvent() {
  {
    std::lock_guard<std::mutex> lock(accepted_mutex_);
    accepted_ = true;
  }
  accepted_cv_.notify_all();
}

bool TCustomTcpServer::WaitAcceptedEvent(int timeout_ms) {
  std::unique_lock<std::mutex> lock(accepted_mutex_);
  bool signalled = accepted_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                         [this] { return accepted_; });
  accepted_ = false;
  return signalled;
}

}  // namespace vt
