#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "installer/local_checks.h"
#include "installer/prepwright.h"
#include "platform/text.h"
#include "runner/remote_service.h"

namespace vt {
namespace {

constexpr DWORD kStateListen = 2;  // MIB_TCP_STATE_LISTEN
// A table that grows between the size query and the read is read again, a
// few times, rather than taken for empty.
constexpr int kTableReadAttempts = 3;

// Closes the Windows Sockets start-up, also when it failed.
class SocketsSession {
 public:
  SocketsSession() { started_ = WSAStartup(MAKEWORD(1, 1), &data_) == 0; }
  ~SocketsSession() { WSACleanup(); }
  SocketsSession(const SocketsSession&) = delete;
  SocketsSession& operator=(const SocketsSession&) = delete;
  bool started() const { return started_; }

 private:
  WSADATA data_{};
  bool started_ = false;
};

}  // namespace

bool IsTcpPortListening(int32_t port) {
  ULONG size = 0;
  if (GetTcpTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<unsigned char> buffer;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < kTableReadAttempts && rc == ERROR_INSUFFICIENT_BUFFER;
       ++attempt) {
    buffer.assign(size, 0);
    rc = GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &size, TRUE);
  }
  if (rc != NO_ERROR) return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW& row = table->table[i];
    if (row.dwState == kStateListen &&
        static_cast<int32_t>(ntohs(static_cast<u_short>(row.dwLocalPort))) == port)
      return true;
  }
  return false;
}

bool MonitoringServiceRunning() {
  TRemoteService service;  // read-only by default
  service.SetServiceName(kMonitoringServiceName);
  if (!service.Connect()) return false;
  if (!service.RefreshService()) return false;
  const uint32_t state = service.Status().current_state;
  return state == SERVICE_START_PENDING || state == SERVICE_RUNNING;
}

void LocalHostNameAndAddress(std::string& official_name, std::string& address) {
  official_name.clear();
  address.clear();
  SocketsSession sockets;
  if (!sockets.started()) return;
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return;
  // The entry lives in the calling thread's sockets storage until its next look-up.
  const hostent* entry = gethostbyname(name);
  if (!entry) return;
  if (entry->h_name) official_name = AnsiToUtf8(entry->h_name);
  if (entry->h_addrtype == AF_INET && entry->h_addr_list && entry->h_addr_list[0]) {
    in_addr first;
    memcpy(&first, entry->h_addr_list[0], sizeof(first));
    if (const char* dotted = inet_ntoa(first)) address = dotted;
  }
}

}  // namespace vt
