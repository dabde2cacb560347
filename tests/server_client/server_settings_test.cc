#include "server_client/server_settings.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#endif

#include "tests/server_client/server_client_fixture.h"

namespace vt::testing {
namespace {

TEST(ServerSettings, PortTexts) {
  struct Case {
    const char* text;
    int32_t port;
  } cases[] = {{"12345", 12345}, {"1", 1},     {"65535", 65535}, {"+80", 80}, {"0", 0},
               {"65536", 0},     {"99999", 0}, {"123456", 0},    {"", 0},     {"abc", 0},
               {"12a", 0},       {" 12", 0},   {"12 ", 0},       {"-1", 0},   {"0x50", 0},
               {"+", 0},         {"1.5", 0},   {"00080", 80}};
  for (const Case& c : cases) EXPECT_EQ(ParsePortText(c.text), c.port) << '"' << c.text << '"';
}

TEST(ServerSettings, RegistryPortFallsBackToTheDefault) {
  ServerRegistry registry;
  EXPECT_EQ(RegistryServerPort(), 12009);  // no key
  registry.CreateEmptyKeys();
  EXPECT_EQ(RegistryServerPort(), 12009);  // no value
  struct Case {
    const char* text;
    int32_t port;
  } cases[] = {{"23456", 23456}, {"not a port", 12009}, {"70000", 12009}, {"", 12009}};
  for (const Case& c : cases) {
    registry.SetPortText(c.text);
    EXPECT_EQ(RegistryServerPort(), c.port) << c.text;
  }
  registry.SetPortNumber(3456);
  EXPECT_EQ(RegistryServerPort(), 3456);
  registry.SetPortNumber(0);
  EXPECT_EQ(RegistryServerPort(), 12009);
}

TEST(ServerSettings, LocalAccessCredential) {
  ServerRegistry registry;
  EXPECT_EQ(ReadLocalAccessCredential().str(), "");  // no key
  registry.CreateEmptyKeys();
  EXPECT_EQ(ReadLocalAccessCredential().str(), "");  // no value
  registry.SetCredential(kCredential);
  EXPECT_EQ(ReadLocalAccessCredential().str(), kCredential);
  registry.SetCredentialText("a text, not bytes");
  EXPECT_EQ(ReadLocalAccessCredential().str(), "");
#ifndef _WIN32
  // Natively the stored bytes are the text itself: a terminating zero and
  // an odd last byte are not part of it.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {{{'a', 0, 'b', 0, 0, 0}, "ab"},
               {{'a', 0, 'b'}, "a"},
               {{}, ""},
               {{0x3D, 0xD8}, "\xEF\xBF\xBD"}};
  for (const Case& c : cases) {
    registry.SetCredentialBytes(c.bytes);
    EXPECT_EQ(ReadLocalAccessCredential().str(), c.text);
  }
#else
  // Bytes this machine never protected.
  registry.SetCredentialBytes({1, 2, 3, 4});
  EXPECT_EQ(ReadLocalAccessCredential().str(), "");
#endif
}

#ifndef _WIN32
// Natively the stand-in holds the credential in clear: whatever the umask,
// and whatever waits at the temporary name, only the owner can read it.
TEST(ServerSettings, TheStandInFileWithTheCredentialIsTheOwnersOnly) {
  ServerRegistry registry;
  const std::string file = std::getenv("VT_REGISTRY_FILE");
  const std::string decoy = file + ".decoy";
  std::remove(decoy.c_str());
  { std::ofstream(decoy) << ""; }
  std::remove((file + ".tmp").c_str());
  ASSERT_EQ(symlink(decoy.c_str(), (file + ".tmp").c_str()), 0);
  const mode_t old_mask = umask(0);
  registry.SetCredential(kCredential);
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(decoy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // not written through the link
  EXPECT_EQ(ReadLocalAccessCredential().str(), kCredential);
  std::remove(decoy.c_str());
}
#endif

}  // namespace
}  // namespace vt::testing
