#include <windows.h>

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

// Fiber-local storage calls its callback when a thread ends, after the
// thread's own cleanup; it also runs for every thread when the slot is freed.
DWORD g_slot = FLS_OUT_OF_INDEXES;
std::once_flag g_slot_once;
// Set while the module unloads: freeing the slot then runs the callbacks of
// all threads on the unloading thread, where they must not touch the other
// threads' data; the registrations are dropped instead.
volatile bool g_unloading = false;

void WINAPI RunCallbacks(void* head) {
  auto* c = static_cast<Callback*>(head);
  if (g_unloading) {
    while (c) {
      Callback* next = c->next;
      std::free(c);
      c = next;
    }
    return;
  }
  while (c) {
    Callback* next = c->next;
    c->fn(c->arg);
    std::free(c);
    c = next;
  }
}

// A library can be unloaded while threads live on: free the slot first, so
// that its callback (code in this module) is not called afterwards.
struct SlotOwner {
  ~SlotOwner() {
    g_unloading = true;
    if (g_slot != FLS_OUT_OF_INDEXES) FlsFree(g_slot);
  }
} g_slot_owner;

}  // namespace

void AtThreadExit(ThreadExitFn fn, void* arg) {
  std::call_once(g_slot_once, [] { g_slot = FlsAlloc(&RunCallbacks); });
  if (g_slot == FLS_OUT_OF_INDEXES) return;
  auto* c = static_cast<Callback*>(std::malloc(sizeof(Callback)));
  if (!c) return;
  c->fn = fn;
  c->arg = arg;
  c->next = static_cast<Callback*>(FlsGetValue(g_slot));
  FlsSetValue(g_slot, c);
}

}  // namespace vt
