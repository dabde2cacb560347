/*
 * Turns the current atlas's description packet into an AtlasRecord, forwards the simple monitor
 * questions to IHalvoraServer, and keeps the process-wide provider registry. The atlas description
 * source and the registry each live in a heap object behind its own mutex, made on first use and
 * never freed. The source and the providers are copied under the lock and then run or returned
 * outside it, so they may call back into these functions without deadlock. THvMonitorConfigClient
 * builds on TSimpleHvMonitorClient and uses its weak client reference to make atlas options.
 */
#include "server_client/monitor_client.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "client/client_errors.h"
#include "packets/packet_json.h"
#include "platform/mutex.h"
#include "server_client/client_atlas_options.h"

namespace vt {

namespace {

// Rounding happens before the range checks: 2.5 gives 2, 3.5 gives 4, and -3e9 clamps to
// INT32_MIN.
int32_t ClampToInt32(double d) {
  if (std::isnan(d)) return 0;
  d = std::nearbyint(d);  // the default rounding mode: halves to even
  if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}

// The integer kinds go through int64 and are clamped both ways. UInt64 is never negative, so it
// needs only the upper bound: 5000000000 gives 2147483647.
int32_t IdValue(const Variant& v) {
  switch (v.DerefType()) {
    case kVarSmallint:
    case kVarInteger:
    case kVarShortInt:
    case kVarByte:
    case kVarWord:
    case kVarLongWord:
    case kVarInt64:
      return static_cast<int32_t>(std::clamp<int64_t>(
          v.ToInt64(), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    case kVarUInt64:
      return static_cast<int32_t>(
          std::min<uint64_t>(v.ToUInt64(), std::numeric_limits<int32_t>::max()));
    case kVarSingle:
    case kVarDouble:
    case kVarCurrency:
      return ClampToInt32(v.ToDouble());
    default:
      return 0;
  }
}

std::string TextValue(const Variant& v) {
  if (!v.IsString()) return std::string();
  return v.ToString();
}

// Infinite or NaN floats give 0, the same as a missing date.
double DateValue(const Variant& v) {
  if (v.IsString()) return TCustomConverter::FixedISOStrToDateTime(v.ToString());
  const uint16_t t = v.DerefType();
  if (t == kVarDate || VarTypeIsFloat(t)) {
    const double d = v.ToDouble();
    return std::isfinite(d) ? d : 0;
  }
  return 0;
}

// A text "true" or a nonzero integer still gives false.
bool TrueValue(const Variant& v) { return v.DerefType() == kVarBoolean && v.ToBool(); }

struct DescriptionSource {
  Mutex mu;
  AtlasDescriptionSource source;
};

// Never deleted, so calls made while statics are destroyed still find a live mutex.
DescriptionSource& Source() {
  static DescriptionSource* source = new DescriptionSource;
  return *source;
}

}  // namespace

AtlasRecord ReadAtlasRecord(const PacketPtr& description) {
  AtlasRecord r;
  if (!description) return r;
  r.id = IdValue(description->GetPropValue("Id"));
  r.name = TextValue(description->GetPropValue("Name"));
  r.path = TextValue(description->GetPropValue("Path"));
  r.date_created = DateValue(description->GetPropValue("DateCreated"));
  r.disabled_from = DateValue(description->GetPropValue("DisabledFrom"));
  r.disabled_until = DateValue(description->GetPropValue("DisabledUntil"));
  r.enabled = TrueValue(description->GetPropValue("Enabled"));
  r.is_simulation = TrueValue(description->GetPropValue("IsSimulation"));
  return r;
}

void SetAtlasDescriptionSource(AtlasDescriptionSource source) {
  DescriptionSource& s = Source();
  std::lock_guard<std::mutex> lock(s.mu);
  // The previous source is moved into the parameter. It is destroyed at return, after the lock is
  // released.
  s.source.swap(source);
}

PacketPtr CurrentAtlasDescription() {
  AtlasDescriptionSource source;
  {
    DescriptionSource& s = Source();
    std::lock_guard<std::mutex> lock(s.mu);
    source = s.source;
  }
  // Running the source unlocked means a slow source does not block SetAtlasDescriptionSource.
  return source ? source() : nullptr;
}

// --- TSimpleHvMonitorClient -------------------------------------------------------

TSimpleHvMonitorClient::TSimpleHvMonitorClient(const RefPtr<TCustomRemoteClient>& client) {
  if (!client) throw EClientException("Error - NIL client passed to monitor client");
  intf_ = client->Get<IHalvoraServer>();
  // Weak, so this facade does not keep the remote client alive.
  client_ = client->WeakRef();
}

std::string TSimpleHvMonitorClient::GetHalvoraDataPath(const std::string& folder_name) {
  return intf_->GetHalvoraDataPath(folder_name);
}

std::string TSimpleHvMonitorClient::GetHalvoraInstallPath() {
  return intf_->GetHalvoraInstallPath();
}

bool TSimpleHvMonitorClient::GetIsMonitoringEnabled() { return intf_->GetIsMonitoringEnabled(); }

int32_t TSimpleHvMonitorClient::GetLocalServerPort() { return intf_->GetLocalServerPort(); }

bool TSimpleHvMonitorClient::IsNetworkSimulationMode() { return intf_->IsNetworkSimulationMode(); }

bool TSimpleHvMonitorClient::GetWindowsForWorkgroupMode() {
  try {
    return intf_->GetWindowsForWorkgroupMode();
  } catch (const EClientException&) {
    // Only an EClientException maps to true; any other exception passes on.
    return true;
  }
}

PacketPtr TSimpleHvMonitorClient::GetServerSystemVersion() {
  return intf_->GetServerSystemVersion();
}

AtlasRecord TSimpleHvMonitorClient::CurrentAtlas() {
  // The description is read anew on every call, and CurrentAtlasId does this each time too.
  return ReadAtlasRecord(CurrentAtlasDescription());
}

// --- THvMonitorConfigClient ------------------------------------------------------

THvMonitorConfigClient::THvMonitorConfigClient(const RefPtr<TCustomRemoteClient>& client)
    : TSimpleHvMonitorClient(client), global_options_(client->Get<IGlobalOptions>()) {}

RefPtr<IAtlasOptions> THvMonitorConfigClient::AtlasOptions(int32_t atlas_id) {
  // This is read before locking, so the description source runs unlocked. With current atlas 7,
  // AtlasOptions(3) makes fresh options, while -1 or 7 returns the cache, rebuilt if it belongs to
  // another atlas.
  const int32_t current = CurrentAtlasId();
  const auto make = [this](int32_t id) {
    RefPtr<TCustomRemoteClient> client = client_.Lock();
    // Cached options of the current atlas are still returned once the client is gone; only making
    // new ones fails.
    if (!client) throw EClientException("The remote client is gone");
    return RefPtr<IAtlasOptions>(new TClientAtlasOptions(client, id));
  };
  if (atlas_id != -1 && atlas_id != current) return make(atlas_id);
  // Declared before the lock, so replaced options are released only after options_mu_ is unlocked.
  RefPtr<IAtlasOptions> stale;
  std::lock_guard<std::mutex> lock(options_mu_);
  if (options_ && options_->GetAtlasId() != current) stale.swap(options_);
  if (!options_) options_ = make(current);
  return options_;
}

PacketPtr THvMonitorConfigClient::GlobalOption(const std::string& name) {
  return global_options_->GetOption(name);
}

void THvMonitorConfigClient::SetGlobalOption(const std::string& name, const PacketPtr& data) {
  global_options_->SetOption(name, data);
}

// --- Provider registry --------------------------------------------------------------

namespace {

// GUID texts in either case name one interface.
struct GuidLess {
  // ASCII-only uppercasing, independent of locale: "{abc}" and "{ABC}" are one key.
  static char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Upper(x) < Upper(y); });
  }
};

struct ProviderRegistry {
  Mutex mu;
  std::map<std::string, ClientProvider, GuidLess> providers;
  RefPtr<IHvMonitorConfigProvider> instance;
};

ProviderRegistry& Registry() {
  // Never destroyed: providers may be asked for while the process ends.
  static ProviderRegistry* registry = [] {
    auto* r = new ProviderRegistry;
    // Registered before any caller can register, so RegisterClientProvider with this GUID returns
    // false.
    r->providers.emplace(IHvMonitorConfigProvider::kGuid,
                         [](const RefPtr<TCustomRemoteClient>& client) -> RefPtr<IInterface> {
                           return GetHvMonitorConfig(client);
                         });
    return r;
  }();
  return *registry;
}

}  // namespace

bool RegisterClientProvider(const std::string& guid, ClientProvider provider) {
  ProviderRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.providers.emplace(guid, std::move(provider)).second;
}

ClientProvider FindClientProvider(const std::string& guid) {
  ProviderRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.providers.find(guid);
  // A copy is returned so the provider runs without the registry lock.
  return it == r.providers.end() ? ClientProvider() : it->second;
}

std::vector<std::string> ClientProviderGuids() {
  ProviderRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> guids;
  // The keys come out sorted without regard to case, each in the case it was first registered
  // with.
  for (const auto& entry : r.providers) guids.push_back(entry.first);
  return guids;
}

void SetHvMonitorConfigInstance(RefPtr<IHvMonitorConfigProvider> instance) {
  ProviderRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.instance.swap(instance);
}

RefPtr<IHvMonitorConfigProvider> GetHvMonitorConfig(const RefPtr<TCustomRemoteClient>& client) {
  {
    ProviderRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.instance) return r.instance;
  }
  // Made outside the lock on every call without an instance, so two calls give two objects with
  // separate option caches.
  return RefPtr<IHvMonitorConfigProvider>(new THvMonitorConfigClient(client));
}

}  // namespace vt
