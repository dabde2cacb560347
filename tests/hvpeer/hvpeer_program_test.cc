// The hvpeer program itself, started on a free port and spoken to over
// loopback with the client channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/ticks.h"
#include "packets/packet_json.h"
#include "platform/socket.h"
#include "transport/ip_transport_channel.h"
#include "transport/stream_message_channel.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vt {
namespace {

#ifndef _WIN32

// The hello the program expects when no settings file sets another.
constexpr char kHello[] = "MORVEX HALVORA 15";
// The tests check that this text never appears in the program's log.
constexpr char kPassword[] = "pw-that-must-not-be-logged";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One hvpeer process on a free port of 127.0.0.1.
class PeerProcess {
 public:
  // Forks and executes the hvpeer binary with port 0 and a port file, followed by the extra
  // arguments; the child's standard error goes to a per-instance .err file and its standard output
  // is discarded.
  explicit PeerProcess(std::vector<std::string> args) {
    static std::atomic<int> counter{0};
    // The process id plus a static counter make the file names unique across instances in one run.
    const std::string base = ::testing::TempDir() + "hvpeer_" + std::to_string(getpid()) + "_" +
                             std::to_string(counter++);
    port_file_ = base + ".port";
    err_file_ = base + ".err";
    // A port file left by an earlier run is removed, so a stale port is never read.
    std::remove(port_file_.c_str());
    std::vector<std::string> argv = {std::string(VT_BIN_DIR) + "/hvpeer", "--port", "0",
                                     "--port-file", port_file_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      FILE* err = std::freopen(err_file_.c_str(), "w", stderr);
      FILE* out = std::freopen("/dev/null", "w", stdout);
      (void)err;
      (void)out;
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      // execv returns only on failure, and the child then exits with 127.
      execv(raw[0], raw.data());
      _exit(127);
    }
    // Polls up to 1000 times, 10 ms apart, for a port file ending in a newline, which marks the
    // write as complete; a child that exits first, as with bad arguments, ends the wait with
    // port() empty.
    for (int i = 0; i < 1000 && port_.empty(); ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      std::string text = ReadFile(port_file_);
      if (!text.empty() && text.back() == '\n') port_ = text.substr(0, text.size() - 1);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PeerProcess() {
    // A child still running is killed and reaped, so no server outlives the test.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& port() const { return port_; }
  std::string Log() const { return ReadFile(err_file_); }

  // Sends `signal` and waits up to 10 s; the exit code, or -1.
  int Stop(int signal = SIGTERM) {
    // A child already reaped while waiting for the port is not signalled again, and its saved
    // status is reported.
    if (!exited_) kill(pid_, signal);
    for (int i = 0; i < 1000; ++i) {
      if (exited_ || waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        // A normal exit returns its code; death by a signal returns -1.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string port_file_, err_file_, port_;
};

using Client = RefPtr<TStreamMessageDataClientChannel>;

Client Connect(const std::string& port, const std::string& host = "127.0.0.1",
               const std::string& hello = kHello) {
  // A failure to open the connection or to complete the hello returns an empty client.
  Client client(
      new TStreamMessageDataClientChannel(std::make_unique<TIpTransportChannel>(), "RAW", 0));
  client->SetURL(host + ":" + port);
  if (!client->Open()) return Client();
  bool valid = false;
  if (!client->StartConnection(hello, valid)) return Client();
  return client;
}

// Reads in 50 ms steps until a packet arrives, a read fails, or the timeout passes; alive receives
// whether the last read still succeeded, which the stop tests use to detect a closed connection.
PacketPtr Receive(IMessageChannel& channel, uint32_t timeout_ms = 20000, bool* alive = nullptr) {
  const uint32_t start = TickNow();
  PacketPtr data;
  bool ok = true;
  while (ok && TickDiff(start, TickNow()) < timeout_ms) {
    ok = channel.ReadChannelData(50, data);
    if (data) break;
  }
  if (alive) *alive = ok;
  return data;
}

// Sends one packet built from JSON and returns the reply as JSON, or a marker string when the send
// fails or nothing comes back.
std::string Ask(IMessageChannel& channel, const std::string& json) {
  if (!channel.SendMessage(PacketFromJSON(json))) return "send failed";
  PacketPtr reply = Receive(channel);
  return reply ? TJSONConverter::ToJSON(reply, false, false) : "no reply";
}

TEST(HvpeerProgramTest, EachCipherWithLoginVersionAndLargeEchoes) {
  // Each cipher from 0 to 3 gets a fresh peer, and the client's negotiated encryption must match
  // the number passed on the command line.
  for (int cipher = 0; cipher <= 3; ++cipher) {
    SCOPED_TRACE(cipher);
    PeerProcess peer(
        {"--cipher", std::to_string(cipher), "--password", kPassword, "--version", "15.4.0.7"});
    ASSERT_FALSE(peer.port().empty()) << peer.Log();
    // By name the client also compresses what it sends.
    Client client = Connect(peer.port(), cipher == 2 ? "localhost" : "127.0.0.1");
    ASSERT_TRUE(client) << peer.Log();
    EXPECT_EQ(client->GetEncryption(), static_cast<TEncryptionType>(cipher));
    // A wrong password answers with an empty token and 2 as the last field; the right one returns
    // a quoted token and 0.
    EXPECT_EQ(Ask(*client, "[1,4101,1,\"admin\",\"wrong\"]"), "[1,0,\"\",2]");
    std::string login = Ask(*client, std::string("[2,4101,1,\"admin\",\"") + kPassword + "\"]");
    EXPECT_EQ(login.substr(0, 6), "[2,0,\"");
    EXPECT_EQ(login.substr(login.size() - 4), "\",0]");
    EXPECT_EQ(Ask(*client, "[3,4117,1]"),
              "[3,0,{\"Version\":\"15.4.0.7\",\"ServerName\":\"hvpeer\"}]");

    // Large messages each way, in parts, compressible or not (several MB
    // without a cipher; less with one, whose one block call per byte is slow
    // under the sanitizers).
    const size_t big = cipher == 0 ? 3 * 1024 * 1024 + 17 : 700 * 1024 + 17;
    TByteArray noise(big);
    uint32_t x = 12345;
    // The top byte of a linear congruential sequence gives bytes that hardly compress, while the
    // run of z characters compresses well.
    for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    PacketPtr echo = NewPacket();
    // Request 65000 echoes: the reply holds the same id, then 0, then the parameters unchanged,
    // like the JSON replies.
    echo->Put(Variant(uint16_t{4}));
    echo->Put(Variant(uint16_t{65000}));
    echo->Put(Variant(int32_t{1}));
    echo->Put(noise);
    echo->Put(Variant(std::string(big - 17, 'z')));
    ASSERT_TRUE(client->SendMessage(echo));
    PacketPtr back = Receive(*client);
    ASSERT_TRUE(back);
    back->Reset();
    EXPECT_EQ(back->GetAsInt(), 4);
    EXPECT_EQ(back->GetAsInt(), 0);
    EXPECT_TRUE(back->GetAsByteArray() == noise);
    EXPECT_EQ(back->GetAsStr().size(), big - 17);

    client->Close();
    EXPECT_EQ(peer.Stop(), 0);
    const std::string log = peer.Log();
    EXPECT_NE(log.find("start accepted"), std::string::npos) << log;
    EXPECT_NE(log.find("request 4101 id 2: login \"admin\" accepted"), std::string::npos) << log;
    // The password given on the command line must not appear anywhere in the log.
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  }
}

TEST(HvpeerProgramTest, ASilentClientDelaysNobody) {
  PeerProcess peer({"--password", kPassword});
  ASSERT_FALSE(peer.port().empty());
  // One client stops in the middle of its hello, another after it.
  TCustomIpClient silent;
  silent.SetRemoteHost("127.0.0.1");
  silent.SetRemotePort(peer.port());
  ASSERT_TRUE(silent.Connect());
  ASSERT_EQ(silent.SendBuf("MORVEX", 6), 6);
  Client stalled = Connect(peer.port());
  ASSERT_TRUE(stalled);
  // Two bytes of a frame header after a completed hello leave this connection waiting for the
  // rest.
  ASSERT_EQ(stalled->GetChannel()->GetDataStream().Write("\x40\x00", 2), 2);  // half a header

  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Six clients send five echo requests each, with ids unique across threads; all 30 must be
  // answered while the two stalled connections stay open.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      Client client = Connect(peer.port());
      if (!client) return;
      for (int r = 0; r < 5; ++r) {
        std::string id = std::to_string(i * 10 + r + 1);
        if (Ask(*client, "[" + id + ",65000,1,\"x\"]") == "[" + id + ",0,\"x\"]") ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 30);
  // A stop closes the waiting connections too, quickly.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(peer.Stop(SIGINT), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  bool alive = true;
  Receive(*stalled, 5000, &alive);
  EXPECT_FALSE(alive);
}

TEST(HvpeerProgramTest, StopClosesEveryConnectionAndLogsEach) {
  PeerProcess peer({"--cipher", "3"});
  ASSERT_FALSE(peer.port().empty());
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(peer.port()));
    ASSERT_TRUE(clients.back());
    // Request 4113 answers 1, 2 and 3 for the first, second and third client in turn.
    EXPECT_EQ(Ask(*clients.back(), "[1,4113,1]"), "[1,0," + std::to_string(i + 1) + "]");
  }
  EXPECT_EQ(Ask(*clients[0], "[2,4101,1,\"admin\",\"x\"]"), "[2,0,\"\",2]");  // no users
  // The wrong hello is refused; its connection is the fourth closed line counted below, along with
  // the three clients.
  EXPECT_FALSE(Connect(peer.port(), "127.0.0.1", "WRONG HELLO"));
  EXPECT_EQ(peer.Stop(), 0);
  for (Client& c : clients) {
    bool alive = true;
    Receive(*c, 5000, &alive);
    EXPECT_FALSE(alive);
  }
  const std::string log = peer.Log();
  size_t closed = 0;
  for (size_t at = log.find("closed: "); at != std::string::npos; at = log.find("closed: ", at + 1))
    ++closed;
  EXPECT_EQ(closed, 4u) << log;
  EXPECT_NE(log.find("server stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("start hello rejected, hello \"WRONG HELLO\""), std::string::npos) << log;
  EXPECT_NE(log.find("no users configured"), std::string::npos) << log;
  EXPECT_NE(log.find("hvpeer: stopped"), std::string::npos) << log;
}

TEST(HvpeerProgramTest, SettingsFileAndBadArguments) {
  const std::string path = ::testing::TempDir() + "hvpeer_program_settings.json";
  {
    std::ofstream out(path);
    // Sets another hello, one user, cipher 1 and web access options that the client reads back,
    // where HttpPort, absent here, comes back as 80.
    out << R"({"hello": "OTHER HELLO", "users": {"admin": "a"}, "cipher": 1,
               "web_access": {"UseSSL": -1, "HttpsPort": 9443}})";
  }
  PeerProcess peer({"--settings", path});
  ASSERT_FALSE(peer.port().empty()) << peer.Log();
  EXPECT_FALSE(Connect(peer.port()));  // the default hello is not the one set
  Client client = Connect(peer.port(), "127.0.0.1", "OTHER HELLO");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->GetEncryption(), encTea);
  EXPECT_EQ(Ask(*client,
                "[1,4114,1,12289,\"{936781F5-D672-4113-8D7E-1A4CFF434122}\","
                "{\"GetOption\":\"WebAccess\"}]"),
            "[1,0,{\"UseSSL\":-1,\"HttpsPort\":9443,\"HttpPort\":80}]");
  EXPECT_EQ(peer.Stop(), 0);

  // A cipher outside 0 to 3 makes the program exit with code 2 before writing a port file.
  PeerProcess bad({"--cipher", "9"});
  EXPECT_TRUE(bad.port().empty());
  EXPECT_EQ(bad.Stop(), 2);
  EXPECT_NE(bad.Log().find("hvpeer: invalid cipher (0-3): 9"), std::string::npos);

  // An endless settings file: one line and exit code 2, not a growing read.
  PeerProcess endless({"--settings", "/dev/zero"});
  EXPECT_TRUE(endless.port().empty());
  EXPECT_EQ(endless.Stop(), 2);
  // The read stops at 1 MB, and the log holds exactly this one line.
  EXPECT_EQ(endless.Log(), "hvpeer: settings file /dev/zero: larger than 1 MB\n");
}

#endif  // _WIN32

}  // namespace
}  // namespace vt
