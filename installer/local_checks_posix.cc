#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "installer/local_checks.h"
#include "installer/prepwright.h"

namespace vt {
namespace {

constexpr unsigned kStateListen = 0x0A;  // the kernel's TCP_LISTEN

// The command name and state letter of /proc/<pid>/stat ("pid (comm) S ...").
// The command name may itself hold parentheses, so it ends at the last ')'.
bool ReadCommandAndState(const std::string& pid, std::string& command, char& state) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size())
    return false;
  command = line.substr(open + 1, close - open - 1);
  state = line[close + 2];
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
  // the port already in host order.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  if (!std::getline(table, line)) return false;  // header
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0;
    char local_ip[65] = {};
    if (std::sscanf(line.c_str(), " %*[^:]: %64[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", local_ip, &local_port,
                    &state) != 3)
      continue;
    if (state == kStateListen && static_cast<int32_t>(local_port) == port) return true;
  }
  return false;
}

bool MonitoringServiceRunning() {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool running = false;
  while (dirent* e = readdir(proc)) {
    if (!IsPidName(e->d_name)) continue;
    std::string command;
    char state = 0;
    if (!ReadCommandAndState(e->d_name, command, state) || command != kMonitoringServiceName) continue;
    // Stopped or traced ('T', 't'): held like a paused service. Zombie or dead: ended.
    if (state == 'T' || state == 't' || state == 'Z' || state == 'X' || state == 'x') continue;
    running = true;
    break;
  }
  closedir(proc);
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
