#include "client/pending_requests.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/lib/exceptions.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool PendingRequests::Entry::Settle(int32_t code, const PacketPtr& message, bool answered) {
  // Under the table's lock, so settling is never raced by another settle.
  if (signaled_.load(std::memory_order_relaxed)) return false;
  code_ = code;
  answered_ = answered;
  if (answered && reply_) {
    // The message is the delivering thread's own: its values move over.
    reply_->Clear();
    TVariantArray& from = message->RawData();
    TVariantArray& into = reply_->RawData();
    const int count = static_cast<int>(from.size());
    for (int i = message->Pos(); i < count; ++i) into.push_back(std::move(from[i]));
    reply_->Reset();
  }
  signaled_.store(true);
  return true;
}

void PendingRequests::Entry::Wake() {
  // Paired with Wait: either the waiter sees signaled_ before it sleeps, or
  // it sleeps already and is woken here.
  if (!sleeping_.load()) return;
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_one();
}

bool PendingRequests::Wait(Entry& entry, uint32_t timeout_ms) {
  const uint32_t score = watch_score_.load(std::memory_order_relaxed);
  // Watching pays while it mostly catches the answer. Now and then a caller
  // watches anyway, so that answers that became quick again are noticed.
  const bool watch = entry.watch_ && (score >= kScoreFull / 2 || (++unwatched_ & 15) == 0);
  bool signaled = false;
  if (watch) {
    const auto until = entry.added_ + std::chrono::microseconds(kWatchMicros);
    do {
      signaled = entry.signaled_.load(std::memory_order_acquire);
      if (signaled) break;
      std::this_thread::yield();
    } while (Clock::now() < until);
    // An average over about the last eight watches.
    watch_score_.store(score - score / 8 + (signaled ? kScoreFull / 8 : 0),
                       std::memory_order_relaxed);
  }
  if (!signaled) signaled = entry.signaled_.load(std::memory_order_acquire);
  if (!signaled) {
    entry.sleeping_.store(true);
    std::unique_lock<std::mutex> lock(entry.mu_);
    signaled = entry.cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&entry] { return entry.signaled_.load(); });
  }
  return signaled;
}

PendingRequests::PendingRequests() : lock_(new TXSimpleRWSync("Request Lock")) {}

uint16_t PendingRequests::NextId() {
  last_id_ = last_id_ == 65535 ? 1 : static_cast<uint16_t>(last_id_ + 1);
  return last_id_;
}

PendingRequests::EntryPtr PendingRequests::Add(PacketPtr reply, Handler handler, uint16_t& id) {
  auto entry = std::make_shared<Entry>();
  entry->added_ = Clock::now();
  entry->reply_ = std::move(reply);
  entry->handler_ = std::move(handler);
  WriteLocked locked(*lock_);
  // Every id in use would leave the search below without end: the table
  // is full long before the 100000 waiting requests of the limit.
  if (entries_.size() > kMaxPending || entries_.size() >= kIdCount)
    throw Exception("Too many pending requests");
  // An id still in use is skipped rather than overwritten.
  do {
    id = NextId();
  } while (entries_.count(id) != 0);
  entry->id_ = id;
  // Watching costs the caller's core; worth it only while nobody else of
  // this client waits for that core too.
  entry->watch_ = entries_.empty() && !entry->handler_;
  entries_.emplace(id, entry);
  return entry;
}

uint16_t PendingRequests::TakeId() {
  WriteLocked locked(*lock_);
  return NextId();
}

bool PendingRequests::Remove(uint16_t id) {
  EntryPtr gone;
  WriteLocked locked(*lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  gone = std::move(it->second);
  entries_.erase(it);
  return true;
}

size_t PendingRequests::Count() {
  WriteLocked locked(*lock_);
  return entries_.size();
}

void PendingRequests::RestartIdsAfter(uint16_t id) {
  WriteLocked locked(*lock_);
  last_id_ = id;
}

bool PendingRequests::Deliver(uint16_t id, int32_t code, const PacketPtr& message) {
  EntryPtr entry;
  bool settled = false;
  {
    WriteLocked locked(*lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    entry = it->second;
    if (entry->handler_) {
      entries_.erase(it);
    } else {
      settled = entry->Settle(code, message, true);
    }
  }
  if (entry->handler_) {
    // Outside the table's lock: the handler may send further requests.
    if (!entry->signaled_.exchange(true))
      entry->handler_(TClientReply{code, NewPacketFrom(message, message->Pos())});
  } else if (settled) {
    entry->Wake();
  }
  return true;
}

void PendingRequests::SignalAll(int32_t code) {
  std::vector<EntryPtr> waiting, handed_over;
  {
    WriteLocked locked(*lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->handler_) {
        handed_over.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        if (it->second->Settle(code, nullptr, false)) waiting.push_back(it->second);
        ++it;
      }
    }
  }
  for (const EntryPtr& entry : waiting) entry->Wake();
  for (const EntryPtr& entry : handed_over)
    if (!entry->signaled_.exchange(true)) entry->handler_(TClientReply{code, nullptr});
}

}  // namespace vt
