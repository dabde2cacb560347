/*
 * Keeps every thread's result buffers in a registry set under one mutex, and finds the calling
 * thread's own set through a per-thread pointer held by the system-specific key functions. A
 * thread's set is created on its first KeepResultText, registered, then stored in the key. It
 * leaves the registry when the thread ends or through ReleaseThreadResultTexts, and
 * DoneResultTexts frees whatever is left. Only the code that removes a set from the registry
 * deletes it, so a set is deleted once even when a thread's end and shutdown overlap.
 */
#include "installer/result_text.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "installer/result_text_internal.h"

namespace vt {
namespace {

// Constant-initialised, so that they are usable before the library's other
// static data and while the loader runs the module's start-up.
std::mutex g_lock;
std::atomic<bool> g_ready{false};
std::unordered_set<ThreadResultTexts*>* g_threads = nullptr;  // under g_lock

// Lets KeepResultText work before module start-up; when InitResultTexts throws because no key
// could be made, this answers false and the caller hands out the static empty text.
bool EnsureReady() noexcept {
  if (g_ready.load(std::memory_order_acquire)) return true;
  try {
    InitResultTexts();
  } catch (...) {
    return false;
  }
  return g_ready.load(std::memory_order_acquire);
}

ThreadResultTexts* ThisThreadsTexts() noexcept {
  if (ThreadResultTexts* texts = GetThreadTexts()) return texts;
  // Allocation happens outside the lock: the lock is also taken while the
  // loader runs the thread-detach notification.
  auto* texts = new (std::nothrow) ThreadResultTexts;
  if (!texts) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(g_lock);
    // A null registry means the module was finalised in the meantime, so the new set is dropped
    // rather than kept.
    if (!g_threads) {
      delete texts;
      return nullptr;
    }
    g_threads->insert(texts);
  } catch (...) {
    delete texts;
    return nullptr;
  }
  if (!SetThreadTexts(texts)) {
    ForgetThreadResultTexts(texts);
    return nullptr;
  }
  return texts;
}

}  // namespace

void InitResultTexts() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_ready.load()) return;
  auto threads = std::make_unique<std::unordered_set<ThreadResultTexts*>>();
  // The set reaches g_threads only once the key exists; when key creation fails, unique_ptr frees
  // it and g_ready stays false, so a later call can try again.
  if (!CreateThreadTextsKey()) throw std::bad_alloc();
  g_threads = threads.release();
  g_ready.store(true, std::memory_order_release);
}

void DoneResultTexts() noexcept {
  std::unordered_set<ThreadResultTexts*>* threads = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_ready.load()) return;
    g_ready.store(false);
    threads = g_threads;
    g_threads = nullptr;
    DeleteThreadTextsKey();
  }
  // The sets are deleted outside the lock, and the registry is already null by then, so a late
  // ForgetThreadResultTexts finds nothing and deletes nothing.
  for (ThreadResultTexts* texts : *threads) delete texts;
  delete threads;
}

const char* KeepResultText(ResultSlot slot, std::string_view text) noexcept {
  static const char kEmpty[] = "";
  if (!EnsureReady()) return kEmpty;
  ThreadResultTexts* texts = ThisThreadsTexts();
  if (!texts) return kEmpty;
  std::string& buffer = texts->texts[static_cast<size_t>(slot)];
  try {
    buffer.assign(text.data(), text.size());
  } catch (...) {
    buffer.clear();
    return kEmpty;
  }
  return buffer.c_str();
}

void ReleaseThreadResultTexts() noexcept {
  if (!g_ready.load(std::memory_order_acquire)) return;
  ThreadResultTexts* texts = GetThreadTexts();
  if (!texts) return;
  SetThreadTexts(nullptr);
  ForgetThreadResultTexts(texts);
}

void ForgetThreadResultTexts(ThreadResultTexts* texts) noexcept {
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    owned = g_threads && g_threads->erase(texts) > 0;
  }
  if (owned) delete texts;
}

size_t ResultTextThreads() noexcept {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_threads ? g_threads->size() : 0;
}

}  // namespace vt
