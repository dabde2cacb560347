/*
 * Sends each debug line to the platform sink and then, under a mutex, to an optional observer that
 * SetDebugOutputObserver installs or clears.
 */
#include "platform/debug_output.h"

#include <mutex>
#include <string>

namespace vt {

void PlatformDebugOutput(std::string_view utf8);  // debug_output_<os>.cc

namespace {
std::mutex& ObserverMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Observer() {
  static std::function<void(std::string_view)> f;
  return f;
}
}  // namespace

// The platform sink runs outside the lock and the observer inside it, so a replacement waits for
// calls in flight, and an observer must not call back into these functions on the same thread.
void DebugOutput(std::string_view utf8) {
  PlatformDebugOutput(utf8);
  std::lock_guard<std::mutex> lock(ObserverMutex());
  if (Observer()) Observer()(utf8);
}

void SetDebugOutputObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
}

}  // namespace vt
