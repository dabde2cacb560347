#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "installer/local_checks.h"
#include "installer/prepwright.h"
#include "platform/scoped_handle.h"

namespace vt {
namespace {

constexpr unsigned kStateListen = 0x0A;  // the kernel's TCP_LISTEN

// The whole of a /proc file, read with plain system calls (these files are
// generated on every read, and the checks read them often). Only a read of
// 0 bytes is the end: the kernel hands out a generated file a page or so at
// a time whatever room the buffer has, so a short read says nothing.
bool ReadProcFile(const char* path, std::string& text, size_t chunk, size_t max_bytes) {
  text.clear();
  const ScopedDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  const int fd = file.get();
  bool ok = true;
  while (text.size() < max_bytes) {
    const size_t used = text.size();
    text.resize(used + chunk);
    const ssize_t n = read(fd, text.data() + used, chunk);
    if (n < 0 && errno == EINTR) {
      text.resize(used);
      continue;
    }
    text.resize(used + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  return ok;
}

// The command name and state letter of /proc/<pid>/stat ("pid (comm) S ...").
// The command name may itself hold parentheses, so it ends at the last ')'.
bool ReadCommandAndState(const char* pid, std::string& command, char& state) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%s/stat", pid);
  std::string line;
  if (!ReadProcFile(path, line, 4096, 4096)) return false;
  const size_t open_paren = line.find('(');
  const size_t close_paren = line.rfind(')');
  if (open_paren == std::string::npos || close_paren == std::string::npos ||
      close_paren < open_paren || close_paren + 2 >= line.size())
    return false;
  command.assign(line, open_paren + 1, close_paren - open_paren - 1);
  state = line[close_paren + 2];
  return true;
}

bool IsPidName(const char* name) {
  if (!*name) return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

bool IsTcpPortListening(int32_t port) {
  // Columns: "sl local_address rem_address st ...", addresses as HEXIP:HEXPORT,
  // the port already in host order. The first line is the header.
  std::string table;
  if (!ReadProcFile("/proc/net/tcp", table, 65536, size_t{64} << 20)) return false;
  size_t start = table.find('\n');
  while (start != std::string::npos && start + 1 < table.size()) {
    const size_t end = table.find('\n', start + 1);
    const std::string line =
        table.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    unsigned local_port = 0, state = 0;
    char local_ip[65] = {};
    if (std::sscanf(line.c_str(), " %*[^:]: %64[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", local_ip,
                    &local_port, &state) != 3)
      continue;
    if (state == kStateListen && static_cast<int32_t>(local_port) == port) return true;
  }
  return false;
}

bool MonitoringServiceRunning() {
  const ScopedDirectory proc(opendir("/proc"));
  if (!proc) return false;
  bool running = false;
  while (dirent* e = readdir(proc.get())) {
    if (!IsPidName(e->d_name)) continue;
    std::string command;
    char state = 0;
    if (!ReadCommandAndState(e->d_name, command, state) || command != kMonitoringServiceName)
      continue;
    // Stopped or traced ('T', 't'): held like a paused service. Zombie or dead: ended.
    if (state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x') continue;
    running = true;
    break;
  }
  return running;
}

void LocalHostNameAndAddress(std::string& official_name, std::string& address) {
  official_name.clear();
  address.clear();
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return;
  if (found->ai_canonname) official_name = found->ai_canonname;
  char dotted[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (in && inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof(dotted))) address = dotted;
  freeaddrinfo(found);
}

}  // namespace vt
