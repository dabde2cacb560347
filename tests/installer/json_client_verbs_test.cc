// TJSONClient's five methods against a small HTTP server on loopback that
// records what arrives and answers what each case asks: what goes on the
// wire for each method, which statuses count as success, and what becomes of
// the answer's body.
#include "installer/json_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "packets/packet_json.h"
#include "platform/socket_server.h"

namespace vt {
namespace {

// One recorded request: the method and target from the request line, each header line exactly as
// sent, and the body read up to Content-Length.
struct ReceivedRequest {
  std::string method, target;
  std::vector<std::string> headers;
  std::string body;
};

// With no fields set, the server answers 200 OK with an empty body.
struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
};

// One request per connection, answered with the current Answer and closed.
class RecordingHttpServer {
 public:
  // Port 0 lets the system choose a free port. base_ is built from BoundPort, so the tests use the
  // port actually bound.
  RecordingHttpServer() {
    server_.SetLocalHost("127.0.0.1");
    server_.SetLocalPort("0");
    server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
    server_.Open();
    if (!server_.Listening()) ADD_FAILURE() << "cannot listen on 127.0.0.1";
    base_ = "http://127.0.0.1:" + std::to_string(server_.BoundPort());
  }
  ~RecordingHttpServer() { server_.Close(); }

  const std::string& base() const { return base_; }
  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<ReceivedRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Reads until the blank line that ends the header, and gives up without an answer if the
  // connection closes or the 5 s receive timeout passes. It then splits the request line from the
  // headers and reads the rest of the body up to Content-Length. Under the lock, it records the
  // request and copies the current answer, then writes the response.
  void Serve(TCustomIpClient& client) {
    client.SetReceiveTimeOut(5000);
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = client.ReceiveBuf(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    ReceivedRequest request;
    const std::string head = data.substr(0, head_end);
    // Bytes that arrived past the header already belong to the body.
    std::string body = data.substr(head_end + 4);
    size_t line_start = 0;
    size_t content_length = 0;
    bool first = true;
    // The <= lets the last line, which has no CRLF after it, still be handled. For "GET /
    // HTTP/1.1" alone, line_end is the head's size, and line_start then moves 2 past it, which
    // ends the loop.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      const std::string line = head.substr(line_start, line_end - line_start);
      if (first) {
        const size_t space = line.find(' ');
        request.method = line.substr(0, space);
        // The target lies between the first and the last space, so "POST /p HTTP/1.1" gives "/p".
        request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
        first = false;
      } else if (!line.empty()) {
        request.headers.push_back(line);
        // Only these two spellings are recognised. 15 is the length of "Content-Length:", and
        // strtoul skips the spaces after it.
        if (line.rfind("Content-Length:", 0) == 0 || line.rfind("content-length:", 0) == 0)
          content_length = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
      line_start = line_end + 2;
    }
    // If the connection ends early, the shorter body is recorded as it came.
    while (body.size() < content_length) {
      const int n = client.ReceiveBuf(buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    request.body = body;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      // The answer is copied under the lock, so a SetAnswer from the test thread cannot race with
      // the response being built.
      answer = answer_;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                           std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    // A HEAD answer names the body's length but carries none.
    if (request.method != "HEAD") response += answer.body;
    client.SendBuf(response.data(), static_cast<int>(response.size()));
  }

  TCustomTcpServer server_;
  std::string base_;
  std::mutex mu_;
  Answer answer_;
  std::vector<ReceivedRequest> requests_;
};

// The timeouts put a bound on a call when no server answers.
HttpSettings QuickSettings() {
  HttpSettings s;
  s.connect_timeout_ms = 5000;
  s.total_timeout_ms = 10000;
  return s;
}

// Matches whole header lines only, with case and spacing exactly as given.
bool HasHeader(const ReceivedRequest& r, const std::string& line) {
  for (const std::string& h : r.headers)
    if (h == line) return true;
  return false;
}

// A text property with non-ASCII UTF-8 and an integer property, used to check the body's encoding
// and that it reads back as a packet.
PacketPtr Document() {
  PacketPtr p = NewPacket();
  p->AddProperty("name", Variant(std::string("Gr\xC3\xB6\xC3\x9F"
                                             "e")));
  p->AddProperty("count", Variant(int32_t{5}));
  return p;
}

TEST(JsonClientVerbs, EachMethodSendsItsNameHeadersAndBody) {
  RecordingHttpServer server;
  server.SetAnswer({200, "OK", R"({"ok":true})"});
  TJSONClient client(QuickSettings());
  struct Case {
    const char* method;
    std::function<bool(TJSONClientResponse&)> call;
    bool with_body;
  } cases[] = {
      {"POST",
       [&](TJSONClientResponse& r) { return client.Post(server.base() + "/p", Document(), r); },
       true},
      {"PUT",
       [&](TJSONClientResponse& r) { return client.Put(server.base() + "/p", Document(), r); },
       true},
      {"GET", [&](TJSONClientResponse& r) { return client.Get(server.base() + "/p", r); }, false},
      {"DELETE", [&](TJSONClientResponse& r) { return client.Delete(server.base() + "/p", r); },
       false},
      {"HEAD", [&](TJSONClientResponse& r) { return client.Head(server.base() + "/p", r); }, false},
  };
  // Requests build up over the cases and seen counts them, so each call must add exactly one
  // request.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    TJSONClientResponse response;
    EXPECT_TRUE(c.call(response));
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.StatusText, "OK");
    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), ++seen);
    const ReceivedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/p");
    EXPECT_TRUE(HasHeader(r, "Content-Type: application/json; charset=utf-8"));
    for (const char* header : kJsonRequestHeaders) EXPECT_TRUE(HasHeader(r, header)) << header;
    if (c.with_body) {
      // The packet as JSON, its text in UTF-8.
      EXPECT_NE(r.body.find("Gr\xC3\xB6\xC3\x9F"
                            "e"),
                std::string::npos)
          << r.body;
      PacketPtr sent = PacketFromJSON(r.body);
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->GetPropValue("count").ToInt64(), 5);
    } else {
      EXPECT_EQ(r.body, "");
    }
    // The answer's document, except for HEAD, which has none.
    if (std::string(c.method) == "HEAD") {
      EXPECT_FALSE(response.Data);
    } else {
      ASSERT_TRUE(response.Data);
      // The JSON true reads back through ToString as the text "True".
      EXPECT_EQ(response.Data->GetPropValue("ok").ToString(), "True");
    }
  }
}

// Success depends only on the status, and the document depends only on whether the body reads as
// JSON. 202 and 404 fail but still carry their document. 204 and the HTML 500 carry none. A 201
// with a body that is not JSON succeeds with no document.
TEST(JsonClientVerbs, OnlyStatus200And201AreSuccess) {
  RecordingHttpServer server;
  TJSONClient client(QuickSettings());
  struct Case {
    int status;
    const char* reason;
    const char* body;
    bool success;
    bool document;
  } cases[] = {
      {200, "OK", R"({"id":1})", true, true},
      {201, "Created", R"({"id":1})", true, true},
      {202, "Accepted", R"({"id":1})", false, true},
      {204, "No Content", "", false, false},
      {404, "Not Found", R"({"error":"none"})", false, true},
      {500, "Internal Server Error", "<html>broken</html>", false, false},
      {201, "Created", "not json", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server.SetAnswer({c.status, c.reason, c.body});
    TJSONClientResponse response;
    EXPECT_EQ(client.Post(server.base() + "/items", Document(), response), c.success);
    EXPECT_EQ(TJSONClient::IsSuccessful(response), c.success);
    EXPECT_EQ(response.Status, c.status);
    EXPECT_EQ(response.StatusText, c.reason);
    EXPECT_EQ(static_cast<bool>(response.Data), c.document);
  }
}

TEST(JsonClientVerbs, NoServerLeavesStatusMinusOneWithTheReason) {
  std::string base;
  {
    // The server is closed at the end of this scope, so nothing is expected to be listening on its
    // port afterwards.
    RecordingHttpServer gone;
    base = gone.base();
  }
  TJSONClient client(QuickSettings());
  TJSONClientResponse response;
  // Status and Data are set beforehand, so the checks show that a failed Put overwrites both.
  response.Status = 200;
  response.Data = NewPacket();
  EXPECT_FALSE(client.Put(base + "/p", Document(), response));
  EXPECT_EQ(response.Status, -1);
  EXPECT_FALSE(response.StatusText.empty());
  // Nothing of an earlier response is left in it.
  EXPECT_FALSE(response.Data);
}

}  // namespace
}  // namespace vt
