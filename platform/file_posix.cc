#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/system_error.h"

namespace vt {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  const int e = errno;
  throw SystemError(static_cast<uint32_t>(e),
                    what + ": " + SystemErrorMessage(static_cast<uint32_t>(e)));
}

class PosixFile final : public SharedReadFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  int64_t Size() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) Fail("Cannot query " + path_);
    return st.st_size;
  }
  void Seek(int64_t offset) override {
    if (lseek(fd_, offset, SEEK_SET) < 0) Fail("Cannot seek in " + path_);
  }
  void SeekToEnd() override {
    if (lseek(fd_, 0, SEEK_END) < 0) Fail("Cannot seek in " + path_);
  }
  size_t Read(void* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = read(fd_, static_cast<char*>(buffer) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("Cannot read " + path_);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  void Write(const void* buffer, size_t count) override {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = write(fd_, static_cast<const char*>(buffer) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("Cannot write " + path_);
      done += static_cast<size_t>(n);
    }
  }
  void Truncate() override {
    const off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(fd_, pos) != 0) Fail("Cannot truncate " + path_);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<SharedReadFile> SharedReadFile::Open(const std::string& path, Mode mode) {
  const int flags = O_RDWR | O_CLOEXEC | (mode == Mode::kCreate ? O_CREAT | O_TRUNC : 0);
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0)
    Fail(std::string(mode == Mode::kCreate ? "Cannot create file \"" : "Cannot open file \"") +
         path + "\"");
  return std::make_unique<PosixFile>(fd, path);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vt
