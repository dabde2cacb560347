/*
 * On POSIX this finds or starts the web app test server and sets probe settings as environment
 * variables. SharedWebAppServer caches the server's line in statics under a mutex. The line is
 * taken from VT_WEBAPP_TEST_SERVER, or else from the first line the script prints through popen.
 * The static ServerProcess sends SIGTERM and closes the pipe when the program ends.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/environment.h"
#include "tests/installer/web_app_server.h"

namespace vt {
namespace {

// Ends the server when the test program ends (it also watches for that).
struct ServerProcess {
  FILE* pipe = nullptr;
  pid_t pid = 0;
  ~ServerProcess() {
    if (pid > 0) kill(pid, SIGTERM);
    if (pipe) pclose(pipe);
  }
};

const char* EnvName(ProbeSetting which) {
  switch (which) {
    case ProbeSetting::kCertificateSha256:
      return "VT_WEBAPP_CERT_SHA256";
    case ProbeSetting::kTimeoutMs:
      return "VT_WEBAPP_TIMEOUT_MS";
    case ProbeSetting::kMaxBody:
    default:
      return "VT_WEBAPP_MAX_BODY";
  }
}

}  // namespace

bool SharedWebAppServer(WebAppServer& server, std::string& why_not) {
  static std::mutex lock;
  static ServerProcess process;
  static std::string line;
  std::lock_guard<std::mutex> hold(lock);
  // While line is empty, each call tries again. A failed start leaves it empty.
  if (line.empty()) {
    if (const auto given = GetEnv("VT_WEBAPP_TEST_SERVER")) {
      line = *given;
    } else {
      // exec replaces the shell with python3, so no shell stays between the pipe and the script.
      const std::string command = std::string("exec python3 ") + VT_WEBAPP_SERVER_SCRIPT +
                                  " --parent " + std::to_string(getpid());
      process.pipe = popen(command.c_str(), "r");
      char buffer[1024] = {};
      if (!process.pipe || !std::fgets(buffer, sizeof(buffer), process.pipe)) {
        why_not = "cannot start " + command;
        return false;
      }
      line = buffer;
      std::istringstream in(line);
      std::string word;
      in >> word >> process.pid;
    }
  }
  if (!ParseWebAppServerLine(line, server)) {
    why_not = "unreadable server line: " + line;
    return false;
  }
  return true;
}

ScopedProbeSetting::ScopedProbeSetting(ProbeSetting which, const std::string& value)
    : which_(which) {
  SetEnv(EnvName(which), value);
}

// The variable is set to an empty value rather than removed.
ScopedProbeSetting::~ScopedProbeSetting() { SetEnv(EnvName(which_), ""); }

}  // namespace vt
