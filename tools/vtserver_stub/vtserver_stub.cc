// A stand-in for the analytics server, for tests and the demonstration job.
// It sleeps until told otherwise through a file beside its executable,
// VTServer.mode, which it reads every 100 ms:
//   "exit N"  ends with exit code N
//   "crash"   ends abnormally
//   anything else, or no file: keep running
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"

int main() {
  const std::string mode_file = vt::ExtractFilePath(vt::ExecutablePath()) + "VTServer.mode";
  for (;;) {
    std::ifstream in(mode_file);
    std::string word;
    if (in >> word) {
      if (word == "exit") {
        int code = 0;
        in >> code;
        return code;
      }
      if (word == "crash") std::abort();
    }
    vt::SleepMs(100);
  }
}
