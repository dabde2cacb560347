#include <windows.h>

#include "installer/result_text_internal.h"

namespace vt {
namespace {

DWORD g_index = TLS_OUT_OF_INDEXES;

}  // namespace

bool CreateThreadTextsKey() noexcept {
  g_index = TlsAlloc();
  return g_index != TLS_OUT_OF_INDEXES;
}

void DeleteThreadTextsKey() noexcept {
  if (g_index != TLS_OUT_OF_INDEXES) TlsFree(g_index);
  g_index = TLS_OUT_OF_INDEXES;
}

ThreadResultTexts* GetThreadTexts() noexcept {
  if (g_index == TLS_OUT_OF_INDEXES) return nullptr;
  // TlsGetValue clears the last error on success; the setup program may
  // still want its own value afterwards.
  const DWORD error = GetLastError();
  auto* texts = static_cast<ThreadResultTexts*>(TlsGetValue(g_index));
  SetLastError(error);
  return texts;
}

bool SetThreadTexts(ThreadResultTexts* texts) noexcept {
  return g_index != TLS_OUT_OF_INDEXES && TlsSetValue(g_index, texts);
}

}  // namespace vt
