/*
 * Tests client-side classes against a Peer built from hvpeer::PeerSettings, checking the server
 * side through the lines it logs, found with LinesWith. The classes covered are
 * TClientAtlasOptions (reading and writing atlas option groups), THvMonitorConfigClient (caching
 * of atlas options and global options), TSimpleHvMonitorClient (the workgroup question),
 * ReadAtlasRecord (decoding atlas description packets) and the client provider registry. Tests
 * that need a live connection open one with OpenRemote. ScopedAtlasSource installs a current-atlas
 * description source for one scope and removes it at the end, so the source never reaches later
 * tests.
 */
#include "server_client/monitor_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/client_errors.h"
#include "packets/packet_json.h"
#include "platform/date_time.h"
#include "platform/time_zone.h"
#include "server_client/client_atlas_options.h"
#include "tests/client/client_fixture.h"
#include "tests/platform/zone_cases.h"

namespace vt::testing {
namespace {

// Connects over loopback; a connection that fails to come up is reported without stopping the
// test.
RefPtr<TCustomRemoteClient> OpenRemote(const std::string& port) {
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", port, kHello));
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  return remote;
}

// The server's current atlas is 3.
hvpeer::PeerSettings WithOptions() {
  // Starts from the peer defaults and adds option groups for atlases 3 and 4; atlas 4 has a
  // different Interval, so a read of the wrong atlas shows.
  hvpeer::PeerSettings s = Peer::Defaults();
  s.status.current_atlas_id = 3;
  const std::string error = hvpeer::ParseSettingsJson(R"({"atlas_options": {
      "3": [{"Name": "General", "Values": {"Interval": 60, "Title": "Core"}},
            {"Name": "Alerts", "Values": {"Mail": true}}],
      "4": [{"Name": "General", "Values": {"Interval": 5}}]}})",
                                                      s);
  // An empty error string means the settings JSON was accepted.
  EXPECT_EQ(error, "");
  return s;
}

// Installs an atlas description source for one test.
class ScopedAtlasSource {
 public:
  explicit ScopedAtlasSource(const char* json) {
    // The description is parsed once and captured by the source; each call of the source hands out
    // ClonePacket of it.
    PacketPtr description = PacketFromJSON(json);
    SetAtlasDescriptionSource([description] { return ClonePacket(description); });
  }
  // Clearing the source returns CurrentAtlasDescription to null, which the AtlasRecord test below
  // expects.
  ~ScopedAtlasSource() { SetAtlasDescriptionSource(nullptr); }
};

TEST(ClientAtlasOptions, GroupsRoundTripThroughThePeer) {
  hvpeer::PeerSettings settings = WithOptions();
  Peer peer(settings);
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  RefPtr<TClientAtlasOptions> options(new TClientAtlasOptions(remote, 3));
  // Group names come back sorted, not in the server's order, where General was listed first.
  EXPECT_EQ(options->GroupNames(), (std::vector<std::string>{"Alerts", "General"}));
  {
    RefPtr<IAtlasOptionValues> general = options->GetValues("General");
    EXPECT_EQ(general->GetValue("Interval")->AsInteger(0), 60);
    // Changes one value and adds a key the server lacks; when the group is released at the end of
    // the block, the peer sees exactly one SetValues, as checked below.
    general->GetValue("Interval")->SetValue(Variant(90));
    general->GetValue("Added")->SetValue(Variant("new"));
  }
  // The write went out without an answer; the next call on the connection
  // comes after it.
  RefPtr<IRemoteAtlasOptions> remote_options = remote->Get<IRemoteAtlasOptions>();
  PacketPtr general = remote_options->GetValues("General");
  ASSERT_NE(general, nullptr);
  // The added key follows the existing ones, and the untouched Title is kept.
  EXPECT_EQ(PacketAsJSON(general),
            R"({"Name":"General","Values":{"Interval":90,"Title":"Core","Added":"new"}})");
  EXPECT_EQ(peer.LinesWith("IRemoteAtlasOptions.SetValues").size(), 1u);
  // The calls carry exactly their arguments: the peer refuses more, and
  // took the write (read back above) and every read.
  EXPECT_TRUE(peer.LinesWith("-> -32768").empty());
  // An unknown group reads as null.
  EXPECT_EQ(remote_options->GetValues("Nothing"), nullptr);
  // A fresh reader sees the change.
  RefPtr<TClientAtlasOptions> again(new TClientAtlasOptions(remote, 3));
  EXPECT_EQ(again->GetValues("General")->GetValue("Interval")->AsInteger(0), 90);
  // Still two groups for atlas 3, so the added key went into General rather than making a new
  // group.
  EXPECT_EQ(settings.atlas_options->GroupCount(3), 2u);
  // Reloading one group takes the server's copy.
  {
    RefPtr<IAtlasOptionValues> alerts = again->GetValues("Alerts");
    // Empties the server's Alerts group while the reader still holds a reference to its cached
    // copy.
    remote_options->SetValues("Alerts", NewPacket());
  }
  // ReloadValues returns true and replaces the cached group with the server's empty copy; for an
  // unknown group it returns false.
  EXPECT_TRUE(again->ReloadValues("Alerts"));
  EXPECT_EQ(again->GetValues("Alerts")->GetCount(), 0);
  EXPECT_FALSE(again->ReloadValues("Nothing"));
}

// Setting values to what they already hold leaves the group unchanged, so no SetValues is sent;
// the options were fetched once, with a single GetAll.
TEST(ClientAtlasOptions, UnchangedGroupSendsNothing) {
  Peer peer(WithOptions());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  RefPtr<TClientAtlasOptions> options(new TClientAtlasOptions(remote, 3));
  {
    RefPtr<IAtlasOptionValues> general = options->GetValues("General");
    general->GetValue("Interval")->SetValue(Variant(60));
    general->GetValue("Title")->SetValue(Variant("Core"));
  }
  remote->Get<IRemoteAtlasOptions>()->GetValues("General");  // after anything sent
  EXPECT_TRUE(peer.LinesWith("IRemoteAtlasOptions.SetValues").empty());
  EXPECT_EQ(peer.LinesWith("IRemoteAtlasOptions.GetAll").size(), 1u);
}

// Atlas -1 means no atlas: the reader answers null and empty results, and no IRemoteAtlasOptions
// call reaches the peer.
TEST(ClientAtlasOptions, AtlasMinusOneAsksNothing) {
  Peer peer(WithOptions());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  RefPtr<TClientAtlasOptions> options(new TClientAtlasOptions(remote, -1));
  EXPECT_EQ(options->GetValues("General"), nullptr);
  EXPECT_TRUE(options->GroupNames().empty());
  EXPECT_FALSE(options->ReloadValues("General"));
  EXPECT_TRUE(peer.LinesWith("IRemoteAtlasOptions").empty());
}

TEST(ClientAtlasOptions, WriteWhileNotConnectedKeepsTheChange) {
  Peer peer(WithOptions());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  RefPtr<TClientAtlasOptions> options(new TClientAtlasOptions(remote, 3));
  // Auto-reconnect is turned off so that Close leaves the client disconnected for the commit
  // below.
  remote->SetAutoReconnect(false);
  remote->Close();
  RefPtr<IAtlasOptionValues> general = options->GetValues("General");
  general->GetValue("Interval")->SetValue(Variant(1));
  try {
    // Commit throws EClientException while disconnected, and the change stays pending for a later
    // commit.
    general->Commit();
    ADD_FAILURE() << "no error";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Atlas options not saved: not connected");
  }
  EXPECT_TRUE(general->Changed());
  // Nothing read is not an empty atlas.
  try {
    // The constructor reads from the server at once, so without a connection it throws instead of
    // yielding an empty option set.
    RefPtr<TClientAtlasOptions> unread(new TClientAtlasOptions(remote, 3));
    ADD_FAILURE() << "no error";
  } catch (const EClientException& e) {
    EXPECT_STREQ(e.what(), "Atlas options not read: no answer from the server");
  }
  remote->Open();
  // After reopening, the same pending change commits, clears Changed, and the server then holds
  // Interval 1.
  general->Commit();
  EXPECT_FALSE(general->Changed());
  PacketPtr saved = remote->Get<IRemoteAtlasOptions>()->GetValues("General");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->QueryProperty("Values.Interval").ToInt32(), 1);
}

// --- The monitor client --------------------------------------------------------------

TEST(HvMonitorConfigClient, CurrentAtlasOptionsAreCachedUntilTheAtlasChanges) {
  Peer peer(WithOptions());
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  RefPtr<THvMonitorConfigClient> monitor(new THvMonitorConfigClient(remote));
  // Without a description source the current atlas is 0.
  RefPtr<IAtlasOptions> current = monitor->AtlasOptions(-1);
  EXPECT_EQ(current->GetAtlasId(), 0);
  // Asking for the current atlas by its own id returns the cached object.
  EXPECT_EQ(monitor->AtlasOptions(0).get(), current.get());
  RefPtr<IAtlasOptions> four = monitor->AtlasOptions(4);
  EXPECT_NE(monitor->AtlasOptions(4).get(), four.get());  // never cached
  {
    ScopedAtlasSource source(R"({"Id": 3.0, "Name": "Lab"})");
    // With a description whose Id is 3.0, the current atlas becomes 3, and reads by id 3 share the
    // new cached object.
    RefPtr<IAtlasOptions> three = monitor->AtlasOptions(-1);
    EXPECT_EQ(three->GetAtlasId(), 3);
    EXPECT_EQ(monitor->AtlasOptions(3).get(), three.get());
    RefPtr<IAtlasOptionValues> general = three->GetValues("General");
    EXPECT_EQ(general->GetValue("Title")->AsString(""), "Core");
  }
  // Once the source is removed, the current atlas falls back to 0.
  EXPECT_EQ(monitor->AtlasOptions(-1)->GetAtlasId(), 0);
  // Five fetches: current atlas 0, two reads of atlas 4, current atlas 3, then current atlas 0
  // again; AtlasOptions(0) and AtlasOptions(3) were served from the cache.
  EXPECT_EQ(peer.LinesWith("IRemoteAtlasOptions.GetAll").size(), 5u);
}

TEST(HvMonitorConfigClient, GlobalOptionsAndServerQuestions) {
  hvpeer::PeerSettings settings = Peer::Defaults();
  settings.web_access.http_port = 8080;
  Peer peer(settings);
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  RefPtr<THvMonitorConfigClient> monitor(new THvMonitorConfigClient(remote));
  // GlobalOption returns the server's WebAccess packet, carrying the port set in the peer
  // settings.
  PacketPtr web = monitor->GlobalOption("WebAccess");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->GetPropValue("HttpPort").ToInt32(), 8080);
  // Writing the packet back unchanged must not throw.
  monitor->SetGlobalOption("WebAccess", web);
  EXPECT_EQ(monitor->GetHalvoraInstallPath(), settings.install_path);
  EXPECT_EQ(monitor->GetLocalServerPort(), settings.local_server_port);
  EXPECT_EQ(monitor->Client().get(), remote.get());
  // The monitor does not keep the client alive: once the last reference is dropped, Client() is
  // null and AtlasOptions throws EClientException.
  remote = nullptr;
  EXPECT_EQ(monitor->Client(), nullptr);
  EXPECT_THROW(monitor->AtlasOptions(-1), EClientException);
}

// The workgroup question answers true when the call fails on the client's
// side; what the server raises still reaches the caller.
class HandlerMonitor : public TSimpleHvMonitorClient {
 public:
  HandlerMonitor(const RefPtr<TCustomRemoteClient>& client, TClientInvokeHandler handler)
      : TSimpleHvMonitorClient(client) {
    // Replaces the interface with one whose calls go to the given handler, so the answers come
    // from each case and not from a server.
    intf_ = RefPtr<IHalvoraServer>(new IHalvoraServer(IHalvoraServer::kId, std::move(handler)));
  }
};

TEST(SimpleHvMonitorClient, WorkgroupModeIsTrueOnClientFailures) {
  // This client is never opened; every call in this test goes through the handlers.
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", "1", kHello));
  struct Case {
    const char* what;
    TClientInvokeHandler handler;
    bool result;
  } cases[] = {
      {"answer false", [](const InvokeCall&, bool&) { return Variant(false); }, false},
      {"answer true", [](const InvokeCall&, bool&) { return Variant(true); }, true},
      {"client exception",
       [](const InvokeCall&, bool&) -> Variant { throw EClientException("Communication error"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefPtr<HandlerMonitor> m(new HandlerMonitor(remote, c.handler));
    EXPECT_EQ(m->GetWindowsForWorkgroupMode(), c.result);
  }
  // The call arrives under its method name, and the EServerException it raises reaches the caller
  // instead of becoming true.
  RefPtr<HandlerMonitor> server_fails(
      new HandlerMonitor(remote, [](const InvokeCall& call, bool&) -> Variant {
        EXPECT_EQ(call.method, "GetWindowsForWorkgroupMode");
        throw EServerException("EOSError", "denied");
      }));
  EXPECT_THROW(server_fails->GetWindowsForWorkgroupMode(), EServerException);
}

// --- The current-atlas record ---------------------------------------------------------

const testing_util::Zone& NewYork() {
  // Picks New York from the shared zone cases, falling back to the first zone if it is absent.
  for (const auto& zone : testing_util::Zones())
    if (std::string(zone.tz) == "America/New_York") return zone;
  return testing_util::Zones()[0];
}

// The Id is rounded half to even and clamped to the int32 range; NaN, text, Boolean, null and a
// missing Id read as 0.
TEST(AtlasRecord, IdFromAnyNumberKind) {
  struct Case {
    const char* what;
    Variant id;
    int32_t expected;
  } cases[] = {
      {"integer", Variant(int32_t{7}), 7},
      {"floating", Variant(3.0), 3},
      {"half to even down", Variant(2.5), 2},
      {"half to even up", Variant(3.5), 4},
      {"negative half", Variant(-2.5), -2},
      {"above 32 bits", Variant(1e12), std::numeric_limits<int32_t>::max()},
      {"below 32 bits", Variant(-1e12), std::numeric_limits<int32_t>::min()},
      {"not a number", Variant(std::nan("")), 0},
      {"infinite", Variant(HUGE_VAL), std::numeric_limits<int32_t>::max()},
      {"wide integer", Variant(int64_t{1} << 40), std::numeric_limits<int32_t>::max()},
      {"unsigned", Variant(uint64_t{1} << 63), std::numeric_limits<int32_t>::max()},
      {"text", Variant("5"), 0},
      {"Boolean", Variant(true), 0},
      {"null", Variant::Null(), 0},
      {"missing", Variant(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketPtr p = NewPacket();
    p->AddProperty("Id", c.id);
    EXPECT_EQ(ReadAtlasRecord(p).id, c.expected);
  }
}

TEST(AtlasRecord, FromADescriptionPacket) {
  // With New York pinned, UTC times decode to local clock time: noon UTC is 08:00 in July (EDT)
  // and 07:00 in January (EST).
  ScopedTimeZone pin(NewYork().PinName());
  PacketPtr p = NewPacket();
  p->AddProperty("Id", Variant(12.4));
  p->AddProperty("Name", Variant("Lab"));
  p->AddProperty("Path", Variant("C:\\Atlases\\Lab"));
  p->AddProperty("DateCreated", Variant("2024-07-01T12:00:00Z"));   // EDT, -4
  p->AddProperty("DisabledFrom", Variant("2024-01-15T12:00:00Z"));  // EST, -5
  p->AddProperty("DisabledUntil", Variant::Null());
  p->AddProperty("Enabled", Variant(true));
  p->AddProperty("IsSimulation", Variant(int32_t{-1}));
  const AtlasRecord r = ReadAtlasRecord(p);
  // 12.4 rounds down to 12.
  EXPECT_EQ(r.id, 12);
  EXPECT_EQ(r.name, "Lab");
  EXPECT_EQ(r.path, "C:\\Atlases\\Lab");
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(r.date_created)), "2024-07-01 08:00:00.000");
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(r.disabled_from)), "2024-01-15 07:00:00.000");
  // A null date reads as 0.
  EXPECT_EQ(r.disabled_until, 0);
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.is_simulation);  // only a Boolean true counts

  // Dates that are dates already stay; text that does not read is 0.
  const double local = EncodeDateTime({2024, 3, 10, 1, 30});
  PacketPtr q = NewPacket();
  q->AddProperty("DateCreated", Variant::FromDate(local));
  q->AddProperty("DisabledFrom", Variant("tomorrow"));
  // The +02:00 offset is applied: 09:30 minus two hours is 07:30 UTC, which decodes to 03:30
  // local.
  q->AddProperty("DisabledUntil", Variant("2024-03-10T09:30:00+02:00"));
  // Text "true" and a numeric Name are the wrong kinds, so they read as false and as empty.
  q->AddProperty("Enabled", Variant("true"));
  q->AddProperty("Name", Variant(int32_t{5}));
  const AtlasRecord s = ReadAtlasRecord(q);
  EXPECT_EQ(s.date_created, local);
  EXPECT_EQ(s.disabled_from, 0);
  EXPECT_EQ(testing_util::Civil(DecodeDateTime(s.disabled_until)),
            "2024-03-10 03:30:00.000");  // 07:30 UTC, just after the clocks went forward
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.id, 0);

  // A null packet yields a record with a zero id and zero dates.
  const AtlasRecord none = ReadAtlasRecord(nullptr);
  EXPECT_EQ(none.id, 0);
  EXPECT_EQ(none.date_created, 0);
}

TEST(AtlasRecord, CurrentAtlasComesFromTheSource) {
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", "1", kHello));
  RefPtr<TSimpleHvMonitorClient> monitor(new TSimpleHvMonitorClient(remote));
  // Without a source there is no description and the current id is 0; CurrentAtlas then reads the
  // installed source.
  EXPECT_EQ(CurrentAtlasDescription(), nullptr);
  EXPECT_EQ(monitor->CurrentAtlasId(), 0);
  ScopedAtlasSource source(R"({"Id": 8, "Name": "Main", "Enabled": true})");
  const AtlasRecord r = monitor->CurrentAtlas();
  EXPECT_EQ(r.id, 8);
  EXPECT_EQ(r.name, "Main");
  EXPECT_TRUE(r.enabled);
}

// --- Provider registry ------------------------------------------------------------------

TEST(ClientProviders, SortedByGuidAndFirstRegistrationWins) {
  // Provider 1 answers a packet and provider 2 answers null, so the lookup below shows which
  // registration was kept.
  const auto provider = [](int tag) {
    return [tag](const RefPtr<TCustomRemoteClient>&) -> RefPtr<IInterface> {
      return tag == 1 ? RefPtr<IInterface>(NewPacket()) : nullptr;
    };
  };
  EXPECT_TRUE(RegisterClientProvider("{FFFF0000-0000-0000-0000-000000000001}", provider(1)));
  EXPECT_TRUE(RegisterClientProvider("{00000000-0000-0000-0000-0000000000AA}", provider(2)));
  // Guids match without regard to case: the lower-case duplicate is refused and the first provider
  // stays.
  EXPECT_FALSE(RegisterClientProvider("{ffff0000-0000-0000-0000-000000000001}", provider(2)));
  const std::vector<std::string> guids = ClientProviderGuids();
  EXPECT_TRUE(std::is_sorted(guids.begin(), guids.end()));
  EXPECT_EQ(std::count(guids.begin(), guids.end(), "{FFFF0000-0000-0000-0000-000000000001}"), 1);
  ClientProvider found = FindClientProvider("{FFFF0000-0000-0000-0000-000000000001}");
  ASSERT_TRUE(found);
  EXPECT_NE(found(nullptr), nullptr);
  // An unknown guid gives an empty provider.
  EXPECT_FALSE(FindClientProvider("{12345678-0000-0000-0000-000000000000}"));
}

TEST(ClientProviders, ConfigurationProviderAnswersTheInstanceOrANewClient) {
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", "1", kHello));
  ClientProvider config = FindClientProvider(IHvMonitorConfigProvider::kGuid);
  ASSERT_TRUE(config);
  RefPtr<IHvMonitorConfigProvider> a = Supports<IHvMonitorConfigProvider>(config(remote));
  RefPtr<IHvMonitorConfigProvider> b = Supports<IHvMonitorConfigProvider>(config(remote));
  ASSERT_NE(a, nullptr);
  // With no instance set, each call makes a new provider.
  EXPECT_NE(a.get(), b.get());
  SetHvMonitorConfigInstance(a);
  // Once an instance is set, the provider answers with it, and GetHvMonitorConfig returns it for a
  // null client.
  EXPECT_EQ(Supports<IHvMonitorConfigProvider>(config(remote)).get(), a.get());
  EXPECT_EQ(GetHvMonitorConfig(nullptr).get(), a.get());
  // Clears the global instance so it does not reach other tests.
  SetHvMonitorConfigInstance(nullptr);
}

}  // namespace
}  // namespace vt::testing
