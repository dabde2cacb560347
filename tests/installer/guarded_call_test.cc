/*
 * Tests GuardedCall, which runs a callable and answers its result. If the callable throws, it
 * answers the given failure value and reports "<first> <second>: <message>" or "unknown
 * exception". The report goes to debugger output, unless AppExceptionProc is set, in which case a
 * std::exception goes to that hook. Reports records the output lines and clears the hook at its
 * end, so each test starts without one.
 */
#include "installer/guarded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/lib/app_exception.h"
#include "platform/debug_output.h"

namespace vt {
namespace {

// Debugger output and exception hook calls while it lives.
class Reports {
 public:
  Reports() {
    // lock_ guards lines_, so Lines() always returns a consistent copy while the observer appends.
    SetDebugOutputObserver([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.emplace_back(line);
    });
  }
  ~Reports() {
    // Both globals are reset, so later tests see neither the observer nor a hook.
    SetDebugOutputObserver(nullptr);
    AppExceptionProc = nullptr;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

std::string g_hooked;
void Hook(const std::exception& e) { g_hooked = e.what(); }

TEST(GuardedCallTest, AnswersTheResultOrTheFailureValue) {
  Reports reports;
  // A normal result passes through and reports nothing.
  EXPECT_EQ(GuardedCall("Prepwright", "CompareVersion", 2, [] { return 0; }), 0);
  EXPECT_TRUE(reports.Lines().empty());
  EXPECT_EQ(GuardedCall("Prepwright", "CompareVersion", 2,
                        []() -> int { throw std::runtime_error("bad version text"); }),
            2);
  // A thrown int is not a std::exception, so it is reported as "unknown exception".
  EXPECT_FALSE(GuardedCall("ReadHalvoraServerConfig", "connect", false, []() -> bool { throw 7; }));
  const std::vector<std::string> expected = {"Prepwright CompareVersion: bad version text",
                                             "ReadHalvoraServerConfig connect: unknown exception"};
  EXPECT_EQ(reports.Lines(), expected);
}

TEST(GuardedCallTest, AnInstalledHookTakesTheExceptionInsteadOfTheOutput) {
  Reports reports;
  g_hooked.clear();
  AppExceptionProc = &Hook;
  EXPECT_EQ(GuardedCall("Prepwright", "GetHostName", -1,
                        []() -> int { throw std::logic_error("no name"); }),
            -1);
  EXPECT_EQ(g_hooked, "no name");
  // With a hook set, the std::exception goes to the hook and the output gets nothing.
  EXPECT_TRUE(reports.Lines().empty());
  // What is not a std::exception cannot go to the hook: the output says so.
  EXPECT_EQ(GuardedCall("Prepwright", "GetHostName", -1, []() -> int { throw 1; }), -1);
  EXPECT_EQ(reports.Lines(), std::vector<std::string>{"Prepwright GetHostName: unknown exception"});
}

// A server may quote what it was sent: the secrets the call names are out of
// the message wherever it goes, and a message without them reaches the hook
// as the exception it was.
TEST(GuardedCallTest, TheCallsSecretsNeverReachTheHookOrTheOutput) {
  Reports reports;
  const auto quoting = []() -> int {
    throw std::runtime_error("Server Exception (EAccessDenied) admin/S3cr3t or tok-1 refused");
  };
  // Each listed secret is replaced by <hidden> wherever it occurs in the message, both in the
  // output and in what the hook receives.
  EXPECT_EQ(GuardedCall("ReadHalvoraServerConfig", "connect", 8, quoting, {"S3cr3t", "tok-1"}), 8);
  EXPECT_EQ(reports.Lines(),
            std::vector<std::string>{"ReadHalvoraServerConfig connect: Server Exception "
                                     "(EAccessDenied) admin/<hidden> or <hidden> refused"});
  g_hooked.clear();
  AppExceptionProc = &Hook;
  EXPECT_EQ(GuardedCall("ReadHalvoraServerConfig", "connect", 8, quoting, {"S3cr3t", "tok-1"}), 8);
  EXPECT_EQ(g_hooked, "Server Exception (EAccessDenied) admin/<hidden> or <hidden> refused");
  static const std::type_info* hooked_type = nullptr;
  AppExceptionProc = [](const std::exception& e) { hooked_type = &typeid(e); };
  // The message holds none of the secrets, so the hook receives an exception of the thrown type,
  // std::logic_error.
  EXPECT_EQ(GuardedCall("ReadHalvoraServerConfig", "version", 0,
                        []() -> int { throw std::logic_error("no version"); }, {"S3cr3t"}),
            0);
  EXPECT_TRUE(hooked_type && *hooked_type == typeid(std::logic_error));
  // The output still holds only the first case's line, because the hook took the later ones.
  EXPECT_EQ(reports.Lines().size(), 1u);
}

}  // namespace
}  // namespace vt
