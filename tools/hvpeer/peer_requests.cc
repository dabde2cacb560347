/*
 * Holds state shared by all connections: session tokens, named locks and broadcast listeners, each
 * under its own mutex. Answer parses a request as [id, code, reply size, parameters] and
 * dispatches known codes itself. It passes other codes to AnswerObjects, AnswerEvents and
 * AnswerStatusRequests in turn, and turns any Refusal or std::exception into a server-exception
 * answer. It returns null when nothing is to be sent and records id, code, note and completion
 * code in outcome for the log.
 */
#include "tools/hvpeer/peer_requests.h"

#include <exception>
#include <utility>

#include "tools/hvpeer/peer_events.h"
#include "tools/hvpeer/peer_interfaces.h"
#include "transport/crypto_library.h"

namespace vt::hvpeer {

namespace {

PacketPtr Response(uint32_t id, int32_t completion_code) {
  PacketPtr p = NewPacket();
  p->Put(Variant(static_cast<uint16_t>(id)));
  p->Put(Variant(completion_code));
  return p;
}

void PutPacket(const PacketPtr& into, const PacketPtr& value) {
  into->Put(PacketAsValue(value.get()));
}

PacketPtr ServerInformation(const PeerSettings& s) {
  PacketPtr info = NewPacket();
  info->AddProperty("Version", Variant(s.version));
  info->AddProperty("ServerName", Variant("hvpeer"));
  return info;
}

}  // namespace

// 16 random bytes give a 32-character lowercase hex token; the connection's previous token is
// released at once, not after the grace period.
std::string PeerState::NewToken(int32_t connection_id) {
  uint8_t bytes[16];
  StrongRandomBytes(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  std::lock_guard<std::mutex> lock(tokens_mu_);
  DropExpiredTokens();
  ReleaseHeldToken(connection_id, false);
  tokens_[token].holders = 1;
  held_tokens_[connection_id] = token;
  return token;
}

bool PeerState::AcceptToken(const std::string& token, int32_t connection_id) {
  std::lock_guard<std::mutex> lock(tokens_mu_);
  DropExpiredTokens();
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  auto held = held_tokens_.find(connection_id);
  // Presenting the token the connection already holds changes no count.
  if (held != held_tokens_.end() && held->second == token) return true;
  ++it->second.holders;  // first, so that releasing the old one cannot end it
  ReleaseHeldToken(connection_id, false);
  held_tokens_[connection_id] = token;
  return true;
}

void PeerState::ReleaseTokensOf(int32_t connection_id) {
  std::lock_guard<std::mutex> lock(tokens_mu_);
  ReleaseHeldToken(connection_id, true);
  DropExpiredTokens();
}

size_t PeerState::TokenCount() {
  std::lock_guard<std::mutex> lock(tokens_mu_);
  DropExpiredTokens();
  return tokens_.size();
}

// Under tokens_mu_. A token replaced on an open connection ends at once; one
// whose connection closed waits out the grace period.
void PeerState::ReleaseHeldToken(int32_t connection_id, bool closing) {
  auto held = held_tokens_.find(connection_id);
  if (held == held_tokens_.end()) return;
  const std::string token = std::move(held->second);
  held_tokens_.erase(held);
  auto it = tokens_.find(token);
  // The token stays while another connection still holds it.
  if (it == tokens_.end() || --it->second.holders > 0) return;
  if (!closing || settings_.token_grace_ms == 0) {
    tokens_.erase(it);
    return;
  }
  // The release time is stored on the token and queued beside it; DropExpiredTokens compares the
  // two to tell whether this release is still the latest.
  it->second.released = std::chrono::steady_clock::now();
  released_tokens_.emplace_back(it->second.released, token);
}

// Under tokens_mu_.
void PeerState::DropExpiredTokens() {
  const auto now = std::chrono::steady_clock::now();
  const auto grace = std::chrono::milliseconds(settings_.token_grace_ms);
  // Entries are appended with the current time, so the front is the oldest and the loop stops at
  // the first still inside the grace period. With 5000 ms grace, a token released at t and
  // accepted again at t+1 s has one holder when its entry expires at t+5 s, so it stays.
  while (!released_tokens_.empty() && now - released_tokens_.front().first >= grace) {
    auto it = tokens_.find(released_tokens_.front().second);
    // Taken up again since, or released again later: not this entry's to end.
    if (it != tokens_.end() && it->second.holders == 0 &&
        it->second.released == released_tokens_.front().first)
      tokens_.erase(it);
    released_tokens_.pop_front();
  }
}

bool PeerState::AcquireLock(const std::string& name, int32_t connection_id) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  auto [it, added] = locks_.emplace(name, connection_id);
  // emplace leaves an existing entry unchanged; success means the lock was free or already held by
  // this connection.
  return added || it->second == connection_id;
}

void PeerState::ReleaseLock(const std::string& name, int32_t connection_id) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  auto it = locks_.find(name);
  // Only the holder can release; a release by another connection, or of a free lock, does nothing.
  if (it != locks_.end() && it->second == connection_id) locks_.erase(it);
}

std::string PeerState::LockInfo(const std::string& name) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  auto it = locks_.find(name);
  return it == locks_.end() ? std::string() : "locked by connection " + std::to_string(it->second);
}

void PeerState::ReleaseLocksOf(int32_t connection_id) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  std::erase_if(locks_, [&](const auto& entry) { return entry.second == connection_id; });
}

void PeerState::AddListener(int32_t connection_id, std::function<void(const PacketPtr&)> push) {
  // A shared pointer lets Broadcast copy the targets and call them after unlocking, while a
  // removal drops only the map's reference; a second AddListener for the same id replaces the
  // first.
  auto shared = std::make_shared<const std::function<void(const PacketPtr&)>>(std::move(push));
  std::lock_guard<std::mutex> lock(listeners_mu_);
  listeners_[connection_id] = std::move(shared);
}

void PeerState::RemoveListener(int32_t connection_id) {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  listeners_.erase(connection_id);
}

void PeerState::Broadcast(const PacketPtr& event) {
  // Delivered outside the lock: connections come and go meanwhile.
  std::vector<std::shared_ptr<const std::function<void(const PacketPtr&)>>> targets;
  {
    std::lock_guard<std::mutex> lock(listeners_mu_);
    targets.reserve(listeners_.size());
    for (const auto& entry : listeners_) targets.push_back(entry.second);
  }
  for (const auto& push : targets)
    if (*push) (*push)(event);
}

PacketPtr Answer(PeerState& state, int32_t connection_id, const PacketPtr& request,
                 RequestOutcome& outcome) {
  // Each call gets a fresh context, so objects and jobs created by one call are unknown to the
  // next.
  ConnectionContext context;
  context.id = connection_id;
  context.allow_waits = false;
  return Answer(state, context, request, outcome);
}

PacketPtr Answer(PeerState& state, ConnectionContext& context, const PacketPtr& request,
                 RequestOutcome& outcome) {
  const int32_t connection_id = context.id;
  outcome = RequestOutcome{};
  if (!request) return nullptr;
  const PeerSettings& s = state.settings();
  int32_t reply_size = 1;
  PacketPtr params;
  try {
    request->Reset();
    if (request->GetCount() < 3) throw Refusal{"EInvalidRequest", "Malformed request"};
    // Only the low 16 bits form the id, matching the uint16_t that Response writes.
    outcome.id = request->GetAsUInt() & 0xFFFF;
    outcome.code = request->GetAsUInt();
    reply_size = request->GetAsInt();
    params = NewPacketFrom(request, request->Pos());
  } catch (const Refusal& r) {
    outcome.note = r.message;
  } catch (const std::exception& e) {
    outcome.note = std::string("malformed request: ") + e.what();
  }
  // params is null only when the header could not be read; the answer then carries whatever id was
  // read before that.
  if (!params) {
    outcome.completion_code = kServerExceptionCode;
    outcome.replied = true;
    PacketPtr p = Response(outcome.id, kServerExceptionCode);
    p->Put(Variant("EInvalidRequest"));
    p->Put(Variant(outcome.note));
    return p;
  }

  PacketPtr response = Response(outcome.id, 0);
  try {
    switch (outcome.code) {
      case kLogin:
        AnswerLogin(state, context, params, response, outcome.note);
        break;
      case kAuthenticate: {
        const bool ok = !params->Eof() && state.AcceptToken(params->GetAsStr(), connection_id);
        response->Put(Variant(ok ? int32_t{0} : s.wrong_password_result));
        outcome.note = ok ? "token accepted" : "token refused";
        break;
      }
      case kConnectionId:
        response->Put(Variant(connection_id));
        outcome.note = "connection id " + std::to_string(connection_id);
        break;
      case kInvoke: {
        PacketPtr result = AnswerInterfaceCall(s, params, outcome.note);
        // A single value is answered as itself, an option as one packet.
        if (result->GetCount() == 1 && !result->IsPropertyList())
          response->AppendPacket(result);
        else
          PutPacket(response, result);
        break;
      }
      case kServerInfo:
        PutPacket(response, ServerInformation(s));
        outcome.note = "version " + s.version;
        break;
      case kServerStatus:
        AnswerServerStatus(state, response, outcome.note);
        break;
      case kApplicationName:
        AnswerApplicationName(state, params, outcome.note);
        break;
      case kEcho:
        // (An empty packet is not appended: the packet library's insert of
        // an empty range trips UBSan.)
        if (params->GetCount() > 0) response->AppendPacket(params);
        outcome.note = "echo of " + std::to_string(params->GetCount()) + " values";
        break;
      default:
        // Handlers are tried in order; each returns false for codes it does not know, and a code
        // none knows is refused.
        if (AnswerObjects(state, context, outcome.code, params, response, outcome.note)) break;
        if (AnswerEvents(state, context, outcome.code, params, response, outcome.note)) break;
        if (AnswerStatusRequests(state, outcome.code, params, response, outcome.note)) break;
        throw Refusal{"ERequestNotSupported",
                      "Request " + std::to_string(outcome.code) + " is not supported"};
    }
  } catch (const Refusal& r) {
    response = Response(outcome.id, kServerExceptionCode);
    response->Put(Variant(r.class_name));
    response->Put(Variant(r.message));
    outcome.completion_code = kServerExceptionCode;
    // A note set before the refusal is kept: a refused sub-server request logs "sub-server" with
    // its name rather than the refusal message.
    if (outcome.note.empty()) outcome.note = r.message;
  } catch (const std::exception& e) {
    // Parameters of the wrong kind: the client hears what went wrong.
    response = Response(outcome.id, kServerExceptionCode);
    response->Put(Variant("EInvalidRequest"));
    response->Put(Variant(std::string("Invalid parameters: ") + e.what()));
    outcome.completion_code = kServerExceptionCode;
    outcome.note = std::string("invalid parameters: ") + e.what();
  }
  // Applied only when no refusal or exception occurred: the answer is rebuilt with the stored code
  // and no values, so parameters [7] answer [id, 7].
  if (outcome.code == kCompletionCode && outcome.completion_code == 0) {
    outcome.completion_code = context.completion_code;
    response = Response(outcome.id, context.completion_code);
  }
  // Reply size -1: the client waits for nothing (the keep-alive probe, the
  // application name).
  if (std::exchange(context.no_answer, false) || reply_size < 0 ||
      outcome.code == kApplicationName || outcome.code == kHold ||
      (context.after == AfterAnswer::kDrop && outcome.completion_code == 0))
    return nullptr;
  // replied is set only when a response is returned.
  outcome.replied = true;
  return response;
}

}  // namespace vt::hvpeer
