#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "installer/result_text.h"

namespace vt {
namespace {

// Linux frees a thread's buffers when it ends, without being told.
TEST(ResultTextPosixTest, EndedThreadsGiveTheirBuffersBack) {
  InitResultTexts();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] { KeepResultText(ResultSlot::kGetHostName, "h"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ResultTextThreads(), 0u);
  DoneResultTexts();
}

}  // namespace
}  // namespace vt
