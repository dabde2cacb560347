/*
 * Implements the socket_os calls on Windows Sockets. Each one wraps a single Winsock call on a
 * SocketHandle cast to SOCKET, maps SOCKET_ERROR to -1 and leaves the error code for LastError.
 * Addresses go to and from SocketAddress through ToSockaddr and FromSockaddr, using a
 * sockaddr_storage. Winsock must be started before any call: EnsureStarted starts it once for the
 * process unless a SocketsSession is alive, and each SocketsSession starts and cleans up its own
 * reference.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/socket_address_os.h"
#include "platform/socket_os.h"

namespace vt::socket_os {
namespace {

// Windows Sockets stays started from the first socket until the process
// ends; the clean-up at exit runs after every socket object is gone.
class SocketsStartup {
 public:
  // Requests Winsock 1.1. On failure rc_ stays nonzero, so ok() is false and the destructor makes
  // no WSACleanup call without a matching start.
  SocketsStartup() { rc_ = WSAStartup(MAKEWORD(1, 1), &data_); }
  ~SocketsStartup() {
    if (rc_ == 0) WSACleanup();
  }
  bool ok() const { return rc_ == 0; }

 private:
  WSADATA data_{};
  int rc_ = -1;
};

SOCKET S(SocketHandle handle) { return static_cast<SOCKET>(handle); }

// Every failure comes back to the caller as -1, with the reason left in LastError; other results,
// such as byte counts, pass through unchanged.
int Result(int rc) { return rc == SOCKET_ERROR ? -1 : rc; }

}  // namespace

// Sessions alive now: while there is one, sockets are started without the
// process-long start-up (whose clean-up would run in a library's unload).
static std::atomic<int> g_sessions{0};

void EnsureStarted() {
  // A live session has already started Winsock, so the process-long start-up is neither needed nor
  // created.
  if (g_sessions.load(std::memory_order_acquire) > 0) return;
  // A function-local static is built only once, even with concurrent callers. If its start-up
  // failed, every later call throws again without retrying.
  static SocketsStartup startup;
  if (!startup.ok()) throw ESocketError("WSAStartup");
}

int LastError() { return WSAGetLastError(); }

SocketHandle Create(int family, int type, int protocol) {
  SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Children started by this process must not keep the connection open.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

int Close(SocketHandle handle) { return Result(::closesocket(S(handle))); }

int SetNonBlocking(SocketHandle handle, bool on) {
  u_long value = on ? 1 : 0;
  return Result(::ioctlsocket(S(handle), FIONBIO, &value));
}

int Shutdown(SocketHandle handle) { return Result(::shutdown(S(handle), SD_BOTH)); }

int Recv(SocketHandle handle, void* buf, int len, bool peek) {
  return Result(::recv(S(handle), static_cast<char*>(buf), len, peek ? MSG_PEEK : 0));
}

int Send(SocketHandle handle, const void* buf, int len) {
  return Result(::send(S(handle), static_cast<const char*>(buf), len, 0));
}

int RecvFrom(SocketHandle handle, void* buf, int len, SocketAddress* from) {
  sockaddr_storage s{};
  int slen = sizeof(s);
  int n = ::recvfrom(S(handle), static_cast<char*>(buf), len, 0, reinterpret_cast<sockaddr*>(&s),
                     &slen);
  if (n == SOCKET_ERROR) return -1;
  // from is optional; a sockaddr_storage is large enough for either an IPv4 or an IPv6 peer.
  if (from) FromSockaddr(reinterpret_cast<sockaddr*>(&s), from);
  return n;
}

int SendTo(SocketHandle handle, const void* buf, int len, const SocketAddress& to) {
  sockaddr_storage s;
  int slen = ToSockaddr(to, &s);
  return Result(::sendto(S(handle), static_cast<const char*>(buf), len, 0,
                         reinterpret_cast<sockaddr*>(&s), slen));
}

int Select(SocketHandle handle, bool* read, bool* write, bool* except, int timeout_ms) {
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  if (read) FD_SET(S(handle), &rs);
  if (write) FD_SET(S(handle), &ws);
  if (except) FD_SET(S(handle), &es);
  timeval tv{};
  timeval* ptv = nullptr;
  // A negative timeout passes a null timeval, so select waits without limit. For example, 2500 ms
  // becomes 2 s plus 500000 µs.
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ptv = &tv;
  }
  // Winsock ignores the first argument of select, so 0 is passed. A set is given only for each
  // condition the caller asked about.
  int rc = ::select(0, read ? &rs : nullptr, write ? &ws : nullptr, except ? &es : nullptr, ptv);
  if (rc == SOCKET_ERROR) return -1;
  // The flags are written only when something is ready; on a timeout (rc 0) they keep whatever
  // value the caller set.
  if (rc > 0) {
    if (read) *read = FD_ISSET(S(handle), &rs) != 0;
    if (write) *write = FD_ISSET(S(handle), &ws) != 0;
    if (except) *except = FD_ISSET(S(handle), &es) != 0;
  }
  return rc;
}

int SetTimeOut(SocketHandle handle, bool receive, int ms) {
  // A negative time is sent as 0, which Winsock takes as no time-out.
  DWORD value = static_cast<DWORD>(ms < 0 ? 0 : ms);
  return Result(::setsockopt(S(handle), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO,
                             reinterpret_cast<const char*>(&value), sizeof(value)));
}

int SetBufferSize(SocketHandle handle, bool receive, int bytes) {
  return Result(::setsockopt(S(handle), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF,
                             reinterpret_cast<const char*>(&bytes), sizeof(bytes)));
}

int SetNoDelay(SocketHandle handle, bool on) {
  BOOL value = on ? TRUE : FALSE;
  return Result(::setsockopt(S(handle), IPPROTO_TCP, TCP_NODELAY,
                             reinterpret_cast<const char*>(&value), sizeof(value)));
}

int SetReuseAddress(SocketHandle) { return 0; }

int Connect(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage s;
  int len = ToSockaddr(address, &s);
  return Result(::connect(S(handle), reinterpret_cast<sockaddr*>(&s), len));
}

int Bind(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage s;
  int len = ToSockaddr(address, &s);
  return Result(::bind(S(handle), reinterpret_cast<sockaddr*>(&s), len));
}

int Listen(SocketHandle handle, int backlog) { return Result(::listen(S(handle), backlog)); }

SocketHandle Accept(SocketHandle handle, SocketAddress* peer) {
  sockaddr_storage s{};
  int len = sizeof(s);
  SOCKET c = ::accept(S(handle), reinterpret_cast<sockaddr*>(&s), &len);
  if (c == INVALID_SOCKET) return kInvalidSocket;
  // The accepted socket gets the same no-inherit flag as a socket from Create.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  if (peer) FromSockaddr(reinterpret_cast<sockaddr*>(&s), peer);
  return static_cast<SocketHandle>(c);
}

int LocalAddress(SocketHandle handle, SocketAddress* address) {
  sockaddr_storage s{};
  int len = sizeof(s);
  if (::getsockname(S(handle), reinterpret_cast<sockaddr*>(&s), &len) == SOCKET_ERROR) return -1;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&s), address) ? 0 : -1;
}

bool ParseIpv4(const std::string& text, uint8_t out[4]) {
  unsigned long a = ::inet_addr(text.c_str());
  // inet_addr returns INADDR_NONE both for bad text and for the broadcast address, so that value
  // counts as a success only when the text is exactly that address.
  if (a == INADDR_NONE && text != "255.255.255.255") return false;
  // The result is already in network byte order, so its four bytes are copied as they lie.
  std::memcpy(out, &a, 4);
  return true;
}

bool ParseIpv6(const std::string& text, uint8_t out[16], uint32_t* scope_id) {
  // Cleared first, so after a failure out and scope_id hold zeros.
  std::memset(out, 0, 16);
  if (scope_id) *scope_id = 0;
  sockaddr_in6 s6{};
  int len = sizeof(s6);
  std::string copy = text;  // the call takes a writable text
  if (::WSAStringToAddressA(copy.data(), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&s6),
                            &len) != 0)
    return false;
  std::memcpy(out, &s6.sin6_addr, 16);
  if (scope_id) *scope_id = s6.sin6_scope_id;
  return true;
}

std::string AddressText(const SocketAddress& address) {
  if (address.family == kFamilyInet6) {
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    std::memcpy(&s6.sin6_addr, address.address, 16);
    // Fifty characters hold the longest textual IPv6 address.
    char text[50] = {};
    DWORD len = sizeof(text);
    if (::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&s6), sizeof(s6), nullptr, text, &len) !=
        0)
      return {};
    return text;
  }
  // Any other family is treated as IPv4 from the first four bytes. inet_ntoa's static buffer is
  // copied into the returned string.
  in_addr a;
  std::memcpy(&a, address.address, 4);
  return ::inet_ntoa(a);
}

int ServicePort(const std::string& service, const std::string& protocol) {
  const servent* entry =
      ::getservbyname(service.c_str(), protocol.empty() ? nullptr : protocol.c_str());
  // s_port is in network byte order; -1 means the service is unknown.
  return entry ? ntohs(static_cast<u_short>(entry->s_port)) : -1;
}

int ProtocolNumber(const std::string& name) {
  const protoent* entry = ::getprotobyname(name.c_str());
  return entry ? entry->p_proto : -1;
}

std::string ReverseLookup(const SocketAddress& address) {
  sockaddr_storage s;
  int len = ToSockaddr(address, &s);
  char host[NI_MAXHOST] = {};
  // With NI_NAMEREQD the call fails when no name is found, giving an empty string, instead of
  // returning the numeric address.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&s), len, host, sizeof(host), nullptr, 0,
                    NI_NAMEREQD) != 0)
    return {};
  return host;
}

int HostName(std::string* name) {
  char buffer[256] = {};
  // The buffer starts zeroed and one byte is never handed to the call, so the text stays
  // terminated.
  if (::gethostname(buffer, sizeof(buffer) - 1) == SOCKET_ERROR) return -1;
  *name = buffer;
  return 0;
}

}  // namespace vt::socket_os

namespace vt {

// A session makes its own WSAStartup and is counted only when that succeeds. While the count is
// above zero, EnsureStarted skips the process-long start-up.
SocketsSession::SocketsSession() {
  WSADATA data{};
  started_ = WSAStartup(MAKEWORD(1, 1), &data) == 0;
  if (started_) socket_os::g_sessions.fetch_add(1, std::memory_order_acq_rel);
}

SocketsSession::~SocketsSession() {
  if (!started_) return;
  // The count drops before WSACleanup, so EnsureStarted stops relying on this session first.
  socket_os::g_sessions.fetch_sub(1, std::memory_order_acq_rel);
  WSACleanup();
}

}  // namespace vt
