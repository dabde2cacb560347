// The TCP server of platform/socket.h: a listening socket whose connections
// are accepted and served on a pool of accept threads. One server thread
// watches for pending connections and resumes an idle accept thread (or
// starts one, up to the pool's size) to accept and serve each.
//
// Raises what platform/socket.h raises. Thread-safety: described at each
// class; handlers of different connections run concurrently.
#ifndef VT_PLATFORM_SOCKET_SERVER_H_
#define VT_PLATFORM_SOCKET_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace vt {

class TServerSocketThread;

// Scoped because its first two names repeat TSocketBlockMode's.
enum class TServerSocketBlockMode { bmBlocking, bmNonBlocking, bmThreadBlocking };

// Runs on an accept thread; the connection is served inside the handler and
// closed when it returns (also when it raises: the exception ends that
// connection only).
using TSocketAcceptEvent = std::function<void(TBaseSocket& sender, TCustomIpClient& client)>;

// One thread of the accept pool. Between connections it is idle (the
// "suspended" state of the pool); the server thread resumes it to accept
// one pending connection and serve it inside OnAccept.
class TClientSocketThread {
 public:
  explicit TClientSocketThread(TServerSocketThread* server_socket_thread);
  virtual ~TClientSocketThread();
  TClientSocketThread(const TClientSocketThread&) = delete;
  TClientSocketThread& operator=(const TClientSocketThread&) = delete;

  TServerSocketThread* ServerSocketThread() const { return server_socket_thread_; }
  // The connection being served; null between connections.
  TCustomIpClient* ClientSocket() const { return client_socket_; }
  bool Terminated() const { return terminated_.load(); }

 protected:
  virtual void Execute();

 private:
  friend class TServerSocketThread;
  void Start();
  bool Idle();
  void Resume();
  void TerminateAndJoin();

  TCustomIpClient* client_socket_ = nullptr;
  TServerSocketThread* server_socket_thread_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool idle_ = false;  // started and waiting to be resumed
  bool resumed_ = false;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

// Watches the listening socket and hands each pending connection to an idle
// accept thread, growing the pool up to ThreadCacheSize.
class TServerSocketThread {
 public:
  explicit TServerSocketThread(TCustomTcpServer* server_socket);
  virtual ~TServerSocketThread();  // terminates and joins, then the pool
  TServerSocketThread(const TServerSocketThread&) = delete;
  TServerSocketThread& operator=(const TServerSocketThread&) = delete;

  TCustomTcpServer* ServerSocket() const { return server_socket_; }
  int ThreadCacheSize() const { return thread_cache_size_.load(); }
  void SetThreadCacheSize(int value) { thread_cache_size_.store(value); }
  // Threads in the pool now (idle or busy).
  size_t PoolSize();
  void Start();
  void Terminate();
  bool Terminated() const { return terminated_.load(); }

 protected:
  // Makes each new thread of the pool; a derived pool supplies its own.
  virtual std::unique_ptr<TClientSocketThread> CreateClientThread();
  virtual void Execute();

 private:
  friend class TClientSocketThread;
  TClientSocketThread* FindIdleThread();
  TClientSocketThread* NewPooledThread();
  void ThreadBecameIdle();
  void ClearThreadPool();

  int pool_index_ = 0;
  TCustomTcpServer* server_socket_;
  std::atomic<int> thread_cache_size_{10};
  Mutex pool_mutex_;
  std::condition_variable pool_changed_;
  std::vector<std::unique_ptr<TClientSocketThread>> thread_pool_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

// A listening TCP socket. In bmThreadBlocking mode (the default) Open starts
// the server thread, and every accepted connection is served by OnAccept on
// an accept thread: handlers of different connections run concurrently, so
// OnAccept must be thread-safe. Close stops listening, ends the server
// thread and waits for the accept threads, including those still inside
// OnAccept (a server that wants to stop quickly interrupts its connections
// first). Open, Close and the setters are for one controlling thread; the
// accept threads read the handlers while the server listens, so they are
// set before Open.
class TCustomTcpServer : public TIpSocket {
 public:
  TCustomTcpServer();
  ~TCustomTcpServer() override;

  void Open() override;
  void Close() override;
  bool StartListening(int backlog);
  bool Listening() const { return listening_.load(); }
  bool WaitForConnection();
  // Waits at most timeout_ms for a pending connection.
  bool WaitForConnection(int timeout_ms);
  bool Accept(TCustomIpClient& client_socket);
  bool Accept();

  TServerSocketBlockMode ServerBlockMode() const { return server_block_mode_; }
  void SetServerBlockMode(TServerSocketBlockMode value);
  TServerSocketThread& ServerSocketThread();
  // Ends the thread in use (and with it the listening) and takes `thread`,
  // which must have been made for this server (else InvalidArgument).
  void SetServerSocketThread(std::unique_ptr<TServerSocketThread> thread);

  const TSocketAcceptEvent& OnAccept() const { return on_accept_; }
  void SetOnAccept(TSocketAcceptEvent handler) { on_accept_ = std::move(handler); }
  // Connections the system queues before they are accepted; 5 unless set.
  int ListenBacklog() const { return listen_backlog_; }
  void SetListenBacklog(int value) { listen_backlog_ = value; }

 protected:
  virtual void SignalAccepted(TCustomIpClient& client_socket);

 private:
  friend class TServerSocketThread;
  void SignalAcceptedEvent();
  bool WaitAcceptedEvent(int timeout_ms);

  TServerSocketBlockMode server_block_mode_ = TServerSocketBlockMode::bmThreadBlocking;
  std::atomic<bool> listening_{false};
  std::unique_ptr<TServerSocketThread> server_socket_thread_;
  Mutex accepted_mutex_;
  std::condition_variable accepted_cv_;
  bool accepted_ = false;
  TSocketAcceptEvent on_accept_;
  int listen_backlog_ = 5;
};

}  // namespace vt

#endif  // VT_PLATFORM_SOCKET_SERVER_H_
