/*
 * Keeps each thread's exit callbacks as a malloc'd linked list on one pthread key, whose
 * destructor RunCallbacks walks and frees the list when the thread ends. AtThreadExit creates the
 * key once and pushes at the head, so the newest callback runs first.
 */
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/thread_exit.h"

namespace vt {
namespace {

struct Callback {
  ThreadExitFn fn;
  void* arg;
  Callback* next;
};

pthread_key_t g_key;
std::once_flag g_key_once;
std::atomic<bool> g_key_made{false};

void RunCallbacks(void* head) {
  auto* c = static_cast<Callback*>(head);
  while (c) {
    Callback* next = c->next;
    c->fn(c->arg);
    std::free(c);
    c = next;
  }
}

}  // namespace

void AtThreadExit(ThreadExitFn fn, void* arg) {
  std::call_once(g_key_once, [] { g_key_made = pthread_key_create(&g_key, &RunCallbacks) == 0; });
  if (!g_key_made) return;
  auto* c = static_cast<Callback*>(std::malloc(sizeof(Callback)));
  if (!c) return;
  c->fn = fn;
  c->arg = arg;
  c->next = static_cast<Callback*>(pthread_getspecific(g_key));
  pthread_setspecific(g_key, c);
}

void ReleaseThreadExitCallbacks() noexcept {
  // The exchange makes a second call do nothing, and it makes later AtThreadExit calls return
  // before they touch the deleted key.
  if (!g_key_made.exchange(false)) return;
  void* mine = pthread_getspecific(g_key);
  pthread_setspecific(g_key, nullptr);
  // Other threads' lists stay behind unreachable: the key's destructor
  // would be code of an unloaded module.
  pthread_key_delete(g_key);
  RunCallbacks(mine);
}

}  // namespace vt
