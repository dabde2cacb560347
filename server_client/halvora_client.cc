/*
 * Implements the monitoring-server client on top of the remote-client core. BeforeOpen hands in
 * the stored token and refreshes the port. AfterOpen authenticates, and on any exception it clears
 * the token and closes. AfterConnect either runs the base's connect work at once or polls the
 * server status on the application timer until no atlas is loading. The token, texts, handler and
 * readiness event are shared under mu_, the MIB cache under mib_mu_, and the plug-in clients under
 * plugins_mu_. Close is deferred through the timer when one exists. Finalize runs once.
 * NewHalvoraClient can register a process-wide current client, and ReleaseCurrentHalvoraClient
 * drops it.
 */
#include "server_client/halvora_client.h"

#include <string_view>

#include "client/request_secrets.h"
#include "common/lib/app_timer.h"
#include "common/lib/exceptions.h"
#include "common/lib/ticks.h"
#include "diagnostics/messages.h"
#include "platform/debug_output.h"
#include "platform/paths.h"
#include "platform/scope_exit.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "server_client/halvora_interfaces.h"
#include "server_client/hv_services_client.h"
#include "server_client/hv_status.h"
#include "server_client/server_settings.h"

namespace vt {

namespace {

// The host used when the caller gives an empty address, both in NewHalvoraClient and in Reconnect.
constexpr char kLocalHost[] = "127.0.0.1";
// Returned by UserFullName and UserName when a profile is there but its name properties are empty.
constexpr char kUnknownUser[] = "<Unknown>";

// A server's exception to the local-user login. The client core takes a
// login's password out of it, but here the user value is the secret: it and
// the credential inside it go too.
[[noreturn]] void RethrowHidden(const EServerException& e,
                                const std::vector<std::string_view>& secrets) {
  // Both the server class name and the message pass through HideSecrets, so a secret echoed in
  // either is replaced before the new exception leaves.
  throw EServerException(HideSecrets(e.ServerClassName(), secrets), HideSecrets(e.what(), secrets));
}

// A null packet, a missing property (the "" default) and a conversion that throws all give an
// empty string, so callers treat empty as absent.
std::string TextProperty(const PacketPtr& packet, std::string_view name) {
  if (!packet) return {};
  try {
    return packet->GetProperty(name, Variant("")).ToString();
  } catch (const std::exception&) {
    return {};
  }
}

// The process-wide current client; a pointer, so that nothing is left to
// the order in which static objects go at exit.
std::mutex g_current_mu;
// Set only by NewHalvoraClient with make_current and deleted only by ReleaseCurrentHalvoraClient;
// without that call the holder is never freed, so its reference outlives static destruction.
RefPtr<IHVClient>* g_current = nullptr;

}  // namespace

// --- construction ---------------------------------------------------------------

THalvoraClient::THalvoraClient(const std::string& addr, const std::string& port, uint32_t time_out,
                               bool use_collector)
    : TCustomRemoteClient(addr, port, kHalvoraHello, {}, time_out),
      use_collector_(use_collector),
      profile_(new TCurrentUserProfileDataCache) {
  // Zero codes are skipped, so last_error_ keeps the last nonzero code and a later success does
  // not reset it.
  SetOnError([this](int code) {
    if (code != 0) last_error_ = code;
  });
  // Registered as an observer here and removed again in Finalize, before the final close.
  AddObserver(profile_.get());
  // Delivered on the main thread, each event with its own copy of the data.
  Subscribe(TCurrentUserProfileDataCache::kProfileEventClass, profile_, true);
  // Lets Finalize unsubscribe exactly once, even if Finalize and the destructor both run.
  profile_subscribed_ = true;
}

// Finalize returns at once when it has already run, so an explicit Finalize before the last
// release makes this a no-op.
THalvoraClient::~THalvoraClient() { Finalize(); }

bool THalvoraClient::IsLocalUserHost(const std::string& host) {
  // A literal comparison: only these three texts match. Another 127.x address, "localhost" or a
  // differently written IPv6 loopback does not count as local.
  return host == "127.0.0.1" || host == "0:0:0:0:0:0:0:1" || host == "::1";
}

std::string THalvoraClient::ApplicationName() {
  return ApplicationNameOf(ExtractFileName(ExecutablePath()));
}

std::string THalvoraClient::ApplicationNameOf(const std::string& file_name) {
  // Example: "hvconsole.EXE" gives "HV Console", while "Tool.exe" comes back unchanged, extension
  // included.
  return EqualsIgnoreAsciiCase(file_name, "HVConsole.exe") ? "HV Console" : file_name;
}

void THalvoraClient::SetRemoteTexts(const std::string& addr, const std::string& port) {
  std::lock_guard<std::mutex> lock(mu_);
  remote_address_ = addr;
  remote_port_ = port;
}

std::string THalvoraClient::EffectivePort() {
  std::string port;
  {
    std::lock_guard<std::mutex> lock(mu_);
    port = remote_port_;
  }
  // An empty caller port falls back to the registry's port, read anew on each call. For example,
  // remote_port_ "" with registry port 5000 gives "5000".
  return port.empty() ? std::to_string(RegistryServerPort()) : port;
}

// --- open and authentication --------------------------------------------------------

void THalvoraClient::BeforeOpen() {
  TCustomRemoteClient::BeforeOpen();
  SecretString token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The token is copied under the lock and handed in outside it. An empty token is handed in as
    // empty, which removes any earlier one.
    token = connection_token_;
  }
  HandInToken(token.str());
  // The registry's port may have changed since the last open.
  if (RefPtr<TCustomClient> c = Client()) {
    const std::string port = EffectivePort();
    // The port is only reset when it differs, so an open with an unchanged port leaves the inner
    // client's settings alone.
    if (port != c->RemotePort()) c->SetRemotePort(port);
  }
}

bool THalvoraClient::AfterOpen() {
  try {
    return AuthenticateConnection();
  } catch (...) {
    // Whatever broke the login (the caller's handler, the server, a lost
    // connection) leaves no channel that counts as logged in.
    authenticated_ = false;
    // The token handed in for this open is withdrawn, so the next open does not present it again.
    HandInToken({});
    {
      std::lock_guard<std::mutex> lock(mu_);
      connection_token_.clear();
    }
    if (RefPtr<TCustomClient> c = Client()) c->Close();
    // The original exception goes on to the caller after the cleanup.
    throw;
  }
}

bool THalvoraClient::AuthenticateConnection() {
  const std::string application = ApplicationName();
  authenticated_ = false;
  bool authenticated = false;
  LoginKind kind = LoginKind::kNone;

  // The token handed in before the open is tried first. A zero result from the base Authenticate
  // counts as success.
  const SecretString held(Token());
  if (!held.empty()) {
    authenticated = TCustomRemoteClient::Authenticate(held.str()) == 0;
    if (authenticated) kind = LoginKind::kToken;
  }

  RefPtr<TCustomClient> c = Client();
  const std::string host = c ? c->RemoteHost() : std::string();
  // The handler branch is taken when the token worked, the local user is not allowed, or the host
  // is not loopback. Otherwise the local-user login is tried, and the handler is not consulted
  // even if that login fails.
  if (authenticated || !can_use_local_user_ || !IsLocalUserHost(host)) {
    TAuthenticateEvent handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The handler is copied under mu_ and called without it held, because the handler may call
      // back into this client (for example Login).
      handler = on_authenticate_needed_;
    }
    if (!authenticated && handler) {
      bool ok = false;
      handler(*this, ok);
      if (ok) {
        authenticated = true;
        kind = LoginKind::kHandler;
      }
    }
  } else if (LocalUserLogin(application)) {
    authenticated = true;
    kind = LoginKind::kLocalUser;
  }

  // After a failed login, no token stays with the core or in connection_token_.
  if (!authenticated) {
    HandInToken({});
    std::lock_guard<std::mutex> lock(mu_);
    connection_token_.clear();
  }
  authenticated_ = authenticated;
  // A local-user login is not announced, because the application name already travels inside its
  // user packet.
  if (kind == LoginKind::kToken || kind == LoginKind::kHandler) AnnounceApplication(application);
  return authenticated;
}

bool THalvoraClient::LocalUserLogin(const std::string& application) {
  const SecretString credential = ReadLocalAccessCredential();
  SecretString user;
  {
    PacketPtr packet = NewPacket();
    // The credential and the application name become properties of one packet, and the packet's
    // text is sent as the user value.
    packet->AddProperty("user", Variant(credential.str()));
    packet->AddProperty("application", Variant(application));
    user = SecretString(packet->AsString());
    // Clear drops the packet's own copy of the credential once the text has been taken.
    packet->Clear();
  }
  std::string token;
  int32_t result;
  try {
    // An empty password is sent, so the server authenticates on the user packet alone.
    result = TCustomRemoteClient::Login(user.str(), std::string(), token);
  } catch (const EServerException& e) {
    // The token is wiped before the rethrow, so a partial value does not linger.
    SecureWipe(token);
    // Both the whole user text and the bare credential are hidden, since the server may echo
    // either.
    RethrowHidden(e, {user.view(), credential.view()});
  }
  // The token is moved into a SecretString before the result is checked, so a token returned with
  // a failure code is still held as a secret.
  SecretString owned(std::move(token));
  if (result != 0) return false;
  HandInToken(owned.str());
  std::lock_guard<std::mutex> lock(mu_);
  connection_token_ = std::move(owned);
  // SetAllowLocalUser uses this flag to drop only a token that came from this login.
  token_from_local_user_ = true;
  return true;
}

void THalvoraClient::AnnounceApplication(const std::string& application) {
  RefPtr<TCustomClient> c = Client();
  if (!c) return;
  // Nothing comes back; a failure to send shows at the next request.
  try {
    // No reply packet is passed, so nothing is read back. Only Exception is caught and logged, and
    // the login's result stands.
    c->ExecuteRequest(0, kRqApplicationName, NewPacketOfVars({Variant(application)}), nullptr);
  } catch (const Exception& e) {
    DebugOutput(std::string("THalvoraClient: application name not sent: ") + e.what());
  }
}

void THalvoraClient::SetOnAuthenticateNeeded(TAuthenticateEvent handler) {
  std::lock_guard<std::mutex> lock(mu_);
  on_authenticate_needed_ = std::move(handler);
}

// authenticated_ can stay true after a drop, so the live connection is checked as well.
bool THalvoraClient::IsAuthenticated() { return authenticated_ && Connected(); }

int32_t THalvoraClient::Login(const std::string& user, const std::string& password,
                              std::string& token) {
  return TCustomRemoteClient::Login(user, password, token);
}

int32_t THalvoraClient::LoginEx(const std::string& user, const std::string& digest,
                                const std::string& key, std::string& token) {
  return TCustomRemoteClient::LoginEx(user, digest, key, token);
}

int32_t THalvoraClient::Authenticate(const std::string& token) {
  return TCustomRemoteClient::Authenticate(token);
}

// --- readiness ------------------------------------------------------------------------

void THalvoraClient::AfterConnect() {
  // With the delay off, or the server already ready, the base work runs now. Otherwise it waits
  // for the timer.
  if (!reconnect_delay_enabled_ || ServerReady()) {
    TCustomRemoteClient::AfterConnect();
    // The base closes the client again when its objects could not be made.
    RefPtr<TCustomClient> c = Client();
    // The base may close the client again, so readiness is taken from whether the client is still
    // connected.
    is_halvora_ready_ = c && c->Connected();
    return;
  }
  is_halvora_ready_ = false;
  StartReadinessWait();
}

void THalvoraClient::StartReadinessWait() {
  RefPtr<ITxTimer> timer = AppTimer();
  // Without the application timer nobody could ask again: the connection
  // stays not ready.
  if (!timer || finalized_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Only one readiness event exists at a time; another AfterConnect while waiting reuses it.
  if (reconnect_) return;
  reconnect_ = timer->AddEvent(
      kReadinessIntervalMs, "Waiting for Halvora Ready",
      TimerProc{[this](ITxTimerEvent*) { ReadinessTick(); }, "THalvoraClient"}, true);
  reconnect_->Activate();
}

void THalvoraClient::StopReadinessWait() {
  RefPtr<ITxTimerEvent> event;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The event is taken out under the lock and deleted outside it. ReadinessTick then sees a null
    // reconnect_ and does nothing.
    event = std::move(reconnect_);
  }
  if (!event) return;
  try {
    // A failure to delete is only logged; the event is already detached from this client.
    event->Delete();
  } catch (const Exception& e) {
    DebugOutput(std::string("THalvoraClient: ") + e.what());
  }
}

void THalvoraClient::ReadinessTick() {
  {
    // A stop in progress may let a last queued run through.
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under mu_, so a run queued before StopReadinessWait does nothing.
    if (!reconnect_ || finalized_) return;
  }
  if (!ServerReady()) {
    TraceMessage("------------------> NOT HalvoraReady");
    return;
  }
  // The wait is stopped before the connect work, so a later tick cannot run that work a second
  // time.
  StopReadinessWait();
  // The plug-in clients are closed, and EventsDBClient or HVServicesClient makes them anew against
  // the loaded atlas.
  DropPluginClients();
  TraceMessage("------------------> HalvoraReady");
  TCustomRemoteClient::AfterConnect();
  RefPtr<TCustomClient> c = Client();
  is_halvora_ready_ = c && c->Connected();
}

bool THalvoraClient::ServerStatus(THvStatusData& status) {
  // The status is reset first, so a false return leaves default data, not stale data.
  status = THvStatusData{};
  // Reconnection is only attempted from the main thread, and only with auto-reconnect on.
  if (AutoReconnect() && IsMainThread()) CheckReconnect(false);
  RefPtr<TCustomClient> c = Client();
  if (!c) return false;
  PacketPtr reply = NewPacket();
  try {
    // Any result other than kCcSuccess gives false. Exceptions are logged, and false is returned
    // as well.
    if (c->ExecuteRequest(0, kRqServerStatus, nullptr, reply) != kCcSuccess) return false;
  } catch (const Exception& e) {
    DebugOutput(std::string("THalvoraClient: server status: ") + e.what());
    return false;
  }
  return ReadHvStatus(reply, status);
}

bool THalvoraClient::ServerReady() {
  THvStatusData status;
  // A failed status query counts as not ready, as does an atlas still loading.
  return ServerStatus(status) && !status.AtlasIsLoading;
}

int32_t THalvoraClient::MIBVersion() {
  std::lock_guard<std::mutex> lock(mib_mu_);
  const uint32_t now = TickNow();
  // Example: last checked at tick 1000; a call at 14000 (13000 ms later) returns the cached value,
  // and a call at 16500 asks the server again. Before any answer, the cached value is its initial
  // 0.
  if (last_checked_ && TickDiff(*last_checked_, now) < kMibCacheMs) return mib_version_;
  int32_t version = -1;
  if (RefPtr<TCustomClient> c = Client()) {
    PacketPtr reply = NewPacket();
    try {
      if (c->ExecuteRequest(0, kRqDataVersion, NewPacketOfVars({Variant(kMibDataStore)}), reply) ==
              kCcSuccess &&
          !reply->Eof())
        version = reply->GetAsInt();
    } catch (const std::exception& e) {
      DebugOutput(std::string("THalvoraClient: MIB version: ") + e.what());
    }
  }
  // A failed query keeps the last known version but still stamps the time, so failures are also
  // not retried within the 15000 ms window.
  if (version != -1) mib_version_ = version;
  last_checked_ = now;
  return mib_version_;
}

// --- close -------------------------------------------------------------------------------

void THalvoraClient::Close(bool clear_event_subscriptions) {
  if (RefPtr<ITxTimer> timer = AppTimer()) {
    // The posted close keeps the client alive until it has run, or until
    // the timer drops it (then the release closes).
    RefPtr<THalvoraClient> self(this);
    timer->PostEvent(ThreadMethod([self, clear_event_subscriptions] {
                       self->CloseNow(clear_event_subscriptions);
                     }),
                     kDeferredCloseMs, true, "THalvoraClient.Close");
    return;
  }
  // Without an application timer, the close runs at once in the caller's thread.
  CloseNow(clear_event_subscriptions);
}

void THalvoraClient::CloseNow(bool clear_event_subscriptions) {
  // The readiness wait is stopped first, so no tick runs the connect work during or after the
  // close.
  StopReadinessWait();
  TCustomRemoteClient::Close(clear_event_subscriptions);
  authenticated_ = false;
  std::lock_guard<std::mutex> lock(mu_);
  connection_token_.clear();
}

void THalvoraClient::Finalize() {
  // exchange returns the earlier value, so every call after the first returns here.
  if (finalized_.exchange(true)) return;
  StopReadinessWait();
  // Before the final close, which takes the event dispatcher away.
  if (std::exchange(profile_subscribed_, false))
    Unsubscribe(TCurrentUserProfileDataCache::kProfileEventClass, profile_);
  RemoveObserver(profile_.get());
  TCustomRemoteClient::Close(true);
  // The plug-in clients are closed after the parent, and a later getter call would make them anew.
  DropPluginClients();
  authenticated_ = false;
  // An empty token is handed in, so the core keeps no token after finalization.
  HandInToken({});
  std::lock_guard<std::mutex> lock(mu_);
  connection_token_.clear();
}

// --- addresses and settings ------------------------------------------------------------------

std::string THalvoraClient::RemoteHost() {
  RefPtr<TCustomClient> c = Client();
  return c ? c->RemoteHost() : std::string();
}

std::string THalvoraClient::RemotePort() {
  RefPtr<TCustomClient> c = Client();
  return c ? c->RemotePort() : std::string();
}

void THalvoraClient::Reconnect(const std::string& addr, const std::string& port) {
  // An empty address means the loopback host.
  const std::string host = addr.empty() ? kLocalHost : addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The new port text is stored before EffectivePort, so an empty text resolves to the
    // registry's port.
    remote_port_ = port;
  }
  const std::string port_text = EffectivePort();
  if (Connected()) {
    // An open connection to the same host and port (letter case ignored) is kept as it is.
    if (EqualsIgnoreAsciiCase(RemoteHost(), host) && EqualsIgnoreAsciiCase(RemotePort(), port_text))
      return;
    // Event subscriptions are kept across the switch (false).
    TCustomRemoteClient::Close(false);
  }
  SetRemoteAddress(host, port_text);
  // The caller's texts are stored as given, so an empty port keeps falling back to the registry's
  // port on later opens.
  SetRemoteTexts(addr, port);
  TCustomRemoteClient::Open(false);
}

void THalvoraClient::SetAllowLocalUser(bool allow) {
  // exchange gives the earlier setting. If it is unchanged, or no login is active, only the flag
  // is set and nothing reconnects.
  if (can_use_local_user_.exchange(allow) == allow || !IsAuthenticated()) return;
  if (!allow) {
    // Presented again, the local user's token would bring that user's
    // session straight back past the new rule.
    std::lock_guard<std::mutex> lock(mu_);
    // Only a token from the local-user login is dropped; a token set by the caller stays.
    if (token_from_local_user_) connection_token_.clear();
  }
  // The same address again: the login is made anew under the new rule.
  TCustomRemoteClient::Close(false);
  TCustomRemoteClient::Open(false);
}

std::string THalvoraClient::ConnectionName() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A name set by the caller wins; otherwise the current remote host stands in.
    if (!connection_name_.empty()) return connection_name_;
  }
  return RemoteHost();
}

void THalvoraClient::SetConnectionName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  connection_name_ = name;
}

std::string THalvoraClient::ConnectionToken() {
  std::lock_guard<std::mutex> lock(mu_);
  return connection_token_.str();
}

void THalvoraClient::SetConnectionToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  connection_token_.Assign(token);
  // A caller's token is never discarded by SetAllowLocalUser.
  token_from_local_user_ = false;
}

// --- the current user's profile ------------------------------------------------------------

PacketPtr THalvoraClient::CurrentUserInfo() {
  try {
    PacketPtr info = Get<IHalvoraServer>()->GetCurrentUserInfo();
    // A non-empty "system.error" in the reply counts as failure, as does any exception; both give
    // null.
    const std::string error = TextProperty(info, "system.error");
    if (!error.empty()) {
      DebugOutput("THalvoraClient: current user: " + error);
      return nullptr;
    }
    return info;
  } catch (const std::exception& e) {
    DebugOutput(std::string("THalvoraClient: current user: ") + e.what());
    return nullptr;
  }
}

int32_t THalvoraClient::AccessProfileId() { return profile_->AccessProfileId(); }

int32_t THalvoraClient::OrganizationId() { return profile_->OrganizationId(); }

void THalvoraClient::SetProfileIds(int32_t access_profile_id, int32_t organization_id) {
  profile_->SetIds(access_profile_id, organization_id);
}

PacketPtr THalvoraClient::ProfileData() {
  PacketPtr profile = profile_->ProfileData();
  // The cache is used first. The server is asked only when the cache is empty and a login is
  // active. A null answer is not cached, so the server is asked again next time.
  if (!profile && IsAuthenticated()) {
    profile = CurrentUserInfo();
    if (profile) profile_->SetProfileData(profile);
  }
  // Never null: an empty packet is returned when no profile is known.
  return profile ? profile : NewPacket();
}

std::string THalvoraClient::UserFullName() {
  PacketPtr profile = ProfileData();
  std::string name = TextProperty(profile, "FullName");
  // The order is FullName, then Name, then "<Unknown>".
  if (name.empty()) name = TextProperty(profile, "Name");
  return name.empty() ? kUnknownUser : name;
}

std::string THalvoraClient::UserName() {
  PacketPtr profile = ProfileData();
  // Unlike UserFullName, an empty profile gives an empty string. A profile with properties but no
  // Name gives "<Unknown>".
  if (profile->GetCount() == 0) return {};
  std::string name = TextProperty(profile, "Name");
  return name.empty() ? kUnknownUser : name;
}

// --- plug-in clients -------------------------------------------------------------------------

RefPtr<TCustomRemoteClient> THalvoraClient::EventsDBClient() {
  std::lock_guard<std::mutex> lock(plugins_mu_);
  if (!events_db_client_) {
    // Made once under plugins_mu_, with this client as its parent.
    events_db_client_ = RefPtr<TPluginClient>(
        new TPluginClient(RefPtr<TCustomRemoteClient>(this), "HVEVENTDB", kEventsDbReadyMs));
    // Managed interfaces are fetched only when the plug-in is connected at creation.
    if (events_db_client_->Connected()) events_db_client_->GetManagedInterfaces();
  }
  return events_db_client_;
}

RefPtr<TCustomRemoteClient> THalvoraClient::HVServicesClient() {
  std::lock_guard<std::mutex> lock(plugins_mu_);
  if (!hv_services_client_) {
    RefPtr<THVServicesClient> services(
        new THVServicesClient(RefPtr<TCustomRemoteClient>(this), kServicesReadyMs));
    hv_services_client_ = services;
    // The services client is opened only while the parent is connected and it is not.
    if (Connected() && !services->Connected()) services->Open(false);
    if (services->Connected()) services->GetManagedInterfaces();
  }
  return hv_services_client_;
}

void THalvoraClient::DropPluginClients() {
  RefPtr<TPluginClient> events_db, services;
  {
    std::lock_guard<std::mutex> lock(plugins_mu_);
    // Taken out under the lock and closed outside it. A concurrent getter then makes a fresh
    // client instead of returning one being closed.
    events_db = std::move(events_db_client_);
    services = std::move(hv_services_client_);
  }
  if (events_db) events_db->Close(true);
  if (services) services->Close(true);
}

// --- factory -------------------------------------------------------------------------------

RefPtr<IHVClient> NewHalvoraClient(const std::string& address, const std::string& port,
                                   uint32_t time_out_ms, bool make_current, bool sync_reconnect,
                                   bool no_collector) {
  const std::string port_text = port.empty() ? std::to_string(RegistryServerPort()) : port;
  const std::string host = address.empty() ? kLocalHost : address;
  RefPtr<THalvoraClient> client(new THalvoraClient(host, port_text, time_out_ms, !no_collector));
  client->SetSyncReconnect(sync_reconnect);
  client->SetRemoteTexts(address, port);
  // The inner client is set to raise the server's exceptions, which the login code catches as
  // EServerException.
  if (RefPtr<TCustomClient> c = client->Client()) c->SetServerExceptions(true);
  if (make_current) {
    std::lock_guard<std::mutex> lock(g_current_mu);
    // Only one current client may exist; ReleaseCurrentHalvoraClient must run before another
    // make_current call.
    if (g_current)
      throw AssertionFailed("A current Halvora client exists already",
                            "Shared\\ClientServer\\uHalvoraClient", __LINE__);
    g_current = new RefPtr<IHVClient>(client);
  }
  return client;
}

RefPtr<IHVClient> CurrentHalvoraClient() {
  std::lock_guard<std::mutex> lock(g_current_mu);
  return g_current ? *g_current : nullptr;
}

void ReleaseCurrentHalvoraClient() {
  RefPtr<IHVClient>* current;
  {
    std::lock_guard<std::mutex> lock(g_current_mu);
    // Taken out under the lock, so Finalize runs without g_current_mu held.
    current = std::exchange(g_current, nullptr);
  }
  if (!current) return;
  (*current)->Finalize();
  // Deleting the holder drops the global reference; the client goes when no other reference
  // remains.
  delete current;
}

}  // namespace vt
