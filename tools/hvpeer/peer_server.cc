#include "tools/hvpeer/peer_server.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/scope_exit.h"
#include "tools/hvpeer/peer_outbox.h"
#include "transport/ip_transport_channel.h"
#include "transport/server_stream_channel.h"

namespace vt::hvpeer {

namespace {

// How often a connection's thread looks at the stop flag while idle.
constexpr uint32_t kPollMs = 200;
// How long held-back answers wait for the client to send more.
constexpr uint32_t kHoldBackMs = 1;
constexpr size_t kMaxHeldBack = 4;
// Accept threads beyond the limit of connections served, which take a
// connection past the limit only to close it.
constexpr int kSpareThreads = 4;

}  // namespace

PeerServer::PeerServer(const PeerSettings& settings, std::function<void(const std::string&)> log)
    : PeerServer(settings, std::make_unique<CallbackLog>(std::move(log)), nullptr) {}

PeerServer::PeerServer(const PeerSettings& settings, PeerLog& log)
    : PeerServer(settings, nullptr, &log) {}

PeerServer::PeerServer(const PeerSettings& settings, std::unique_ptr<PeerLog> own_log, PeerLog* log)
    : state_(settings), own_log_(std::move(own_log)), log_(log ? *log : *own_log_) {
  server_.SetLocalHost(settings.listen);
  server_.SetLocalPort(std::to_string(settings.port));
  server_.SetListenBacklog(128);
  server_.ServerSocketThread().SetThreadCacheSize(settings.threads + kSpareThreads);
  server_.SetOnError([this](TBaseSocket&, int code) { last_error_ = code; });
  server_.SetOnAccept([this](TBaseSocket&, TCustomIpClient& client) { Serve(client); });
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
    log_.Line(tag + "sub-server hand-over: no acknowledgement");
    return false;
  }
  ServerStartOptions options;
  options.encryption = static_cast<TEncryptionType>(state_.settings().cipher);
  const ServerStartResult start = channel.Accept(options);
  log_.Line(tag + "sub-server start " + ServerStartResultText(start) + ", hello \"" +
            PrintableText(channel.Hello()) + "\"");
  return start == ServerStartResult::kAccepted;
}

void PeerServer::Serve(TCustomIpClient& client) {
  const PeerSettings& settings = state_.settings();
  const int32_t id = state_.NewConnectionId();
  const std::string tag = "[conn " + std::to_string(id) + "] ";
  const std::string from = client.RemoteHost() + ":" + client.RemotePort();
  ScopeExit leave([this] { --serving_; });
  if (serving_.fetch_add(1) >= settings.threads) {
    // Closed at once (with `client`): waiting in the listen queue for a
    // thread would look to the client like a server that never answers.
    log_.Line(tag + "from " + from + " refused: " + std::to_string(settings.threads) +
              " connections are served already (--threads)");
    return;
  }
  log_.Line(tag + "connected from " + from);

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
    log_.Line(tag + "start " + ServerStartResultText(start) + ", hello \"" +
              PrintableText(channel->Hello()) + "\", format \"" +
              PrintableText(channel->FormatId()) + "\", cipher " + std::to_string(settings.cipher));
    if (start == ServerStartResult::kAccepted) {
      state_.ConnectionOpened();
      ConnectionContext context;
      context.id = id;
      context.push = [channel](const PacketPtr& message) { channel->SendMessage(message); };
      // Events of other connections go through the outbox; this
      // connection's own broadcasts are sent in place, before its answer.
      auto outbox = std::make_shared<EventOutbox>(
          [channel](const PacketPtr& message) { return channel->SendMessage(message); },
          static_cast<size_t>(settings.max_queued_events));
      const std::thread::id own_thread = std::this_thread::get_id();
      state_.AddListener(id, SubscribedOnly(context.subscriptions, [outbox, channel, own_thread](
                                                                       const PacketPtr& message) {
                           if (std::this_thread::get_id() == own_thread)
                             channel->SendMessage(message);
                           else
                             outbox->Post(message);
                         }));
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
        if (outbox->Dropped()) {
          reason = "dropped: " + std::to_string(settings.max_queued_events) +
                   " events queued and not read";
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
        if (settings.log_requests) log_.Request(id, std::move(outcome));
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
      // A send of the outbox's thread may wait on a client that reads
      // nothing: the shutdown ends it, so that the thread can be joined.
      raw->Interrupt();
      outbox->Close();
      state_.ReleaseLocksOf(id);
      state_.ReleaseTokensOf(id);
      state_.ConnectionClosed();
    } else {
      reason = "start failed";
    }
  } else {
    reason = "server stopping";
  }
  if (stopping_)
    reason = "server stopping";
  else if (!channel->LastError().empty() && reason.rfind("dropped", 0) != 0)
    reason = channel->LastError();
  Unregister(raw);
  channel->Close();
  log_.Line(tag + "closed: " + PrintableText(reason));
}

}  // namespace vt::hvpeer
