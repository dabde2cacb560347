// The per-thread pointer behind result_text.h, one file per system
// (result_text_win.cc: a TLS index; result_text_posix.cc: a thread-specific
// key whose destructor frees the thread's buffers).
#ifndef VT_INSTALLER_RESULT_TEXT_INTERNAL_H_
#define VT_INSTALLER_RESULT_TEXT_INTERNAL_H_

#include <array>
#include <string>

#include "installer/result_text.h"

namespace vt {

struct ThreadResultTexts {
  std::array<std::string, static_cast<size_t>(ResultSlot::kCount)> texts;
};

// Unlinks and frees a thread's buffers unless the module freed them already.
void ForgetThreadResultTexts(ThreadResultTexts* texts) noexcept;

// A new slot holding null for every thread.
bool CreateThreadTextsKey() noexcept;
void DeleteThreadTextsKey() noexcept;
ThreadResultTexts* GetThreadTexts() noexcept;
bool SetThreadTexts(ThreadResultTexts* texts) noexcept;

}  // namespace vt

#endif  // VT_INSTALLER_RESULT_TEXT_INTERNAL_H_
