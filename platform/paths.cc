/*
 * Splits path text at either slash (and at a drive colon where the delimiter is a backslash),
 * changes extensions, creates chains of folders and finds command-line switches, leaning on the
 * platform files for folder creation, existence checks and the argument list.
 */
#include "platform/paths.h"

#include "platform/file.h"
#include "platform/text.h"

namespace vt {
namespace {
bool IsDelimiter(char c) { return c == '/' || c == '\\'; }
size_t LastDelimiter(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsDelimiter(path[i - 1]) || (kPathDelimiter == '\\' && path[i - 1] == ':')) return i - 1;
  return std::string_view::npos;
}
}  // namespace

std::string ExtractFilePath(std::string_view path) {
  const size_t i = LastDelimiter(path);
  return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

std::string ExtractFileDir(std::string_view path) {
  std::string dir = ExtractFilePath(path);
  // The trailing delimiter goes unless the folder is a root: "C:\a\b" gives "C:\a", "C:\a" gives
  // "C:\", "/x" gives "/".
  if (dir.size() > 1 && IsDelimiter(dir.back()) && !(dir.size() >= 2 && dir[dir.size() - 2] == ':'))
    dir.pop_back();
  return dir;
}

std::string ExtractFileName(std::string_view path) {
  const size_t i = LastDelimiter(path);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  const size_t delim = LastDelimiter(path);
  const size_t dot = path.rfind('.');
  // A dot before the last delimiter belongs to a folder, so the extension is appended instead:
  // "a.b/c" with ".txt" gives "a.b/c.txt".
  if (dot == std::string_view::npos || (delim != std::string_view::npos && dot < delim))
    return std::string(path) + std::string(ext);
  return std::string(path.substr(0, dot)) + std::string(ext);
}

bool ForceDirectories(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && IsDelimiter(d.back())) d.pop_back();
  // Trailing delimiters are stripped first, keeping a lone "/"; an empty path gives false, an
  // existing one true.
  if (d.empty() || DirectoryExists(d)) return !d.empty();
  const std::string parent = ExtractFileDir(d);
  // Parents are made first by recursion, which stops at an empty parent or one equal to the path,
  // as at a root.
  if (!parent.empty() && parent != d) ForceDirectories(parent);
  CreateOneDirectory(d);
  return DirectoryExists(d);
}

bool FindCmdLineSwitch(std::string_view name) {
  for (const std::string& arg : CommandLineArguments()) {
    if (arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/') &&
        EqualsIgnoreAsciiCase(std::string_view(arg).substr(1), name))
      return true;
  }
  return false;
}

}  // namespace vt
