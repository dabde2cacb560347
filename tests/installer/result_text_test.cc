/*
 * Checks the buffers behind the text exports. KeepResultText copies a text into a buffer of its
 * own for each export and thread, and returns a pointer that stays valid until the same export is
 * called again on the same thread. ReleaseThreadResultTexts frees the calling thread's buffers,
 * and DoneResultTexts frees every thread's. Without a prior start-up, the first KeepResultText
 * call creates its buffer on demand.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "installer/result_text.h"

namespace vt {
namespace {

TEST(ResultTextTest, OneBufferPerExportAndThread) {
  InitResultTexts();
  const char* host = KeepResultText(ResultSlot::kGetHostName, "first");
  const char* config = KeepResultText(ResultSlot::kReadHalvoraServerConfig, "0~h~9.0~80~http");
  EXPECT_STREQ(host, "first");
  EXPECT_STREQ(config, "0~h~9.0~80~http");
  // Another thread's text for the same export goes to that thread's buffer, so host still reads
  // "first".
  std::thread([] { KeepResultText(ResultSlot::kGetHostName, std::string(1000, 'z')); }).join();
  EXPECT_STREQ(host, "first");
  // The next call of the same export on the same thread replaces the text.
  EXPECT_STREQ(KeepResultText(ResultSlot::kGetHostName, "second"), "second");
  EXPECT_STREQ(config, "0~h~9.0~80~http");
  // Embedded zeros end the text as the caller sees it.
  EXPECT_STREQ(KeepResultText(ResultSlot::kGetHostName, std::string("ab\0cd", 5)), "ab");
  DoneResultTexts();
}

TEST(ResultTextTest, ReleasedThreadsGiveTheirBuffersBack) {
  InitResultTexts();
  // Compared with this count rather than zero, so the main thread's own buffers do not change the
  // result.
  const size_t before = ResultTextThreads();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      KeepResultText(ResultSlot::kGetHostName, "host" + std::to_string(i));
      ReleaseThreadResultTexts();
    });
  }
  for (auto& t : threads) t.join();
  // Each worker freed its own buffers before it ended, so the count is back where it was.
  EXPECT_EQ(ResultTextThreads(), before);
  DoneResultTexts();
  EXPECT_EQ(ResultTextThreads(), 0u);
}

TEST(ResultTextTest, UsableAgainAfterShutdownAndWithoutStartUp) {
  DoneResultTexts();
  EXPECT_STREQ(KeepResultText(ResultSlot::kGetHostName, "lazy"), "lazy");
  EXPECT_EQ(ResultTextThreads(), 1u);
  DoneResultTexts();
  DoneResultTexts();  // twice is harmless
  InitResultTexts();
  // A fresh start-up begins with no thread buffers, even though one existed before the last
  // shutdown.
  EXPECT_EQ(ResultTextThreads(), 0u);
  EXPECT_STREQ(KeepResultText(ResultSlot::kGetHostName, "again"), "again");
  DoneResultTexts();
}

}  // namespace
}  // namespace vt
