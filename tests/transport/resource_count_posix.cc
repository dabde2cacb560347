/*
 * Counts the process's open descriptors and threads as the entries of its /proc/self fd and task
 * folders, or -1 when a folder cannot be opened.
 */
#include <dirent.h>

#include "tests/transport/resource_count.h"

namespace vt::testing {
namespace {

int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int count = 0;
  // Skips names starting with a dot, which leaves out the "." and ".." entries of the folder.
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

}  // namespace

int OpenHandleCount() { return CountEntries("/proc/self/fd"); }
int ThreadCount() { return CountEntries("/proc/self/task"); }

}  // namespace vt::testing
