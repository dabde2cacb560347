#include "tools/hvpeer/peer_server.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"

namespace vt::hvpeer {

namespace {

// How often a connection's thread looks at the stop flag while idle.
constexpr uint32_t kPollMs = 200;
constexpr size_t kMaxLoggedText = 64;
// How long held-back answers wait for the client to send more.
constexpr uint32_t kHoldBackMs = 1;
constexpr size_t kMaxHeldBack = 4;

// Peer text in a log line: printable ASCII only, bounded.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxLoggedText)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7F ? c : '?');
  }
  if (text.size() > kMaxLoggedText) out += "...";
  return out;
}

}  // namespace

PeerServer::PeerServer(const PeerSettings& settings, std::function<void(const std::string&)> log)
    : state_(settings), log_(std::move(log)) {
  server_.SetLocalHost(settings.listen);
  server_.SetLocalPort(std::to_string(settings.port));
  server_.listen_backlog = 128;
  server_.ServerSocketThread().SetThreadCacheSize(settings.threads);
  server_.on_error = [this](TBaseSocket&, int code) { last_error_ = code; };
  server_.on_accept = [this](TBaseSocket&, TCustomIpClient& client) { Serve(client); };
}

PeerServer::~PeerServer() { Stop(); }

std::string PeerServer::Start() {
  stopping_ = false;
  server_.Open();
  if (!server_.Listening()) {
    std::string why = "cannot listen on " + state_.settings().listen + ":" +
                      std::to_string(state_.settings().port) + " (socket error " +
                      std::to_string(last_error_.load()) + ")";
    server_.Close();
    return why;
  }
  return {};
}

void PeerServer::Stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(live_mu_);
    for (TTransportChannel* channel : live_) channel->Interrupt();
  }
  // Waits for every connection's thread.
  server_.Close();
}

bool PeerServer::Register(TTransportChannel* channel) {
  std::lock_guard<std::mutex> lock(live_mu_);
  live_.insert(channel);
  // A connection that arrives while stopping is closed at once.
  if (stopping_) channel->Interrupt();
  return !stopping_;
}

void PeerServer::Unregister(TTransportChannel* channel) {
  std::lock_guard<std::mutex> lock(live_mu_);
  live_.erase(channel);
}

bool PeerServer::HandOver(ServerStreamChannel& channel, TTransportChannel& transport,
                          const std::string& tag) {
  // The client pauses, then each side sends its acknowledgement, and the
  // connection starts anew (hello, format, cipher) for the sub-server.
  transport.SetTimeOut(10000);
  const bool acked = transport.WaitACK() && transport.SendACK();
  transport.SetTimeOut(0);
  if (!acked) {
    log_(tag + "sub-server hand-over: no acknowledgement");
    return false;
  }
  ServerStartOptions options;
  options.encryption = static_cast<TEncryptionType>(state_.settings().cipher);
  const ServerStartResult start = channel.Accept(options);
  log_(tag + "sub-server start " + ServerStartResultText(start) + ", hello \"" +
       Printable(channel.Hello()) + "\"");
  return start == ServerStartResult::kAccepted;
}

void PeerServer::Serve(TCustomIpClient& client) {
  const PeerSettings& settings = state_.settings();
  const int32_t id = state_.NewConnectionId();
  const std::string tag = "[conn " + std::to_string(id) + "] ";
  log_(tag + "connected from " + client.RemoteHost() + ":" + client.RemotePort());

  auto transport = std::make_unique<TIpTransportChannel>(client.ReleaseHandle());
  TTransportChannel* raw = transport.get();
  RefPtr<ServerStreamChannel> channel(new ServerStreamChannel(std::move(transport)));
  ChannelLimits limits = channel->Limits();
  limits.start_timeout_ms = settings.start_timeout_ms;
  channel->SetLimits(limits);
  std::string reason = "closed by the client";
  if (Register(raw)) {
    ServerStartOptions options;
    if (!settings.hello.empty()) {
      options.accept_hello = [hello = settings.hello](std::string_view got) {
        return got == hello;
      };
    }
    options.encryption = static_cast<TEncryptionType>(settings.cipher);
    const ServerStartResult start = channel->Accept(options);
    log_(tag + "start " + ServerStartResultText(start) + ", hello \"" +
         Printable(channel->Hello()) + "\", format \"" + Printable(channel->FormatId()) +
         "\", cipher " + std::to_string(settings.cipher));
    if (start == ServerStartResult::kAccepted) {
      state_.ConnectionOpened();
      ConnectionContext context;
      context.id = id;
      context.push = [channel](const PacketPtr& message) { channel->SendMessage(message); };
      state_.AddListener(id, SubscribedOnly(context.subscriptions, context.push));
      std::vector<PacketPtr> held;
      // Answers held back go out newest first, once the client pauses or
      // enough have gathered.
      auto flush = [&] {
        bool sent = true;
        for (auto it = held.rbegin(); it != held.rend(); ++it)
          sent = channel->SendMessage(*it) && sent;
        held.clear();
        return sent;
      };
      while (true) {
        if (stopping_) {
          reason = "server stopping";
          break;
        }
        PacketPtr request;
        if (!channel->ReadChannelData(
                held.empty() ? WaitBeforeDueJob(context, kPollMs) : kHoldBackMs, request))
          break;
        EndDueJobs(context);
        if (!request) {
          if (!held.empty() && !flush()) {
            reason = "reply could not be sent";
            break;
          }
          continue;
        }
        RequestOutcome outcome;
        context.after = AfterAnswer::kNothing;
        PacketPtr response;
        try {
          response = Answer(state_, context, request, outcome);
        } catch (const std::exception& e) {
          reason = std::string("request failed: ") + e.what();
          break;
        }
        if (settings.log_requests)
          log_(
              tag + "request " + std::to_string(outcome.code) + " id " +
              std::to_string(outcome.id) + ": " + Printable(outcome.note) +
              (outcome.replied ? " -> " + std::to_string(outcome.completion_code) : " (no reply)"));
        if (context.after == AfterAnswer::kHoldBack && response) {
          held.push_back(response);
          if (held.size() >= kMaxHeldBack && !flush()) {
            reason = "reply could not be sent";
            break;
          }
          continue;
        }
        if (response && !channel->SendMessage(response)) {
          reason = "reply could not be sent";
          break;
        }
        EndDueJobs(context);
        if (context.after == AfterAnswer::kDrop) {
          std::this_thread::sleep_for(std::chrono::milliseconds(context.drop_after_ms));
          reason = "dropped on request";
          break;
        }
        if (context.after == AfterAnswer::kSubServerHandOver && !HandOver(*channel, *raw, tag)) {
          reason = "sub-server hand-over failed";
          break;
        }
      }
      state_.RemoveListener(id);
      state_.ReleaseLocksOf(id);
      state_.ConnectionClosed();
    } else {
      reason = "start failed";
    }
  } else {
    reason = "server stopping";
  }
  if (stopping_)
    reason = "server stopping";
  else if (!channel->LastError().empty())
    reason = channel->LastError();
  Unregister(raw);
  channel->Close();
  log_(tag + "closed: " + Printable(reason));
}

}  // namespace vt::hvpeer
