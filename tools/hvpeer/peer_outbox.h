// A connection's queue of events from other connections (broadcasts), sent
// by a thread of its own that starts with the first event. A broadcaster
// only queues, so a subscriber that stops reading delays nobody but itself;
// when its queue is full it is marked dropped, and its connection's thread
// closes it.
//
// Thread-safety: Post from any thread; Close from the owning connection's
// thread, which must first make a send that may be blocked return (the
// transport's Interrupt). Nothing here throws but std::bad_alloc.
#ifndef VT_TOOLS_HVPEER_PEER_OUTBOX_H_
#define VT_TOOLS_HVPEER_PEER_OUTBOX_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "packets/packet.h"
#include "platform/mutex.h"

namespace vt::hvpeer {

class EventOutbox {
 public:
  // `send` writes one message to the connection (false: it is gone).
  EventOutbox(std::function<bool(const PacketPtr&)> send, size_t max_queued);
  ~EventOutbox();
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // Queues a copy of `message` (senders share nothing with the caller).
  // False when it was not queued: closed, dropped, or the queue is full,
  // which drops the subscriber.
  bool Post(const PacketPtr& message);
  // True once a full queue refused a message.
  bool Dropped() const { return dropped_.load(); }
  // Ends the sending thread and waits for it; queued messages are dropped.
  void Close();

 private:
  void Run();

  const std::function<bool(const PacketPtr&)> send_;
  const size_t max_queued_;
  Mutex mu_;
  std::condition_variable wake_;
  std::deque<PacketPtr> queue_;
  bool closed_ = false;
  std::atomic<bool> dropped_{false};
  std::thread thread_;
};

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_OUTBOX_H_
