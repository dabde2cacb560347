/*
 * Backs the per-thread buffer pointer with a pthread key whose destructor passes a thread's set to
 * ForgetThreadResultTexts when the thread ends. While no key exists, g_have_key makes the getter
 * answer null and the setter answer false.
 */
#include <pthread.h>

#include "installer/result_text_internal.h"

namespace vt {
namespace {

pthread_key_t g_key;
bool g_have_key = false;

void ThreadEnded(void* texts) { ForgetThreadResultTexts(static_cast<ThreadResultTexts*>(texts)); }

}  // namespace

bool CreateThreadTextsKey() noexcept {
  g_have_key = pthread_key_create(&g_key, &ThreadEnded) == 0;
  return g_have_key;
}

void DeleteThreadTextsKey() noexcept {
  // Deleting a key runs no destructors: the module frees the buffers itself.
  if (g_have_key) pthread_key_delete(g_key);
  g_have_key = false;
}

ThreadResultTexts* GetThreadTexts() noexcept {
  return g_have_key ? static_cast<ThreadResultTexts*>(pthread_getspecific(g_key)) : nullptr;
}

bool SetThreadTexts(ThreadResultTexts* texts) noexcept {
  return g_have_key && pthread_setspecific(g_key, texts) == 0;
}

}  // namespace vt
