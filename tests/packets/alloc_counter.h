// The peak of memory the program holds through operator new, for tests of
// readers whose memory must stay proportional to their input. The counting
// replaces the global operator new and delete of the test program.
#ifndef VT_TESTS_PACKETS_ALLOC_COUNTER_H_
#define VT_TESTS_PACKETS_ALLOC_COUNTER_H_

#include <cstdint>

namespace vt::testing_util {

// Whether the platform lets the counter see block sizes.
bool AllocCounterWorks();

// Counts the bytes held from construction on; Peak() is the most held at
// once since then (blocks held before are not counted, even when freed).
class AllocPeak {
 public:
  AllocPeak();
  ~AllocPeak();
  AllocPeak(const AllocPeak&) = delete;
  AllocPeak& operator=(const AllocPeak&) = delete;
  int64_t Peak() const;
};

}  // namespace vt::testing_util

#endif  // VT_TESTS_PACKETS_ALLOC_COUNTER_H_
