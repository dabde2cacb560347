// Stop(true) and the services that depend on the one stopped. Wine's service
// manager neither refuses to stop a service with running dependants nor
// lists dependants, so those two answers are scripted here; every other call
// goes to real services of ours.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <map>
#include <vector>

#include "platform/text.h"
#include "runner/remote_service.h"
#include "tests/runner/test_services.h"

namespace vt {
namespace {

class ScriptedDependantsApi : public ForwardingApi {
 public:
  // The service whose dependants are scripted.
  std::string guarded;
  // What EnumDependentServicesW answers for it (names and display names).
  std::vector<std::pair<std::string, std::string>> dependants;
  // When set, EnumDependentServicesW fails with this code.
  DWORD enum_error = 0;
  // While true, a stop sent to `guarded` is refused as Windows would.
  std::function<bool()> dependants_running = [] { return false; };
  // Reported as the wait hint of `guarded` while it runs, to keep refused stops short.
  DWORD running_hint_ms = 300;

  std::vector<DWORD> enum_buffer_sizes;
  int guarded_stops = 0;
  std::vector<std::string> stopped;  // services whose stop request was accepted, in order

  SC_HANDLE Open(SC_HANDLE manager, const wchar_t* name, DWORD access) override {
    SC_HANDLE h = ForwardingApi::Open(manager, name, access);
    if (h) names_[h] = WideToUtf8(name);
    return h;
  }
  BOOL Close(SC_HANDLE handle) override {
    names_.erase(handle);
    return ForwardingApi::Close(handle);
  }
  BOOL QueryStatus(SC_HANDLE service, SERVICE_STATUS* status) override {
    const BOOL ok = ForwardingApi::QueryStatus(service, status);
    if (ok && IsGuarded(service) && status->dwCurrentState == SERVICE_RUNNING)
      status->dwWaitHint = running_hint_ms;
    return ok;
  }
  BOOL Control(SC_HANDLE service, DWORD code, SERVICE_STATUS* status) override {
    if (code == SERVICE_CONTROL_STOP && IsGuarded(service)) {
      ++guarded_stops;
      if (dependants_running()) {
        ForwardingApi::QueryStatus(service, status);
        SetLastError(ERROR_DEPENDENT_SERVICES_RUNNING);
        return FALSE;
      }
    }
    const BOOL ok = ForwardingApi::Control(service, code, status);
    if (ok && code == SERVICE_CONTROL_STOP) stopped.push_back(names_[service]);
    return ok;
  }
  BOOL EnumDependents(SC_HANDLE service, DWORD state, ENUM_SERVICE_STATUSW* out, DWORD size,
                      DWORD* needed, DWORD* returned) override {
    if (!IsGuarded(service))
      return ForwardingApi::EnumDependents(service, state, out, size, needed, returned);
    enum_buffer_sizes.push_back(size);
    *returned = 0;
    if (enum_error) {
      SetLastError(enum_error);
      return FALSE;
    }
    // The system's layout: the records first, their strings behind them.
    std::vector<std::wstring> strings;
    DWORD total = static_cast<DWORD>(dependants.size() * sizeof(ENUM_SERVICE_STATUSW));
    for (const auto& [name, display] : dependants) {
      strings.push_back(Utf8ToWide(name));
      strings.push_back(Utf8ToWide(display));
      total += static_cast<DWORD>((strings[strings.size() - 2].size() + strings.back().size() + 2) *
                                  sizeof(wchar_t));
    }
    *needed = total;
    if (size < total) {
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    auto* text = reinterpret_cast<wchar_t*>(out + dependants.size());
    for (size_t i = 0; i < dependants.size(); ++i) {
      out[i] = ENUM_SERVICE_STATUSW{};
      out[i].ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      out[i].ServiceStatus.dwCurrentState = SERVICE_RUNNING;
      for (wchar_t** field : {&out[i].lpServiceName, &out[i].lpDisplayName}) {
        const std::wstring& s = strings[2 * i + (field == &out[i].lpServiceName ? 0 : 1)];
        *field = text;
        text = std::copy(s.begin(), s.end(), text);
        *text++ = L'\0';
      }
    }
    *returned = static_cast<DWORD>(dependants.size());
    return TRUE;
  }

 private:
  bool IsGuarded(SC_HANDLE h) {
    auto it = names_.find(h);
    return it != names_.end() && EqualsIgnoreAsciiCase(it->second, guarded);
  }
  std::map<SC_HANDLE, std::string> names_;
};

class DependantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guarded_.StartAndWait());
    ASSERT_TRUE(dependant_.StartAndWait());
    api_.guarded = guarded_.name();
    api_.dependants = {{dependant_.name(), "Dependant"}};
    api_.dependants_running = [this] { return dependant_.State() != SERVICE_STOPPED; };
    service_.SetReadOnly(false);
    service_.SetServiceName(guarded_.name());
    service_.SetOnReadServiceStatus(
        [this](TRemoteService&, const std::string& name, const std::string&,
               const ServiceStatus& s) { reports_.emplace_back(name, s.current_state); });
    ASSERT_TRUE(service_.Connect()) << service_.ErrorMsg();
  }

  TestService guarded_{UniqueServiceName("guarded")};
  TestService dependant_{UniqueServiceName("dependant")};
  ScriptedDependantsApi api_;
  TRemoteService service_{&api_};
  std::vector<std::pair<std::string, uint32_t>> reports_;
};

TEST_F(DependantsTest, StopWithoutDependantsGivesUpAfterTryNumberAttempts) {
  service_.SetTryNumber(2);
  EXPECT_FALSE(service_.Stop(false));
  EXPECT_EQ(api_.guarded_stops, 2);
  EXPECT_EQ(service_.ErrorCode(), ERROR_DEPENDENT_SERVICES_RUNNING);
  EXPECT_FALSE(service_.ErrorMsg().empty());
  EXPECT_TRUE(api_.enum_buffer_sizes.empty());
  EXPECT_EQ(guarded_.State(), static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(dependant_.State(), static_cast<uint32_t>(SERVICE_RUNNING));
}

// The dependant goes first, then the service; a dependants list larger than
// the first buffer is read again with the size the system asked for.
TEST_F(DependantsTest, StopWithDependantsStopsThemFirst) {
  api_.dependants = {{dependant_.name(), std::string(3000, 'x')}};
  service_.SetTryNumber(1);
  ASSERT_TRUE(service_.Stop(true)) << service_.ErrorMsg();
  EXPECT_EQ(api_.stopped, (std::vector<std::string>{dependant_.name(), guarded_.name()}));
  ASSERT_EQ(api_.enum_buffer_sizes.size(), 2u);
  EXPECT_EQ(api_.enum_buffer_sizes[0], 4096u);
  EXPECT_GT(api_.enum_buffer_sizes[1], 4096u);
  EXPECT_EQ(guarded_.State(), static_cast<uint32_t>(SERVICE_STOPPED));
  EXPECT_EQ(dependant_.State(), static_cast<uint32_t>(SERVICE_STOPPED));
  // The helper controller's reports reach this controller's listener.
  EXPECT_NE(std::find(reports_.begin(), reports_.end(), std::make_pair(dependant_.name(), 1u)),
            reports_.end());
  EXPECT_EQ(reports_.back(), std::make_pair(guarded_.name(), 1u));
}

TEST_F(DependantsTest, FirstDependantThatWillNotStopEndsTheRound) {
  const std::string missing = UniqueServiceName("gone");
  api_.dependants = {{missing, "Gone"}, {dependant_.name(), "Dependant"}};
  service_.SetTryNumber(1);
  EXPECT_FALSE(service_.Stop(true));
  EXPECT_TRUE(api_.stopped.empty()) << "the dependant after the failing one is left alone";
  EXPECT_EQ(dependant_.State(), static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(guarded_.State(), static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_EQ(api_.guarded_stops, 2) << "the service is asked once more after the dependants";
  EXPECT_FALSE(service_.ErrorMsg().empty());
}

TEST_F(DependantsTest, FailedDependantsQueryStopsNothing) {
  api_.enum_error = ERROR_ACCESS_DENIED;
  service_.SetTryNumber(1);
  EXPECT_FALSE(service_.Stop(true));
  EXPECT_EQ(api_.enum_buffer_sizes.size(), 1u);
  EXPECT_TRUE(api_.stopped.empty());
  EXPECT_EQ(dependant_.State(), static_cast<uint32_t>(SERVICE_RUNNING));
  EXPECT_NE(service_.ErrorCode(), 0);
}

}  // namespace
}  // namespace vt
