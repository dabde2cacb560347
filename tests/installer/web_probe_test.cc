// CheckHalvoraWebAppServerConnection against a stand-in of the web
// application on loopback (web_app_server.py): the codes for every kind of
// answer, certificates, redirects, the body bound, time-outs, and that the
// credentials go nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "installer/web_app_probe.h"
#include "platform/debug_output.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/installer/leak_scope.h"
#include "tests/installer/test_listener.h"
#include "tests/installer/web_app_server.h"

namespace vt {

bool ParseWebAppServerLine(const std::string& line, WebAppServer& server) {
  std::istringstream in(line);
  std::string word;
  long pid = 0;
  unsigned http = 0, https = 0;
  if (!(in >> word >> pid >> http >> https >> server.sha256 >> server.cert_file) ||
      word != "server" || http == 0 || https == 0 || http > 65535 || https > 65535)
    return false;
  server.http_port = static_cast<uint16_t>(http);
  server.https_port = static_cast<uint16_t>(https);
  return true;
}

namespace {

class WebProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!SharedWebAppServer(server_, why_not)) GTEST_SKIP() << why_not;
    std::string error;
    {
      LeakCheckPause pause;
      library_ = DynamicLibrary::Load(
          ExtractFilePath(ExecutablePath()) + DynamicLibrary::PrepwrightFileName(), error);
    }
    ASSERT_TRUE(library_) << error;
    check_ = ExportAs<IntExport3>(*library_, "CheckHalvoraWebAppServerConnection");
    ASSERT_TRUE(check_);
  }

  std::string Http(const std::string& base) const {
    return "http://127.0.0.1:" + std::to_string(server_.http_port) + base;
  }
  std::string Https(const std::string& base) const {
    return "https://127.0.0.1:" + std::to_string(server_.https_port) + base;
  }
  int32_t Check(const std::string& url) const { return check_(url.c_str(), "admin", "pw"); }

  WebAppServer server_;
  std::unique_ptr<DynamicLibrary> library_;
  IntExport3 check_ = nullptr;
};

TEST_F(WebProbeTest, CodesForEachKindOfDescription) {
  const struct {
    const char* base;
    int32_t code;
  } cases[] = {
      {"/ok9", kWebAppSuitable},        // 9.x, first of two elements
      {"/ok10", kWebAppSuitable},       // 10.0.0
      {"/one", kWebAppSuitable},        // one element only
      {"/second", kWebAppSuitable},     // the name in the second element, the version in the first
      {"/slash/", kWebAppSuitable},     // served only under the doubled slash
      {"/headers", kWebAppSuitable},    // served only with the content type and headers as sent
      {"/other", kWebAppOtherProgram},  // another application
      {"/caps", kWebAppOtherProgram},   // "HVSRV"
      {"/noname", kWebAppOtherProgram},  {"/noapi", kWebAppOtherProgram},
      {"/old", kWebAppBadVersion},     // 8.9.9
      {"/short", kWebAppBadVersion},   // "9.1"
      {"/numver", kWebAppBadVersion},  // 9 as a number
      {"/s201", kWebAppNotFetched},      {"/s404", kWebAppNotFetched},
      {"/notjson", kWebAppNotFetched},   {"/scalar", kWebAppNotFetched},
      {"/empty", kWebAppNotFetched},     {"/cut", kWebAppNotFetched},  // fewer bytes than announced
      {"/garbage", kWebAppNotFetched},                                 // no status line
      {"/hop10", kWebAppSuitable},                                     // ten redirects are followed
      {"/hop11", kWebAppNotFetched},                                   // the eleventh is not
      {"/big", kWebAppNotFetched},                                     // 17 MiB with a length
      {"/bigstream", kWebAppNotFetched},                               // 17 MiB without
  };
  for (const auto& c : cases) EXPECT_EQ(Check(Http(c.base)), c.code) << c.base;
  // A status line of 4 MiB: libcurl refuses the head (1); Wine's WinHTTP cuts
  // the line short and reads on, so the description behind it answers (0).
  // Either way an answer, promptly.
  const int32_t huge = Check(Http("/hugestatus"));
  EXPECT_TRUE(huge == kWebAppNotFetched || huge == kWebAppSuitable) << huge;
}

TEST_F(WebProbeTest, AddressesThatCannotBeFetched) {
  TestListener closed;
  const uint16_t port = closed.port();
  closed.Close();
  ASSERT_NE(port, 0);
  for (const std::string url :
       {"http://127.0.0.1:" + std::to_string(port) + "/ok9", std::string(), std::string("ok9"),
        std::string("ftp://127.0.0.1/x"), std::string("http://"), Http(" /ok9"),
        std::string("http://127.0.0.1:99999/ok9")})
    EXPECT_EQ(Check(url), kWebAppNotFetched) << url;
  EXPECT_EQ(check_(nullptr, nullptr, nullptr), kWebAppNotFetched);
}

TEST_F(WebProbeTest, SelfSignedCertificateOnlyWithItsFingerprint) {
  EXPECT_EQ(Check(Https("/ok9")), kWebAppNotFetched);
  EXPECT_EQ(Check(Http("/tohttps")), kWebAppNotFetched);  // redirected to the self-signed server
  {
    ScopedProbeSetting pin(ProbeSetting::kCertificateSha256, server_.sha256);
    EXPECT_EQ(Check(Https("/ok9")), kWebAppSuitable);
    EXPECT_EQ(Check(Https("/old")), kWebAppBadVersion);
    EXPECT_EQ(Check(Https("/hop3")), kWebAppSuitable);
    EXPECT_EQ(Check(Http("/tohttps")), kWebAppSuitable);
    EXPECT_EQ(Check(Http("/ok9")), kWebAppSuitable);  // plain http needs no certificate
    // Never from https down to plain http, where any machine could answer.
    EXPECT_EQ(Check(Https("/tohttp")), kWebAppNotFetched);
  }
  std::string grouped;  // the form certificate viewers show, in lower case
  for (size_t i = 0; i < server_.sha256.size(); i += 2)
    grouped += (i ? ":" : "") + AsciiLower(server_.sha256.substr(i, 2));
  {
    ScopedProbeSetting pin(ProbeSetting::kCertificateSha256, grouped);
    EXPECT_EQ(Check(Https("/ok9")), kWebAppSuitable);
  }
  std::string other = server_.sha256;
  other[0] = other[0] == '0' ? '1' : '0';
  for (const std::string& setting : {other, server_.sha256.substr(2), std::string("yes")}) {
    ScopedProbeSetting pin(ProbeSetting::kCertificateSha256, setting);
    EXPECT_EQ(Check(Https("/ok9")), kWebAppNotFetched) << setting;
    EXPECT_EQ(Check(Http("/tohttps")), kWebAppNotFetched) << setting;
  }
}

TEST_F(WebProbeTest, BodyBoundIsASetting) {
  ScopedProbeSetting bound(ProbeSetting::kMaxBody, "40");
  EXPECT_EQ(Check(Http("/one")), kWebAppNotFetched);
  ScopedProbeSetting wider(ProbeSetting::kMaxBody, "100000");
  EXPECT_EQ(Check(Http("/one")), kWebAppSuitable);
}

TEST_F(WebProbeTest, SilentOrDrippingServerEndsAtTheTimeOut) {
  ScopedProbeSetting timeout(ProbeSetting::kTimeoutMs, "1500");
  for (const char* base : {"/stall", "/drip"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Check(Http(base)), kWebAppNotFetched) << base;
    // A bound on a hang, not a speed figure: the server would go on for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << base;
  }
}

TEST_F(WebProbeTest, ThreadsGetTheirOwnAnswers) {
  const std::vector<std::pair<std::string, int32_t>> jobs = {{"/ok9", kWebAppSuitable},
                                                             {"/old", kWebAppBadVersion},
                                                             {"/other", kWebAppOtherProgram},
                                                             {"/s404", kWebAppNotFetched}};
  std::vector<int32_t> results(jobs.size() * 3, -99);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Check(Http(jobs[i % jobs.size()].first)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], jobs[i % jobs.size()].second) << jobs[i % jobs.size()].first;
}

// The linked probe, so that its debugger output can be watched.
TEST_F(WebProbeTest, CredentialsAreNeitherSentNorLogged) {
  constexpr char kPassword[] = "Pw-Never-Shown-7731";
  std::mutex lock;
  std::vector<std::string> lines;
  SetDebugOutputObserver([&](std::string_view line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.emplace_back(line);
  });
  // "headers" answers 400 with the headers it got when they differ from the
  // expected ones, and those hold no Authorization.
  EXPECT_EQ(CheckHalvoraWebAppServerConnection(Http("/headers"), "admin", kPassword),
            kWebAppSuitable);
  EXPECT_EQ(CheckHalvoraWebAppServerConnection(Https("/ok9"), "admin", kPassword),
            kWebAppNotFetched);
  EXPECT_EQ(CheckHalvoraWebAppServerConnection(Http("/garbage"), "admin", kPassword),
            kWebAppNotFetched);
  SetDebugOutputObserver(nullptr);
  for (const std::string& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace vt
