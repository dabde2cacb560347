// Start and end of the common runtime in a program, in dependency order:
// the main thread's name, the statistics counters with the process-wide
// exception hook, then "Global AppTimer" with its thread and the shared-timer
// registry. The end runs in reverse; the timer thread ends with the
// application timer. A shared library does not call these: it creates the
// global timers only where an export needs them (InitGlobalTimers).
//
// Call both on the main thread, after the message log has started and before
// it ends.
#ifndef VT_COMMON_LIB_RUNTIME_H_
#define VT_COMMON_LIB_RUNTIME_H_

namespace vt {

void InitCommonRuntime();
void DoneCommonRuntime();

// The two as a scope.
class CommonRuntime {
 public:
  CommonRuntime() { InitCommonRuntime(); }
  ~CommonRuntime() { DoneCommonRuntime(); }
  CommonRuntime(const CommonRuntime&) = delete;
  CommonRuntime& operator=(const CommonRuntime&) = delete;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_RUNTIME_H_
