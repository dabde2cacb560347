// The packetdump tool, run as a program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;
};

// VT_BIN_DIR must expand to a string literal, and the tool binary is looked up directly in that
// directory.
std::string Tool() { return std::string(VT_BIN_DIR) + "/packetdump"; }

// Writes input to a temp file and feeds it to the tool as standard input. 2>&1 merges stderr into
// the captured text, so the error tests compare message lines. args goes into the shell line
// unquoted, so several options can be passed in one string.
Result RunTool(const std::string& args, const std::string& input) {
  const std::string in_path = ::testing::TempDir() + "packetdump_in.txt";
  std::ofstream(in_path, std::ios::binary) << input;
  const std::string cmd = "\"" + Tool() + "\" " + args + " < \"" + in_path + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  // status stays -1 when popen fails, and out stays empty.
  Result r{-1, {}};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose yields a wait status, so a failing exit shows as nonzero here, though not as the exit
  // code itself.
  r.status = pclose(p);
  return r;
}

class PacketDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when the binary was not built into this directory.
    if (!std::filesystem::exists(Tool())) GTEST_SKIP() << "packetdump not built here";
  }
};

TEST_F(PacketDumpTest, ShowsReadableJsonWithTypeWords) {
  const Result r = RunTool("--compact", "28 03 0C 01 26 02 61 62 27 01 78 0C 05");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[{\"byte\":1},{\"string\":\"ab\"},{\"x\":{\"byte\":5}}]\n");
}

TEST_F(PacketDumpTest, ReencodesBothWays) {
  // The input mixes separators: 0x prefixes, commas and runs of digits. Reencoding prints spaced
  // uppercase pairs whatever the input layout.
  EXPECT_EQ(RunTool("--reencode", "0x28,0x03 0c01 2602 6162 2701 780C05").out,
            "28 03 0C 01 26 02 61 62 27 01 78 0C 05\n");
  EXPECT_EQ(RunTool("--reencode --no-minimize", "28 01 03 05 00 00 00").out,
            "28 01 03 05 00 00 00\n");
  // Without --no-minimize, the four-byte value 03 05 00 00 00 is rewritten in its shortest form,
  // 0C 05.
  EXPECT_EQ(RunTool("--reencode", "28 01 03 05 00 00 00").out, "28 01 0C 05\n");
}

TEST_F(PacketDumpTest, ErrorsAreOneLineAndNonZero) {
  // The header claims three values but only one tag follows, so reading fails.
  Result r = RunTool("", "28 03 0C");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "packetdump: Error Reading Packet Data\n");
  r = RunTool("", "2");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "packetdump: invalid hex text: odd number of digits\n");
  r = RunTool("--bogus", "");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "packetdump: unknown option --bogus (see --help)\n");
  r = RunTool("/nonexistent/file", "");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "packetdump: cannot open /nonexistent/file\n");
}

}  // namespace
