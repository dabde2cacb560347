// One life of a client's channel, from the start of an open to the end of
// its close. The client's channel is opened again and again; each open makes
// a new ClientConnection with the next generation number, and whatever acts
// on the connection (a request that sends, the connection manager, the
// keep-alive, a close after a time-out or a drop, the disconnect procedure)
// holds the ClientConnection it meant and acts only while that one is still
// the open one. A close of an earlier life therefore cannot reach a later
// one, and nothing touches the channel while its connection start runs.
//
// States, in order (never back, but for the sub-server hand-over, which
// re-runs the start on an open connection):
//   kStarting  the opener's thread alone uses the channel (hello, keys);
//   kOpen      requests may send, the manager reads;
//   kClosing   one thread closes it (the first to ask);
//   kClosed    done; sends still under way have failed or are failing.
// The client makes the next connection only once the previous one is closed
// and no send is left in it, so the channel is never shared by two lives.
//
// Thread-safety: every method from any thread; the connection's own mutex
// is held only inside these methods, never across a send, a callback or a
// wait for another thread (the waits below release it).
#ifndef VT_CLIENT_CLIENT_CONNECTION_H_
#define VT_CLIENT_CLIENT_CONNECTION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "platform/mutex.h"

namespace vt {

class ConnectionLink;

class ClientConnection {
 public:
  enum class State { kStarting, kOpen, kClosing, kClosed };

  ClientConnection(uint64_t generation, uint32_t opener_thread)
      : generation_(generation), opener_thread_(opener_thread) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  uint64_t Generation() const { return generation_; }
  uint32_t OpenerThread() const { return opener_thread_; }

  State CurrentState() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  bool IsOpen() { return CurrentState() == State::kOpen; }

  // The opener's steps: the start finished (kOpen), or a hand-over runs the
  // start again (kStarting). False (nothing changes) once a close has begun.
  bool SetOpen() { return Move(State::kStarting, State::kOpen); }
  bool SetRestarting() { return Move(State::kOpen, State::kStarting); }

  // A sender enters only an open connection; EndSend always follows a true
  // BeginSend.
  bool BeginSend() {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kOpen) return false;
    ++sends_;
    return true;
  }
  void EndSend() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--sends_ == 0) changed_.notify_all();
  }

  // True for the one caller that moves it to kClosing; `starting_too`
  // also closes a connection whose start is running (its owner's Close),
  // and `was_starting` then tells so: the opener finishes that close.
  bool BeginClose(bool starting_too, bool* was_starting = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosing || state_ == State::kClosed) return false;
    if (state_ == State::kStarting && !starting_too) return false;
    if (was_starting) *was_starting = state_ == State::kStarting;
    state_ = State::kClosing;
    changed_.notify_all();
    return true;
  }
  void SetClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kClosed;
    changed_.notify_all();
  }

  // Waits up to timeout_ms while the start runs; true when it ended open.
  bool WaitStarted(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [this] { return state_ != State::kStarting; });
    return state_ == State::kOpen;
  }
  // Waits up to timeout_ms until it is closed with no send left in it.
  bool WaitFinished(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return state_ == State::kClosed && sends_ == 0; });
  }

  // The connection manager's link of this life (set once registered).
  std::shared_ptr<ConnectionLink> TakeLink() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(link_);
  }
  // False once a close has begun: a closed connection is not served.
  bool SetLink(std::shared_ptr<ConnectionLink> link) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosing || state_ == State::kClosed) return false;
    link_ = std::move(link);
    return true;
  }

 private:
  bool Move(State from, State to) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != from) return false;
    state_ = to;
    changed_.notify_all();
    return true;
  }

  const uint64_t generation_;
  const uint32_t opener_thread_;
  Mutex mu_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  int sends_ = 0;
  std::shared_ptr<ConnectionLink> link_;
};

using ClientConnectionPtr = std::shared_ptr<ClientConnection>;

}  // namespace vt

#endif  // VT_CLIENT_CLIENT_CONNECTION_H_
