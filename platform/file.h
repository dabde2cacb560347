// A file opened for reading and writing while others may only read it.
#ifndef VT_PLATFORM_FILE_H_
#define VT_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vt {

// Thread-compatible: one user at a time.
class SharedReadFile {
 public:
  enum class Mode {
    kOpenExisting,  // fails when the file is missing
    kCreate,        // creates or truncates
    kCreateNew,     // creates; fails when the name exists (a file, a link or anything else)
  };
  virtual ~SharedReadFile() = default;

  // Raises SystemError with the system's text on failure.
  static std::unique_ptr<SharedReadFile> Open(const std::string& path, Mode mode);
  // The same, for a file whose folder a less trusted user might have touched:
  // a last path element that is a link (symbolic link, junction or other
  // reparse point) is opened as the link itself and refused, and so is a
  // file with more than one hard link, since writing it would write another
  // file. Raises SystemError for those too.
  static std::unique_ptr<SharedReadFile> OpenUnlinked(const std::string& path, Mode mode);

  virtual int64_t Size() = 0;
  virtual void Seek(int64_t offset) = 0;  // from the start
  virtual void SeekToEnd() = 0;
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual void Write(const void* buffer, size_t count) = 0;  // all or raise
  virtual void Truncate() = 0;                               // at the current position
};

bool FileExists(const std::string& path);
// Renames `from` to `to` in one step, replacing what `to` names (a link at
// `to` is replaced, not followed). Raises SystemError.
void RenameReplacing(const std::string& from, const std::string& to);
// Deletes a file (a link itself, not its target); false when it could not.
bool RemoveFile(const std::string& path);
bool DirectoryExists(const std::string& path);

}  // namespace vt

#endif  // VT_PLATFORM_FILE_H_
