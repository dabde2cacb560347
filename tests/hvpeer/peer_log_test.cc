/*
 * Tests BufferedFileLog. Lines and request outcomes are formatted with the log's prefix, written
 * in the order given, flushed on demand or by the destructor, and kept whole when many threads log
 * at once. Each test writes a named file in gtest's temp directory and reads it back through
 * Contents.
 */
#include "tools/hvpeer/peer_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vt::hvpeer {
namespace {

// A file of the test's own (the system's nameless temporary files are not
// writable everywhere the tests run).
FILE* NewFile(const char* name) {
  return std::fopen((::testing::TempDir() + name).c_str(), "w+b");
}

// Flushes and rewinds first, so buffered lines are included and reading starts at the top; the
// file stays open for later checks.
std::string Contents(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, got);
  return text;
}

// A replied outcome carries -32768 as its completion code. An unreplied one carries 0 and is
// logged as "(no reply)".
RequestOutcome Outcome(uint32_t id, std::string note, bool replied) {
  RequestOutcome o;
  o.id = id;
  o.code = 4117;
  o.completion_code = replied ? -32768 : 0;
  o.replied = replied;
  o.note = std::move(note);
  return o;
}

TEST(PeerLogTest, RequestLinesAreFormattedWhenWrittenInTheOrderGiven) {
  FILE* file = NewFile("hvpeer_log_order.txt");
  ASSERT_NE(file, nullptr);
  {
    BufferedFileLog log(file, "hvpeer: ");
    log.Line("first");
    // The control byte in the note comes out as "?".
    log.Request(3, Outcome(7, "version 1\x01", true));
    // A 70-character note is cut to its first 64 characters followed by "...".
    log.Request(4, Outcome(8, std::string(70, 'n'), false));
    log.Flush();
    EXPECT_EQ(Contents(file),
              "hvpeer: first\n"
              "hvpeer: [conn 3] request 4117 id 7: version 1? -> -32768\n"
              "hvpeer: [conn 4] request 4117 id 8: " +
                  std::string(64, 'n') + "... (no reply)\n");
    // What is handed over at the end is written by the destructor.
    log.Line("last");
  }
  const std::string text = Contents(file);
  // Starting the search at size-2 skips the final newline, so the substring is just the last line.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "hvpeer: last\n");
  std::fclose(file);
}

TEST(PeerLogTest, LinesFromManyThreadsEachArriveWhole) {
  FILE* file = NewFile("hvpeer_log_threads.txt");
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 4, kLines = 2000;
  {
    BufferedFileLog log(file, "");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.Request(t + 1, Outcome(static_cast<uint32_t>(i), "x", true));
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string text = Contents(file);
  std::fclose(file);
  size_t lines = 0;
  // Indexed by connection number 1 to 4; slot 0 is unused.
  std::vector<int> next(kThreads + 1, 0);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    int conn = 0, id = 0;
    // The empty prefix lets each line start directly with "[conn".
    ASSERT_EQ(std::sscanf(text.c_str() + at, "[conn %d] request 4117 id %d", &conn, &id), 2);
    ASSERT_GE(conn, 1);
    ASSERT_LE(conn, kThreads);
    EXPECT_EQ(id, next[conn]++);  // each connection's lines in order
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace vt::hvpeer
