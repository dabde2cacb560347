// ScopedHandle<Traits>: sole owner of one system handle, closed when the
// owner goes. Move-only. Traits says what the handle is and how it closes:
//
//   struct Traits {
//     using Handle = ...;
//     static Handle Invalid();          // the value that owns nothing
//     static bool IsValid(Handle h);    // optional: more than one empty value
//     void Close(Handle h) const;       // called once per valid handle
//   };
//
// Close may use state of the traits object (a scripted service manager in
// tests), so each owner carries its own copy. On Windows this header also
// gives the owners of kernel handles (ScopedKernelHandle: 0 and
// INVALID_HANDLE_VALUE both mean none) and of service-manager handles
// (ScopedServiceHandle); elsewhere, of descriptors (ScopedDescriptor: any
// negative value means none) and of open directories (ScopedDirectory).
// Sockets take their own traits the same way (platform/socket.h).
//
// Thread-safety: one owner is used by one thread at a time.
#ifndef VT_PLATFORM_SCOPED_HANDLE_H_
#define VT_PLATFORM_SCOPED_HANDLE_H_

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace vt {

template <class Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle, Traits traits = Traits())
      : handle_(handle), traits_(std::move(traits)) {}
  ~ScopedHandle() { CloseIfValid(); }
  ScopedHandle(ScopedHandle&& other) noexcept
      : handle_(other.release()), traits_(std::move(other.traits_)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
      traits_ = std::move(other.traits_);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const { return handle_; }
  bool valid() const { return IsValid(handle_); }
  explicit operator bool() const { return valid(); }

  // Closes what is held and takes the new handle (none by default).
  void reset(Handle handle = Traits::Invalid()) {
    if (handle == handle_) return;
    CloseIfValid();
    handle_ = handle;
  }
  // Hands the handle over without closing it.
  [[nodiscard]] Handle release() { return std::exchange(handle_, Traits::Invalid()); }

 private:
  static bool IsValid(Handle handle) {
    if constexpr (requires(Handle h) { Traits::IsValid(h); })
      return Traits::IsValid(handle);
    else
      return handle != Traits::Invalid();
  }
  void CloseIfValid() {
    if (IsValid(handle_)) traits_.Close(std::exchange(handle_, Traits::Invalid()));
  }

  Handle handle_ = Traits::Invalid();
  Traits traits_;
};

#ifdef _WIN32
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  // Some calls answer INVALID_HANDLE_VALUE for none, others 0.
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  void Close(Handle h) const { ::CloseHandle(h); }
};
using ScopedKernelHandle = ScopedHandle<KernelHandleTraits>;

struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle Invalid() { return nullptr; }
  void Close(Handle h) const { ::CloseServiceHandle(h); }
};
using ScopedServiceHandle = ScopedHandle<ServiceHandleTraits>;
#else
struct DescriptorTraits {
  using Handle = int;
  static Handle Invalid() { return -1; }
  static bool IsValid(Handle h) { return h >= 0; }
  void Close(Handle h) const { ::close(h); }
};
using ScopedDescriptor = ScopedHandle<DescriptorTraits>;

struct DirectoryTraits {
  using Handle = DIR*;
  static Handle Invalid() { return nullptr; }
  void Close(Handle h) const { ::closedir(h); }
};
using ScopedDirectory = ScopedHandle<DirectoryTraits>;
#endif

}  // namespace vt

#endif  // VT_PLATFORM_SCOPED_HANDLE_H_
