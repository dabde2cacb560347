// Pieces of the monitoring-server client tests: the server's registry
// settings written through the platform's registry (natively into a stand-in
// file of this test program, under Windows into the real 64-bit view), the
// peer's test requests, and the fixture of the server client's tests.
#ifndef VT_TESTS_SERVER_CLIENT_SERVER_CLIENT_FIXTURE_H_
#define VT_TESTS_SERVER_CLIENT_SERVER_CLIENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/main_thread.h"
#include "platform/data_protection.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server_client/halvora_client.h"
#include "server_client/server_settings.h"
#include "tests/client/client_fixture.h"

namespace vt::testing {

constexpr char kOptionsKey[] = "SOFTWARE\\Morvex\\Halvora\\15\\HVServer\\Options";
constexpr char kCredential[] = "lacu-\xC3\xA9-credential-77";
// Loopback, but not an address of the local-user login.
constexpr char kOtherLoopback[] = "127.0.0.2";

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

// Serves the main thread's queue until `done` or `ms` have passed.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!CheckSynchronize(5)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A login handler that counts its calls and logs in as admin.
struct PasswordLogin {
  std::string password = "secret";
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-99};

  TAuthenticateEvent Handler() {
    return [this](IHVClient& sender, bool& authenticated) {
      ++calls;
      std::string token;
      result = sender.Login("admin", password, token);
      authenticated = result == 0;
    };
  }
};

// The server client's tests run on the main thread, whose queue carries the
// client's notifications, with registry settings of their own.
class HalvoraClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(IsMainThread()); }

  // A client of `peer` on 127.0.0.1, where the local-user login runs, that
  // asks `login` when that login is not enough. Not opened.
  static RefPtr<IHVClient> NewLocalClient(const Peer& peer, PasswordLogin& login) {
    RefPtr<IHVClient> client = NewHalvoraClient("127.0.0.1", peer.port(), 0, false, false, true);
    client->SetOnAuthenticateNeeded(login.Handler());
    return client;
  }
  // The same with the registry holding the peer's credential, opened.
  RefPtr<IHVClient> OpenLocalClient(const Peer& peer, PasswordLogin& login) {
    registry_.SetCredential(kCredential);
    RefPtr<IHVClient> client = NewLocalClient(peer, login);
    client->Open();
    return client;
  }

  ServerRegistry registry_;
};

}  // namespace vt::testing

#endif  // VT_TESTS_SERVER_CLIENT_SERVER_CLIENT_FIXTURE_H_
