// hvpeer: a substitute monitoring server for tests and trials (see --help).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/stop_request.h"
#include "tools/hvpeer/peer_log.h"
#include "tools/hvpeer/peer_server.h"
#include "tools/hvpeer/peer_settings.h"

namespace vt::hvpeer {
namespace {

// Written under another name first, so that a reader never sees half a port.
bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!(out << port << "\n")) return false;
  }
  std::remove(path.c_str());
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

int Run(int argc, char** argv) {
  InstallStopRequestHandlers();
  // Every line, the program's own and the connections', goes through one
  // buffered log; it is flushed whenever the program ends.
  BufferedFileLog log(stderr, "hvpeer: ");
  auto Log = [&log](const std::string& line) { log.Line(line); };
  PeerSettings settings;
  bool help = false;
  std::string error =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), settings, help);
  if (!error.empty()) {
    Log(error);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  PeerServer server(settings, log);
  error = server.Start();
  if (!error.empty()) {
    Log(error);
    return 3;
  }
  const uint16_t port = server.port();
  Log("listening on " + settings.listen + ":" + std::to_string(port) + ", cipher " +
      std::to_string(settings.cipher) + ", version " + settings.version);
  if (settings.users.empty()) Log("no users configured: every login is refused");
  if (settings.port == 0) {
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }
  log.Flush();
  if (!settings.port_file.empty() && !WritePortFile(settings.port_file, port)) {
    Log("cannot write the port file " + settings.port_file);
    server.Stop();
    return 3;
  }
  while (!WaitForStopRequest(-1)) {
  }
  Log("stopping");
  server.Stop();
  Log("stopped");
  log.Flush();
  ReportStopped();
  return 0;
}

}  // namespace
}  // namespace vt::hvpeer

int main(int argc, char** argv) { return vt::hvpeer::Run(argc, argv); }
