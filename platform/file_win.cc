#include <windows.h>

#include "platform/file.h"
#include "platform/scoped_handle.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace vt {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  const DWORD e = GetLastError();
  throw SystemError(e, what + ". " + SystemErrorMessage(e));
}

class WinFile final : public SharedReadFile {
 public:
  WinFile(HANDLE h, std::string path) : file_(h), path_(std::move(path)) {}
  WinFile(const WinFile&) = delete;
  WinFile& operator=(const WinFile&) = delete;

  int64_t Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.get(), &size)) Fail("Cannot query " + path_);
    return size.QuadPart;
  }
  void Seek(int64_t offset) override { Move(offset, FILE_BEGIN); }
  void SeekToEnd() override { Move(0, FILE_END); }
  size_t Read(void* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
      if (!ReadFile(file_.get(), static_cast<char*>(buffer) + done, chunk, &n, nullptr))
        Fail("Cannot read " + path_);
      if (n == 0) break;
      done += n;
    }
    return done;
  }
  void Write(const void* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
      if (!WriteFile(file_.get(), static_cast<const char*>(buffer) + done, chunk, &n, nullptr) ||
          n == 0)
        Fail("Cannot write " + path_);
      done += n;
    }
  }
  void Truncate() override {
    if (!SetEndOfFile(file_.get())) Fail("Cannot truncate " + path_);
  }

 private:
  void Move(int64_t offset, DWORD how) {
    LARGE_INTEGER li;
    li.QuadPart = offset;
    if (!SetFilePointerEx(file_.get(), li, nullptr, how)) Fail("Cannot seek in " + path_);
  }
  ScopedKernelHandle file_;
  std::string path_;
};

}  // namespace

std::unique_ptr<SharedReadFile> SharedReadFile::Open(const std::string& path, Mode mode) {
  const HANDLE h = CreateFileW(
      Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
      mode == Mode::kCreate ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    Fail(std::string(mode == Mode::kCreate ? "Cannot create file \"" : "Cannot open file \"") +
         path + "\"");
  return std::make_unique<WinFile>(h, path);
}

bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace vt
