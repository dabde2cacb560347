#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "installer/prepwright.h"
#include "platform/paths.h"
#include "tests/installer/test_listener.h"

namespace vt {
namespace {

TEST(VersionTest, CompareVersionTable) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  };
  const Case cases[] = {
      {"9.0.0.0", "9.0.0", 0},
      {"9.0.0", "9.0.0.0", 0},
      {"8.1.2.3", "9.0.0.0", -1},
      {"9.0.0.0", "8.1.2.3", 1},
      {"10.0.0", "9.9.9.9", 1},  // numbers, not text
      {"9.0", "9.0.0.0", 2},     // two pieces
      {"9.0.0.0", "9.0", 2},
      {"abc", "1.2.3", 2},
      {"1.2.3", "abc", 2},
      {"", "1.2.3", 2},
      {"1.2.3.x", "1.2.3.0", 0},     // a bad fourth piece counts as 0
      {"1.2.3.4.99", "1.2.3.4", 0},  // pieces after the fourth are ignored
      {"9..0.1", "9.0.1", 0},        // empty pieces dropped
      {"9.0.1\r\n", "9.0.1", 0},     // line breaks separate pieces
      {"9\n0\n1", "9.0.1", 0},
      {"...", "1.2.3", 2},
      {"1.2.x.4", "1.2.0.4", 2},  // the third piece must be a number
      {"1.2.3.4", "1.2.3.5", -1},
      {"-1.0.0", "0.0.0", -1},  // signed comparison
      {"2147483647.0.0", "-2147483648.0.0", 1},
      {"2147483648.0.0", "1.0.0", 2},  // out of 32-bit range
      {" 9.0.0", "9.0.0", 2},          // no blanks inside a number
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(VersionTest, ParseKeepsWhatItConvertedBeforeABadPiece) {
  VersionNumbers v;
  EXPECT_TRUE(ParseVersion("9.1.2.3", v));
  EXPECT_EQ(v, (VersionNumbers{9, 1, 2, 3}));
  EXPECT_TRUE(ParseVersion("9.1.2.beta", v));
  EXPECT_EQ(v, (VersionNumbers{9, 1, 2, 0}));
  EXPECT_FALSE(ParseVersion("7.8.x.1", v));
  EXPECT_EQ(v, (VersionNumbers{7, 8, 0, 0}));
  EXPECT_FALSE(ParseVersion("7.8", v));
  EXPECT_EQ(v, (VersionNumbers{0, 0, 0, 0}));
}

TEST(VersionTest, Int32TextIsStrictDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"+80", true, 80},
      {"-5", true, -5},
      {"00012", true, 12},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"--1", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryParseInt32(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
  }
}

TEST(HostNameTest, NameWithADomainPartElseTheAddress) {
  EXPECT_EQ(ChooseHostText("build7.example.org", "10.1.2.3"), "build7.example.org");
  EXPECT_EQ(ChooseHostText("build7", "10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ChooseHostText("build7", ""), "");  // resolves to no IPv4 address
  EXPECT_EQ(ChooseHostText("", ""), "");        // cannot be resolved
}

TEST(HostNameTest, AnswerIsADottedNameOrAnIPv4Address) {
  const std::string host = GetHostName();
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    int dots = 0;
    for (char c : host) dots += c == '.';
    EXPECT_EQ(dots, 3) << host;
  } else {
    EXPECT_NE(host.find('.'), std::string::npos) << host;
  }
}

TEST(ServerPortTest, CodesInTheirOrder) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  const Case cases[] = {
      {"abc", kPortNotANumber},
      {"", kPortNotANumber},
      {"80x", kPortNotANumber},
      {"4294967296", kPortNotANumber},  // beyond 32 bits
      {"0", kPortOutOfRange},
      {"-5", kPortOutOfRange},
      {"-2147483648", kPortOutOfRange},
      {"1", kPortReserved},
      {"79", kPortReserved},
      {"+79", kPortReserved},
      {"70000", kPortFree},
      {"2147483647", kPortFree},  // no upper bound, and no row matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckServerPort(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(ServerPortTest, ListeningPortIsInUseUntilClosed) {
  TestListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  EXPECT_EQ(CheckServerPort(port), kPortInUse);
  EXPECT_EQ(CheckServerPort("000" + port), kPortInUse);
  // The same number beyond 16 bits is another port.
  EXPECT_EQ(CheckServerPort(std::to_string(listener.port() + 65536)), kPortFree);
  listener.Close();
  EXPECT_EQ(CheckServerPort(port), kPortFree);
}

// The system's table is long enough here to come in several reads (on Linux
// the kernel hands /proc/net/tcp out about 4 KB at a time, some 30 rows):
// every listener is found, wherever its row lies.
TEST(ServerPortTest, EveryOneOfManyListenersIsInUse) {
  std::vector<std::unique_ptr<TestListener>> listeners;
  for (int i = 0; i < 100; ++i) {
    listeners.push_back(std::make_unique<TestListener>());
    ASSERT_NE(listeners.back()->port(), 0);
  }
  for (const auto& l : listeners) {
    EXPECT_EQ(CheckServerPort(std::to_string(l->port())), kPortInUse) << l->port();
  }
}

TEST(ProcessExistsTest, FindsThisProgramByAnyPartOfItsPathCaseSensitively) {
  const std::string exe = ExecutablePath();
  const std::string name = ExtractFileName(exe);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  ASSERT_NE(upper, name);

  EXPECT_EQ(ProcessExists(name), 1);
  EXPECT_EQ(ProcessExists(exe), 1);
  EXPECT_EQ(ProcessExists(ExtractFilePath(exe)), 1);
  EXPECT_EQ(ProcessExists(name.substr(1, name.size() - 2)), 1);
  EXPECT_EQ(ProcessExists(upper), 0);
  // The argument is looked for inside the paths, not the other way round.
  EXPECT_EQ(ProcessExists(exe + "x"), 0);
  EXPECT_EQ(ProcessExists("no-such-program-7f3a91"), 0);
  EXPECT_EQ(ProcessExists(""), 0);
}

}  // namespace
}  // namespace vt
