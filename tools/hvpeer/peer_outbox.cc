/*
 * Queues events for one connection and sends them on a thread started with the first event, so a
 * broadcaster never waits on a slow subscriber. Post clones the message; at max_queued the queue
 * is cleared and the outbox marked dropped. Run sends one message at a time without holding mu_
 * and stops on the first failed send.
 */
#include "tools/hvpeer/peer_outbox.h"

#include <utility>

namespace vt::hvpeer {

EventOutbox::EventOutbox(std::function<bool(const PacketPtr&)> send, size_t max_queued)
    : send_(std::move(send)), max_queued_(max_queued) {}

EventOutbox::~EventOutbox() { Close(); }

bool EventOutbox::Post(const PacketPtr& message) {
  if (!message) return false;
  // Copied before the lock: each subscriber's thread writes its own packet.
  PacketPtr copy = ClonePacket(message);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || dropped_) return false;
    if (queue_.size() >= max_queued_) {
      dropped_ = true;
      queue_.clear();
      return false;
    }
    queue_.push_back(std::move(copy));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
  return true;
}

void EventOutbox::Close() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    queue_.clear();
    // Moved out under the lock and joined after releasing it, so Run can take mu_ to see closed_.
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void EventOutbox::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    PacketPtr message = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool sent = send_(message);
    lock.lock();
    if (!sent) return;
  }
}

}  // namespace vt::hvpeer
