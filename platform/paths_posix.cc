/*
 * Finds paths through /proc (the exe link, the memory maps and cmdline), takes the two shared
 * folders from environment variables with fixed defaults, and makes one folder level with mkdir.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace vt {

const char kPathDelimiter = '/';

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, so the returned length bounds the string; a failure gives an
  // empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ModulePath() {
  // The address of this function lies inside the module that holds it.
  std::ifstream maps("/proc/self/maps");
  const auto here = reinterpret_cast<uintptr_t>(&ModulePath);
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t lo = 0, hi = 0;
    // Each maps line starts with its "lo-hi" range in hex; the first range holding this function
    // names the module, whose path begins at the line's first slash, and a line without one falls
    // back to the executable.
    if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || here < lo || here >= hi) continue;
    const size_t slash = line.find('/');
    return slash == std::string::npos ? ExecutablePath() : line.substr(slash);
  }
  return ExecutablePath();
}

std::string CommonAppDataFolder() {
  const char* env = getenv("VT_COMMON_APPDATA");
  std::string dir = env && *env ? env : "/var/lib";
  ForceDirectories(dir);
  return dir;
}

std::string GuardLogFolder() {
  const char* env = getenv("VT_GUARD_LOG_DIR");
  std::string dir = env && *env ? env : "/var/log/morvex/vistrel/";
  // The folder is returned with a trailing slash even when the variable lacks it.
  if (dir.back() != '/') dir += '/';
  return dir;
}

// mkdir fails on an existing folder, so that case gives false too.
bool CreateOneDirectory(const std::string& dir) { return mkdir(dir.c_str(), 0755) == 0; }

std::vector<std::string> CommandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // cmdline is NUL-separated: "prog\0-x\0" gives "prog" and "-x", and the first, the program name,
  // is then dropped.
  while (start < all.size()) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace vt
