/*
 * Answers the status, login, application-name and data-version requests by writing values into the
 * response packet and a log note. StatusState keeps the atlas-loading decision and the last
 * announced application behind one mutex, so every connection sees the others' changes.
 * AnswerLogin checks either the configured user table or the local-user form, and on success takes
 * a token from PeerState for the connection. It can also throw a Refusal or mark the connection to
 * be dropped. AnswerStatusRequests returns false for codes it does not handle.
 */
#include "tools/hvpeer/peer_server_status.h"

#include <chrono>
#include <thread>

#include "packets/packet_json.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::hvpeer {

namespace {

// A missing parameter reads as empty text instead of failing, so a short request is answered as if
// it had sent "".
std::string NextText(const PacketPtr& params) {
  return params->Eof() ? std::string() : params->GetAsStr();
}

// The local-user login's user name: the text of a property packet whose
// "user" is the credential. Anything else is an ordinary user name.
bool LocalUserMatches(const PeerSettings& s, const std::string& user) {
  // An empty configured credential turns the local-user login off. Only text that starts with '{'
  // is parsed, so ordinary names never go through the JSON parser.
  if (s.local_credential.empty() || user.empty() || user[0] != '{') return false;
  PacketPtr packet = TryPacketFromJSON(user, nullptr);
  if (!packet || !packet->IsPropertyList()) return false;
  const Variant value = packet->GetProperty("user", Variant());
  return !value.IsEmpty() && value.ToString() == s.local_credential;
}

}  // namespace

bool StatusState::AtlasIsLoading(bool setting, uint32_t loading_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // A test request's decision overrides both the setting and the timer. With loading_ms 3000 and
  // the setting false, the atlas reports loading at 1 s after construction and loaded at 4 s.
  if (loading_) return *loading_;
  return setting ||
         std::chrono::steady_clock::now() - started_ < std::chrono::milliseconds(loading_ms);
}

void StatusState::SetAtlasLoading(bool loading) {
  std::lock_guard<std::mutex> lock(mu_);
  loading_ = loading;
}

void StatusState::SetAnnouncedApplication(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  announced_ = name;
}

std::string StatusState::AnnouncedApplication() {
  std::lock_guard<std::mutex> lock(mu_);
  return announced_;
}

void AnswerServerStatus(PeerState& state, const PacketPtr& response, std::string& note) {
  const ServerStatus& st = state.settings().status;
  const bool loading = state.status_state().AtlasIsLoading(st.atlas_is_loading, st.loading_ms);
  response->Put(Variant(state.OpenConnections()));
  response->Put(Variant(st.remote_object_count));
  // These three zeros fill out the five-value reply. A value_count of 10 to 13 adds five more
  // values, 14 adds four after those, and 15 or more appends a property packet as the fifteenth.
  for (int i = 0; i < 3; ++i) response->Put(Variant(int32_t{0}));
  if (st.value_count >= 10) {
    response->Put(Variant(st.current_atlas_id));
    response->Put(Variant(st.current_atlas_name));
    response->Put(Variant(st.monitoring_enabled));
    response->Put(Variant(loading));
    response->Put(Variant(st.server_locale));
  }
  if (st.value_count >= 14) {
    response->Put(Variant(uint8_t{0}));
    response->Put(Variant(true));
    response->Put(Variant(int32_t{0}));
    response->Put(Variant(int32_t{0}));
  }
  if (st.value_count >= 15) {
    PacketPtr data = NewPacket();
    data->AddProperty("server", Variant("hvpeer"));
    response->Put(PacketAsValue(data.get()));
  }
  note = std::string("server status") + (loading ? ", atlas is loading" : "");
}

void AnswerLogin(PeerState& state, ConnectionContext& context, const PacketPtr& params,
                 const PacketPtr& response, std::string& note) {
  const PeerSettings& s = state.settings();
  if (s.login_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(s.login_delay_ms));
  const std::string user = NextText(params);
  const std::string password = NextText(params);
  const bool local = LocalUserMatches(s, user);
  // The local-user login's name carries the credential, matching or not:
  // never in the log.
  const bool local_form = !user.empty() && user[0] == '{';
  // This test is wider than `local`: any name that starts with '{' stays out of the note, even one
  // that fails to match.
  const std::string who = local_form ? std::string("local user") : "\"" + user + "\"";
  if (s.login_drop) {
    context.after = AfterAnswer::kDrop;
    context.drop_after_ms = 0;
    note = "login " + who + " dropped";
    return;
  }
  if (!s.login_exception.empty()) {
    note = "login " + who + " raises " + s.login_exception;
    // Quotes the user name as some servers do: the client must not pass a
    // local credential on in the message.
    throw Refusal{s.login_exception, "Login failed for " + user};
  }
  bool ok;
  if (local) {
    // A matching local user is accepted only with an empty password.
    ok = password.empty();
  } else {
    auto it = s.users.find(user);
    ok = it != s.users.end() && it->second == password;
  }
  // A failed login is still answered, with an empty token and the configured result code.
  const int32_t result = ok ? 0 : s.wrong_password_result;
  response->Put(Variant(ok ? state.NewToken(context.id) : std::string()));
  response->Put(Variant(result));
  note =
      "login " + who + " " + (ok ? "accepted" : "refused") + ", result " + std::to_string(result);
}

void AnswerApplicationName(PeerState& state, const PacketPtr& params, std::string& note) {
  const std::string name = NextText(params);
  state.status_state().SetAnnouncedApplication(name);
  note = "application \"" + name + "\"";
}

bool AnswerStatusRequests(PeerState& state, uint32_t code, const PacketPtr& params,
                          const PacketPtr& response, std::string& note) {
  switch (code) {
    case kDataVersion: {
      const std::string store = NextText(params);
      // HVMIBDATA is the only store here. Any other name, or a missing parameter, is refused.
      if (store != "HVMIBDATA") throw Refusal{"EDataStoreNotFound", "No data store " + store};
      response->Put(Variant(state.settings().mib_version));
      note = "data version of " + store;
      return true;
    }
    case kSetAtlasLoading: {
      // A missing flag means the atlas has loaded.
      const bool loading = !params->Eof() && params->GetAsBoolean();
      state.status_state().SetAtlasLoading(loading);
      note = loading ? "atlas is loading" : "atlas loaded";
      return true;
    }
    case kAnnouncedApplication:
      response->Put(Variant(state.status_state().AnnouncedApplication()));
      note = "announced application";
      return true;
    default:
      return false;
  }
}

}  // namespace vt::hvpeer
