#include "client/connection_manager.h"

#include "client/client_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/lib/sync_objs.h"
#include "common/lib/ticks.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {

namespace {

// A connection not served for longer than this is checked.
constexpr uint32_t kLivenessMs = 250;
// Channels without a socket cannot be waited for; they are read this often.
constexpr int kNonSocketPollMs = 25;
// The socket as it is now: a channel closed behind the manager's back has
// none any more, and its old number may belong to another socket by now.
SocketHandle LinkSocket(TTransportChannel* transport) {
  return transport ? transport->GetHandle() : kInvalidSocket;
}

}  // namespace

std::shared_ptr<ClientConnectionManager> ClientConnectionManager::Instance() {
  return ClientRuntime::Manager();
}

ClientConnectionManager::ClientConnectionManager()
    : synchronizer_(new TThreadProcessingSynchronizer(
          kName, [this] { Poll(); }, true, 0, kMaxTasks, [this] { waiter_.Wake(); })) {}

ClientConnectionManager::~ClientConnectionManager() {
  // The runtime has ended it already, unless the manager lost a race to
  // start; the last reference may go on the manager's own thread then.
  End();
  synchronizer_.reset();
}

void ClientConnectionManager::End() {
  if (ended_.exchange(true)) return;
  // Returns once the pass that finalized has ended: the step never runs again.
  synchronizer_->Finalize();
  // The thread is done with its lists; connections left in them would wait
  // for answers nobody reads.
  std::vector<std::shared_ptr<ConnectionLink>> left = std::move(sockets_);
  left.insert(left.end(), non_sockets_.begin(), non_sockets_.end());
  sockets_.clear();
  non_sockets_.clear();
  unfinished_.clear();
  for (const auto& link : left) {
    std::lock_guard<std::recursive_mutex> lock(link->mu_);
    ManagedConnection* c = link->connection_;
    if (!c || !c->HoldForDispatch()) continue;
    ScopeExit end_dispatch([c] { c->EndDispatch(); });
    c->ManagerEnded();
  }
}

bool ClientConnectionManager::Add(std::shared_ptr<ConnectionLink> link) {
  return synchronizer_->Synchronize([this, link = std::move(link)] { DoAdd(link); });
}

void ClientConnectionManager::Remove(const std::shared_ptr<ConnectionLink>& link) {
  synchronizer_->Synchronize([this, link] { DoRemove(link); });
}

void ClientConnectionManager::DoAdd(const std::shared_ptr<ConnectionLink>& link) {
  if (std::find(sockets_.begin(), sockets_.end(), link) != sockets_.end() ||
      std::find(non_sockets_.begin(), non_sockets_.end(), link) != non_sockets_.end())
    return;
  bool is_socket = false;
  {
    std::lock_guard<std::recursive_mutex> lock(link->mu_);
    ManagedConnection* c = link->connection_;
    if (!c) return;
    IClientMessageChannel* channel = c->ManagedChannel();
    link->stream_ = dynamic_cast<IStreamMessageChannel*>(channel);
    link->transport_ = link->stream_ ? link->stream_->GetChannel() : nullptr;
    is_socket = channel && channel->IsSocket() && LinkSocket(link->transport_) != kInvalidSocket;
    c->last_process = TickNow();
  }
  (is_socket ? sockets_ : non_sockets_).push_back(link);
}

void ClientConnectionManager::DoRemove(const std::shared_ptr<ConnectionLink>& link) {
  std::erase(sockets_, link);
  std::erase(non_sockets_, link);
  std::erase(unfinished_, link);
}

namespace {

// Messages read from one connection in one pass at most. The channel reads
// ahead, so messages may wait in it with nothing left on the socket: a pass
// takes what is there rather than waiting for the socket again.
constexpr int kMaxMessagesPerPass = 32;

// Reads the messages of a connection that have arrived and hands them over;
// true when it stopped at the limit with more possibly waiting.
// `readable`: the wait has just found the socket readable, which the first
// read need not ask again.
bool ServeOne(std::recursive_mutex& mu, ManagedConnection*& connection,
              IStreamMessageChannel* stream, bool watched, bool readable) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  for (int i = 0; i < kMaxMessagesPerPass; ++i) {
    ManagedConnection* c = connection;
    if (!c) return false;
    // The client stays alive through its handlers, which may let it go.
    const bool held = c->HoldForDispatch();
    ScopeExit end_dispatch([c, held] {
      if (held) c->EndDispatch();
    });
    IClientMessageChannel* channel = c->ManagedChannel();
    if (!channel) return false;
    // Receiving is paused during the sub-server hand-over.
    if (stream && !stream->IsEnabled()) return false;
    PacketPtr data;
    const bool usable = readable && i == 0 && stream ? stream->ReadReadyChannelData(data)
                                                     : channel->ReadChannelData(0, data);
    if (data) c->MessageReceived(data);
    if (!usable && connection) {
      c->ConnectionLost();
      return false;
    }
    // Bytes the channel took in ahead are not seen by the readiness wait;
    // those still on a watched socket are, so asking the socket again
    // here would only cost a system call per message.
    const bool unread = stream && stream->HasUnreadInput();
    if (!data || (watched && !unread)) return unread;
  }
  return true;
}

}  // namespace

void ClientConnectionManager::Poll() {
  if (thread_id_.load(std::memory_order_relaxed) == 0) thread_id_ = CurrentThreadId();
  if (sockets_.empty() && non_sockets_.empty()) {
    // Nothing to watch: only a queued task (or finalization) ends this.
    handles_.clear();
    waiter_.Wait(handles_, -1, readable_);
    ++wakeups_;
    return;
  }
  handles_.clear();
  watched_.clear();
  const uint32_t now = TickNow();
  // When one connection's check is due, all are checked: idle connections
  // then share one wake-up instead of spreading theirs over the interval.
  bool check_all = false;
  for (const auto& link : sockets_) {
    std::lock_guard<std::recursive_mutex> lock(link->mu_);
    if (link->connection_ && TickDiff(link->connection_->last_process.load(), now) >= kLivenessMs)
      check_all = true;
  }
  uint32_t next_check = kLivenessMs;
  for (const auto& link : sockets_) {
    std::lock_guard<std::recursive_mutex> lock(link->mu_);
    ManagedConnection* c = link->connection_;
    if (!c) continue;
    IClientMessageChannel* channel = c->ManagedChannel();
    uint32_t elapsed = TickDiff(c->last_process.load(), now);
    const bool check = check_all || elapsed >= kLivenessMs;
    if (check) {
      // The channel's own time limits (a frame begun and never finished)
      // are applied here too: a peer that falls silent mid-frame makes the
      // socket readable never again.
      if (!channel || !channel->Connected() || !channel->IsSocket() ||
          (link->stream_ && !link->stream_->ApplyReceiveTimeLimits())) {
        c->ConnectionLost();
        continue;
      }
      c->last_process = now;
      elapsed = 0;
    }
    const SocketHandle handle = LinkSocket(link->transport_);
    if (handle == kInvalidSocket) continue;
    next_check = std::min(next_check, kLivenessMs - elapsed);
    handles_.push_back(handle);
    watched_.push_back(link);
  }
  int timeout = static_cast<int>(next_check);
  if (!non_sockets_.empty()) timeout = std::min(timeout, kNonSocketPollMs);
  // A connection stopped at the limit is served again without waiting.
  if (!unfinished_.empty()) timeout = 0;
  waiter_.Wait(handles_, timeout, readable_);
  ++wakeups_;
  std::vector<std::shared_ptr<ConnectionLink>> again;
  for (size_t i = 0; i < watched_.size(); ++i) {
    const bool left_over =
        std::find(unfinished_.begin(), unfinished_.end(), watched_[i]) != unfinished_.end();
    ConnectionLink& link = *watched_[i];
    if ((readable_[i] || left_over) &&
        ServeOne(link.mu_, link.connection_, link.stream_, true, readable_[i]))
      again.push_back(watched_[i]);
  }
  unfinished_.swap(again);
  for (const auto& link : non_sockets_)
    ServeOne(link->mu_, link->connection_, link->stream_, false, false);
  // The links are the lists' to hold, not this pass's.
  watched_.clear();
}

}  // namespace vt
