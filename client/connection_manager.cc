#include "client/connection_manager.h"

#include <algorithm>
#include <utility>

#include "common/lib/ticks.h"
#include "platform/thread.h"

namespace vt {

namespace {

// A connection not served for longer than this is checked.
constexpr uint32_t kLivenessMs = 250;
// Channels without a socket cannot be waited for; they are read this often.
constexpr int kNonSocketPollMs = 25;

std::mutex g_instance_mu;
ClientConnectionManager* g_instance = nullptr;
bool g_shut_down = false;

// Stops the thread when the program ends without Shutdown.
struct InstanceReaper {
  ~InstanceReaper() { ClientConnectionManager::Shutdown(); }
} g_reaper;

SocketHandle ChannelSocket(IClientMessageChannel* channel) {
  auto* stream = dynamic_cast<IStreamMessageChannel*>(channel);
  TTransportChannel* transport = stream ? stream->GetChannel() : nullptr;
  return transport ? transport->GetHandle() : kInvalidSocket;
}

}  // namespace

ClientConnectionManager* ClientConnectionManager::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_mu);
  if (!g_instance && !g_shut_down) g_instance = new ClientConnectionManager();
  return g_instance;
}

void ClientConnectionManager::Shutdown() {
  ClientConnectionManager* manager;
  {
    std::lock_guard<std::mutex> lock(g_instance_mu);
    manager = g_instance;
    g_instance = nullptr;
    g_shut_down = true;
  }
  delete manager;
}

void ClientConnectionManager::Stop() {
  ClientConnectionManager* manager;
  {
    std::lock_guard<std::mutex> lock(g_instance_mu);
    manager = std::exchange(g_instance, nullptr);
  }
  delete manager;
}

ClientConnectionManager::ClientConnectionManager() : thread_([this] { Run(); }) {}

ClientConnectionManager::~ClientConnectionManager() {
  stop_ = true;
  waiter_.Wake();
  if (thread_.joinable()) thread_.join();
}

void ClientConnectionManager::Add(std::shared_ptr<ConnectionLink> link) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queued_.emplace_back(true, std::move(link));
  }
  waiter_.Wake();
}

void ClientConnectionManager::Remove(const std::shared_ptr<ConnectionLink>& link) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queued_.emplace_back(false, link);
  }
  waiter_.Wake();
}

void ClientConnectionManager::TakeQueued() {
  std::vector<std::pair<bool, std::shared_ptr<ConnectionLink>>> queued;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queued.swap(queued_);
  }
  for (auto& entry : queued) {
    // Named copies, not structured bindings: lambdas may not capture those
    // before C++20 compilers caught up (clang 14).
    const bool add = entry.first;
    const std::shared_ptr<ConnectionLink>& link = entry.second;
    auto listed = [&](std::vector<std::shared_ptr<ConnectionLink>>& list) {
      return std::find(list.begin(), list.end(), link);
    };
    auto in_sockets = listed(sockets_);
    auto in_others = listed(non_sockets_);
    if (!add) {
      if (in_sockets != sockets_.end()) sockets_.erase(in_sockets);
      if (in_others != non_sockets_.end()) non_sockets_.erase(in_others);
      continue;
    }
    if (in_sockets != sockets_.end() || in_others != non_sockets_.end()) continue;
    bool is_socket = false;
    {
      std::lock_guard<std::recursive_mutex> lock(link->mu_);
      ManagedConnection* c = link->connection_;
      if (!c) continue;
      IClientMessageChannel* channel = c->ManagedChannel();
      is_socket = channel && channel->IsSocket() && ChannelSocket(channel) != kInvalidSocket;
      c->last_process = TickNow();
    }
    (is_socket ? sockets_ : non_sockets_).push_back(std::move(link));
  }
}

namespace {

// Messages read from one connection in one pass at most. The channel reads
// ahead, so messages may wait in it with nothing left on the socket: a pass
// takes what is there rather than waiting for the socket again.
constexpr int kMaxMessagesPerPass = 32;

// Reads the messages of a connection that have arrived and hands them over;
// true when it stopped at the limit with more possibly waiting.
bool ServeOne(std::recursive_mutex& mu, ManagedConnection*& connection) {
  std::lock_guard<std::recursive_mutex> lock(mu);
  for (int i = 0; i < kMaxMessagesPerPass; ++i) {
    ManagedConnection* c = connection;
    if (!c) return false;
    IClientMessageChannel* channel = c->ManagedChannel();
    if (!channel) return false;
    auto* stream = dynamic_cast<IStreamMessageChannel*>(channel);
    // Receiving is paused during the sub-server hand-over.
    if (stream && !stream->IsEnabled()) return false;
    PacketPtr data;
    const bool usable = channel->ReadChannelData(0, data);
    if (data) c->MessageReceived(data);
    if (!usable && connection) {
      c->ConnectionLost();
      return false;
    }
    if (!data) return false;
  }
  return true;
}

}  // namespace

void ClientConnectionManager::Run() {
  thread_id_ = CurrentThreadId();
  SetThreadName(kCallingThread, "Client Connection Manager");
  std::vector<SocketHandle> handles;
  std::vector<std::shared_ptr<ConnectionLink>> watched;
  std::vector<bool> readable;
  std::vector<std::shared_ptr<ConnectionLink>> unfinished;
  bool more_waiting = false;
  while (!stop_) {
    TakeQueued();
    if (sockets_.empty() && non_sockets_.empty()) {
      waiter_.Wait(handles = {}, -1, readable);
      ++wakeups_;
      continue;
    }
    handles.clear();
    watched.clear();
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
      if (check_all || elapsed >= kLivenessMs) {
        if (!channel || !channel->Connected() || !channel->IsSocket()) {
          c->ConnectionLost();
          continue;
        }
        c->last_process = now;
        elapsed = 0;
      }
      const SocketHandle handle = ChannelSocket(channel);
      if (handle == kInvalidSocket) continue;
      next_check = std::min(next_check, kLivenessMs - elapsed);
      handles.push_back(handle);
      watched.push_back(link);
    }
    int timeout = static_cast<int>(next_check);
    if (!non_sockets_.empty()) timeout = std::min(timeout, kNonSocketPollMs);
    if (more_waiting) timeout = 0;
    waiter_.Wait(handles, timeout, readable);
    ++wakeups_;
    std::vector<std::shared_ptr<ConnectionLink>> again;
    for (size_t i = 0; i < watched.size(); ++i) {
      // A connection stopped at the limit is served again without waiting.
      const bool left_over =
          std::find(unfinished.begin(), unfinished.end(), watched[i]) != unfinished.end();
      if ((readable[i] || left_over) && ServeOne(watched[i]->mu_, watched[i]->connection_))
        again.push_back(watched[i]);
    }
    unfinished.swap(again);
    more_waiting = !unfinished.empty();
    for (const auto& link : non_sockets_) ServeOne(link->mu_, link->connection_);
  }
}

}  // namespace vt
