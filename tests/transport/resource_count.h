// What the process holds right now, to show that repeated work leaves
// nothing behind: open handles (descriptors on Linux) and threads.
#ifndef VT_TESTS_TRANSPORT_RESOURCE_COUNT_H_
#define VT_TESTS_TRANSPORT_RESOURCE_COUNT_H_

namespace vt::testing {

int OpenHandleCount();  // -1 when unknown
int ThreadCount();      // -1 when unknown

}  // namespace vt::testing

#endif  // VT_TESTS_TRANSPORT_RESOURCE_COUNT_H_
