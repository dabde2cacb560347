/*
 * Implements RegistryKey on the Windows registry API. Each WinRegistryKey owns one open key
 * handle, closed when the object goes. Open and Create choose its access rights and the 32- or
 * 64-bit view, while DeleteKey works without a key object. Reads fetch raw bytes through Query,
 * then check the stored type and raise on a mismatch; writes go through Set, which raises on any
 * failure. Names and strings are converted between UTF-8 and UTF-16 on each call.
 */
#include <windows.h>

#include "platform/registry.h"
#include "platform/text.h"

namespace vt {
namespace {

HKEY RootOf(RegistryHive hive) {
  return hive == RegistryHive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// kDefault adds no flag, so the program sees the view the system gives it by default.
REGSAM ViewFlag(RegistryView view) {
  switch (view) {
    case RegistryView::k64:
      return KEY_WOW64_64KEY;
    case RegistryView::k32:
      return KEY_WOW64_32KEY;
    default:
      return 0;
  }
}

class WinRegistryKey final : public RegistryKey {
 public:
  explicit WinRegistryKey(HKEY key) : key_(key) {}
  ~WinRegistryKey() override { RegCloseKey(key_); }
  WinRegistryKey(const WinRegistryKey&) = delete;
  WinRegistryKey& operator=(const WinRegistryKey&) = delete;

  bool ValueExists(std::string_view name) override {
    return RegQueryValueExW(key_, Utf8ToWide(name).c_str(), nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }

  std::optional<std::string> ReadString(std::string_view name) override {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Query(name, type, data)) return std::nullopt;
    // REG_EXPAND_SZ is returned as stored, with its variables not expanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      throw RegistryError("Invalid data type for '" + std::string(name) + "'");
    // The bytes are read as UTF-16 units, with an odd trailing byte dropped, and trailing zero
    // units come off: "ab" stored with its terminator is 6 bytes, 3 units, and gives "ab".
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return WideToUtf8(text);
  }

  std::optional<uint32_t> ReadDword(std::string_view name) override {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Query(name, type, data)) return std::nullopt;
    // Only a 4-byte REG_DWORD is accepted; a value of any other type or size raises.
    if (type != REG_DWORD || data.size() != 4)
      throw RegistryError("Invalid data type for '" + std::string(name) + "'");
    uint32_t v;
    memcpy(&v, data.data(), 4);
    return v;
  }

  std::optional<std::vector<uint8_t>> ReadBinary(std::string_view name) override {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!Query(name, type, data)) return std::nullopt;
    if (type != REG_BINARY)
      throw RegistryError("Invalid data type for '" + std::string(name) + "'");
    return std::vector<uint8_t>(data.begin(), data.end());
  }

  void WriteString(std::string_view name, std::string_view value) override {
    const std::wstring w = Utf8ToWide(value);
    // The size counts the terminating zero unit, so "ab" is stored as 6 bytes.
    Set(name, REG_SZ, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  }
  void WriteDword(std::string_view name, uint32_t value) override {
    Set(name, REG_DWORD, &value, 4);
  }
  void WriteBinary(std::string_view name, const std::vector<uint8_t>& value) override {
    Set(name, REG_BINARY, value.data(), value.size());
  }
  bool DeleteValue(std::string_view name) override {
    return RegDeleteValueW(key_, Utf8ToWide(name).c_str()) == ERROR_SUCCESS;
  }

 private:
  // Asks for the size with no buffer, then reads into a buffer of that size. A missing value, any
  // other error, or growth in all four rounds gives false, which the readers report as nullopt.
  bool Query(std::string_view name, DWORD& type, std::vector<BYTE>& data) {
    const std::wstring w = Utf8ToWide(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = 0;
      LONG rc = RegQueryValueExW(key_, w.c_str(), nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return false;
      data.resize(size);
      rc = RegQueryValueExW(key_, w.c_str(), nullptr, &type, data.data(), &size);
      if (rc == ERROR_SUCCESS) {
        data.resize(size);
        return true;
      }
      if (rc != ERROR_MORE_DATA) return false;  // value grew in between: ask again
    }
    return false;
  }
  void Set(std::string_view name, DWORD type, const void* data, size_t size) {
    const LONG rc = RegSetValueExW(key_, Utf8ToWide(name).c_str(), 0, type,
                                   static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS)
      throw RegistryError("Failed to set data for '" + std::string(name) + "'");
  }

  HKEY key_;
};

}  // namespace

std::unique_ptr<RegistryKey> RegistryKey::Open(RegistryHive hive, std::string_view path,
                                               bool writable, RegistryView view) {
  HKEY key = nullptr;
  // Read access always; write access only when asked, so writes through a read-only key fail in
  // Set and raise.
  const REGSAM access = (writable ? KEY_READ | KEY_WRITE : KEY_READ) | ViewFlag(view);
  if (RegOpenKeyExW(RootOf(hive), Utf8ToWide(path).c_str(), 0, access, &key) != ERROR_SUCCESS)
    return nullptr;
  return std::make_unique<WinRegistryKey>(key);
}

std::unique_ptr<RegistryKey> RegistryKey::Create(RegistryHive hive, std::string_view path,
                                                 RegistryView view) {
  HKEY key = nullptr;
  // Opens the key when it exists, and otherwise creates it along with any missing parents.
  if (RegCreateKeyExW(RootOf(hive), Utf8ToWide(path).c_str(), 0, nullptr, 0,
                      KEY_READ | KEY_WRITE | ViewFlag(view), nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return std::make_unique<WinRegistryKey>(key);
}

bool RegistryKey::DeleteKey(RegistryHive hive, std::string_view path, RegistryView view) {
  // Any failure gives false, including a key that still has subkeys, which RegDeleteKeyExW does
  // not remove.
  return RegDeleteKeyExW(RootOf(hive), Utf8ToWide(path).c_str(), ViewFlag(view), 0) ==
         ERROR_SUCCESS;
}

}  // namespace vt
