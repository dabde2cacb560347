/*
 * Tests the hvpeer settings readers. ParseSettingsJson fills a PeerSettings from JSON text and
 * answers an empty string on success or a one-line error. LoadSettingsFile reads a file, passes
 * its text on, and puts the file's path in front of each error. ParseCommandLine applies options,
 * a settings file and environment variables. Each case starts from a fresh default PeerSettings,
 * so any key the text leaves out shows its default. The checks compare exact error texts, so any
 * change to a message in the settings code has to be made here too.
 */
#include "tools/hvpeer/peer_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vt::hvpeer {
namespace {

// The first parse covers texts, integers, the users object and the nested web_access and
// server_status objects. The second parse covers the remaining keys on its own object, so neither
// parse depends on the other's values.
TEST(PeerSettingsTest, JsonSettings) {
  PeerSettings s;
  // "hello" is given as the empty text. It must read without error and leave hello empty.
  ASSERT_EQ(ParseSettingsJson(R"({"listen":"127.0.0.2","port":0,"hello":"","cipher":2,
      "version":"9.1","users":{"admin":"a","guest":"g"},"wrong_password_result":-5,
      "threads":3,"start_timeout_ms":500,
      "web_access":{"UseSSL":-1,"HttpsPort":1443},
      "server_status":{"CurrentAtlasName":"Lab","AtlasIsLoading":true}})",
                              s),
            "");
  EXPECT_EQ(s.listen, "127.0.0.2");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.hello, "");
  EXPECT_EQ(s.cipher, 2);
  EXPECT_EQ(s.version, "9.1");
  EXPECT_EQ(s.users.size(), 2u);
  EXPECT_EQ(s.users["guest"], "g");
  EXPECT_EQ(s.wrong_password_result, -5);
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.start_timeout_ms, 500u);
  EXPECT_EQ(s.web_access.use_ssl, -1);
  EXPECT_EQ(s.web_access.https_port, 1443);
  EXPECT_EQ(s.web_access.http_port, 80);  // missing keys keep their value
  EXPECT_EQ(s.status.current_atlas_name, "Lab");
  EXPECT_TRUE(s.status.atlas_is_loading);

  PeerSettings t;
  ASSERT_EQ(ParseSettingsJson(R"({"local_credential":"c","login_exception":"E","login_drop":true,
      "mib_version":9,"server_status":{"ValueCount":15,"LoadingMs":2500}})",
                              t),
            "");
  EXPECT_EQ(t.local_credential, "c");
  EXPECT_EQ(t.login_exception, "E");
  EXPECT_TRUE(t.login_drop);
  EXPECT_EQ(t.mib_version, 9);
  EXPECT_EQ(t.status.value_count, 15);
  EXPECT_EQ(t.status.loading_ms, 2500u);
}

TEST(PeerSettingsTest, EmptyObjectsAndArraysReadAsNothingGiven) {
  // Two atlases with empty group arrays read as nothing given. A single atlas with an empty array
  // is rejected in BadJsonIsAClearError.
  for (const char* json : {"{\"users\":{}}", "{ \"users\" : { } }", "{\"users\":{},\"port\":7}",
                           "{\"atlas_options\":{\"1\":[],\"2\":[]}}", "{\"atlas_options\":{}}"}) {
    SCOPED_TRACE(json);
    PeerSettings s;
    EXPECT_EQ(ParseSettingsJson(json, s), "");
    EXPECT_TRUE(s.users.empty());
    // atlas_options is reached through ->, so a default PeerSettings holds an atlas_options object
    // even when the text names none.
    EXPECT_EQ(s.atlas_options->GroupCount(1), 0u);
  }
}

TEST(PeerSettingsTest, ProfileAndServerValuesAndTheHelpsExample) {
  PeerSettings s;
  // Inside the raw string, D:\\Hv is a JSON escape that reads as a single backslash, which matches
  // the C++ literal "D:\\Hv" checked below.
  ASSERT_EQ(ParseSettingsJson(R"({"current_user":{"AccessProfile":4,"orgId":-2,"Name":"jo",
      "FullName":"Jo Doe"},"install_path":"D:\\Hv","local_server_port":12010})",
                              s),
            "");
  EXPECT_EQ(s.current_user.access_profile, 4);
  EXPECT_EQ(s.current_user.org_id, -2);
  EXPECT_EQ(s.current_user.name, "jo");
  EXPECT_EQ(s.current_user.full_name, "Jo Doe");
  EXPECT_EQ(s.install_path, "D:\\Hv");
  EXPECT_EQ(s.local_server_port, 12010);
  // Each bad text puts a wrong type or an out-of-range value in one of the keys just read. Only a
  // non-empty error is required here, not its wording.
  for (const char* bad : {R"({"current_user":{"Name":1}})", R"({"local_server_port":-1})",
                          R"({"install_path":[]})", R"({"current_user":[]})"}) {
    PeerSettings t;
    EXPECT_NE(ParseSettingsJson(bad, t), "") << bad;
  }
  // The example in --help is a settings file that reads.
  const std::string usage = kUsage;
  // The example is cut from kUsage, from the first '{' after the settings-file heading up to the
  // blank line before "requests answered". Both markers must stay in the help text, or the asserts
  // below fail.
  const size_t from = usage.find('{', usage.find("settings file (every key optional):"));
  const size_t to = usage.find("\n\nrequests answered");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  PeerSettings example;
  EXPECT_EQ(ParseSettingsJson(usage.substr(from, to - from), example), "");
  EXPECT_EQ(example.current_user.full_name, "Administrator");
  // The example gives no install path other than the default one.
  EXPECT_EQ(example.install_path, PeerSettings().install_path);
  EXPECT_EQ(example.atlas_options->GroupCount(1), 1u);
}

TEST(PeerSettingsTest, BadJsonIsAClearError) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Type and range errors name the key and what it must be; a quoted "3" is not taken as an
  // integer. Parser errors give the byte offset where reading stopped. For example, {"port": is 8
  // bytes long, so the error is at offset 8. The cut multi-byte byte sits after the 10 bytes of
  // {"hello":", which gives offset 10. ValueCount 7 is inside 5 to 15 but is not an allowed count,
  // so it gets a different message than 16.
  const Case cases[] = {
      {"[1]", "the settings must be a JSON object"},
      {"{\"port\":70000}", "\"port\" must be an integer from 0 to 65535"},
      {"{\"cipher\":4}", "\"cipher\" must be an integer from 0 to 3"},
      {"{\"cipher\":\"3\"}", "\"cipher\" must be an integer from 0 to 3"},
      {"{\"hello\":5}", "\"hello\" must be a text"},
      {"{\"users\":[\"admin\"]}", "\"users\" must be an object"},
      {"{\"users\":{\"admin\":1}}", "every user's password must be a text"},
      {"{\"server_status\":{\"AtlasIsLoading\":1}}", "\"AtlasIsLoading\" must be true or false"},
      {"{\"threads\":0}", "\"threads\" must be an integer from 1 to 4096"},
      {"{\"port\":", "invalid JSON at offset 8: Invalid value."},
      // Cut inside a multi-byte sequence: the check stops at the text's end.
      {"{\"hello\":\"\xf2", "invalid JSON at offset 10: Invalid encoding in string."},
      {"{\"server_status\":{\"ValueCount\":7}}", "\"ValueCount\" must be 5, 10, 14 or 15"},
      {"{\"server_status\":{\"ValueCount\":16}}", "\"ValueCount\" must be an integer from 5 to 15"},
      {"{\"server_status\":{\"LoadingMs\":-1}}",
       "\"LoadingMs\" must be an integer from 0 to 3600000"},
      {"{\"login_drop\":1}", "\"login_drop\" must be true or false"},
      {"{\"local_credential\":5}", "\"local_credential\" must be a text"},
      // The only member, empty: the text tells an array from an object.
      {"{\"users\":[]}", "\"users\" must be an object"},
      {"{\"users\" : [ ] }\n", "\"users\" must be an object"},
      {"{\"users\":[],\"port\":1}", "\"users\" must be an object"},
      {"{\"atlas_options\":{\"1\":{\"Name\":\"G\"}}}",
       "the atlas options of an atlas must be an array of groups"},
      // As the only atlas, an empty array cannot be told from an empty object.
      {"{\"atlas_options\":{\"1\":[]}}",
       "the atlas options of an atlas must be an array of groups"},
      {"{\"atlas_options\":{\"1\":[{\"Values\":{}}]}}",
       "every atlas options group must be an object with a text \"Name\""},
      // Texts in the date form are read as dates, so their text is lost.
      {"{\"version\":\"2024-01-31T10:00:00Z\"}",
       "\"version\" must be a text that is not a date and time"},
  };
  // Each case parses into a new PeerSettings, so no value is left over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PeerSettings s;
    EXPECT_EQ(ParseSettingsJson(c.json, s), c.error);
  }
}

// The file is written in binary mode and truncated, so embedded NUL bytes and exact sizes are kept
// and a rerun replaces the old file. Returns the full path under the test temp directory.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

TEST(PeerSettingsTest, HostileFilesAreOneLineErrors) {
  // 600 nested arrays inside an object, which is far past the 256 levels named in the expected
  // error.
  const std::string deep_text = std::string(600, '[') + std::string(600, ']');
  // 300 nested objects inside a group's Values, so the depth limit holds inside atlas options as
  // well as at the top.
  std::string deep_atlas = R"({"atlas_options":{"1":[{"Name":"G","Values":)";
  for (int i = 0; i < 300; ++i) deep_atlas += "{\"a\":";
  deep_atlas += "1" + std::string(300, '}') + "}]}}";
  // An existing directory, used as a settings path that cannot be read as a file.
  const std::string directory = ::testing::TempDir() + "hvpeer_settings_dir";
  std::filesystem::create_directories(directory);
  struct Case {
    std::string path;
    std::string error;
  };
  // One million unclosed '[' fail at offset 1000000, which is the text's end. In the UTF-8 file,
  // the bad byte follows the 12 bytes of {"hello":"ab. In the NUL file, the NUL follows the 10
  // bytes of {"port":1}. The large file is two bytes over kMaxSettingsBytes. /dev/zero never ends,
  // so the size limit must stop the reading.
  const Case cases[] = {
      {WriteFile("hvpeer_open.json", std::string(1000000, '[')),
       "invalid JSON at offset 1000000: Invalid value."},
      {WriteFile("hvpeer_deep.json", "{\"a\":" + deep_text + "}"),
       "invalid JSON: nested too deeply (a packet holds at most 256 levels)"},
      {WriteFile("hvpeer_deep_atlas.json", deep_atlas),
       "invalid JSON: nested too deeply (a packet holds at most 256 levels)"},
      {WriteFile("hvpeer_utf8.json", "{\"hello\":\"ab\xff\xfe\"}"),
       "invalid JSON at offset 12: Invalid encoding in string."},
      {WriteFile("hvpeer_nul.json", std::string("{\"port\":1}\0{", 12)), "a NUL byte at offset 10"},
      {WriteFile("hvpeer_large.json", std::string(kMaxSettingsBytes, ' ') + "{}"),
       "larger than 1 MB"},
#ifndef _WIN32
      {"/dev/zero", "larger than 1 MB"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PeerSettings s;
    // Every error from these files has "settings file <path>: " in front of it.
    EXPECT_EQ(LoadSettingsFile(c.path, s), "settings file " + c.path + ": " + c.error);
  }
  PeerSettings s;
  // A path that cannot be read gets this message without the prefix, the same one a missing file
  // gets in BadCommandLines.
  EXPECT_EQ(LoadSettingsFile(directory, s), "cannot read the settings file " + directory);
  // Exactly at the limit still reads.
  const std::string full =
      WriteFile("hvpeer_full.json", "{\"port\":5" + std::string(kMaxSettingsBytes - 11, ' ') + "}");
  // s is reused from the directory check. A success with port 5 shows that the whole file, up to
  // its closing brace, was read.
  EXPECT_EQ(LoadSettingsFile(full, s), "");
  EXPECT_EQ(s.port, 5);
}

#ifndef _WIN32
// The admin password comes from the file unless kPasswordVariable is set, and --password wins over
// both. The local credential comes from the file unless kLocalCredentialVariable is set. These
// checks set process environment variables, so both are cleared at the end, and the test is built
// only where setenv exists.
TEST(PeerSettingsTest, SecretsFromTheEnvironmentOrTheFile) {
  const std::string path = WriteFile(
      "hvpeer_secrets.json", R"({"users": {"admin": "from-file"}, "local_credential": "file-c"})");
  struct Case {
    const char* password_variable;
    std::vector<std::string> args;
    std::string password, credential;
  };
  const Case cases[] = {
      {nullptr, {"--settings", path}, "from-file", "file-c"},
      {"from-env", {"--settings", path}, "from-env", "file-c"},
      {"from-env", {"--settings", path, "--password", "cli"}, "cli", "file-c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Each case sets or clears the variable before parsing, so a value from an earlier case cannot
    // carry over.
    if (c.password_variable)
      ::setenv(kPasswordVariable, c.password_variable, 1);
    else
      ::unsetenv(kPasswordVariable);
    PeerSettings s;
    bool help = false;
    EXPECT_EQ(ParseCommandLine(c.args, s, help), "");
    EXPECT_EQ(s.users["admin"], c.password);
    EXPECT_EQ(s.local_credential, c.credential);
  }
  ::setenv(kLocalCredentialVariable, "env-c", 1);
  PeerSettings s;
  bool help = false;
  // kPasswordVariable still holds the last case's value here; only the credential, taken from the
  // environment over the file's, is checked.
  EXPECT_EQ(ParseCommandLine({"--settings", path}, s, help), "");
  EXPECT_EQ(s.local_credential, "env-c");
  ::unsetenv(kPasswordVariable);
  ::unsetenv(kLocalCredentialVariable);
}
#endif

// --cipher comes before --settings and still beats the file's cipher 1, so options win whatever
// their order. Port and version come only from the file. help starts true to show that
// ParseCommandLine clears it.
TEST(PeerSettingsTest, OptionsWinOverTheSettingsFile) {
  const std::string path = ::testing::TempDir() + "hvpeer_settings.json";
  {
    // The stream is closed at the end of the block, so the file is complete before
    // ParseCommandLine reads it.
    std::ofstream out(path);
    out << R"({"port": 1000, "cipher": 1, "version": "1.0", "users": {"admin": "file"}})";
  }
  PeerSettings s;
  bool help = true;
  ASSERT_EQ(ParseCommandLine({"--cipher", "3", "--settings", path, "--password", "cli"}, s, help),
            "");
  EXPECT_FALSE(help);
  EXPECT_EQ(s.port, 1000);
  EXPECT_EQ(s.cipher, 3);
  EXPECT_EQ(s.version, "1.0");
  EXPECT_EQ(s.users["admin"], "cli");
}

TEST(PeerSettingsTest, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Value errors repeat the bad value. A missing value or an unknown option points to --help.
  const Case cases[] = {
      {{"--port", "x"}, "invalid port: x"},
      {{"--port", "65536"}, "invalid port: 65536"},
      {{"--cipher", "-1"}, "invalid cipher (0-3): -1"},
      {{"--threads", "0"}, "invalid thread count: 0"},
      {{"--status-values", "11"}, "invalid status value count (5, 10, 14 or 15): 11"},
      {{"--loading-ms", "-5"}, "invalid loading time: -5"},
      {{"--port"}, "missing value for --port (see --help)"},
      {{"--bogus", "1"}, "unknown option --bogus (see --help)"},
      {{"--settings", "/nonexistent/hvpeer.json"},
       "cannot read the settings file /nonexistent/hvpeer.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    PeerSettings s;
    bool help = false;
    EXPECT_EQ(ParseCommandLine(c.args, s, help), c.error);
  }
  PeerSettings s;
  bool help = false;
  // --help on its own sets help and is not an error.
  EXPECT_EQ(ParseCommandLine({"--help"}, s, help), "");
  EXPECT_TRUE(help);
}

}  // namespace
}  // namespace vt::hvpeer
