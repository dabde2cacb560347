// ScopedHandle, ScopeExit and the exception base: each owned thing is let go
// exactly once, whatever way the owner ends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/scope_exit.h"
#include "platform/scoped_handle.h"
#include "platform/socket.h"

namespace vt {
namespace {

// Records every close in the list the owner was given.
struct RecordingTraits {
  using Handle = int;
  static Handle Invalid() { return -1; }
  void Close(Handle h) const { closed->push_back(h); }
  std::vector<int>* closed = nullptr;
};
using Owned = ScopedHandle<RecordingTraits>;

// Two values mean "none", as for kernel handles.
struct TwoEmptyTraits : RecordingTraits {
  static bool IsValid(Handle h) { return h > 0; }
};

TEST(ScopedHandleTest, ClosesEachHandleOnceHoweverTheOwnerEnds) {
  std::vector<int> closed;
  {
    Owned a(1, {&closed});
    Owned b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), 1);
    b.reset(2);  // the old one goes now
    EXPECT_EQ(closed, std::vector<int>{1});
    b.reset(2);  // the same handle again: nothing to close
    Owned c(3, {&closed});
    c = std::move(b);  // 3 goes, 2 moves over
    EXPECT_EQ(closed, (std::vector<int>{1, 3}));
    Owned d(4, {&closed});
    EXPECT_EQ(d.release(), 4);  // handed over: never closed here
  }
  EXPECT_EQ(closed, (std::vector<int>{1, 3, 2}));
}

TEST(ScopedHandleTest, TraitsDecideWhatCountsAsNone) {
  std::vector<int> closed;
  {
    ScopedHandle<TwoEmptyTraits> zero(0, {{&closed}});
    ScopedHandle<TwoEmptyTraits> minus(-1, {{&closed}});
    EXPECT_FALSE(zero);
    EXPECT_FALSE(minus);
    Owned zero_is_a_handle(0, {&closed});
    EXPECT_TRUE(zero_is_a_handle);
  }
  EXPECT_EQ(closed, std::vector<int>{0});
}

TEST(ScopeExitTest, RunsOnReturnAndOnExceptionUnlessDismissed) {
  int runs = 0;
  {
    ScopeExit count([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit count([&] { ++runs; });
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit count([&] { ++runs; });
    count.Dismiss();
  }
  EXPECT_EQ(runs, 2);
}

TEST(ErrorTest, OneBaseAndTheStandardClassBothCatch) {
  auto raise = [] { throw InvalidArgument("bad digit"); };
  try {
    raise();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bad digit");
  }
  EXPECT_THROW(raise(), std::invalid_argument);
  try {
    raise();
  } catch (const std::exception& e) {  // one std::exception base, not two
    EXPECT_STREQ(e.what(), "bad digit");
  }
}

TEST(ErrorTest, SocketFailuresShareTheBase) {
  auto raise = [] { throw ESocketError("WSAStartup"); };
  try {
    raise();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "WSAStartup");
  }
  EXPECT_THROW(raise(), std::runtime_error);
}

}  // namespace
}  // namespace vt
