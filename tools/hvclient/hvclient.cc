// hvclient: connects to a monitoring server, sends one packet given as JSON
// and prints what comes back, for people who want to poke a server by hand.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/lib/ticks.h"
#include "packets/packet.h"
#include "packets/packet_json.h"
#include "transport/channel_providers.h"
#include "transport/stream_message_channel.h"

namespace vt {
namespace {

const char kUsage[] =
    "usage: hvclient [--host H] [--port N] [--hello TEXT] [--cipher 0-3] --send JSON\n"
    "                [--timeout S]\n"
    "Runs the connection start with the server at H:N (default 127.0.0.1:12009),\n"
    "sends the packet JSON (for example [2,4117,1]) and prints every packet that\n"
    "arrives as JSON, one per line, until the reply to it (the packet whose first\n"
    "value is the request's first value) has arrived or S seconds (default 10)\n"
    "have passed.\n"
    "\n"
    "options:\n"
    "  --hello TEXT  hello line (default \"MORVEX HALVORA 15\")\n"
    "  --cipher N    fail unless the server chooses cipher N (0 none, 1 TEA,\n"
    "                2 triple DES, 3 AES)\n"
    "  -h, --help    show this text\n"
    "\n"
    "exit codes: 0 reply printed, 2 bad arguments, 3 no connection, 4 hello\n"
    "rejected, 5 connection start failed, 6 no reply in time, 7 connection lost\n";

const char* const kCipherNames[] = {"none", "TEA", "triple DES", "AES"};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "12009";
  std::string hello = "MORVEX HALVORA 15";
  std::string send;
  int cipher = -1;
  double timeout_s = 10;
};

int Fail(int code, const std::string& text) {
  std::fprintf(stderr, "hvclient: %s\n", text.c_str());
  return code;
}

bool ParseNumber(const std::string& text, long min, long max, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && value >= min && value <= max;
}

// Returns -1 when the options are fine, else the exit code.
int ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Fail(2, "missing value for " + arg + " (see --help)");
    const std::string value = argv[++i];
    long n = 0;
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      if (!ParseNumber(value, 1, 65535, n)) return Fail(2, "invalid port: " + value);
      o.port = value;
    } else if (arg == "--hello") {
      o.hello = value;
    } else if (arg == "--send") {
      o.send = value;
    } else if (arg == "--cipher") {
      if (!ParseNumber(value, 0, 3, n)) return Fail(2, "invalid cipher (0-3): " + value);
      o.cipher = static_cast<int>(n);
    } else if (arg == "--timeout") {
      char* end = nullptr;
      o.timeout_s = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !(o.timeout_s > 0) || o.timeout_s > 86400)
        return Fail(2, "invalid time-out: " + value);
    } else {
      return Fail(2, "unknown option " + arg + " (see --help)");
    }
  }
  if (o.send.empty()) return Fail(2, "--send JSON is required (see --help)");
  if (o.host.empty() || o.host.find(':') != std::string::npos)
    return Fail(2, "invalid host: " + o.host);
  return -1;
}

int Run(const Options& o) {
  PacketPtr request;
  try {
    request = PacketFromJSON(o.send);
  } catch (const std::exception& e) {
    return Fail(2, std::string("invalid packet JSON: ") + e.what());
  }
  if (!request) return Fail(2, "invalid packet JSON");
  const Variant request_id = request->GetCount() > 0 ? request->GetVar(0) : Variant();

  const std::string where = o.host + ":" + o.port;
  ClientMessageChannelPtr channel = TClientMessageChannelProviders::ClientChannel("TCP");
  auto* stream = dynamic_cast<TCommonStreamMessageDataChannel*>(channel.get());
  channel->SetURL(where);
  if (!channel->Open()) return Fail(3, "cannot connect to " + where);
  bool valid_hello = false;
  if (!channel->StartConnection(o.hello, valid_hello)) {
    channel->Close();
    if (!valid_hello) return Fail(4, "hello rejected by " + where);
    const std::string why = stream ? stream->LastError() : std::string();
    return Fail(5, "connection start failed" + (why.empty() ? "" : ": " + why));
  }
  const int cipher = channel->GetEncryption();
  if (o.cipher >= 0 && cipher != o.cipher) {
    channel->Close();
    return Fail(5, std::string("server chose cipher ") + kCipherNames[cipher] + ", not " +
                       kCipherNames[o.cipher]);
  }
  std::fprintf(stderr, "hvclient: connected to %s, cipher %s\n", where.c_str(),
               kCipherNames[cipher]);
  if (!channel->SendMessage(request)) {
    channel->Close();
    return Fail(7, "sending failed");
  }

  const uint32_t limit_ms = static_cast<uint32_t>(o.timeout_s * 1000);
  const uint32_t start = TickNow();
  for (;;) {
    const uint32_t spent = TickDiff(start, TickNow());
    if (spent >= limit_ms) {
      channel->Close();
      return Fail(6, "no reply within " + std::to_string(o.timeout_s) + " s");
    }
    PacketPtr got;
    const uint32_t wait = limit_ms - spent < 200 ? limit_ms - spent : 200;
    const bool alive = channel->ReadChannelData(wait, got);
    if (got) {
      std::printf("%s\n", PacketAsJSON(got).c_str());
      std::fflush(stdout);
      const bool is_reply =
          request_id.IsEmpty() ||
          (got->GetCount() > 0 && got->GetVar(0).ToString() == request_id.ToString());
      if (is_reply) {
        channel->Close();
        return 0;
      }
    }
    if (!alive) {
      const std::string why = stream ? stream->LastError() : std::string();
      return Fail(7, "connection closed by " + where + (why.empty() ? "" : " (" + why + ")"));
    }
  }
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  vt::Options options;
  const int parsed = vt::ParseArgs(argc, argv, options);
  if (parsed >= 0) return parsed;
  try {
    return vt::Run(options);
  } catch (const std::exception& e) {
    return vt::Fail(1, e.what());
  }
}
