// Storage behind the strings the exports return. Each thread has its own
// buffer per exporting function, so a returned pointer stays valid until the
// same thread calls the same export again (or the library is unloaded),
// however many other threads call meanwhile.
//
// A thread's buffers are freed when the thread ends (Windows: the library's
// thread-detach notification; Linux: a thread-specific key's destructor) and
// every remaining buffer when the module is finalised.
//
// Thread-safety: KeepResultText and ReleaseThreadResultTexts may be called
// from any thread; InitResultTexts and DoneResultTexts belong to module
// start-up and shutdown, when no export runs.
#ifndef VT_INSTALLER_RESULT_TEXT_H_
#define VT_INSTALLER_RESULT_TEXT_H_

#include <string_view>

namespace vt {

// One per export that returns text.
enum class ResultSlot { kGetHostName = 0, kReadHalvoraServerConfig, kCount };

// Copies text (zero-terminated) into the calling thread's buffer for the
// slot and returns it. When memory runs out it returns a static empty text.
// Works before InitResultTexts too (it initialises on first use).
const char* KeepResultText(ResultSlot slot, std::string_view text) noexcept;

// Frees the calling thread's buffers; its earlier results become invalid.
void ReleaseThreadResultTexts() noexcept;

void InitResultTexts();
// Frees every thread's buffers.
void DoneResultTexts() noexcept;

// Number of threads that hold buffers now (for tests).
size_t ResultTextThreads() noexcept;

}  // namespace vt

#endif  // VT_INSTALLER_RESULT_TEXT_H_
