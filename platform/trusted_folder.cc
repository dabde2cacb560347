#include "platform/trusted_folder.h"

#include "platform/paths.h"

namespace vt {

std::vector<std::string> FolderLevels(const std::string& dir) {
  std::vector<std::string> levels;
  size_t start = 0;
  // The root ("C:\", "\\server\share\", "/") is never a level of its own.
  if (dir.size() >= 2 && dir[1] == ':') {
    start = 2;
  } else if (dir.rfind("\\\\", 0) == 0) {
    size_t share_end = dir.find_first_of("\\/", 2);
    if (share_end != std::string::npos) share_end = dir.find_first_of("\\/", share_end + 1);
    start = share_end == std::string::npos ? dir.size() : share_end;
  }
  for (size_t i = start; i <= dir.size(); ++i) {
    const bool end = i == dir.size();
    if (!end && dir[i] != '\\' && dir[i] != '/') continue;
    // Skip the root delimiter and doubled delimiters.
    if (i > start && dir[i - 1] != '\\' && dir[i - 1] != '/') levels.push_back(dir.substr(0, i));
  }
  return levels;
}

}  // namespace vt
