// The server probe against a server that accepts the login and then stalls
// (it never answers the creation of the client's event manager object): the
// probe answers within its time-outs on the calling thread, be it the
// program's main thread (where the library is loaded) or a worker, and sends
// the password once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "installer/halvora_server_connection.h"
#include "installer/network_frame.h"
#include "installer/server_config_probe.h"
#include "tests/client/client_fixture.h"

namespace vt {
namespace {

constexpr char kPassword[] = "s3cret-Pw";
constexpr int32_t kEventManagerClass = 0x40000000;
// The client's request time-out in this test: each stalled step costs this.
// Longer than the 5 s between two open attempts, so the request after the
// stalled one reconnects, as with the real 60 s.
constexpr uint32_t kTimeOutMs = 5200;

std::string Probe(const std::string& port) {
  NetworkCallFrame frame;
  return ReadServerConfig("127.0.0.2", port, kPassword,
                          [](const std::string& a, const std::string& p, const std::string& pw) {
                            return std::make_unique<THalvoraServerConnection>(a, p, pw, kTimeOutMs);
                          });
}

TEST(ServerProbeStall, AnswersInBoundedTimeWithThePasswordSentOnce) {
  for (const bool on_main_thread : {true, false}) {
    SCOPED_TRACE(on_main_thread ? "main thread" : "worker thread");
    hvpeer::PeerSettings settings;
    settings.listen = "127.0.0.2";
    settings.users["admin"] = kPassword;
    settings.unanswered_class = kEventManagerClass;
    testing::Peer peer(settings);
    std::string answer;
    if (on_main_thread) {
      answer = Probe(peer.port());
    } else {
      std::future<std::string> worker =
          std::async(std::launch::async, [&] { return Probe(peer.port()); });
      // A hang detector: the stalled steps take a few time-outs at most.
      ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      answer = worker.get();
    }
    // Logged in, then no server information: an unknown version.
    EXPECT_EQ(answer, "10~");
    EXPECT_EQ(peer.LinesWith("request 4101 ").size(), 1u);
    EXPECT_GE(peer.LinesWith("held without an answer").size(), 1u);
  }
}

}  // namespace
}  // namespace vt
