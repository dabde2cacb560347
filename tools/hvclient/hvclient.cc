// hvclient: connects to a monitoring server, sends one packet given as JSON
// and prints what comes back, for people who want to poke a server by hand;
// or, through the request/response client, sends one request, measures
// request rates, or holds idle connections and reports the CPU they cost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "client/client_errors.h"
#include "client/client_runtime.h"
#include "client/custom_client.h"
#include "common/lib/ticks.h"
#include "platform/clock.h"
#include "packets/packet.h"
#include "packets/packet_json.h"
#include "transport/channel_providers.h"
#include "transport/stream_message_channel.h"

namespace vt {
namespace {

const char kUsage[] =
    "usage: hvclient [--host H] [--port N] [--hello TEXT] [--cipher 0-3] --send JSON\n"
    "                [--timeout S]\n"
    "       hvclient [options] --request CODE [--params JSON]\n"
    "       hvclient [options] --requests N [--threads T]\n"
    "       hvclient [options] --idle S --connections N\n"
    "Runs the connection start with the server at H:N (default 127.0.0.1:12009),\n"
    "sends the packet JSON (for example [2,4117,1]) and prints every packet that\n"
    "arrives as JSON, one per line, until the reply to it (the packet whose first\n"
    "value is the request's first value, an integer) has arrived or S seconds\n"
    "(default 10) have passed.\n"
    "\n"
    "options (every mode):\n"
    "  --hello TEXT  hello line (default \"MORVEX HALVORA 15\")\n"
    "  --hello-timeout S  give up when the server has not answered the hello\n"
    "                within S seconds (default 60)\n"
    "  --cipher N    fail unless the server chooses cipher N (0 none, 1 TEA,\n"
    "                2 triple DES, 3 AES); the server decides, so start it with\n"
    "                that cipher (hvpeer --cipher N)\n"
    "  -h, --help    show this text\n"
    "\n"
    "request/response client:\n"
    "  --request CODE   send request CODE with the values of --params (a JSON\n"
    "                   array, default none) and print the completion code and\n"
    "                   the reply values as JSON\n"
    "  --requests N     send N server-information requests from T threads\n"
    "                   (default 1) on one connection; last line:\n"
    "                   \"N requests/s, median M us\"\n"
    "  --idle S         open --connections N connections (default 1), keep them\n"
    "                   idle for S seconds; last line: \"cpu S s\"\n"
    "\n"
    "exit codes: 0 reply printed, 2 bad arguments, 3 no connection, 4 hello\n"
    "rejected, 5 connection start failed, 6 no reply in time (also: no answer to\n"
    "the hello), 7 connection lost, 8 a request failed\n";

// Indexed by cipher number, matching the 0-3 range that --cipher accepts and that CheckCipher
// tests.
const char* const kCipherNames[] = {"none", "TEA", "triple DES", "AES"};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "12009";
  std::string hello = "MORVEX HALVORA 15";
  std::string send;
  // -1 means no cipher is demanded; request_code -1, requests 0 and idle_s 0 likewise mean their
  // mode was not chosen.
  int cipher = -1;
  double timeout_s = 10;
  double hello_timeout_s = 60;
  long request_code = -1;
  std::string params;
  long requests = 0;
  long threads = 1;
  double idle_s = 0;
  long connections = 1;
};

// Prints the message to stderr and hands back the code, so callers can write return Fail(...).
int Fail(int code, const std::string& text) {
  std::fprintf(stderr, "hvclient: %s\n", text.c_str());
  return code;
}

// Rejects empty text, trailing characters such as "12x" and values outside min..max; value is
// overwritten even when false is returned.
bool ParseNumber(const std::string& text, long min, long max, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && value >= min && value <= max;
}

// Returns -1 when the options are fine, else the exit code.
int ParseArgs(int argc, char** argv, Options& o) {
  // Every option except -h/--help takes a value; help prints the usage and returns 0 at once, even
  // after other options, and a repeated option overrides the earlier one.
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
      // The port is kept as the original text once validated, so "080" is passed on as "080".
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
      // !(x > 0) also rejects NaN, since every comparison with NaN is false.
      if (*end != '\0' || !(o.timeout_s > 0) || o.timeout_s > 86400)
        return Fail(2, "invalid time-out: " + value);
    } else if (arg == "--hello-timeout") {
      char* end = nullptr;
      o.hello_timeout_s = std::strtod(value.c_str(), &end);
      // At least 1 ms is required because HelloLimitMs truncates to whole milliseconds and 0.0005
      // s would become 0.
      if (*end != '\0' || !(o.hello_timeout_s >= 0.001) || o.hello_timeout_s > 86400)
        return Fail(2, "invalid hello time-out: " + value);
    } else if (arg == "--request") {
      if (!ParseNumber(value, 0, 0xFFFF, o.request_code))
        return Fail(2, "invalid request code: " + value);
    } else if (arg == "--params") {
      o.params = value;
    } else if (arg == "--requests") {
      if (!ParseNumber(value, 1, 100000000, o.requests))
        return Fail(2, "invalid request count: " + value);
    } else if (arg == "--threads") {
      if (!ParseNumber(value, 1, 256, o.threads)) return Fail(2, "invalid thread count: " + value);
    } else if (arg == "--idle") {
      char* end = nullptr;
      o.idle_s = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !(o.idle_s > 0) || o.idle_s > 86400)
        return Fail(2, "invalid idle time: " + value);
    } else if (arg == "--connections") {
      if (!ParseNumber(value, 1, 1000, o.connections))
        return Fail(2, "invalid connection count: " + value);
    } else {
      return Fail(2, "unknown option " + arg + " (see --help)");
    }
  }
  // Each mode shows as a non-default field, so summing the booleans counts the modes chosen;
  // --send with an empty value counts as none.
  const int modes = !o.send.empty() + (o.request_code >= 0) + (o.requests > 0) + (o.idle_s > 0);
  if (modes == 0)
    return Fail(2, "one of --send, --request, --requests or --idle is required (see --help)");
  if (modes > 1) return Fail(2, "--send, --request, --requests and --idle exclude each other");
  // A colon is refused because host and port are later joined with ':'.
  if (o.host.empty() || o.host.find(':') != std::string::npos)
    return Fail(2, "invalid host: " + o.host);
  return -1;
}

// Truncates to whole milliseconds: 1.5 s gives 1500 and 0.0019 s gives 1; the largest accepted
// 86400 s is 86,400,000, which fits in uint32_t.
uint32_t HelloLimitMs(const Options& o) { return static_cast<uint32_t>(o.hello_timeout_s * 1000); }

// The channel gives up on a silent server at the limit and reports it like
// a refusal; a start that failed only then was not answered at all.
bool HelloUnanswered(const Options& o, uint32_t start_tick) {
  // The 50 ms margin counts a failure that comes at most 50 ms before the limit as a time-out:
  // with 60000 ms, a failure after 59960 ms reports no answer, one after 10 ms a refusal.
  return TickDiff(start_tick, TickNow()) + 50 >= HelloLimitMs(o);
}

std::string FormatSeconds(double s) {
  char text[32];
  // %g keeps the text short, printing 10 as "10" and 0.5 as "0.5".
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

int NoHelloAnswer(const Options& o) {
  return Fail(6, "no answer to the hello in " + FormatSeconds(o.hello_timeout_s) + " s");
}

// Fails unless the server chose the cipher asked for.
int CheckCipher(const Options& o, int chosen) {
  // Returns -1 when no cipher is demanded or the demand is met, otherwise 5; the range test keeps
  // an unexpected choice from indexing past kCipherNames.
  if (o.cipher < 0 || chosen == o.cipher) return -1;
  if (chosen < 0 || chosen > 3) return Fail(5, "server chose an unknown cipher");
  return Fail(5, std::string("server chose cipher ") + kCipherNames[chosen] + ", not " +
                     kCipherNames[o.cipher]);
}

// A connected client, or the exit code why not.
int OpenClient(const Options& o, RefPtr<TCustomClient>& client) {
  // The start time-out is set only when the channel is a stream channel and before Open, so the
  // hello runs under it; otherwise the channel keeps its own limit.
  ClientMessageChannelPtr channel = NewTcpClientChannel();
  if (auto* stream = dynamic_cast<TCommonStreamMessageDataChannel*>(channel.get())) {
    ChannelLimits limits = stream->Limits();
    limits.start_timeout_ms = HelloLimitMs(o);
    stream->SetLimits(limits);
  }
  client = RefPtr<TCustomClient>(new TCustomClient(channel));
  client->SetRemoteHost(o.host);
  client->SetRemotePort(o.port);
  client->SetServerExceptions(false);
  client->SetTimeOut(static_cast<uint32_t>(o.timeout_s * 1000));
  client->SetOnError([](TCustomClient&, int) {});
  // Taken before Open, so the hello time measured includes the connect.
  const uint32_t start = TickNow();
  try {
    client->SetHelloStr(o.hello);
    client->Open();
  } catch (const EClientError& e) {
    // A hello refusal that took about the whole limit exits 6, a quick one 4, any other client
    // error 5.
    if (e.CC() == kCcHelloRefused && HelloUnanswered(o, start)) return NoHelloAnswer(o);
    return Fail(e.CC() == kCcHelloRefused ? 4 : 5, e.what());
  } catch (const EClientException& e) {
    return Fail(2, e.what());
  }
  if (!client->Connected()) return Fail(3, "cannot connect to " + o.host + ":" + o.port);
  // On a cipher mismatch the client is closed here; on success the caller must close it.
  if (int failed = CheckCipher(o, client->Channel()->GetEncryption()); failed >= 0) {
    client->Close();
    return failed;
  }
  return -1;
}

int RunRequest(const Options& o) {
  PacketPtr params;
  // Parameters are parsed before connecting, so bad JSON exits 2 without touching the network.
  if (!o.params.empty()) {
    try {
      params = PacketFromJSON(o.params);
    } catch (const std::exception& e) {
      return Fail(2, std::string("invalid parameter JSON: ") + e.what());
    }
    if (!params) return Fail(2, "invalid parameter JSON");
  }
  RefPtr<TCustomClient> client;
  if (int failed = OpenClient(o, client); failed >= 0) return failed;
  PacketPtr reply = NewPacket();
  const int32_t cc = client->DoRequest(static_cast<uint32_t>(o.request_code), params, reply);
  std::printf("cc %d\n%s\n", cc, PacketAsJSON(reply).c_str());
  client->Close();
  // Exits 6 only when the completion code is kCcNotConnected and 0 for every other one; the
  // printed cc line shows the outcome.
  return cc == kCcNotConnected ? 6 : 0;
}

int RunRequests(const Options& o) {
  RefPtr<TCustomClient> client;
  if (int failed = OpenClient(o, client); failed >= 0) return failed;
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  // One vector of times per thread, each written only by its own thread, merged after the joins.
  std::vector<std::vector<uint32_t>> times(static_cast<size_t>(o.threads));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (long t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      PacketPtr reply = NewPacket();
      // fetch_add hands out slots 0..N-1 across all threads, so exactly N requests are sent when
      // none fails; after a failure the others stop at their next check, and the failed request's
      // time is still recorded.
      while (next.fetch_add(1) < o.requests && !failed) {
        const auto begin = std::chrono::steady_clock::now();
        if (client->DoRequest(kRqServerInfo, nullptr, reply) != kCcSuccess) failed = true;
        times[t].push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - begin)
                                      .count()));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Covers thread start-up as well as the requests, so 1000 requests in 0.5 s print 2000
  // requests/s.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->Close();
  if (failed) return Fail(8, "a request failed");
  std::vector<uint32_t> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  // nth_element puts the value at index size/2 in place; with four times that is the upper of the
  // two middle ones. all holds N ≥ 1 entries here because no request failed.
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  std::printf("%ld requests/s, median %u us\n", static_cast<long>(o.requests / seconds),
              all[all.size() / 2]);
  return 0;
}

int RunIdle(const Options& o) {
  std::vector<RefPtr<TCustomClient>> clients;
  for (long i = 0; i < o.connections; ++i) {
    RefPtr<TCustomClient> client;
    if (int failed = OpenClient(o, client); failed >= 0) return failed;
    clients.push_back(client);
  }
  // CPU is measured only across the sleep, so opening the connections is not counted.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_s));
  const double used = ProcessCpuSeconds() - before;
  long lost = 0;
  // Connections are checked after the sleep; any that dropped make the exit code 7 while the CPU
  // line is still printed.
  for (auto& c : clients) {
    if (!c->Connected()) ++lost;
    c->Close();
  }
  if (lost > 0) std::fprintf(stderr, "hvclient: %ld connections lost meanwhile\n", lost);
  std::printf("cpu %.3f s\n", used);
  return lost > 0 ? 7 : 0;
}

int Run(const Options& o) {
  // ParseArgs has ensured exactly one mode, so this order decides nothing beyond dispatch.
  if (o.request_code >= 0) return RunRequest(o);
  if (o.requests > 0) return RunRequests(o);
  if (o.idle_s > 0) return RunIdle(o);
  PacketPtr request;
  try {
    request = PacketFromJSON(o.send);
  } catch (const std::exception& e) {
    return Fail(2, std::string("invalid packet JSON: ") + e.what());
  }
  if (!request) return Fail(2, "invalid packet JSON");
  // Replies are matched by their integer id; a request without one takes
  // the first packet that comes back.
  const Variant first = request->GetCount() > 0 ? request->GetVar(0) : Variant();
  // A boolean first value is excluded even though it counts as ordinal, so [true, ...] takes the
  // first packet back; [2,4117,1] waits for a packet starting with 2.
  const bool has_id = first.IsOrdinal() && first.DerefType() != kVarBoolean;
  const int64_t request_id = has_id ? first.ToInt64() : 0;

  const std::string where = o.host + ":" + o.port;
  // Send mode drives the channel directly rather than the request/response client, so every
  // arriving packet can be printed.
  ClientMessageChannelPtr channel = TClientMessageChannelProviders::ClientChannel("TCP");
  auto* stream = dynamic_cast<TCommonStreamMessageDataChannel*>(channel.get());
  channel->SetURL(where);
  if (stream) {
    ChannelLimits limits = stream->Limits();
    limits.start_timeout_ms = HelloLimitMs(o);
    stream->SetLimits(limits);
  }
  if (!channel->Open()) return Fail(3, "cannot connect to " + where);
  bool valid_hello = false;
  const uint32_t hello_start = TickNow();
  // valid_hello false means the hello itself failed, time-out or refusal; true means a later step
  // of the start failed, with the stream's last error as the reason when there is one.
  if (!channel->StartConnection(o.hello, valid_hello)) {
    channel->Close();
    if (!valid_hello && HelloUnanswered(o, hello_start)) return NoHelloAnswer(o);
    if (!valid_hello) return Fail(4, "hello rejected by " + where);
    const std::string why = stream ? stream->LastError() : std::string();
    return Fail(5, "connection start failed" + (why.empty() ? "" : ": " + why));
  }
  const int cipher = channel->GetEncryption();
  if (int failed = CheckCipher(o, cipher); failed >= 0) {
    channel->Close();
    return failed;
  }
  std::fprintf(stderr, "hvclient: connected to %s, cipher %s\n", where.c_str(),
               kCipherNames[cipher]);
  if (!channel->SendMessage(request)) {
    channel->Close();
    return Fail(7, "sending failed");
  }

  const uint32_t limit_ms = static_cast<uint32_t>(o.timeout_s * 1000);
  const uint32_t start = TickNow();
  // Reads wait at most 200 ms so the deadline is rechecked between them: with a 10000 ms limit and
  // 9950 ms spent, the last wait is 50 ms.
  for (;;) {
    const uint32_t spent = TickDiff(start, TickNow());
    if (spent >= limit_ms) {
      channel->Close();
      return Fail(6, "no reply within " + std::to_string(o.timeout_s) + " s");
    }
    PacketPtr got;
    const uint32_t wait = limit_ms - spent < 200 ? limit_ms - spent : 200;
    const bool alive = channel->ReadChannelData(wait, got);
    // Every packet is printed before it is tested as the reply, so packets the server sends on its
    // own also show; a packet whose first value is not a matching integer does not end the wait.
    if (got) {
      std::printf("%s\n", PacketAsJSON(got).c_str());
      std::fflush(stdout);
      bool is_reply = !has_id;
      if (has_id && got->GetCount() > 0) {
        const Variant id = got->GetVar(0);
        is_reply = id.IsOrdinal() && id.DerefType() != kVarBoolean && id.ToInt64() == request_id;
      }
      if (is_reply) {
        channel->Close();
        return 0;
      }
    }
    // A packet delivered by the same read that found the connection closed has already been
    // printed above.
    if (!alive) {
      const std::string why = stream ? stream->LastError() : std::string();
      return Fail(7, "connection closed by " + where + (why.empty() ? "" : " (" + why + ")"));
    }
  }
}

}  // namespace
}  // namespace vt

// ParseArgs returns -1 to go on, 0 after help and 2 for bad arguments.
int main(int argc, char** argv) {
  vt::Options options;
  const int parsed = vt::ParseArgs(argc, argv, options);
  if (parsed >= 0) return parsed;
  try {
    // Its end stops the client's threads before the program's statics go.
    // The bare request/response client needs no application timer or pool.
    vt::ClientRuntime runtime(vt::ClientRuntime::Scope::kManagerOnly);
    // The result of Run is computed before the runtime is destroyed at the end of this scope; an
    // exception from Run or from the runtime exits 1.
    return vt::Run(options);
  } catch (const std::exception& e) {
    return vt::Fail(1, e.what());
  }
}
