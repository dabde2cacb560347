// A small facade over the monitoring server's own interface (IHalvoraServer)
// and its configuration: the options of each atlas and the global options
// (IGlobalOptions).
//
// TSimpleHvMonitorClient forwards questions to IHalvoraServer and reads the
// current atlas from the process-wide atlas description source, which a host
// may install; without one the current atlas is 0 with an empty
// description. THvMonitorConfigClient adds the options: those of the current
// atlas are cached until the current atlas changes; any other atlas gets a
// fresh TClientAtlasOptions on every call.
//
// The provider registry maps interface GUID texts (kept sorted, compared
// without regard to case; a second registration of a GUID is ignored) to
// functions that make the interface for a remote client. The configuration
// provider is registered under IHvMonitorConfigProvider's GUID from the
// start: it answers the process-wide instance when one is set, else a new
// THvMonitorConfigClient for the client.
//
// Failures: server exceptions pass through (EServerException); options of
// a client that is gone raise EClientException "The remote client is gone".
//
// Thread-safety: all operations from any thread; server calls run in the
// caller's thread.
#ifndef VT_SERVER_CLIENT_MONITOR_CLIENT_H_
#define VT_SERVER_CLIENT_MONITOR_CLIENT_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/remote_client.h"
#include "platform/mutex.h"
#include "server_client/atlas_options.h"
#include "server_client/halvora_interfaces.h"

namespace vt {

// The current atlas as its description packet tells it.
struct AtlasRecord {
  int32_t id = 0;
  std::string name;
  std::string path;
  double date_created = 0;  // local date-times; 0 when not given
  double disabled_from = 0;
  double disabled_until = 0;
  bool enabled = false;
  bool is_simulation = false;
};

// "Id": an integer as it is, clamped to 32 bits; a floating value rounded
// (halves to even) and clamped; anything else 0. "Name", "Path": texts.
// "DateCreated", "DisabledFrom", "DisabledUntil": a date as it is, a text
// read as ISO 8601 (UTC unless it names an offset; 0 when it does not read),
// null 0. "Enabled", "IsSimulation": true only for a Boolean true. A null
// packet gives the defaults. Never throws for the values' kinds.
AtlasRecord ReadAtlasRecord(const PacketPtr& description);

// The process-wide source of the current atlas's description; empty to
// remove it.
using AtlasDescriptionSource = std::function<PacketPtr()>;
void SetAtlasDescriptionSource(AtlasDescriptionSource source);
// The description, null without a source.
PacketPtr CurrentAtlasDescription();

class ISimpleHvMonitorClient : public IInterface {
 public:
  static constexpr char kGuid[] = "{B06962AE-4CA2-483E-AB5E-E653F578C0F9}";

  virtual std::string GetHalvoraDataPath(const std::string& folder_name) = 0;
  virtual std::string GetHalvoraInstallPath() = 0;
  virtual bool GetIsMonitoringEnabled() = 0;
  virtual int32_t GetLocalServerPort() = 0;
  virtual bool IsNetworkSimulationMode() = 0;
  // True also when the question fails on the client side.
  virtual bool GetWindowsForWorkgroupMode() = 0;
  virtual PacketPtr GetServerSystemVersion() = 0;
  virtual AtlasRecord CurrentAtlas() = 0;
  virtual int32_t CurrentAtlasId() = 0;
  // Null once the client is gone.
  virtual RefPtr<TCustomRemoteClient> Client() = 0;

 protected:
  ~ISimpleHvMonitorClient() = default;
};

class IHvMonitorConfigProvider : public IInterface {
 public:
  static constexpr char kGuid[] = "{84A91FC0-CA73-4283-8DAA-02AC00CB2299}";

  // -1 and the current atlas id: the cached options of the current atlas.
  virtual RefPtr<IAtlasOptions> AtlasOptions(int32_t atlas_id) = 0;
  virtual PacketPtr GlobalOption(const std::string& name) = 0;
  virtual void SetGlobalOption(const std::string& name, const PacketPtr& data) = 0;

 protected:
  ~IHvMonitorConfigProvider() = default;
};

class TSimpleHvMonitorClient : public InterfacedObject<ISimpleHvMonitorClient> {
 public:
  explicit TSimpleHvMonitorClient(const RefPtr<TCustomRemoteClient>& client);

  std::string GetHalvoraDataPath(const std::string& folder_name) override;
  std::string GetHalvoraInstallPath() override;
  bool GetIsMonitoringEnabled() override;
  int32_t GetLocalServerPort() override;
  bool IsNetworkSimulationMode() override;
  bool GetWindowsForWorkgroupMode() override;
  PacketPtr GetServerSystemVersion() override;
  AtlasRecord CurrentAtlas() override;
  int32_t CurrentAtlasId() override { return CurrentAtlas().id; }
  RefPtr<TCustomRemoteClient> Client() override { return client_.Lock(); }

 protected:
  RefPtr<IHalvoraServer> intf_;
  RemoteClientWeakRef client_;
};

class THvMonitorConfigClient : public TSimpleHvMonitorClient, public IHvMonitorConfigProvider {
 public:
  explicit THvMonitorConfigClient(const RefPtr<TCustomRemoteClient>& client);

  // One count for both interfaces.
  int32_t AddRef() noexcept override { return TSimpleHvMonitorClient::AddRef(); }
  int32_t Release() noexcept override { return TSimpleHvMonitorClient::Release(); }

  RefPtr<IAtlasOptions> AtlasOptions(int32_t atlas_id) override;
  PacketPtr GlobalOption(const std::string& name) override;
  void SetGlobalOption(const std::string& name, const PacketPtr& data) override;

 private:
  Mutex options_mu_;
  RefPtr<IAtlasOptions> options_;  // of the current atlas
  RefPtr<IGlobalOptions> global_options_;
};

// --- Provider registry -----------------------------------------------------------

using ClientProvider = std::function<RefPtr<IInterface>(const RefPtr<TCustomRemoteClient>&)>;

// False (and nothing changes) when the GUID is registered already.
bool RegisterClientProvider(const std::string& guid, ClientProvider provider);
// The provider, empty when none is registered.
ClientProvider FindClientProvider(const std::string& guid);
// The registered GUID texts, sorted.
std::vector<std::string> ClientProviderGuids();

// The instance the configuration provider answers for every client; null
// to answer a new THvMonitorConfigClient each time.
void SetHvMonitorConfigInstance(RefPtr<IHvMonitorConfigProvider> instance);
// The configuration provider's answer for `client`.
RefPtr<IHvMonitorConfigProvider> GetHvMonitorConfig(const RefPtr<TCustomRemoteClient>& client);

}  // namespace vt

#endif  // VT_SERVER_CLIENT_MONITOR_CLIENT_H_
