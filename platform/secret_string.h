// SecretString: the one owner of a password, token or credential in memory.
// Its storage is overwritten before it is given back, whatever ends its life
// (destruction, clear, assignment, being moved from), so that a secret does
// not linger in freed heap blocks.
//
//   SecretString password(std::move(text));   // `text` is wiped as well
//   client->Login(user, password.str(), token);
//
// Copies are separate owners with storage of exactly the secret's size; the
// text never grows in place (a reallocation would free an unwiped block).
// Copies made through str() into packets or other strings are the caller's
// to account for.
//
// Nothing here throws but allocation failure (std::bad_alloc).
// Thread-safety: like std::string; one object per thread, or a lock.
#ifndef VT_PLATFORM_SECRET_STRING_H_
#define VT_PLATFORM_SECRET_STRING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// Overwrites memory in a way the compiler may not drop.
void SecureWipe(void* buffer, size_t count) noexcept;
// The whole storage of `text` (also past its size), then empty.
void SecureWipe(std::string& text) noexcept;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { Assign(text); }
  explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
  // Takes the text over and wipes what the moved-from string keeps.
  explicit SecretString(std::string&& text) noexcept;
  SecretString(const SecretString& other) { Assign(other.text_); }
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { clear(); }

  // Wipes the old text first.
  void Assign(std::string_view text);
  void clear() noexcept { SecureWipe(text_); }

  bool empty() const noexcept { return text_.empty(); }
  size_t size() const noexcept { return text_.size(); }
  std::string_view view() const noexcept { return text_; }
  // For interfaces that take `const std::string&`; no copy is made.
  const std::string& str() const noexcept { return text_; }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

}  // namespace vt

#endif  // VT_PLATFORM_SECRET_STRING_H_
