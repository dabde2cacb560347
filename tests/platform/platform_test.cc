#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/ascii.h"
#include "platform/date_time.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vt {
namespace {

TEST(TextTest, Utf8AndUtf16RoundTripIncludingSurrogatesAndRepairBadInput) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text);
  // Truncated sequence, overlong form and a lone surrogate become U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), std::u16string(u"\xFFFD\xFFFD"));
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), std::u16string(u"\xFFFD"));
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

// The block copies stop exactly at the first non-ASCII unit wherever it
// falls (inside a 16-unit block, in the 8-unit step or in the tail), copy
// everything before it and write nothing past the input's length.
// The pieces writers encode with straight into their buffers give what
// Utf16ToUtf8 gives, and the UTF-16 count of UTF-8 text is what
// Utf8ToUtf16 makes of well-formed text.
TEST(TextTest, Utf8EncodingPiecesAgreeWithTheWholeConversion) {
  const std::u16string cases[] = {
      u"",
      u"plain ASCII text longer than sixteen units",
      u"caf\u00E9 \u20AC \U0001F600",
      std::u16string{0xD800},                      // lone high surrogate at the end
      std::u16string{u'a', 0xDC00, u'b', 0xD83D},  // lone low, then high at the end
      std::u16string(40, u'x') + u"\u00FF",
  };
  for (const std::u16string& text : cases) {
    const std::string whole = Utf16ToUtf8(text);
    EXPECT_EQ(Utf8LengthOfUtf16(text), whole.size());
    std::string pieces(whole.size(), '\0');
    const uint8_t* end = EncodeUtf16AsUtf8(text, reinterpret_cast<uint8_t*>(pieces.data()));
    EXPECT_EQ(end - reinterpret_cast<const uint8_t*>(pieces.data()),
              static_cast<ptrdiff_t>(whole.size()));
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(Utf16LengthOfUtf8(whole), Utf8ToUtf16(whole).size());
  }
}

TEST(TextTest, AsciiCaseIsIgnoredOnlyForAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("RequestId", "requestID"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("", ""));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("a", "ab"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));                // 0x40 and 0x60 are no letters
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC3\xA9", "\xC3\x89"));  // é and É stay apart
}

TEST(AsciiTest, CopiesStopAtTheFirstNonAsciiUnit) {
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t bad = 0; bad <= len; ++bad) {  // bad == len: all ASCII
      std::string narrow(len, 'x');
      std::u16string wide(len, u'x');
      for (size_t i = 0; i < len; ++i) {
        narrow[i] = static_cast<char>('a' + i % 26);
        wide[i] = static_cast<char16_t>('a' + i % 26);
      }
      if (bad < len) {
        narrow[bad] = static_cast<char>(0xC3);
        wide[bad] = (bad % 2) ? u'\u00E9' : u'\u0100';  // below and above 0xFF
      }
      std::u16string widened(len + 16, u'#');
      ASSERT_EQ(WidenAscii(narrow.data(), len, widened.data()), bad) << len << " " << bad;
      EXPECT_EQ(widened.substr(0, bad), wide.substr(0, bad)) << len << " " << bad;
      EXPECT_EQ(widened.substr(len), std::u16string(16, u'#')) << len << " " << bad;

      std::string narrowed(len + 16, '#');
      ASSERT_EQ(NarrowAscii(wide.data(), len, reinterpret_cast<uint8_t*>(narrowed.data())), bad)
          << len << " " << bad;
      EXPECT_EQ(narrowed.substr(0, bad), narrow.substr(0, bad)) << len << " " << bad;
      EXPECT_EQ(narrowed.substr(len), std::string(16, '#')) << len << " " << bad;
    }
  }
}

TEST(TextTest, Utf8ValidationFollowsTheStandard) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string long_ascii(40, 'a');
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
       true},
      {long_ascii + "\xC3\xA9" + long_ascii, true},
      {"\x80", false},              // continuation without a lead
      {"\xC0\xAF", false},          // overlong '/'
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},  // cut short at the end
      {"\xE2\x82", false},
      {"\xC3(", false},                  // missing continuation
      {long_ascii + "\xE2\x82", false},  // cut short after a block of ASCII
      {long_ascii + "\x80" + long_ascii, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(DateTimeTest, EncodesAndDecodesKnownDays) {
  struct Case {
    CivilTime t;
    double value;
  } cases[] = {
      {{1899, 12, 30}, 0.0},
      {{1900, 1, 1}, 2.0},
      {{1970, 1, 1}, 25569.0},
      {{2026, 3, 7, 16, 5, 9}, 46088.0 + (16 * 3600 + 5 * 60 + 9) / 86400.0},
      {{1899, 12, 29, 6}, -1.25},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.t), c.value)
        << c.t.year << "-" << c.t.month << "-" << c.t.day;
    const CivilTime back = DecodeDateTime(c.value);
    EXPECT_EQ(back.year, c.t.year);
    EXPECT_EQ(back.month, c.t.month);
    EXPECT_EQ(back.day, c.t.day);
    EXPECT_EQ(back.hour, c.t.hour);
    EXPECT_EQ(back.minute, c.t.minute);
    EXPECT_EQ(back.second, c.t.second);
  }
  EXPECT_EQ(DecodeDateTime(25569.0).day_of_week, 4);  // a Thursday
}

TEST(PathsTest, SplitsAtEitherDelimiter) {
  EXPECT_EQ(ExtractFilePath("C:\\app\\VTGuard.exe"), "C:\\app\\");
  EXPECT_EQ(ExtractFileName("/opt/app/VTGuard"), "VTGuard");
  EXPECT_EQ(ChangeFileExt("C:\\a.b\\VTGuard.exe", ".log"), "C:\\a.b\\VTGuard.log");
  EXPECT_EQ(ChangeFileExt("/a.b/VTGuard", ".log"), "/a.b/VTGuard.log");
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Linux reads this file; Windows ignores the variable and uses the real registry.
    file_ = (std::filesystem::temp_directory_path() / "vt-registry-test.reg").string();
    std::remove(file_.c_str());
    SetEnv("VT_REGISTRY_FILE", file_);
    RegistryKey::DeleteKey(RegistryHive::kCurrentUser, kPath);
  }
  void TearDown() override {
    RegistryKey::DeleteKey(RegistryHive::kCurrentUser, kPath);
    std::remove(file_.c_str());
  }
  static constexpr const char* kPath = "Software\\Morvex\\VistrelTests\\Registry";
  std::string file_;
};

TEST_F(RegistryTest, WritesReadBackAndTypesAreChecked) {
  EXPECT_EQ(RegistryKey::Open(RegistryHive::kCurrentUser, kPath), nullptr);
  auto key = RegistryKey::Create(RegistryHive::kCurrentUser, kPath);
  ASSERT_NE(key, nullptr);
  key->WriteString("Text", "C:\\dir \"quoted\" \xC3\xA9");
  key->WriteDword("Number", 0xDEADBEEF);
  key->WriteBinary("Blob", {0x00, 0x7F, 0xFF});

  auto read =
      RegistryKey::Open(RegistryHive::kCurrentUser, "software\\morvex\\vistreltests\\registry");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ReadString("text"), "C:\\dir \"quoted\" \xC3\xA9");
  EXPECT_EQ(read->ReadDword("Number"), 0xDEADBEEFu);
  EXPECT_EQ(read->ReadBinary("Blob"), (std::vector<uint8_t>{0x00, 0x7F, 0xFF}));
  EXPECT_FALSE(read->ReadDword("Missing").has_value());
  EXPECT_THROW(read->ReadDword("Text"), RegistryError);
  EXPECT_THROW(read->ReadString("Number"), RegistryError);
  EXPECT_THROW(read->WriteDword("Number", 1), RegistryError);  // opened read-only

  EXPECT_TRUE(key->DeleteValue("Number"));
  EXPECT_FALSE(read->ValueExists("Number"));
  EXPECT_TRUE(read->ValueExists("Text"));
}

}  // namespace
}  // namespace vt
