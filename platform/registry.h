// The system registry. On Windows the real one; on Linux a stand-in of ours:
// a text file in the .reg layout named by the environment variable
// VT_REGISTRY_FILE (no variable or no file = no keys). Its sections read
//   [HKEY_LOCAL_MACHINE\Software\Morvex\MessageLog\VTGuard.exe]
//   "WriteToFile"=dword:00000001
//   "FileName"="C:\\logs\\guard.log"
//   "lacu"=hex:01,02,ff
// Key paths and value names compare without regard to ASCII case.
//
// Thread-safety: a RegistryKey is used by one thread at a time; distinct keys
// may be used concurrently.
#ifndef VT_PLATFORM_REGISTRY_H_
#define VT_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vt {

enum class RegistryHive { kLocalMachine, kCurrentUser };
// Which view of a 64-bit system a 32-bit program sees; ignored on Linux.
enum class RegistryView { kDefault, k64, k32 };

class RegistryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // nullptr when the key does not exist or cannot be opened.
  static std::unique_ptr<RegistryKey> Open(RegistryHive hive, std::string_view path,
                                           bool writable = false,
                                           RegistryView view = RegistryView::kDefault);
  // Opens the key for writing, creating it and its parents when missing; nullptr on failure.
  static std::unique_ptr<RegistryKey> Create(RegistryHive hive, std::string_view path,
                                             RegistryView view = RegistryView::kDefault);
  static bool DeleteKey(RegistryHive hive, std::string_view path,
                        RegistryView view = RegistryView::kDefault);

  virtual bool ValueExists(std::string_view name) = 0;
  // Missing values give nullopt; a value of another type raises RegistryError.
  virtual std::optional<std::string> ReadString(std::string_view name) = 0;
  virtual std::optional<uint32_t> ReadDword(std::string_view name) = 0;
  virtual std::optional<std::vector<uint8_t>> ReadBinary(std::string_view name) = 0;

  // Raise RegistryError on failure.
  virtual void WriteString(std::string_view name, std::string_view value) = 0;
  virtual void WriteDword(std::string_view name, uint32_t value) = 0;
  virtual void WriteBinary(std::string_view name, const std::vector<uint8_t>& value) = 0;
  virtual bool DeleteValue(std::string_view name) = 0;
};

}  // namespace vt

#endif  // VT_PLATFORM_REGISTRY_H_
