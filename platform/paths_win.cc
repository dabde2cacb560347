/*
 * Gets module paths from GetModuleFileNameW in UTF-8, the common data folder from the shell, one
 * folder level from CreateDirectoryW and the arguments from CommandLineToArgvW.
 */
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/text.h"

namespace vt {

const char kPathDelimiter = '\\';

namespace {
std::string ModuleFileName(HMODULE module) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result that fills the buffer may be cut short, so the buffer doubles and the call repeats:
    // 260, then 520, and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return WideToUtf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}
}  // namespace

std::string ExecutablePath() { return ModuleFileName(nullptr); }

std::string ModulePath() {
  HMODULE self = nullptr;
  // Finds the module holding this function's address without adding a reference, so nothing needs
  // releasing; inside a library that is the library, not its host.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ModulePath), &self);
  return ModuleFileName(self);
}

std::string CommonAppDataFolder() {
  wchar_t buf[MAX_PATH] = {};
  // CSIDL_FLAG_CREATE makes the folder when missing; a failure yields empty so the caller can fall
  // back.
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, buf)))
    return {};
  return WideToUtf8(buf);
}

std::string GuardLogFolder() { return "C:\\ProgramData\\Morvex\\Vistrel\\log\\"; }

bool CreateOneDirectory(const std::string& dir) {
  return CreateDirectoryW(Utf8ToWide(dir).c_str(), nullptr) != 0;
}

std::vector<std::string> CommandLineArguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  // Index 0, the program name, is skipped; the array from CommandLineToArgvW is freed with
  // LocalFree.
  for (int i = 1; argv && i < argc; ++i) args.push_back(WideToUtf8(argv[i]));
  if (argv) LocalFree(argv);
  return args;
}

}  // namespace vt
