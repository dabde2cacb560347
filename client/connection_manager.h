// The process's one "Client Connection Manager": a thread that reads every
// registered client's channel and hands what arrives to the client, in
// registration order, one message per connection per pass.
//
// It blocks in one readiness wait over all sockets until data arrives, a
// connection is added or removed, or the next liveness check is due (each
// connection is checked when it was not served for 250 ms), so an idle
// process costs a few wake-ups per second, not a busy core. Adds and removes
// are queued to the thread and wake it.
//
// Thread-safety: Add and Remove from any thread. A link's mutex is held while
// the thread serves it; a client detaches its link (Detach) before it frees
// anything the thread might touch, which waits for a pass in progress.
#ifndef VT_CLIENT_CONNECTION_MANAGER_H_
#define VT_CLIENT_CONNECTION_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "packets/packet.h"
#include "platform/readiness.h"
#include "transport/message_channel_intf.h"

namespace vt {

// What the manager serves; implemented by the client.
class ManagedConnection {
 public:
  virtual IClientMessageChannel* ManagedChannel() = 0;
  // A message read from the channel.
  virtual void MessageReceived(const PacketPtr& message) = 0;
  // The liveness check found the channel closed or without a socket.
  virtual void ConnectionLost() = 0;
  // Tick count of the last pass that served the connection.
  std::atomic<uint32_t> last_process{0};

 protected:
  ~ManagedConnection() = default;
};

class ConnectionLink {
 public:
  explicit ConnectionLink(ManagedConnection* connection) : connection_(connection) {}
  // Waits for a pass that serves the connection, then cuts the link.
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    connection_ = nullptr;
  }

 private:
  friend class ClientConnectionManager;
  std::recursive_mutex mu_;
  ManagedConnection* connection_;
};

class ClientConnectionManager {
 public:
  // The process's manager, started on first use; null after Shutdown.
  static ClientConnectionManager* Instance();
  // Stops the thread for good (library end); later Instance calls give null.
  static void Shutdown();
  // Stops the thread and waits for it, but a later Instance starts a new
  // one: for a shared library, whose calls leave no thread of theirs
  // running when they return (its unload may not wait for one). Call it
  // when no client is open.
  static void Stop();

  ClientConnectionManager();
  ~ClientConnectionManager();
  ClientConnectionManager(const ClientConnectionManager&) = delete;
  ClientConnectionManager& operator=(const ClientConnectionManager&) = delete;

  // Queued to the thread; adding a link already listed does nothing.
  void Add(std::shared_ptr<ConnectionLink> link);
  void Remove(const std::shared_ptr<ConnectionLink>& link);

  // Readiness waits that ended so far (for tests and benchmarks of the idle
  // cost).
  uint64_t Wakeups() const { return wakeups_.load(); }
  uint32_t ThreadId() const { return thread_id_.load(); }

 private:
  void Run();
  void TakeQueued();
  int Pass();

  ReadinessWaiter waiter_;
  std::mutex queue_mu_;
  std::vector<std::pair<bool, std::shared_ptr<ConnectionLink>>> queued_;
  std::vector<std::shared_ptr<ConnectionLink>> sockets_;
  std::vector<std::shared_ptr<ConnectionLink>> non_sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint32_t> thread_id_{0};
  std::thread thread_;
};

}  // namespace vt

#endif  // VT_CLIENT_CONNECTION_MANAGER_H_
