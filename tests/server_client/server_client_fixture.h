// Pieces of the monitoring-server client tests: the server's registry
// settings written through the platform's registry (natively into a stand-in
// file of this test program, under Windows into the real 64-bit view), and
// the peer's test requests.
#ifndef VT_TESTS_SERVER_CLIENT_SERVER_CLIENT_FIXTURE_H_
#define VT_TESTS_SERVER_CLIENT_SERVER_CLIENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server_client/server_settings.h"
#include "tests/client/client_fixture.h"

namespace vt::testing {

constexpr char kOptionsKey[] = "SOFTWARE\\Morvex\\Halvora\\15\\HVServer\\Options";
constexpr char kCredential[] = "lacu-\xC3\xA9-credential-77";

// The server's settings for one test; gone again at its end.
class ServerRegistry {
 public:
  ServerRegistry() {
#ifndef _WIN32
    file_ = ::testing::TempDir() + "server_client_registry.reg";
    std::remove(file_.c_str());
    SetEnv("VT_REGISTRY_FILE", file_);
#endif
    Clear();
  }
  ~ServerRegistry() {
    Clear();
#ifndef _WIN32
    SetEnv("VT_REGISTRY_FILE", "");
    std::remove(file_.c_str());
#endif
  }

  void SetPortText(const std::string& text) {
    Key(kServerConfigurationKey)->WriteString("Port", text);
  }
  void SetPortNumber(uint32_t port) { Key(kServerConfigurationKey)->WriteDword("Port", port); }
  // The credential as the server stores it: UTF-16 text, protected.
  void SetCredential(const std::string& utf8) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    std::vector<uint8_t> bytes;
    for (char16_t c : wide) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    SetCredentialBytes(ProtectMachineData(bytes));
  }
  void SetCredentialBytes(const std::vector<uint8_t>& bytes) {
    Key(kServerKey)->WriteBinary("lacu", bytes);
  }
  void SetCredentialText(const std::string& text) { Key(kServerKey)->WriteString("lacu", text); }
  // Only the key, no values.
  void CreateEmptyKeys() {
    Key(kServerConfigurationKey);
    Key(kServerKey);
  }

  void Clear() {
    for (const char* path : {kServerConfigurationKey, kOptionsKey, kServerKey})
      RegistryKey::DeleteKey(RegistryHive::kLocalMachine, path, RegistryView::k64);
  }

 private:
  std::unique_ptr<RegistryKey> Key(const char* path) {
    std::unique_ptr<RegistryKey> key =
        RegistryKey::Create(RegistryHive::kLocalMachine, path, RegistryView::k64);
    EXPECT_TRUE(key) << path;
    return key;
  }

  std::string file_;
};

inline hvpeer::PeerSettings PeerWithCredential(const std::string& listen = "127.0.0.1") {
  hvpeer::PeerSettings s = Peer::Defaults();
  s.listen = listen;
  s.local_credential = kCredential;
  return s;
}

// A test request to the peer on a connection of its own.
inline PacketPtr AskPeer(const std::string& port, uint32_t code, const TVariantArray& values = {},
                         const std::string& host = "127.0.0.1") {
  RefPtr<TCustomClient> c = NewClient(port, kHello, host);
  c->Open();
  PacketPtr reply = NewPacket();
  EXPECT_EQ(c->DoRequest(code, Params(values), reply), 0);
  c->Close();
  return reply;
}

inline std::string AnnouncedApplication(const std::string& port,
                                        const std::string& host = "127.0.0.1") {
  PacketPtr reply = AskPeer(port, hvpeer::kAnnouncedApplication, {}, host);
  return reply->Eof() ? std::string("<no reply>") : reply->GetAsStr();
}

}  // namespace vt::testing

#endif  // VT_TESTS_SERVER_CLIENT_SERVER_CLIENT_FIXTURE_H_
