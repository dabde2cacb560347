/*
 * Walks each level FolderLevels yields for dir and creates missing ones with mode 0755. It rejects
 * a level that is a symbolic link, not a folder, owned by neither root nor the effective user, or
 * writable by others without the sticky bit. An empty string means every level passed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trusted_folder.h"

namespace vt {

std::string PrepareTrustedFolder(const std::string& dir) {
  const uid_t self = geteuid();
  for (const std::string& level : FolderLevels(dir)) {
    struct stat st;
    if (lstat(level.c_str(), &st) != 0) {
      if (errno != ENOENT) return level + " cannot be examined: " + std::strerror(errno);
      // EEXIST: somebody else made it meanwhile; the checks below decide.
      if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
        return level + " cannot be created: " + std::strerror(errno);
      // Examined again after creation, so the checks below judge whatever folder is now there.
      if (lstat(level.c_str(), &st) != 0)
        return level + " cannot be examined: " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return level + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return level + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != self) return level + " is owned by another user";
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return level + " is writable by others";
  }
  return std::string();
}

}  // namespace vt
