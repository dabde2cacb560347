// A process-table helper for scenario scripts, on the same utilities as the guard:
//   proctool list                 one "pid<TAB>path" line per process
//   proctool find TEXT            pids whose path contains TEXT (exit 1: none)
//   proctool alive PID            exit 0 when alive, 1 when not
//   proctool wait PID MS          waits for the end; prints the exit code (exit 1: still running)
//   proctool kill PID             terminates with exit code 9
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guard/process_utils.h"
#include "platform/paths.h"

int main() {
  using namespace vt;
  const auto args = CommandLineArguments();
  if (args.empty()) {
    std::fprintf(stderr, "usage: proctool list | find TEXT | alive PID | wait PID MS | kill PID\n");
    return 2;
  }
  const std::string& cmd = args[0];
  auto pid_arg = [&] {
    return args.size() > 1 ? static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10)) : 0u;
  };
  if (cmd == "list" || cmd == "find") {
    ProcessList list;
    GetProcessList(list);
    bool any = false;
    for (const auto& e : list) {
      if (cmd == "list") {
        std::printf("%u\t%s\n", e.pid, e.path.c_str());
      } else if (args.size() > 1 && e.path.find(args[1]) != std::string::npos) {
        std::printf("%u\n", e.pid);
        any = true;
      }
    }
    return cmd == "list" || any ? 0 : 1;
  }
  if (cmd == "alive") return IsProcessAlive(pid_arg()) ? 0 : 1;
  if (cmd == "wait") {
    uint32_t code = 0;
    const uint32_t ms =
        args.size() > 2 ? static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10)) : 0;
    if (!WaitForProcessExit(pid_arg(), ms, code)) return 1;
    std::printf("%u\n", code);
    return 0;
  }
  if (cmd == "kill") {
    uint32_t error = 0;
    return TerminateProcessById(pid_arg(), 9, 5000, error) ? 0 : 1;
  }
  std::fprintf(stderr, "proctool: unknown command %s\n", cmd.c_str());
  return 2;
}
