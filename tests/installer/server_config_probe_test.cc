// The server configuration probe's decisions over a stand-in connection (the
// answer for every status, version and web access outcome, and for failures
// of each step), the quoting of its fields and the IPv4 resolution.
#include "installer/server_config_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "client/client_errors.h"
#include "installer/halvora_server_connection.h"
#include "installer/local_checks.h"
#include "packets/packet.h"
#include "common/lib/app_exception.h"
#include "platform/socket.h"
#include "tests/client/client_fixture.h"

namespace vt {
namespace {

// A field is quoted when it holds a blank, the separator '~', a quote or a control character (DEL,
// NUL and the two-byte UTF-8 U+0085 among them); quotes inside are doubled, so `say "hi"` becomes
// `"say ""hi"""`. An empty field and non-ASCII letters are left as they are.
TEST(ServerConfigFieldsTest, QuotedOnlyWhenTheyWouldBreakTheText) {
  const struct {
    std::string field, expected;
  } cases[] = {
      {"", ""},
      {"9.0.0.0", "9.0.0.0"},
      {"127.0.0.2", "127.0.0.2"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // letters outside ASCII are no reason
      {"9.0 beta", "\"9.0 beta\""},
      {"a~b", "\"a~b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"tab\there", "\"tab\there\""},
      {"line\r\n", "\"line\r\n\""},
      {"del\x7F", "\"del\x7F\""},
      {"next\xC2\x85line", "\"next\xC2\x85line\""},  // U+0085, a control character
      {std::string("nul\0in", 6), std::string("\"nul\0in\"", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteResultField(c.field), c.expected) << c.field;
  // Fields are joined with '~', so an empty last field leaves a trailing separator ("10~") and a
  // single field has none.
  EXPECT_EQ(JoinResultFields({"0", "127.0.0.2", "9.0.0.0", "80", "http"}),
            "0~127.0.0.2~9.0.0.0~80~http");
  EXPECT_EQ(JoinResultFields({"10", ""}), "10~");
  EXPECT_EQ(JoinResultFields({"-1"}), "-1");
}

TEST(ServerConfigResolutionTest, FirstIPv4AddressOrNothing) {
  SocketsSession sockets;  // the export's frame holds one
  const struct {
    std::string host, expected;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"localhost", "127.0.0.1"},
      {"127.1", "127.0.0.1"},  // the short form the IPv4 look-up takes
      {"", ""},
      {"::1", ""},  // an IPv6 literal has no IPv4 address
      {"0:0:0:0:0:0:0:1", ""},
      {"no-such-host.invalid", ""},
      {std::string("127.0.0.2\0.invalid", 18), ""},
  };
  // A string with an embedded NUL resolves to nothing rather than to its text up to the NUL.
  for (const auto& c : cases) EXPECT_EQ(FirstIPv4Address(c.host), c.expected) << c.host;
  // Names that the hosts file may give only IPv6 addresses: whatever they
  // resolve to here, never something that is not IPv4.
  for (const char* v6_name : {"ip6-localhost", "ip6-loopback", "localhost6"}) {
    const std::string address = FirstIPv4Address(v6_name);
    // Only what is returned is checked, since the hosts file decides whether these names have an
    // IPv4 address at all.
    EXPECT_TRUE(address.empty() || address.find(':') == std::string::npos) << v6_name;
  }
}

// What the stand-in connection answers, step by step; a step given as an
// exception text raises it.
struct Script {
  int32_t status = 0;
  std::string version = "9.0.0.0";
  int32_t web_port = 80;
  bool ssl = false;
  // An empty optional lets its step succeed; a text makes RaiseIf throw with it.
  std::optional<std::string> connect_throws, version_throws, web_throws, close_throws;
  // Raise the server's exception (EServerException) instead of a plain one.
  bool server_exceptions = false;
};

// The factory's arguments and the counts of connections made, closed and destroyed; it lives
// outside the connection, so the counts outlast it.
struct Seen {
  std::string address, port, password;
  int made = 0, closed = 0, freed = 0;
};

class ScriptedConnection : public ServerConfigConnection {
 public:
  ScriptedConnection(const Script& script, Seen& seen) : script_(script), seen_(seen) {}
  // Counts destruction, so each case can check that the probe frees the connection it made.
  ~ScriptedConnection() override { ++seen_.freed; }
  // Connecting never sets the status; the probe reads it afterwards from GetConnectionStatus.
  void Connect() override { RaiseIf(script_.connect_throws); }
  int32_t GetConnectionStatus() override { return script_.status; }
  std::string GetServerVersion() override {
    RaiseIf(script_.version_throws);
    return script_.version;
  }
  void GetWebAppServerConfig(int32_t& port, bool& ssl) override {
    RaiseIf(script_.web_throws);
    port = script_.web_port;
    ssl = script_.ssl;
  }
  void Close() override {
    // Counted before the possible throw, so a failing Close still shows up as one close.
    ++seen_.closed;
    RaiseIf(script_.close_throws);
  }

 private:
  void RaiseIf(const std::optional<std::string>& text) const {
    if (!text) return;
    if (script_.server_exceptions) throw EServerException("EAccessDenied", *text);
    throw std::runtime_error(*text);
  }

  Script script_;
  // A reference: the caller's Seen must outlive the connection, which Probe's callers ensure by
  // keeping it on their own stack.
  Seen& seen_;
};

// A script changed from the default by `change`.
template <typename Change>
Script With(Change change) {
  // Starts from the defaults and changes only what the case is about, e.g. With([](Script& s) {
  // s.status = -1; }) changes nothing but the status.
  Script s;
  change(s);
  return s;
}

std::string Probe(const Script& script, Seen& seen, const std::string& address = "127.0.0.2",
                  const std::string& password = "pw") {
  SocketsSession sockets;
  // The port is always "12009"; the factory records what it was given and counts each call.
  return ReadServerConfig(address, "12009", password,
                          [&](const std::string& a, const std::string& p, const std::string& pw) {
                            ++seen.made;
                            seen.address = a;
                            seen.port = p;
                            seen.password = pw;
                            return std::make_unique<ScriptedConnection>(script, seen);
                          });
}

TEST(ServerConfigProbeTest, AnswerForEveryOutcome) {
  const struct {
    const char* what;
    Script script;
    std::string expected;
    int closes;
  } cases[] = {
      {"no login", With([](Script& s) { s.status = -1; }), "-1", 0},
      {"client error", With([](Script& s) { s.status = 8; }), "8", 0},
      {"hello rejected", With([](Script& s) { s.status = 9; }), "9", 0},
      {"login refused", With([](Script& s) { s.status = 1001; }), "1001", 0},
      {"negative login code", With([](Script& s) { s.status = -5; }), "-5", 0},
      {"older server", With([](Script& s) { s.version = "8.5.0.0"; }), "10~8.5.0.0", 1},
      {"two-part version", With([](Script& s) { s.version = "9.0"; }), "10~9.0", 1},
      {"no version", With([](Script& s) { s.version = ""; }), "10~", 1},
      {"version request failed", With([](Script& s) { s.version_throws = "Connection lost"; }),
       "10~", 1},
      {"oldest served", Script{}, "0~127.0.0.2~9.0.0.0~80~http", 1},
      {"three-part equal", With([](Script& s) { s.version = "9.0.0"; }),
       "0~127.0.0.2~9.0.0~80~http", 1},
      {"newer with SSL", With([](Script& s) {
         s.version = "15.2.0.0";
         s.web_port = 443;
         s.ssl = true;
       }),
       "0~127.0.0.2~15.2.0.0~443~https", 1},
      {"no web access option", With([](Script& s) { s.web_port = 0; }),
       "0~127.0.0.2~9.0.0.0~0~http", 1},
      {"web access failed", With([](Script& s) { s.web_throws = "Interface not supported"; }),
       "0~127.0.0.2~9.0.0.0~0~http", 1},
      {"version with a space", With([](Script& s) { s.version = "9.1.0.0 beta"; }),
       "0~127.0.0.2~\"9.1.0.0 beta\"~80~http", 1},
      {"server exception while opening",
       With([](Script& s) { s.connect_throws = "Server Exception (EAccessDenied)"; }), "8", 0},
      {"close failed", With([](Script& s) { s.close_throws = "closed twice"; }),
       "0~127.0.0.2~9.0.0.0~80~http", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    EXPECT_EQ(Probe(c.script, seen), c.expected);
    // Whatever the outcome, exactly one connection is made and freed, and it receives the address,
    // port and password unchanged.
    EXPECT_EQ(seen.made, 1);
    EXPECT_EQ(seen.freed, 1);
    EXPECT_EQ(seen.closed, c.closes);
    EXPECT_EQ(seen.address, "127.0.0.2");
    EXPECT_EQ(seen.port, "12009");
    EXPECT_EQ(seen.password, "pw");
  }
}

TEST(ServerConfigProbeTest, TheResolvedAddressIsWhatConnectsAndAnswers) {
  SocketsSession sockets;
  Seen seen;
  // The resolved address, not the name, is both given to the factory and placed in the answer's
  // second field.
  EXPECT_EQ(Probe(Script{}, seen, "localhost"), "0~127.0.0.1~9.0.0.0~80~http");
  EXPECT_EQ(seen.address, "127.0.0.1");
}

TEST(ServerConfigProbeTest, NoIPv4AddressAnswersElevenWithoutAConnection) {
  for (const char* host : {"", "::1", "no-such-host.invalid"}) {
    Seen seen;
    // Without an IPv4 address the answer is "11", and the factory is never called.
    EXPECT_EQ(Probe(Script{}, seen, host), "11") << host;
    EXPECT_EQ(seen.made, 0) << host;
  }
}

TEST(ServerConfigProbeTest, AFailingFactoryIsAClientError) {
  const auto fails = [](const std::string&, const std::string&,
                        const std::string&) -> std::unique_ptr<ServerConfigConnection> {
    throw std::runtime_error("no memory for a client");
  };
  SocketsSession sockets;
  // A factory that throws, or one that returns no connection, both give the client error "8"; the
  // empty port is never checked.
  EXPECT_EQ(ReadServerConfig("127.0.0.2", "", "pw", fails), "8");
  const auto none = [](const std::string&, const std::string&, const std::string&) {
    return std::unique_ptr<ServerConfigConnection>();
  };
  EXPECT_EQ(ReadServerConfig("127.0.0.2", "", "pw", none), "8");
}

// The hook below captures nothing, so it reaches the test's list through this global.
std::vector<std::string>* g_reported = nullptr;

// Whatever a step raises, its report carries no password, even when the
// connection below quoted it.
TEST(ServerConfigProbeTest, AFailedStepIsReportedWithoutThePassword) {
  // The password holds the field separator '~' as well.
  constexpr char kPassword[] = "S3cr3t~pw";
  const std::string quoted = std::string("Login failed for admin with password ") + kPassword;
  const struct {
    const char* what;
    Script script;
    std::string expected;
  } cases[] = {
      {"connect", With([&](Script& s) { s.connect_throws = quoted; }), "8"},
      {"version", With([&](Script& s) { s.version_throws = quoted; }), "10~"},
      {"web access", With([&](Script& s) { s.web_throws = quoted; }), "0~127.0.0.2~9.0.0.0~0~http"},
      {"close", With([&](Script& s) { s.close_throws = quoted; }), "0~127.0.0.2~9.0.0.0~80~http"},
  };
  std::vector<std::string> reported;
  g_reported = &reported;
  const AppExceptionHook old =
      AppExceptionProc.exchange([](const std::exception& e) { g_reported->push_back(e.what()); });
  testing::DebugLines debug;
  SocketsSession sockets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reported.clear();
    Seen seen;
    EXPECT_EQ(Probe(c.script, seen, "127.0.0.2", kPassword), c.expected);
    // Each failing step is reported exactly once, and its text has the password replaced by
    // "<hidden>", whatever the answer turns out to be.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Login failed for admin with password <hidden>");
  }
  AppExceptionProc = old;
  g_reported = nullptr;
  // Nothing written to the debugger output during the cases carries the password either.
  EXPECT_TRUE(debug.With(kPassword).empty());
}

// Without a hook the report goes to the debugger output: a server's own
// exception that quotes the password shows there with "<hidden>" in its place.
TEST(ServerConfigProbeTest, AServerExceptionQuotingThePasswordIsLoggedWithoutIt) {
  constexpr char kPassword[] = "S3cr3t~pw";
  Script script;
  script.connect_throws = std::string("Login failed for admin with password ") + kPassword;
  script.server_exceptions = true;
  // With no hook installed, the report goes to the debugger output that debug collects.
  const AppExceptionHook old = AppExceptionProc.exchange(nullptr);
  testing::DebugLines debug;
  SocketsSession sockets;
  Seen seen;
  EXPECT_EQ(Probe(script, seen, "127.0.0.2", kPassword), "8");
  AppExceptionProc = old;
  // The line names the export and the step that failed, followed by the exception's text with the
  // password hidden.
  EXPECT_EQ(debug.With("ReadHalvoraServerConfig connect: "),
            std::vector<std::string>{
                "ReadHalvoraServerConfig connect: Login failed for admin with password <hidden>"});
  EXPECT_TRUE(debug.With(kPassword).empty());
}

// The "WebAccess" option as the server sends it, and as it may not.
TEST(WebAccessOptionTest, PortAndProtocolOrWhatWasReachedBeforeAFailure) {
  // Builds a packet carrying the given properties, standing in for the option as the server sends
  // it.
  const auto option = [](std::initializer_list<std::pair<const char*, Variant>> properties) {
    PacketPtr p = NewPacket();
    for (const auto& [name, value] : properties) p->AddProperty(name, value);
    return p;
  };
  // UseSSL of -1 or true selects SSL and HttpsPort; any other number selects HttpPort. A port sent
  // as text is converted. A port that is not a number throws after ssl has already been set, while
  // a UseSSL that is not a number throws before anything is set. With no option at all, port 0 and
  // no SSL are returned without a throw.
  const struct {
    const char* what;
    PacketPtr option;
    int32_t port;
    bool ssl;
    bool raises;
  } cases[] = {
      {"no option", nullptr, 0, false, false},
      {"https",
       option({{"UseSSL", Variant(-1)}, {"HttpsPort", Variant(443)}, {"HttpPort", Variant(80)}}),
       443, true, false},
      {"true as a Boolean", option({{"UseSSL", Variant(true)}, {"HttpsPort", Variant(8443)}}), 8443,
       true, false},
      {"http",
       option({{"UseSSL", Variant(0)}, {"HttpsPort", Variant(443)}, {"HttpPort", Variant(8080)}}),
       8080, false, false},
      {"any other value is no SSL", option({{"UseSSL", Variant(1)}, {"HttpPort", Variant(81)}}), 81,
       false, false},
      {"port as text", option({{"UseSSL", Variant(0)}, {"HttpPort", Variant("8081")}}), 8081, false,
       false},
      {"port not a number", option({{"UseSSL", Variant(-1)}, {"HttpsPort", Variant("abc")}}), 0,
       true, true},
      {"SSL flag not a number", option({{"UseSSL", Variant("yes")}, {"HttpPort", Variant(80)}}), 0,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the values after a throw show what was reached before it.
    int32_t port = 0;
    bool ssl = false;
    if (c.raises)
      EXPECT_ANY_THROW(ReadWebAccessOption(c.option, port, ssl));
    else
      ReadWebAccessOption(c.option, port, ssl);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(ssl, c.ssl);
  }
}

}  // namespace
}  // namespace vt
