/*
 * Writes each line plus a newline to stderr in one call, unless VT_QUIET_DEBUG_OUTPUT is set to
 * any value, even an empty one.
 */
#include <unistd.h>

#include <string>
#include <string_view>

namespace vt {

void PlatformDebugOutput(std::string_view utf8) {
  if (getenv("VT_QUIET_DEBUG_OUTPUT")) return;
  std::string line(utf8);
  line += '\n';
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace vt
