// What a process holds at one moment, for tests that expect to find the
// process as it was after some work (many loads and unloads of the library,
// mutexes that come and go): open handles (file descriptors on Linux),
// threads, and heap bytes in use.
// (process_census_posix.cc, process_census_win.cc)
#ifndef VT_TESTS_PLATFORM_PROCESS_CENSUS_H_
#define VT_TESTS_PLATFORM_PROCESS_CENSUS_H_

#include <cstdint>
#include <string>

namespace vt {

struct ProcessCensus {
  int64_t handles = -1;  // -1: cannot be counted here
  int64_t threads = -1;
  int64_t heap_bytes = -1;  // -1 under a sanitizer, whose allocator the count cannot see
};

ProcessCensus TakeProcessCensus();

// Asks the leak checker, when the program runs under one, for leaks now
// (unreachable blocks not made under a LeakCheckPause). True when it found
// some; false without a checker.
bool LeakCheckerFindsLeaks();

std::string Describe(const ProcessCensus& census);

}  // namespace vt

#endif  // VT_TESTS_PLATFORM_PROCESS_CENSUS_H_
