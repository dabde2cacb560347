/*
 * Implements SharedReadFile with Win32 handles: OpenWith maps a Mode to a creation disposition and
 * opens for reading and writing while others may only read, and WinFile owns the handle and turns
 * each failed call into a SystemError with GetLastError's code and text. OpenUnlinked opens a link
 * as itself, then refuses reparse points, directories, files with several links and any handle
 * whose final path differs from the full form of the given path. The free functions rename, delete
 * and query attributes by path.
 */
#include <windows.h>

#include "platform/file.h"
#include "platform/scoped_handle.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace vt {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  // GetLastError is read first, since the string work below may reset it.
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
      // ReadFile takes a DWORD length, so large requests go in pieces of at most 2^30 bytes; n ==
      // 0 means end of file and leaves done below count.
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
      // The same 2^30-byte pieces; a call that succeeds but writes nothing counts as failure, so
      // the loop ends.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
      if (!WriteFile(file_.get(), static_cast<const char*>(buffer) + done, chunk, &n, nullptr) ||
          n == 0)
        Fail("Cannot write " + path_);
      done += n;
    }
  }
  void Truncate() override {
    // Cuts the file at the current file pointer.
    if (!SetEndOfFile(file_.get())) Fail("Cannot truncate " + path_);
  }
  // Lets OpenUnlinked query the opened file.
  HANDLE handle() const { return file_.get(); }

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

namespace {

// kCreate maps to CREATE_ALWAYS, which truncates an existing file; kCreateNew maps to CREATE_NEW,
// which fails on any existing name.
DWORD Disposition(SharedReadFile::Mode mode) {
  switch (mode) {
    case SharedReadFile::Mode::kOpenExisting:
      return OPEN_EXISTING;
    case SharedReadFile::Mode::kCreate:
      return CREATE_ALWAYS;
    case SharedReadFile::Mode::kCreateNew:
      return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

// The file the handle really names is the file the path names: no link of
// any kind on the way (a junction on a folder of the path included, and the
// links a compatibility layer may not report as reparse points).
bool ResolvesToItself(const std::string& path, HANDLE h) {
  const std::wstring wide = Utf8ToWide(path);
  // The first call returns the buffer size including the terminator; the second returns the length
  // without it, which the resize keeps.
  const DWORD full_size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (full_size == 0) return false;
  std::wstring full(full_size, L'\0');
  full.resize(GetFullPathNameW(wide.c_str(), full_size, full.data(), nullptr));
  const DWORD final_size = GetFinalPathNameByHandleW(h, nullptr, 0, VOLUME_NAME_DOS);
  if (final_size == 0) return false;
  std::wstring final_path(final_size, L'\0');
  final_path.resize(GetFinalPathNameByHandleW(h, final_path.data(), final_size, VOLUME_NAME_DOS));
  // "\\?\C:\x" for drives, "\\?\UNC\server\share" for shares.
  if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final_path = L"\\\\" + final_path.substr(8);
  } else if (final_path.rfind(L"\\\\?\\", 0) == 0) {
    // Drops \\?\, so \\?\C:\dir\f becomes C:\dir\f.
    final_path = final_path.substr(4);
  }
  // The comparison is ordinal and ignores case; a link anywhere along the path makes the two
  // strings differ.
  return CompareStringOrdinal(full.c_str(), static_cast<int>(full.size()), final_path.c_str(),
                              static_cast<int>(final_path.size()), TRUE) == CSTR_EQUAL;
}

std::unique_ptr<SharedReadFile> OpenWith(const std::string& path, SharedReadFile::Mode mode,
                                         DWORD flags) {
  // FILE_SHARE_READ lets other handles read while denying them write and delete access.
  const HANDLE h =
      CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  Disposition(mode), FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    Fail(std::string(mode == SharedReadFile::Mode::kOpenExisting ? "Cannot open file \""
                                                                 : "Cannot create file \"") +
         path + "\"");
  return std::make_unique<WinFile>(h, path);
}

}  // namespace

std::unique_ptr<SharedReadFile> SharedReadFile::Open(const std::string& path, Mode mode) {
  return OpenWith(path, mode, 0);
}

std::unique_ptr<SharedReadFile> SharedReadFile::OpenUnlinked(const std::string& path, Mode mode) {
  // With FILE_FLAG_OPEN_REPARSE_POINT a symbolic link or junction opens as
  // itself, so the checks below see it instead of its target.
  auto file = OpenWith(path, mode, FILE_FLAG_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION info;
  // The cast holds because OpenWith always creates a WinFile; when a check fails, file still owns
  // the handle and closes it.
  if (!GetFileInformationByHandle(static_cast<WinFile*>(file.get())->handle(), &info))
    Fail("Cannot query " + path);
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks > 1 ||
      !ResolvesToItself(path, static_cast<WinFile*>(file.get())->handle())) {
    // The checks themselves did not fail, so this sets the code the SystemError carries.
    SetLastError(ERROR_ACCESS_DENIED);
    Fail("Refusing \"" + path + "\" (not a plain file with one link)");
  }
  return file;
}

void RenameReplacing(const std::string& from, const std::string& to) {
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
  if (!MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    Fail("Cannot replace \"" + to + "\"");
}

bool RemoveFile(const std::string& path) { return DeleteFileW(Utf8ToWide(path).c_str()) != 0; }

// Any existing entry that is not a directory counts as a file.
bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace vt
