#include "common/lib/thread_reaper.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "common/lib/ticks.h"

namespace vt {
namespace {

constexpr uint32_t kPollMs = 5;

// Constant-initialised: threads may be handed over while static objects are
// made or destroyed.
std::mutex g_mu;
int g_running = 0;                                  // under g_mu
std::vector<std::thread>* g_handed_over = nullptr;  // under g_mu
// Set when the program's end has let the threads go: a thread handed over
// later (one that ends itself while the static objects are destroyed) is let
// go at once, since nothing would join it any more.
bool g_letting_go = false;  // under g_mu

// Lets every handed-over thread go when the program ends with some.
struct LetGoAtExit {
  ~LetGoAtExit() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_letting_go = true;
    if (!g_handed_over) return;
    for (std::thread& t : *g_handed_over) {
      if (t.joinable()) t.detach();
    }
    delete g_handed_over;
    g_handed_over = nullptr;
  }
} g_let_go_at_exit;

std::vector<std::thread> TakeHandedOver() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::thread> taken;
  if (g_handed_over) {
    taken.swap(*g_handed_over);
    delete g_handed_over;
    g_handed_over = nullptr;
  }
  return taken;
}

}  // namespace

void ThreadStarting() noexcept {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_running;
}

void ThreadEnded() noexcept {
  std::lock_guard<std::mutex> lock(g_mu);
  --g_running;
}

void HandOverThread(std::thread thread) noexcept {
  if (!thread.joinable()) return;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_letting_go) {
    thread.detach();
    return;
  }
  try {
    if (!g_handed_over) g_handed_over = new std::vector<std::thread>;
    g_handed_over->push_back(std::move(thread));
  } catch (...) {
    thread.detach();  // no memory to keep it: the old way
  }
}

bool WaitForFrameworkThreads(uint32_t timeout_ms, const std::function<void()>& while_waiting) {
  const uint32_t start = TickNow();
  bool ended = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      ended = g_running <= 0;
    }
    if (ended || TickDiff(start, TickNow()) >= timeout_ms) break;
    if (while_waiting) while_waiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  // Every function has returned (or the time ran out): what is left of a
  // thread is its way out of the system's thread routine.
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : TakeHandedOver()) {
    if (t.get_id() == self || !ended)
      t.detach();
    else
      t.join();
  }
  return ended;
}

int RunningFrameworkThreads() noexcept {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_running;
}

}  // namespace vt
