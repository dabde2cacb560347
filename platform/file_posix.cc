/*
 * Implements SharedReadFile on POSIX descriptors: Open and OpenUnlinked turn a Mode into open
 * flags, and PosixFile owns the descriptor, closes it on destruction and turns each failed call
 * into a SystemError with errno and its text. OpenUnlinked adds no-follow opening and a check that
 * the file is regular with one link. The free functions rename, unlink and stat paths directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"
#include "platform/system_error.h"

namespace vt {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  // errno is saved first, since building the message may change it.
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
  // Loops until count bytes arrive or end of file, retrying on EINTR; a result below count means
  // end of file was reached.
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
  // Loops over partial writes; a write of 0 bytes is treated as failure so the loop cannot spin.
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
    // The current offset becomes the new length, so Seek or SeekToEnd decides where the file ends.
    const off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(fd_, pos) != 0) Fail("Cannot truncate " + path_);
  }

 private:
  int fd_;
  std::string path_;
};

// Every mode opens read-write with close-on-exec; kCreate truncates, and kCreateNew fails with
// EEXIST on any existing name. The return after the switch is reached only for a value outside the
// enum.
int OpenFlags(SharedReadFile::Mode mode) {
  switch (mode) {
    case SharedReadFile::Mode::kOpenExisting:
      return O_RDWR | O_CLOEXEC;
    case SharedReadFile::Mode::kCreate:
      return O_RDWR | O_CLOEXEC | O_CREAT | O_TRUNC;
    case SharedReadFile::Mode::kCreateNew:
      return O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL;
  }
  return O_RDWR | O_CLOEXEC;
}

[[noreturn]] void FailOpen(const std::string& path, SharedReadFile::Mode mode) {
  Fail(std::string(mode == SharedReadFile::Mode::kOpenExisting ? "Cannot open file \""
                                                               : "Cannot create file \"") +
       path + "\"");
}

}  // namespace

std::unique_ptr<SharedReadFile> SharedReadFile::Open(const std::string& path, Mode mode) {
  // The 0644 mode applies only when the file is created, and the process umask narrows it further.
  const int fd = open(path.c_str(), OpenFlags(mode), 0644);
  if (fd < 0) FailOpen(path, mode);
  return std::make_unique<PosixFile>(fd, path);
}

std::unique_ptr<SharedReadFile> SharedReadFile::OpenUnlinked(const std::string& path, Mode mode) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP; O_NONBLOCK keeps a
  // planted FIFO from blocking the open before the type check below.
  const int fd = open(path.c_str(), OpenFlags(mode) | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) FailOpen(path, mode);
  // The file object owns the descriptor from here, so every Fail below closes it.
  auto file = std::make_unique<PosixFile>(fd, path);
  struct stat st;
  if (fstat(fd, &st) != 0) Fail("Cannot query " + path);
  // Refuses FIFOs, devices, directories and other non-regular files, and any file with a second
  // hard link.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    errno = EPERM;
    Fail("Refusing \"" + path + "\" (not a plain file with one link)");
  }
  // Back to blocking mode once the file is known to be regular, so Read and Write wait as usual.
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

void RenameReplacing(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) Fail("Cannot replace \"" + to + "\"");
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// stat follows links, so a link to a file counts, and any entry that is not a directory, a FIFO
// included, counts as a file.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vt
