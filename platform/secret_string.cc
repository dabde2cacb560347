#include "platform/secret_string.h"

#include <functional>
#include <utility>

namespace vt {

void SecureWipe(void* buffer, size_t count) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(buffer);
  while (count-- > 0) *p++ = 0;
}

void SecureWipe(std::string& text) noexcept {
  // capacity() leaves out the terminator's byte, which is 0 already.
  SecureWipe(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(std::string&& text) noexcept : text_(std::move(text)) {
  // A short text was copied out of the source's inline buffer, which still
  // holds it.
  SecureWipe(text);
}

// Moves go through the string's move, never a swap: a swap of two short
// texts passes them through a buffer on the stack that nobody wipes.
SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  other.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) Assign(other.text_);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

void SecretString::Assign(std::string_view text) {
  const std::less<const char*> before;
  if (!text.empty() && !before(text.data(), text_.data()) &&
      before(text.data(), text_.data() + text_.capacity())) {
    // Our own text (Assign(str())): wiping first would lose it.
    *this = SecretString(text);
    return;
  }
  clear();
  if (text.size() > text_.capacity()) {
    // The old block holds nothing now; a fresh one of the exact size.
    std::string fresh;
    fresh.reserve(text.size());
    text_ = std::move(fresh);
  }
  text_.assign(text.data(), text.size());
}

}  // namespace vt
