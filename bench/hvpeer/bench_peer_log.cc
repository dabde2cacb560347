// What one request's log line costs the connection that logs it: written at
// once (formatted, then written and flushed under a lock, as a log that
// writes each line does) against handed to the buffered log. Both write to
// the null device, so the figure is the logging's own work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "tools/hvpeer/peer_log.h"

namespace vt::hvpeer {
namespace {

RequestOutcome Outcome(uint32_t id) {
  RequestOutcome o;
  o.id = id;
  o.code = 4117;
  o.replied = true;
  o.note = "version 15.0.0.0";
  return o;
}

FILE* NullDevice() {
#ifdef _WIN32
  return std::fopen("NUL", "w");
#else
  return std::fopen("/dev/null", "w");
#endif
}

void BM_LogLineWrittenAtOnce(benchmark::State& state) {
  FILE* file = NullDevice();
  std::mutex mu;
  uint32_t id = 0;
  for (auto _ : state) {
    const RequestOutcome outcome = Outcome(++id);
    const std::string line = RequestLogLine(7, outcome);
    std::lock_guard<std::mutex> lock(mu);
    std::fprintf(file, "hvpeer: %s\n", line.c_str());
    std::fflush(file);
  }
  std::fclose(file);
}
BENCHMARK(BM_LogLineWrittenAtOnce);

void BM_LogLineBuffered(benchmark::State& state) {
  FILE* file = NullDevice();
  {
    BufferedFileLog log(file, "hvpeer: ");
    uint32_t id = 0;
    for (auto _ : state) log.Request(7, Outcome(++id));
  }
  std::fclose(file);
}
BENCHMARK(BM_LogLineBuffered);

}  // namespace
}  // namespace vt::hvpeer
