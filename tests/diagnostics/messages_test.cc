/*
 * Drives the message list and its free helpers against a pinned clock and a per-test scratch
 * folder. It covers line formatting and level names, severity filtering with a hundred-item cap,
 * listener callbacks including re-entrant ones, appending to and trimming the log file, and
 * refusing to write through links when the file is protected. It also covers the global list that
 * ApplicationMessage and TraceMessage feed. The registry fixture sets VT_REGISTRY_FILE to a file
 * in the scratch folder and deletes the per-program key in both hives before and after each test,
 * so settings read at construction come only from what the test writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "diagnostics/messages.h"
#include "platform/date_time.h"
#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Every line formatted while the fixture is active carries this instant, which is why the expected
// strings below can spell out 4:05:09 pm exactly.
double PinnedClock() { return EncodeDateTime({2026, 3, 7, 16, 5, 9}); }

// Reads the whole file as raw bytes so CR LF endings and multi-byte sequences compare unchanged; a
// file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects debugger output for the lifetime of the object.
class DebugCapture {
 public:
  DebugCapture() {
    // The mutex is taken here and in lines(), so a copy is never made while a line is being
    // appended.
    SetDebugOutputObserver([this](std::string_view s) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.emplace_back(s);
    });
  }
  // The observer stored by the constructor captures this, so it is cleared before the object goes
  // away.
  ~DebugCapture() { SetDebugOutputObserver(nullptr); }
  // Returns a copy, so callers inspect it without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is replaced before each test and restored in TearDown, so no real time reaches the
    // exact-format expectations.
    SetMessageClockForTesting(PinnedClock);
    // The folder name joins the run's random seed and the test name, giving each test its own
    // path; it is removed here but not created, so tests that need it call create_directories
    // themselves.
    dir_ = fs::temp_directory_path() /
           ("vt-messages-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    SetMessageClockForTesting(nullptr);
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing inside TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(MessagesTest, LineFormatIsExactIncludingTwelveHourClockAndLevelNames) {
  // With the pinned clock, 16:05:09 becomes 4:05:09 pm, with no leading zero on month, day or hour
  // and a two-digit year; the line ends in CR LF.
  TMessageItem item(tmsMessage, "VT Guard Service", "Vistrel Server Starting...");
  EXPECT_EQ(FormatLogLine(item),
            "3/7/26 4:05:09 pm Information -> VT Guard Service: Vistrel Server Starting...\r\n");

  // Midnight shows as 12 am and noon as 12 pm, and a year such as 2005 keeps its leading zero as
  // 05.
  struct {
    CivilTime t;
    const char* stamp;
  } stamps[] = {
      {{2026, 12, 31, 0, 0, 0}, "12/31/26 12:00:00 am"},
      {{2005, 1, 2, 12, 30, 5}, "1/2/05 12:30:05 pm"},
      {{2026, 11, 9, 11, 59, 59}, "11/9/26 11:59:59 am"},
  };
  for (const auto& s : stamps) {
    item.Received = EncodeDateTime(s.t);
    // Compares the stamp plus the following space, so a stamp that is only a prefix of a longer
    // one would still fail.
    EXPECT_EQ(FormatLogLine(item).substr(0, std::string(s.stamp).size() + 1),
              std::string(s.stamp) + " ");
  }

  // Exception and error both read Error, progress shares Trace with trace, and 200, outside the
  // named levels, also falls back to Trace.
  const std::pair<int, const char*> names[] = {{tmsFatalError, "Fatal Error"},
                                               {tmsException, "Error"},
                                               {tmsError, "Error"},
                                               {tmsWarning, "Warning"},
                                               {tmsMessage, "Information"},
                                               {tmsTrace2, "Trace 2"},
                                               {tmsTrace1, "Trace 1"},
                                               {tmsTrace, "Trace"},
                                               {tmsProgress, "Trace"},
                                               {200, "Trace"}};
  for (const auto& [level, name] : names)
    EXPECT_EQ(MessageLevelName(static_cast<TMessageLevel>(level)), name);
}

TEST_F(MessagesTest, FiltersBySeverityKeepsTheLastHundredAndTellsTheListener) {
  // With false the list keeps its defaults; the registry tests below pass true and see registry
  // settings applied.
  TMessagesList list(false);
  // The default threshold is warning, so the message-level item below is dropped before it is
  // stored or reported.
  EXPECT_EQ(list.LogLevel(), tmsWarning);
  std::vector<std::string> heard;
  list.SetOnMessage([&](TMessagesList&, const TMessageItem& item) { heard.push_back(item.Msg); });

  list.AddMessage(tmsMessage, "src", "too detailed");
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_TRUE(heard.empty());

  // After 101 warnings the oldest, m1, has been evicted, leaving 100 items from m2 to m101, yet
  // the listener heard all 101.
  for (int i = 1; i <= 101; ++i) list.AddMessage(tmsWarning, "src", "m" + std::to_string(i));
  const auto items = list.Items();
  ASSERT_EQ(items.size(), 100u);
  EXPECT_EQ(items.front().Msg, "m2");
  EXPECT_EQ(items.back().Msg, "m101");
  EXPECT_EQ(heard.size(), 101u);

  // The exception overload stores the item at exception severity with the exception's what() text
  // as its message.
  list.AddMessage("src", std::runtime_error("boom"));
  EXPECT_EQ(list.Items().back().Severity, tmsException);
  EXPECT_EQ(list.Items().back().Msg, "boom");
}

TEST_F(MessagesTest, ListenerMayLogAgainWithoutDeadlock) {
  TMessagesList list(false);
  int depth = 0;
  // The listener logs once more through the same list, and depth limits this to one nested call;
  // the test finishing with both items stored shows that calling back into the list from a
  // listener does not deadlock.
  list.SetOnMessage([&](TMessagesList& sender, const TMessageItem&) {
    if (depth++ == 0) sender.AddMessage(tmsError, "listener", "nested");
  });
  list.AddMessage(tmsError, "src", "outer");
  EXPECT_EQ(list.Count(), 2u);
}

TEST_F(MessagesTest, FileIsCreatedWithItsFoldersAndAppendedAsUtf8) {
  TMessagesList list(false);
  // Two folder levels below the scratch folder, none of which exists yet, so the list must create
  // them.
  const fs::path file = dir_ / "a" / "b" / "guard.log";
  list.SetLogFile(file.string());
  list.SetWriteToFile(true);
  // Message bytes are written unchanged, and lines are appended in order, each with the pinned
  // stamp.
  list.AddMessage(tmsError, "src", "first \xC3\xA9");
  list.AddMessage(tmsWarning, "src", "second");
  EXPECT_EQ(ReadFile(file),
            "3/7/26 4:05:09 pm Error -> src: first \xC3\xA9\r\n"
            "3/7/26 4:05:09 pm Warning -> src: second\r\n");
}

TEST_F(MessagesTest, UnwritableFileNeverStopsTheLog) {
  DebugCapture capture;
  TMessagesList list(false);
  // A directory at the log's path cannot be opened as a file, so every write fails.
  fs::create_directories(dir_ / "is-a-folder");
  list.SetLogFile((dir_ / "is-a-folder").string());
  list.SetWriteToFile(true);
  int heard = 0;
  list.SetOnMessage([&](TMessagesList&, const TMessageItem&) { ++heard; });
  // The failed write is reported on the debugger output with a TMessagesList: prefix, while the
  // item is still stored and the listener still called.
  list.AddMessage(tmsError, "src", "still kept");
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(heard, 1);
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("TMessagesList: ", 0), 0u) << lines.back();
}

TEST_F(MessagesTest, ReduceLogFileSizeKeepsExactlyTheLastBytes) {
  fs::create_directories(dir_);
  // 600000 bytes cycling from a to z, so any offset error in the kept tail shows as a mismatch.
  std::string content(600000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const fs::path file = dir_ / "big.log";
  std::ofstream(file, std::ios::binary) << content;

  TMessagesList list(false);
  list.SetLogFile(file.string());
  // Keeps the last 500000 bytes, which drops the first 100000.
  list.ReduceLogFileSize(500000);
  EXPECT_EQ(ReadFile(file), content.substr(100000));

  list.ReduceLogFileSize(500000);  // at the limit: untouched
  EXPECT_EQ(fs::file_size(file), 500000u);

  list.SetLogFile((dir_ / "missing.log").string());
  list.ReduceLogFileSize(10);  // missing file: nothing happens
  EXPECT_FALSE(fs::exists(dir_ / "missing.log"));
}

// A privileged program's log: whatever link a user plants at the log's name,
// the file it points to is neither appended to nor truncated.
TEST_F(MessagesTest, ProtectedLogIsNeverWrittenThroughALink) {
  // The victim holds 600000 bytes, above the 500000 limit used below, so a trim that followed the
  // link would shorten it.
  fs::create_directories(dir_);
  const fs::path victim = dir_ / "victim.txt";
  const std::string precious(600000, 'v');
  std::ofstream(victim, std::ios::binary) << precious;

  struct Link {
    const char* kind;
    bool (*make)(const fs::path& target, const fs::path& link);
  } links[] = {
      {"symbolic link",
       [](const fs::path& t, const fs::path& l) {
         std::error_code ec;
         fs::create_symlink(t, l, ec);
         return !ec;
       }},
      {"hard link",
       [](const fs::path& t, const fs::path& l) {
         std::error_code ec;
         fs::create_hard_link(t, l, ec);
         return !ec;
       }},
  };
  // Each link kind is tried in turn; where the file system cannot make that link, the case is
  // printed and skipped rather than failed.
  for (const Link& link : links) {
    const fs::path log_file = dir_ / (std::string("VTGuard-") + link.kind + ".log");
    if (!link.make(victim, log_file)) {
      std::printf("no %s here; case skipped\n", link.kind);
      continue;
    }
    DebugCapture debug;
    TMessagesList list(false);
    list.SetLogFile(log_file.string());
    // Protection is switched on before writing is enabled and before trimming.
    list.ProtectLogFile(true);
    list.SetWriteToFile(true);
    list.SetLogLevel(tmsMessage);
    // The trim and the append must both leave the victim byte for byte unchanged; a refusal is
    // reported on the debugger output, and no .new file may be left beside the link.
    list.ReduceLogFileSize(500000);
    list.AddMessage(tmsMessage, "Guard", "hello");
    EXPECT_EQ(ReadFile(victim), precious) << link.kind;
    EXPECT_EQ(list.Count(), 1u) << link.kind;  // the message itself is kept
    const auto lines = debug.lines();
    ASSERT_FALSE(lines.empty()) << link.kind;
    EXPECT_EQ(lines.back().rfind("TMessagesList: ", 0), 0u) << lines.back();
    EXPECT_FALSE(fs::exists(log_file.string() + ".new")) << link.kind;
  }
}

// In protected mode trimming writes the tail to a sibling .new file that then replaces the log; a
// stale .new must not block this and must be gone afterwards.
TEST_F(MessagesTest, ProtectedTrimmingReplacesTheFileWithItsTail) {
  fs::create_directories(dir_);
  std::string content(600000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const fs::path file = dir_ / "VTGuard.log";
  std::ofstream(file, std::ios::binary) << content;
  // A leftover of an interrupted trim is not in the way.
  std::ofstream(file.string() + ".new") << "stale";

  TMessagesList list(false);
  list.SetLogFile(file.string());
  list.ProtectLogFile(true);
  list.ReduceLogFileSize(500000);
  EXPECT_EQ(ReadFile(file), content.substr(100000));
  EXPECT_FALSE(fs::exists(file.string() + ".new"));

  list.SetWriteToFile(true);
  list.SetLogLevel(tmsMessage);
  list.AddMessage(tmsMessage, "Guard", "after");
  // After the trim to 500000 bytes, one appended line adds exactly its formatted length.
  EXPECT_EQ(ReadFile(file).size(), 500000u + FormatLogLine(list.Items().back()).size());
}

TEST_F(MessagesTest, WithoutAGlobalListMessagesGoToTheDebuggerOutput) {
  // Relies on no earlier test leaving the global list in place.
  ASSERT_EQ(GlobalMessages(), nullptr);
  DebugCapture capture;
  // With no global list, the call goes to the debugger output as (ApplicationMessage) Source:
  // text, and the severity does not appear.
  ApplicationMessage(tmsError, "Source", "text");
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "(ApplicationMessage) Source: text");
}

TEST_F(MessagesTest, GlobalListTakesTraceMessages) {
  InitMessagesModule();
  ASSERT_NE(GlobalMessages(), nullptr);
  // Progress is the lowest threshold here, so the trace passes; TraceMessage stores it at trace 2
  // with an empty source.
  GlobalMessages()->SetLogLevel(tmsProgress);
  TraceMessage("traced");
  const auto items = GlobalMessages()->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Severity, tmsTrace2);
  EXPECT_EQ(items[0].Source, "");
  DoneMessagesModule();
  EXPECT_EQ(GlobalMessages(), nullptr);
}

class MessagesRegistryTest : public MessagesTest {
 protected:
  void SetUp() override {
    MessagesTest::SetUp();
    fs::create_directories(dir_);
    // Set before any key is touched and cleared again in TearDown.
    SetEnv("VT_REGISTRY_FILE", (dir_ / "registry.reg").string());
    // The key path ends with this executable's file name; deleting it in both hives gives each
    // test a start with no key at all.
    key_path_ = "Software\\Morvex\\MessageLog\\" + ExtractFileName(ExecutablePath());
    RegistryKey::DeleteKey(RegistryHive::kLocalMachine, key_path_);
    RegistryKey::DeleteKey(RegistryHive::kCurrentUser, key_path_);
  }
  void TearDown() override {
    RegistryKey::DeleteKey(RegistryHive::kLocalMachine, key_path_);
    RegistryKey::DeleteKey(RegistryHive::kCurrentUser, key_path_);
    SetEnv("VT_REGISTRY_FILE", "");
    MessagesTest::TearDown();
  }
  std::string key_path_;
};

TEST_F(MessagesRegistryTest, ReadsCurrentUserWhenMachineKeyIsMissing) {
  auto key = RegistryKey::Create(RegistryHive::kCurrentUser, key_path_);
  ASSERT_NE(key, nullptr);
  key->WriteDword("WriteToFile", 1);
  // 0x107 keeps 0x07 after masking, which the expectation below reads as tmsTrace.
  key->WriteDword("LogLevel", 0x107);  // only the low byte counts
  key->WriteString("FileName", (dir_ / "from-registry.log").string());
  TMessagesList list(true);
  EXPECT_TRUE(list.WriteToFile());
  EXPECT_EQ(list.LogLevel(), tmsTrace);
  EXPECT_EQ(list.LogFile(), (dir_ / "from-registry.log").string());
}

TEST_F(MessagesRegistryTest, MachineKeyWinsAndAMissingWriteToFileMeansOff) {
  // Once the machine key exists, the user key's WriteToFile is ignored, and the machine key's
  // absent WriteToFile reads as off.
  RegistryKey::Create(RegistryHive::kCurrentUser, key_path_)->WriteDword("WriteToFile", 1);
  RegistryKey::Create(RegistryHive::kLocalMachine, key_path_)->WriteDword("LogLevel", tmsError);
  TMessagesList list(true);
  EXPECT_FALSE(list.WriteToFile());
  EXPECT_EQ(list.LogLevel(), tmsError);
}

TEST_F(MessagesRegistryTest, WrongValueTypeOnlyWritesADebuggerLine) {
  auto key = RegistryKey::Create(RegistryHive::kCurrentUser, key_path_);
  key->WriteDword("WriteToFile", 1);
  // A string where a number is expected: reading stops with one debugger line, and what was read
  // earlier is kept while the level keeps its default.
  key->WriteString("LogLevel", "loud");
  DebugCapture capture;
  TMessagesList list(true);
  EXPECT_TRUE(list.WriteToFile());         // read before the bad value
  EXPECT_EQ(list.LogLevel(), tmsWarning);  // untouched
  EXPECT_EQ(capture.lines().size(), 1u);
}

// The library's two-step start: nothing of the registry at the first step,
// everything at the second, once.
TEST_F(MessagesRegistryTest, DeferredStartReadsTheRegistryOnlyWhenAsked) {
  const std::string file = (dir_ / "deferred.log").string();
  auto key = RegistryKey::Create(RegistryHive::kLocalMachine, key_path_);
  key->WriteDword("WriteToFile", 1);
  key->WriteDword("LogLevel", tmsTrace);
  key->WriteString("FileName", file);
  // The first step creates the global list with defaults only: no file and warning level.
  InitMessagesModuleDeferred();
  ASSERT_NE(GlobalMessages(), nullptr);
  EXPECT_FALSE(GlobalMessages()->WriteToFile());
  EXPECT_EQ(GlobalMessages()->LogLevel(), tmsWarning);
  // Sent before the settings apply, so the default warning level drops this trace.
  ApplicationMessage(tmsTrace, "S", "filtered by the default level");
  ApplyDeferredMessageSettings();
  EXPECT_TRUE(GlobalMessages()->WriteToFile());
  EXPECT_EQ(GlobalMessages()->LogLevel(), tmsTrace);
  EXPECT_EQ(GlobalMessages()->LogFile(), file);
  GlobalMessages()->SetLogLevel(tmsError);
  ApplyDeferredMessageSettings();  // acts once
  EXPECT_EQ(GlobalMessages()->LogLevel(), tmsError);
  ApplicationMessage(tmsError, "S", "written");
  DoneMessagesModule();
  // The error logged after the second step reached the file named in the registry, and
  // DoneMessagesModule has removed the global list.
  EXPECT_EQ(fs::file_size(file) > 0, true);
  EXPECT_EQ(GlobalMessages(), nullptr);
  ApplyDeferredMessageSettings();  // without a list: nothing
}

}  // namespace
}  // namespace vt
