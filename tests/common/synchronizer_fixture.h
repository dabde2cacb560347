// What the synchronizer tests share: a record of the exceptions handed to the
// process-wide hook and of the debugger output, and a thread-safe log.
#ifndef VT_TESTS_COMMON_SYNCHRONIZER_FIXTURE_H_
#define VT_TESTS_COMMON_SYNCHRONIZER_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/app_exception.h"
#include "common/lib/app_stats.h"
#include "common/lib/ex_thread.h"
#include "platform/debug_output.h"
#include "tests/common/pump.h"

namespace vt {

// Lines appended from any thread.
class Lines {
 public:
  void Add(std::string line) {
    // The line is taken by value and moved in, so temporaries cost no second copy.
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Get() const {
    // Returns a copy made under the lock, so callers can read it while other threads keep adding.
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  bool Contains(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Matches substrings, not whole lines.
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SynchronizerTest : public ::testing::Test {
 protected:
  static Lines& Exceptions() {
    // Never deleted, so the record stays usable by hooks that fire during static destruction at
    // exit.
    static Lines* lines = new Lines;
    return *lines;
  }
  static Lines& Output() {
    static Lines* lines = new Lines;
    return *lines;
  }

  void SetUp() override {
    InitAppStatistics();
    // Cleared each time so a test sees only its own exceptions and output.
    Exceptions().Clear();
    Output().Clear();
    // The old hook is kept for TearDown. The new one captures nothing and reaches the record
    // through the static accessor.
    previous_hook_ =
        AppExceptionProc.exchange([](const std::exception& e) { Exceptions().Add(e.what()); });
    SetDebugOutputObserver([](std::string_view line) { Output().Add(std::string(line)); });
  }
  void TearDown() override {
    // Synchronizer threads end by themselves once finalized.
    EXPECT_TRUE(PumpUntil([] { return TExThread::ThreadCount() == 0; }, 10000))
        << TExThread::ThreadCount() << " threads left";
    // Removed only after the threads are gone, so no thread can still write through the observer
    // or hook.
    SetDebugOutputObserver(nullptr);
    AppExceptionProc.store(previous_hook_);
    DoneAppStatistics();
  }

 private:
  // Set in SetUp and put back in TearDown.
  AppExceptionHook previous_hook_ = nullptr;
};

}  // namespace vt

#endif  // VT_TESTS_COMMON_SYNCHRONIZER_FIXTURE_H_
