// TRemoteService against Wine's (or Windows') real service manager and real
// services of ours.
#include "runner/remote_service.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/runner/test_services.h"

namespace vt {
namespace {

// Start failures are expected to begin with this prefix and then carry the system's text. sizeof
// counts the terminating zero, so the size check in the stalled-start test requires at least two
// characters after the prefix.
constexpr char kStartPrefix[] = "Service start: ";
constexpr char kInstallPrefix[] = "Service install: ";

// rfind from position 0 only finds a match that begins at index 0, so this is a prefix test. An
// empty prefix always matches, which the failure table relies on for operations that expect no
// prefix.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Holds one status callback: the service name passed to the listener and the state it reported.
struct StatusReport {
  std::string name;
  uint32_t state;
};

// A full-access controller for one service, recording its status reports.
class Controller {
 public:
  // Read-only mode and the name are set before Connect so the connection opens with the intended
  // rights for that service. The Connect result is only stored, not asserted, so tests that expect
  // later failures can still build a Controller.
  explicit Controller(const std::string& name, ServiceManagerApi* api = nullptr,
                      bool read_only = false)
      : service(api) {
    service.SetReadOnly(read_only);
    service.SetServiceName(name);
    // The listener appends each report, so reports.back() is the latest state seen and
    // reports.size() counts the callbacks.
    service.SetOnReadServiceStatus(
        [this](TRemoteService&, const std::string& n, const std::string&, const ServiceStatus& s) {
          reports.push_back({n, s.current_state});
        });
    connected = service.Connect();
  }
  TRemoteService service;
  std::vector<StatusReport> reports;
  bool connected = false;
};

// Unsigned subtraction keeps the difference correct even when the 32-bit tick counter wraps
// between the two readings.
uint32_t ElapsedSince(DWORD start) { return GetTickCount() - start; }

// Sets all ten fields to distinct values and checks each one after Assign, then checks that
// Assign(nullptr) empties the strings and zeroes the numbers.
TEST(TWinServiceConfigTest, AssignCopiesEveryFieldAndNullClears) {
  TWinServiceConfig a;
  a.ServiceName = "svc";
  a.DisplayName = "Svc";
  a.Description = "d";
  a.ServiceType = 0x10;
  a.StartType = 2;
  a.FileName = "C:\\x.exe";
  a.CurrentState = 4;
  a.UserName = "LocalSystem";
  a.WaitHint = 7;
  a.ControlsAccepted = 3;
  TWinServiceConfig b;
  b.Assign(&a);
  EXPECT_EQ(b.ServiceName, "svc");
  EXPECT_EQ(b.DisplayName, "Svc");
  EXPECT_EQ(b.Description, "d");
  EXPECT_EQ(b.ServiceType, 0x10u);
  EXPECT_EQ(b.StartType, 2u);
  EXPECT_EQ(b.FileName, "C:\\x.exe");
  EXPECT_EQ(b.CurrentState, 4u);
  EXPECT_EQ(b.UserName, "LocalSystem");
  EXPECT_EQ(b.WaitHint, 7u);
  EXPECT_EQ(b.ControlsAccepted, 3u);
  b.Assign(nullptr);
  EXPECT_TRUE(b.ServiceName.empty() && b.FileName.empty() && b.Description.empty());
  // The fields are unsigned, so a sum of zero here means each numeric field was reset.
  EXPECT_EQ(b.StartType + b.CurrentState + b.ServiceType + b.WaitHint + b.ControlsAccepted, 0u);
}

// The expected defaults: read-only, demand start, the enumeration filter 0x3B, three tries, and no
// connection or handle.
TEST(TRemoteServiceTest, DefaultsAsDocumented) {
  TRemoteService s;
  EXPECT_TRUE(s.ReadOnly());
  EXPECT_EQ(s.StartType(), static_cast<uint32_t>(SERVICE_DEMAND_START));
  EXPECT_EQ(s.ServicesType(), 0x3Bu);
  EXPECT_EQ(s.TryNumber(), 3);
  EXPECT_FALSE(s.Connected());
  EXPECT_EQ(s.ServiceHandle(), nullptr);
}

// The whole life of a service through the controller alone.
TEST(TRemoteServiceTest, InstallStartPauseContinueStopUninstall) {
  // CountingApi forwards to the real service manager and counts Start, Control, Create and Delete.
  // The test uses those counts to tell whether a call was actually sent.
  const std::string name = UniqueServiceName("life");
  CountingApi api;
  Controller c(name, &api);
  ASSERT_TRUE(c.connected) << c.service.ErrorMsg();
  // It is built after the install check so it deletes the service even when a later ASSERT ends
  // the test early.
  TestService cleanup(TestService::CleanupOnly{}, name);  // removes whatever the test leaves behind

  c.service.SetProgramName(TestServicePath());
  c.service.SetStartType(SERVICE_DEMAND_START);
  ASSERT_TRUE(c.service.Install(false)) << c.service.ErrorMsg();
  EXPECT_TRUE(ServiceExists(name));
  EXPECT_EQ(c.service.DisplayName(), name);  // an empty display name takes the service name
  EXPECT_NE(c.service.ServiceHandle(), nullptr);
  // Calling Install on a service that already exists is expected to succeed without an error.
  EXPECT_TRUE(c.service.Install(false)) << "an existing service counts as installed";

  // The test service records what it received in its LastArguments registry value. The check below
  // expects the string as one argument, not split at the space.
  c.service.SetArguments("alpha beta");
  ASSERT_TRUE(c.service.Start()) << c.service.ErrorMsg();
  EXPECT_EQ(cleanup.State(), static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(c.service.Status().current_state, static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(cleanup.LastArguments(), "alpha beta") << "Arguments go over as one argument";
  EXPECT_EQ(api.starts, 1);
  ASSERT_FALSE(c.reports.empty());
  EXPECT_EQ(c.reports.back().state, static_cast<uint32_t>(SERVICE_RUNNING));

  // A Start on a running service must succeed without calling the API; the start count stays at 1.
  EXPECT_TRUE(c.service.Start());
  EXPECT_EQ(api.starts, 1) << "a running service is not started again";

  // This snapshot lets the test check that two Pause calls send exactly one control.
  const int controls_before = api.controls;
  ASSERT_TRUE(c.service.Pause()) << c.service.ErrorMsg();
  EXPECT_EQ(cleanup.State(), static_cast<uint32_t>(SERVICE_PAUSED));
  EXPECT_TRUE(c.service.Pause());
  EXPECT_EQ(api.controls, controls_before + 1) << "already paused: nothing sent";
  ASSERT_TRUE(c.service.Continue()) << c.service.ErrorMsg();
  EXPECT_EQ(cleanup.State(), static_cast<uint32_t>(SERVICE_RUNNING));

  ASSERT_TRUE(c.service.Stop(false)) << c.service.ErrorMsg();
  EXPECT_EQ(cleanup.State(), static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_EQ(c.reports.back().state, static_cast<uint32_t>(SERVICE_STOPPED));
  // Stop(true) on a stopped service is expected to send no control at all.
  const int controls_stopped = api.controls;
  EXPECT_TRUE(c.service.Stop(true));
  EXPECT_EQ(api.controls, controls_stopped) << "already stopped: nothing sent";

  EXPECT_TRUE(c.service.Uninstall()) << c.service.ErrorMsg();
  // The service manager marks a service for deletion but removes it only once every handle is
  // closed. So the controller disconnects, and the test then polls for the service to disappear.
  c.service.Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return !ServiceExists(name); }, 5000));
}

// Uninstall is expected to stop a running service before deleting it. The inner scope closes the
// controller's handle so that deletion can complete.
TEST(TRemoteServiceTest, UninstallStopsARunningServiceFirst) {
  TestService svc(UniqueServiceName("uninst"));
  ASSERT_TRUE(svc.StartAndWait());
  {
    Controller c(svc.name());
    EXPECT_TRUE(c.service.Uninstall()) << c.service.ErrorMsg();
    EXPECT_EQ(c.service.Status().current_state, static_cast<uint32_t>(SERVICE_STOPPED));
  }
  EXPECT_TRUE(WaitUntil([&] { return !ServiceExists(svc.name()); }, 5000));
}

TEST(TRemoteServiceTest, RefreshServiceConfigReadsTheConfiguration) {
  TestService svc(UniqueServiceName("cfg"), "--hint=1234", "Config Display");
  // Reading the configuration needs only read-only access.
  Controller c(svc.name(), nullptr, /*read_only=*/true);
  ASSERT_TRUE(c.service.RefreshServiceConfig()) << c.service.ErrorMsg();
  // ProgramName is the raw binary path as TestService wrote it: the quoted executable followed by
  // its arguments.
  EXPECT_EQ(c.service.ProgramName(), "\"" + TestServicePath() + "\" --hint=1234");
  EXPECT_EQ(c.service.DisplayName(), "Config Display");
  EXPECT_EQ(c.service.StartType(), static_cast<uint32_t>(SERVICE_DEMAND_START));
  EXPECT_EQ(c.service.ServiceType(), static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  // ServiceType comes from the service's configuration, while ServicesType is the enumeration
  // filter; RefreshServiceConfig must not touch the filter.
  EXPECT_EQ(c.service.ServicesType(), 0x3Bu) << "the enumeration filter stays as it was";
  EXPECT_FALSE(c.service.UserName().empty());
  EXPECT_TRUE(c.service.Dependencies().empty());

  // The service was never started, so the single report must show it stopped.
  ASSERT_TRUE(c.service.RefreshService()) << c.service.ErrorMsg();
  ASSERT_EQ(c.reports.size(), 1u);
  EXPECT_EQ(c.reports[0].name, svc.name());
  EXPECT_EQ(c.reports[0].state, static_cast<uint32_t>(SERVICE_STOPPED));
}

TEST(TRemoteServiceTest, InstallWritesDependenciesAndStartType) {
  const std::string base = UniqueServiceName("base");
  const std::string name = UniqueServiceName("dep");
  // The dependency named base really exists; "Another" does not, and Install is still expected to
  // succeed with both.
  TestService base_svc(base);
  TestService cleanup(TestService::CleanupOnly{}, name);
  {
    // The writer lives in an inner scope so its handles close before a fresh read-only controller
    // reads the result.
    Controller c(name);
    c.service.SetProgramName(TestServicePath());
    c.service.SetDisplayName("Dependent One");
    c.service.SetStartType(SERVICE_DISABLED);
    c.service.SetDependencies({base, "Another"});
    ASSERT_TRUE(c.service.Install(false)) << c.service.ErrorMsg();
  }
  Controller reader(name, nullptr, true);
  ASSERT_TRUE(reader.service.RefreshServiceConfig()) << reader.service.ErrorMsg();
  EXPECT_EQ(reader.service.ServiceType(), static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(reader.service.DisplayName(), "Dependent One");
  EXPECT_EQ(reader.service.StartType(), static_cast<uint32_t>(SERVICE_DISABLED));
  // The path was set without quotes or arguments, so it comes back exactly as it was given.
  EXPECT_EQ(reader.service.ProgramName(), TestServicePath());
  // Wine's QueryServiceConfigW leaves the dependencies out; the registry has them.
  wchar_t value[256] = {};
  // Two wide characters are kept out of the size so the zero-filled tail always ends the
  // multi-string. On return, size holds the bytes written, including the final double zero
  // compared below.
  DWORD size = sizeof(value) - 2 * sizeof(wchar_t);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE,
                         Utf8ToWide("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(),
                         L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(value, size / sizeof(wchar_t)),
            Utf8ToWide(base) + L'\0' + L"Another" + L'\0' + L'\0');
}

TEST(TRemoteServiceTest, InteractiveInstallAddsTheInteractiveBit) {
  const std::string name = UniqueServiceName("inter");
  TestService cleanup(TestService::CleanupOnly{}, name);
  Controller c(name);
  c.service.SetProgramName(TestServicePath());
  // Install(true) is expected to add SERVICE_INTERACTIVE_PROCESS to the own-process type.
  ASSERT_TRUE(c.service.Install(true)) << c.service.ErrorMsg();
  ASSERT_TRUE(c.service.RefreshServiceConfig()) << c.service.ErrorMsg();
  EXPECT_EQ(c.service.ServiceType(),
            static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
}

// The configuration record as a bigger-than-usual answer: the buffer follows
// the size asked for, and the dependencies come out of their double-zero list.
TEST(TRemoteServiceTest, RefreshServiceConfigParsesDependenciesFromALargeRecord) {
  // Only QueryConfig is scripted; every other call goes to the real service manager. It always
  // claims to need 10000 bytes and fails with ERROR_INSUFFICIENT_BUFFER for anything smaller, so
  // the caller must retry with the size it was told.
  class ScriptedConfig : public ForwardingApi {
   public:
    BOOL QueryConfig(SC_HANDLE, QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* needed) override {
      sizes.push_back(size);
      *needed = 10000;
      if (size < *needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      *config = QUERY_SERVICE_CONFIGW{};
      config->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
      config->dwStartType = SERVICE_AUTO_START;
      config->lpBinaryPathName = const_cast<wchar_t*>(L"C:\\svc.exe");
      // Three zero-terminated entries; the literal's own terminator supplies the closing zero of
      // the double-zero list. The third entry is non-ASCII and checks the conversion to UTF-8.
      config->lpDependencies = const_cast<wchar_t*>(L"RpcSs\0+NetworkProvider\0\u00e9t\u00e9\0");
      config->lpServiceStartName = const_cast<wchar_t*>(L"NT AUTHORITY\\LocalService");
      config->lpDisplayName = const_cast<wchar_t*>(L"Scripted");
      return TRUE;
    }
    std::vector<DWORD> sizes;
  } api;
  // A real service is needed so that Connect and opening the service succeed against the system.
  TestService svc(UniqueServiceName("scfg"));
  Controller c(svc.name(), &api, true);
  ASSERT_TRUE(c.service.RefreshServiceConfig()) << c.service.ErrorMsg();
  // The first call uses 8192 bytes, and the retry uses exactly the needed 10000.
  EXPECT_EQ(api.sizes, (std::vector<DWORD>{8192, 10000}));
  EXPECT_EQ(c.service.Dependencies(),
            (std::vector<std::string>{"RpcSs", "+NetworkProvider", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(c.service.ProgramName(), "C:\\svc.exe");
  EXPECT_EQ(c.service.UserName(), "NT AUTHORITY\\LocalService");
  EXPECT_EQ(c.service.StartType(), static_cast<uint32_t>(SERVICE_AUTO_START));
  EXPECT_EQ(c.service.ServiceType(), static_cast<uint32_t>(SERVICE_WIN32_SHARE_PROCESS));
}

// A service that lingers in start-pending beyond its wait hint: Start polls
// for the hint, tries again, and the second start call is refused because the
// first one is still under way.
TEST(TRemoteServiceTest, StartOfAStalledServiceFailsWithAStartMessage) {
  TestService svc(UniqueServiceName("stall"));
  // The service stays start-pending for 8 s but promises only 800 ms. The controller must
  // therefore give up polling long before the service runs.
  svc.SetParameter("StartStallMs", 8000);
  svc.SetParameter("WaitHintMs", 800);
  CountingApi api;
  Controller c(svc.name(), &api);
  const DWORD t0 = GetTickCount();
  EXPECT_FALSE(c.service.Start());
  const uint32_t elapsed = ElapsedSince(t0);
  EXPECT_GE(elapsed, 800u) << "polled for the wait hint";
  EXPECT_LT(elapsed, 6000u);
  // Exactly two start calls: the retry is refused with ERROR_SERVICE_ALREADY_RUNNING and no third
  // call follows, although the try count is 3.
  EXPECT_EQ(api.starts, 2);
  EXPECT_EQ(c.service.ErrorCode(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_TRUE(StartsWith(c.service.ErrorMsg(), kStartPrefix)) << c.service.ErrorMsg();
  EXPECT_GT(c.service.ErrorMsg().size(), sizeof(kStartPrefix)) << "the system's text follows";
  EXPECT_EQ(c.service.Status().current_state, static_cast<uint32_t>(SERVICE_START_PENDING));
  ASSERT_FALSE(c.reports.empty()) << "the state changed from stopped";
  EXPECT_EQ(c.reports.back().state, static_cast<uint32_t>(SERVICE_START_PENDING));
}

// A hint of 0 means 5000 ms: a 2.5 s start is waited out in one attempt,
// while the same start with a 500 ms hint is not.
TEST(TRemoteServiceTest, ZeroWaitHintIsPolledForFiveSeconds) {
  // With hint 0 the wait is 5000 ms, which covers the 2500 ms stall, so one start call succeeds.
  // With hint 500 the poll ends early, the second call is refused, and Start answers false.
  struct Case {
    uint32_t hint;
    bool started;
  } cases[] = {{0, true}, {500, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hint);
    TestService svc(UniqueServiceName("hint"));
    svc.SetParameter("StartStallMs", 2500);
    svc.SetParameter("WaitHintMs", k.hint);
    CountingApi api;
    Controller c(svc.name(), &api);
    EXPECT_EQ(c.service.Start(), k.started) << c.service.ErrorMsg();
    EXPECT_EQ(api.starts, k.started ? 1 : 2);
  }
}

TEST(TRemoteServiceTest, StopWaitsForTheHintAndGivesUpAfterTryNumberAttempts) {
  {
    // A 1500 ms stop stall within a 4000 ms hint is waited out after a single stop control.
    TestService svc(UniqueServiceName("slowstop"));
    svc.SetParameter("StopStallMs", 1500);
    svc.SetParameter("WaitHintMs", 4000);
    ASSERT_TRUE(svc.StartAndWait());
    CountingApi api;
    Controller c(svc.name(), &api);
    EXPECT_TRUE(c.service.Stop(false)) << c.service.ErrorMsg();
    EXPECT_EQ(api.controls, 1);
    EXPECT_EQ(svc.State(), static_cast<uint32_t>(SERVICE_STOPPED));
  }
  {
    // A 6000 ms stall against a 400 ms hint outlasts both tries allowed by SetTryNumber(2), so two
    // controls are sent and the service is still stop-pending. The TestService destructor then
    // ends its process.
    TestService svc(UniqueServiceName("stuckstop"));
    svc.SetParameter("StopStallMs", 6000);
    svc.SetParameter("WaitHintMs", 400);
    ASSERT_TRUE(svc.StartAndWait());
    CountingApi api;
    Controller c(svc.name(), &api);
    c.service.SetTryNumber(2);
    EXPECT_FALSE(c.service.Stop(false));
    EXPECT_EQ(api.controls, 2);
    EXPECT_NE(c.service.ErrorCode(), 0);
    EXPECT_FALSE(c.service.ErrorMsg().empty());
    EXPECT_EQ(c.service.Status().current_state, static_cast<uint32_t>(SERVICE_STOP_PENDING));
  }
}

TEST(TRemoteServiceTest, BreakOperationEndsAStartWait) {
  TestService svc(UniqueServiceName("break"));
  // A 20 s stall with an equal hint would keep Start waiting for a long time unless the break
  // interrupts it.
  svc.SetParameter("StartStallMs", 20000);
  svc.SetParameter("WaitHintMs", 20000);
  Controller c(svc.name());
  std::atomic<bool> done{false};
  // After a 1 s delay the breaker keeps calling BreakOperation every 50 ms until Start returns, so
  // that at least one call lands inside Start's wait.
  std::thread breaker([&] {
    Sleep(1000);
    while (!done) {
      c.service.BreakOperation();
      Sleep(50);
    }
  });
  const DWORD t0 = GetTickCount();
  const bool started = c.service.Start();
  // done is set before join; otherwise the breaker loop would never end.
  done = true;
  breaker.join();
  EXPECT_FALSE(started);
  EXPECT_LT(ElapsedSince(t0), 8000u);
  // A broken wait is expected to report ERROR_CANCELLED, under the start prefix.
  EXPECT_EQ(c.service.ErrorCode(), ERROR_CANCELLED);
  EXPECT_TRUE(StartsWith(c.service.ErrorMsg(), kStartPrefix)) << c.service.ErrorMsg();
}

TEST(TRemoteServiceTest, ReadOnlyChangesNothing) {
  TestService svc(UniqueServiceName("ro"));
  ASSERT_TRUE(svc.StartAndWait());
  CountingApi api;
  Controller c(svc.name(), &api, /*read_only=*/true);
  ASSERT_TRUE(c.connected) << c.service.ErrorMsg();
  EXPECT_TRUE(c.service.RefreshService());

  // A read-only connection must refuse controls with ERROR_ACCESS_DENIED and must not call the
  // API.
  EXPECT_FALSE(c.service.Control(SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(c.service.ErrorCode(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(c.service.ErrorMsg().empty());

  c.service.SetProgramName(TestServicePath());
  EXPECT_FALSE(c.service.Install(false));
  EXPECT_TRUE(StartsWith(c.service.ErrorMsg(), kInstallPrefix)) << c.service.ErrorMsg();

  // Uninstall in read-only mode answers true, yet the delete count checked below must stay at
  // zero.
  EXPECT_TRUE(c.service.Uninstall()) << "read-only uninstall answers true";
  c.service.SetDescription("not allowed");
  EXPECT_NE(c.service.ErrorCode(), 0);

  // None of the state-changing calls reached the API, and the service is still installed and
  // running.
  EXPECT_EQ(api.controls + api.creates + api.deletes + api.starts, 0);
  EXPECT_TRUE(ServiceExists(svc.name()));
  EXPECT_EQ(svc.State(), static_cast<uint32_t>(SERVICE_RUNNING));

  // Switching access while connected reconnects with the new rights.
  c.service.SetReadOnly(false);
  EXPECT_TRUE(c.service.Connected());
  // SetReadOnly(false) while connected is expected to reconnect with full rights, so an
  // interrogate control now goes through.
  EXPECT_TRUE(c.service.Control(SERVICE_CONTROL_INTERROGATE)) << c.service.ErrorMsg();
}

TEST(TRemoteServiceTest, DescriptionsRoundTripAndLongOnesAreRead) {
  TestService svc(UniqueServiceName("desc"));
  // The trailing bytes are UTF-8 for non-ASCII characters and check that the conversion
  // round-trips.
  const std::string short_text = "Keeps the analytics server running \xC3\xBC\xE2\x82\xAC";
  const std::string long_text(3000, 'd');  // 6000 bytes as UTF-16: beyond the first buffer
  for (const std::string& text : {short_text, long_text}) {
    {
      // The writer's scope closes its handles before a separate read-only controller reads the
      // stored text.
      Controller writer(svc.name());
      writer.service.SetDescription(text);
      EXPECT_EQ(writer.service.GetDescription(), text) << "the cache follows a change";
    }
    Controller reader(svc.name(), nullptr, true);
    EXPECT_EQ(reader.service.GetDescription(), text) << reader.service.ErrorMsg();
  }
  // The cache belongs to a name: another service does not inherit it.
  TestService other(UniqueServiceName("desc2"));
  Controller c(svc.name());
  EXPECT_EQ(c.service.GetDescription(), long_text);
  c.service.Disconnect();
  c.service.SetServiceName(other.name());
  ASSERT_TRUE(c.service.Connect());
  // After switching the name and reconnecting, the other service has no description. So an empty
  // answer shows that the cached text was not carried over.
  EXPECT_EQ(c.service.GetDescription(), "");
}

TEST(TRemoteServiceTest, EnumerationListsOurServiceWithItsConfiguration) {
  TestService svc(UniqueServiceName("enum"), "", "Enumerated Display");
  {
    Controller setter(svc.name());
    setter.service.SetDescription("enumerated description");
  }
  // An empty service name is used for a manager-wide controller that enumerates every service.
  Controller c("", nullptr, true);
  ASSERT_TRUE(c.connected);
  c.service.Refresh();
  // Each enumerated entry has the form "name=display name".
  const std::string line = svc.name() + "=Enumerated Display";
  const auto& services = c.service.Services();
  EXPECT_NE(std::find(services.begin(), services.end(), line), services.end());
  // Any system is assumed to have more than five services, so this check shows that more than the
  // test's own service was listed.
  EXPECT_GT(services.size(), 5u);
  EXPECT_EQ(c.reports.size(), services.size()) << "each enumerated service is reported";

  std::vector<TWinServiceConfig> configs;
  c.service.SetOnReadServiceConfig([&](TRemoteService&, const TWinServiceConfig& config) {
    TWinServiceConfig copy;
    // Each record is copied with Assign so that configs holds records of its own.
    copy.Assign(&config);
    configs.push_back(copy);
  });
  c.service.ReadServicesConfig();
  const TWinServiceConfig* ours = nullptr;
  for (const auto& config : configs)
    if (config.ServiceName == svc.name()) ours = &config;
  ASSERT_NE(ours, nullptr);
  // TestService quoted the path and added no arguments, so the file name is the bare quoted path.
  EXPECT_EQ(ours->FileName, "\"" + TestServicePath() + "\"");
  EXPECT_EQ(ours->StartType, static_cast<uint32_t>(SERVICE_DEMAND_START));
  EXPECT_EQ(ours->DisplayName, "Enumerated Display");
  EXPECT_EQ(ours->Description, "enumerated description");
  EXPECT_EQ(ours->ServiceType, static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(ours->CurrentState, static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_EQ(configs.size(), services.size());

  // A break from the listener ends the walk before the next service.
  int seen = 0;
  c.service.SetOnReadServiceConfig([&](TRemoteService& sender, const TWinServiceConfig&) {
    ++seen;
    // Breaking inside the listener must stop the walk before the second service is read.
    sender.BreakOperation();
  });
  c.service.ReadServicesConfig();
  EXPECT_EQ(seen, 1);
}

// An enumeration answered piecewise, as the system does when the buffer is
// too small: Windows moves the resume position, Wine does not (it answers the
// first entries again and asks for the size of them all).
class PiecewiseEnumApi : public ForwardingApi {
 public:
  // Each entry is a service name and its display name, in the order they are answered.
  std::vector<std::pair<std::wstring, std::wstring>> list;
  bool moves_resume = true;
  std::vector<DWORD> sizes;

  // Packs as many whole entries as fit into size. The fixed records come first and the strings
  // follow them, so the total bytes match the per-entry sum computed by Bytes. When nothing fits
  // (first entry too large), k is 0 and no entries are returned.
  BOOL EnumServices(SC_HANDLE, DWORD, DWORD, ENUM_SERVICE_STATUSW* out, DWORD size, DWORD* needed,
                    DWORD* returned, DWORD* resume) override {
    sizes.push_back(size);
    // With moves_resume false, every call answers from the first entry again, as the file's
    // leading comment describes for Wine.
    const size_t start = moves_resume ? *resume : 0;
    size_t k = 0;
    DWORD used = 0;
    while (start + k < list.size() && used + Bytes(start + k) <= size) used += Bytes(start + k++);
    auto* text = reinterpret_cast<wchar_t*>(out + k);
    for (size_t i = 0; i < k; ++i) {
      out[i] = ENUM_SERVICE_STATUSW{};
      out[i].ServiceStatus.dwCurrentState = SERVICE_STOPPED;
      out[i].lpServiceName = text;
      text = Put(text, list[start + i].first);
      out[i].lpDisplayName = text;
      text = Put(text, list[start + i].second);
    }
    *returned = static_cast<DWORD>(k);
    // The last piece reports success with needed and resume reset to zero.
    if (start + k == list.size()) {
      *needed = 0;
      *resume = 0;
      return TRUE;
    }
    *needed = 0;
    // needed covers the entries not yet returned, or all of them when the resume position stays.
    for (size_t i = moves_resume ? start + k : 0; i < list.size(); ++i) *needed += Bytes(i);
    if (moves_resume) *resume = static_cast<DWORD>(start + k);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }

 private:
  // A record plus both strings with their terminators. For "svc0" with a 40-character display
  // name, this is sizeof(ENUM_SERVICE_STATUSW) + (4 + 40 + 2) * 2 = sizeof + 92 bytes.
  DWORD Bytes(size_t i) const {
    return static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSW) +
                              (list[i].first.size() + list[i].second.size() + 2) * sizeof(wchar_t));
  }
  // Copies s, appends a zero, and returns the position just after that zero, where the next string
  // goes.
  static wchar_t* Put(wchar_t* at, const std::wstring& s) {
    at = std::copy(s.begin(), s.end(), at);
    *at++ = L'\0';
    return at;
  }
};

TEST(TRemoteServiceTest, EnumerationCollectsEveryPieceOnce) {
  struct Case {
    const char* what;
    bool moves_resume;
    size_t first_display_length;  // 4000: the first entry alone is larger than the first buffer
  } cases[] = {{"resume moves", true, 40},
               {"resume stays", false, 40},
               {"first entry too big", true, 4000},
               {"first entry too big, resume stays", false, 4000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PiecewiseEnumApi api;
    api.moves_resume = k.moves_resume;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
      const std::string name = "svc" + std::to_string(i);
      // The display names cycle through the letters 'a' to 'z' by index, and entry 0 takes the
      // case's length.
      const std::string display(i == 0 ? k.first_display_length : 40,
                                static_cast<char>('a' + i % 26));
      api.list.emplace_back(Utf8ToWide(name), Utf8ToWide(display));
      expected.push_back(name + "=" + display);
    }
    Controller c("", &api, true);
    c.service.Refresh();
    // In every case, each of the 200 services must come out once and in order, with no error left
    // behind, after more than one call.
    EXPECT_EQ(c.service.Services(), expected);
    EXPECT_EQ(c.service.ErrorCode(), 0) << c.service.ErrorMsg();
    ASSERT_EQ(c.reports.size(), expected.size()) << "each service is reported once";
    EXPECT_EQ(c.reports[199].name, "svc199");
    EXPECT_GT(api.sizes.size(), 1u);
    // The first request is expected to offer room for 120 records.
    EXPECT_EQ(api.sizes[0], 120 * sizeof(ENUM_SERVICE_STATUSW));
  }
}

// Failures answer false and leave a code and a text; none raises.
TEST(TRemoteServiceTest, FailuresLeaveCodeAndMessage) {
  const std::string missing = UniqueServiceName("missing");
  struct Case {
    const char* what;
    bool (*op)(TRemoteService&);
    int32_t code;
    const char* prefix;
  } cases[] = {
      {"RefreshService", [](TRemoteService& s) { return s.RefreshService(); },
       ERROR_SERVICE_DOES_NOT_EXIST, ""},
      {"RefreshServiceConfig", [](TRemoteService& s) { return s.RefreshServiceConfig(); },
       ERROR_SERVICE_DOES_NOT_EXIST, ""},
      {"Start", [](TRemoteService& s) { return s.Start(); }, ERROR_SERVICE_DOES_NOT_EXIST,
       kStartPrefix},
      {"Stop", [](TRemoteService& s) { return s.Stop(true); }, ERROR_SERVICE_DOES_NOT_EXIST, ""},
      {"Pause", [](TRemoteService& s) { return s.Pause(); }, ERROR_SERVICE_DOES_NOT_EXIST, ""},
      {"Control", [](TRemoteService& s) { return s.Control(SERVICE_CONTROL_INTERROGATE); },
       ERROR_SERVICE_DOES_NOT_EXIST, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Controller c(missing);
    ASSERT_TRUE(c.connected);
    EXPECT_FALSE(k.op(c.service));
    EXPECT_EQ(c.service.ErrorCode(), k.code);
    // For operations whose prefix is empty, StartsWith always holds. The length check then shows
    // that the message is not empty.
    EXPECT_TRUE(StartsWith(c.service.ErrorMsg(), k.prefix)) << c.service.ErrorMsg();
    EXPECT_GT(c.service.ErrorMsg().size(), std::string(k.prefix).size()) << c.service.ErrorMsg();
  }

  Controller c(missing);
  // Uninstalling a service that does not exist counts as success.
  EXPECT_TRUE(c.service.Uninstall()) << "nothing to uninstall counts as uninstalled";

  // A TRemoteService that never connected must still fail with a code and a prefixed message, and
  // must not throw.
  TRemoteService unconnected;
  unconnected.SetServiceName(missing);
  EXPECT_FALSE(unconnected.Start());
  EXPECT_NE(unconnected.ErrorCode(), 0);
  EXPECT_TRUE(StartsWith(unconnected.ErrorMsg(), kStartPrefix)) << unconnected.ErrorMsg();
  // Leaving read-only mode means the Install failure comes from the missing connection, not from
  // the read-only refusal.
  unconnected.SetReadOnly(false);
  EXPECT_FALSE(unconnected.Install(false));
  EXPECT_TRUE(StartsWith(unconnected.ErrorMsg(), kInstallPrefix)) << unconnected.ErrorMsg();

  // A service that dies at start: every start call is accepted, the failure
  // is told by the service's exit code.
  TestService failing(UniqueServiceName("fail"), "--fail-start");
  Controller f(failing.name());
  // One try makes the failure come from the service's own exit code, ERROR_EXCEPTION_IN_SERVICE,
  // not from a refused retry.
  f.service.SetTryNumber(1);
  EXPECT_FALSE(f.service.Start());
  EXPECT_EQ(f.service.ErrorCode(), ERROR_EXCEPTION_IN_SERVICE);
  EXPECT_TRUE(StartsWith(f.service.ErrorMsg(), kStartPrefix)) << f.service.ErrorMsg();
}

}  // namespace
}  // namespace vt
