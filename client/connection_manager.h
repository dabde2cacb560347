// The process's one "Client Connection Manager": a thread-processing
// synchronizer (bubbling, no queue delay, at most 20 tasks between two
// processing steps) whose processing step is one pass over every
// registered connection, in registration order, one message per
// connection per pass (more when the channel already holds them).
//
// The step blocks in one readiness wait over all sockets until data
// arrives, a task is queued (an add or remove, finalization: the queue's
// wake-up hook wakes the wait), or the next liveness check is due (each
// connection is checked when it was not served for 250 ms), so an idle
// process costs a few wake-ups per second, not a busy core.
//
// Owned by the process's ClientRuntime (client_runtime.h), which starts it
// on first use (never at library load) and ends it in its shutdown; there
// is none without a runtime.
//
// Thread-safety: Add and Remove from any thread; they are queued to the
// manager's thread. Locks: a link's mutex is held while the thread serves
// it, and the callbacks MessageReceived, ConnectionLost (manager's thread)
// and ManagerEnded (End's caller) run under it, with the owner held
// (HoldForDispatch); the callbacks may Detach their own link (the mutex is
// recursive) but must not wait for another thread that serves or detaches
// it. A client detaches its link (Detach) before it frees anything the
// thread might touch, which waits for a pass in progress. No other lock of
// the manager's exists.
#ifndef VT_CLIENT_CONNECTION_MANAGER_H_
#define VT_CLIENT_CONNECTION_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/lib/thread_synchronizer.h"
#include "packets/packet.h"
#include "platform/mutex.h"
#include "platform/readiness.h"
#include "transport/message_channel_intf.h"

namespace vt {

// What the manager serves; implemented by the client.
class ManagedConnection {
 public:
  // Bracket every dispatch (a read and the handlers it runs): the hold keeps
  // the connection's owner alive while a handler lets go of the last other
  // reference; ending it may destroy the owner, which cuts the link first.
  // False when the owner is being destroyed already (its destruction then
  // waits for the link).
  virtual bool HoldForDispatch() = 0;
  virtual void EndDispatch() = 0;
  virtual IClientMessageChannel* ManagedChannel() = 0;
  // A message read from the channel.
  virtual void MessageReceived(const PacketPtr& message) = 0;
  // The liveness check found the channel closed or without a socket.
  virtual void ConnectionLost() = 0;
  // The manager has ended (the runtime's end) while the connection was
  // registered: nothing will read it again. Runs on the ending thread.
  virtual void ManagerEnded() = 0;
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
  RecursiveMutex mu_;
  ManagedConnection* connection_;
  // Looked up once when the manager takes the link on (its thread only).
  IStreamMessageChannel* stream_ = nullptr;
  TTransportChannel* transport_ = nullptr;
};

class ClientConnectionManager {
 public:
  static constexpr char kName[] = "Client Connection Manager";
  static constexpr int kMaxTasks = 20;

  // The current runtime's manager (ClientRuntime::Manager): started on
  // first use, null when no runtime runs.
  static std::shared_ptr<ClientConnectionManager> Instance();

  ~ClientConnectionManager();
  ClientConnectionManager(const ClientConnectionManager&) = delete;
  ClientConnectionManager& operator=(const ClientConnectionManager&) = delete;

  // Finalizes the synchronizer: on return its last pass has run and it
  // accepts no more tasks (Add and Remove then do nothing). Then every
  // connection still registered is told (ManagedConnection::ManagerEnded,
  // run on this thread under its link's mutex) so that its waiting
  // requests end at once rather than at their time-outs. Called by the
  // runtime, never on the manager's own thread. Idempotent. Waits for the
  // thread's current pass, whose handlers must not wait for this caller.
  void End();

  // Queued to the thread; adding a link already listed does nothing. No
  // lock is held here; the queue may make the caller wait for room (see
  // data_synchronizer.h). Add is false when the manager has ended: the
  // link will never be served.
  bool Add(std::shared_ptr<ConnectionLink> link);
  void Remove(const std::shared_ptr<ConnectionLink>& link);

  // Readiness waits that ended so far (for tests and benchmarks of the idle
  // cost).
  uint64_t Wakeups() const { return wakeups_.load(); }
  uint32_t ThreadId() const { return thread_id_.load(); }
  bool InManagerThread() { return synchronizer_->InSynchronizerThread(); }

 private:
  ClientConnectionManager();
  friend class ClientRuntime;

  // The processing step.
  void Poll();
  void DoAdd(const std::shared_ptr<ConnectionLink>& link);
  void DoRemove(const std::shared_ptr<ConnectionLink>& link);

  ReadinessWaiter waiter_;
  // The manager's thread only.
  std::vector<std::shared_ptr<ConnectionLink>> sockets_;
  std::vector<std::shared_ptr<ConnectionLink>> non_sockets_;
  std::vector<std::shared_ptr<ConnectionLink>> unfinished_;
  std::vector<SocketHandle> handles_;
  std::vector<std::shared_ptr<ConnectionLink>> watched_;
  std::vector<bool> readable_;
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<bool> ended_{false};
  // Last: its thread runs the step as soon as it is made.
  RefPtr<TThreadProcessingSynchronizer> synchronizer_;
};

}  // namespace vt

#endif  // VT_CLIENT_CONNECTION_MANAGER_H_
