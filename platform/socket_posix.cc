/*
 * Carries out the socket_os calls on POSIX systems with BSD sockets and poll. Each wrapper turns a
 * negative system result into -1 and leaves errno as the call set it, so LastError can turn it
 * into the Windows Sockets code that the portable layer and its handlers compare with. Calls that
 * a signal handler can interrupt are retried, or in the case of poll and connect waited on, so
 * EINTR never reaches the caller from them. Addresses cross the system boundary through ToSockaddr
 * and FromSockaddr, using the Windows family numbers, and every descriptor made here is
 * close-on-exec.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/socket_address_os.h"
#include "platform/socket_os.h"

namespace vt::socket_os {
namespace {

// errno -> Windows Sockets code, so that handlers see the same numbers on
// both systems.
int ToWsa(int e) {
  // Any errno not listed here goes through unchanged, so for those errors handlers see the POSIX
  // number rather than a Windows code.
  switch (e) {
    case EINTR:
      return 10004;
    case EBADF:
      return kWsaNotSock;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK:
      return kWsaWouldBlock;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return kWsaNotSock;
    case EMSGSIZE:
      return 10040;
    case EPROTONOSUPPORT:
      return 10043;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return kWsaConnReset;
    case EPIPE:
      return 10058;  // WSAESHUTDOWN: the send side is shut
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return kWsaNotConn;
    case ETIMEDOUT:
      return kWsaTimedOut;
    case ECONNREFUSED:
      return kWsaConnRefused;
    case EHOSTUNREACH:
      return 10065;
    default:
      return e;
  }
}

// Windows family 2 becomes AF_INET and 23 becomes AF_INET6, while 0 becomes AF_UNSPEC; any other
// number is handed to the system as it is.
int ToPosixFamily(int family) {
  if (family == kFamilyInet) return AF_INET;
  if (family == kFamilyInet6) return AF_INET6;
  return family == 0 ? AF_UNSPEC : family;
}

int Fd(SocketHandle handle) { return static_cast<int>(handle); }

// Callers test for exactly -1, so every negative result is turned into -1, while byte counts and 0
// pass through.
int Result(int rc) { return rc < 0 ? -1 : rc; }

}  // namespace

// POSIX sockets need no library start-up, so nothing here can raise ESocketError.
void EnsureStarted() {}

// Reads errno directly, so it must run before any other call that could overwrite errno.
int LastError() { return ToWsa(errno); }

SocketHandle Create(int family, int type, int protocol) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int fd = ::socket(ToPosixFamily(family), type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

int Close(SocketHandle handle) { return Result(::close(Fd(handle))); }

// Reads the current status flags first and changes only O_NONBLOCK, so the other flags are kept.
int SetNonBlocking(SocketHandle handle, bool on) {
  int flags = ::fcntl(Fd(handle), F_GETFL, 0);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return Result(::fcntl(Fd(handle), F_SETFL, flags));
}

int Shutdown(SocketHandle handle) { return Result(::shutdown(Fd(handle), SHUT_RDWR)); }

int Recv(SocketHandle handle, void* buf, int len, bool peek) {
  ssize_t n;
  do {
    // A negative length is clamped to 0 rather than converted to a huge size_t. With peek set, the
    // data stays queued for the next recv.
    n = ::recv(Fd(handle), buf, static_cast<size_t>(len < 0 ? 0 : len), peek ? MSG_PEEK : 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int Send(SocketHandle handle, const void* buf, int len) {
  ssize_t n;
  do {
    // A peer that has gone must give an error, not kill the process.
    n = ::send(Fd(handle), buf, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int RecvFrom(SocketHandle handle, void* buf, int len, SocketAddress* from) {
  sockaddr_storage s{};
  socklen_t slen = sizeof(s);
  ssize_t n;
  do {
    n = ::recvfrom(Fd(handle), buf, static_cast<size_t>(len < 0 ? 0 : len), 0,
                   reinterpret_cast<sockaddr*>(&s), &slen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // `from` may be null. For a sender whose family is neither IPv4 nor IPv6, FromSockaddr leaves it
  // as a default SocketAddress.
  if (from) FromSockaddr(reinterpret_cast<sockaddr*>(&s), from);
  return static_cast<int>(n);
}

int SendTo(SocketHandle handle, const void* buf, int len, const SocketAddress& to) {
  sockaddr_storage s;
  socklen_t slen = static_cast<socklen_t>(ToSockaddr(to, &s));
  ssize_t n;
  do {
    n = ::sendto(Fd(handle), buf, static_cast<size_t>(len < 0 ? 0 : len), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&s), slen);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int Select(SocketHandle handle, bool* read, bool* write, bool* except, int timeout_ms) {
  pollfd p{};
  p.fd = Fd(handle);
  if (read) p.events |= POLLIN;
  if (write) p.events |= POLLOUT;
  if (except) p.events |= POLLPRI;
  // A signal handled meanwhile is not an answer: the wait goes on for the
  // time that is left.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A negative time-out becomes -1, which makes poll wait without limit; `until` is then never
  // used.
  int wait = timeout_ms < 0 ? -1 : timeout_ms;
  int rc;
  while ((rc = ::poll(&p, 1, wait)) < 0 && errno == EINTR) {
    if (timeout_ms < 0) continue;
    // Rounds the remaining time up, so the wait is never cut short. For example, a 100 ms time-out
    // interrupted after 30.4 ms waits ceil(69.6) = 70 ms more; once the time is past, it waits 0
    // ms and poll returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // POLLNVAL means the descriptor is not open. Setting EBADF makes LastError report kWsaNotSock.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // Like select: a closed or failed connection counts as readable (the
  // following recv tells which), a pending error also as writable.
  bool broken = (p.revents & (POLLERR | POLLHUP)) != 0;
  // The caller's flags are written only on this ready path; on a time-out or an error they keep
  // whatever the caller put in them.
  if (read) *read = (p.revents & POLLIN) || broken;
  if (write) *write = (p.revents & POLLOUT) || (p.revents & POLLERR);
  if (except) *except = (p.revents & POLLPRI) != 0;
  return 1;
}

int SetTimeOut(SocketHandle handle, bool receive, int ms) {
  timeval tv{};
  // A value of 0 or less leaves the timeval at zero, which these options take as no limit. For
  // example, 2500 ms becomes 2 s and 500000 µs.
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return Result(
      ::setsockopt(Fd(handle), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof(tv)));
}

int SetBufferSize(SocketHandle handle, bool receive, int bytes) {
  return Result(
      ::setsockopt(Fd(handle), SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof(bytes)));
}

int SetNoDelay(SocketHandle handle, bool on) {
  int value = on ? 1 : 0;
  return Result(::setsockopt(Fd(handle), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)));
}

int SetReuseAddress(SocketHandle handle) {
  int value = 1;
  return Result(::setsockopt(Fd(handle), SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)));
}

int Connect(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage s;
  socklen_t len = static_cast<socklen_t>(ToSockaddr(address, &s));
  int rc = ::connect(Fd(handle), reinterpret_cast<sockaddr*>(&s), len);
  // A connect interrupted by a signal goes on in the background, so it is not restarted. Instead,
  // once the socket turns writable, SO_ERROR holds the outcome, and it is put into errno for
  // LastError.
  if (rc < 0 && errno == EINTR) {
    // The connection goes on in the background; wait for its outcome.
    pollfd p{Fd(handle), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t err_len = sizeof(err);
    ::getsockopt(Fd(handle), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
  return Result(rc);
}

int Bind(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage s;
  socklen_t len = static_cast<socklen_t>(ToSockaddr(address, &s));
  return Result(::bind(Fd(handle), reinterpret_cast<sockaddr*>(&s), len));
}

int Listen(SocketHandle handle, int backlog) { return Result(::listen(Fd(handle), backlog)); }

SocketHandle Accept(SocketHandle handle, SocketAddress* peer) {
  sockaddr_storage s{};
  socklen_t len = sizeof(s);
  int fd;
  do {
    // accept4 sets close-on-exec on the new descriptor in the same call that creates it.
    fd = ::accept4(Fd(handle), reinterpret_cast<sockaddr*>(&s), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidSocket;
  // When the peer's family is neither IPv4 nor IPv6, `peer` is left as a default SocketAddress.
  if (peer) FromSockaddr(reinterpret_cast<sockaddr*>(&s), peer);
  return static_cast<SocketHandle>(fd);
}

int LocalAddress(SocketHandle handle, SocketAddress* address) {
  sockaddr_storage s{};
  socklen_t len = sizeof(s);
  if (::getsockname(Fd(handle), reinterpret_cast<sockaddr*>(&s), &len) < 0) return -1;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&s), address) ? 0 : -1;
}

bool ParseIpv4(const std::string& text, uint8_t out[4]) {
  in_addr a{};
  // inet_aton takes the same short and octal forms as inet_addr, but unlike
  // inet_addr it can also return 255.255.255.255.
  if (::inet_aton(text.c_str(), &a) == 0) return false;
  // in_addr holds the bytes in network order, so out[0] is the first number of the dotted text.
  std::memcpy(out, &a, 4);
  return true;
}

bool ParseIpv6(const std::string& text, uint8_t out[16], uint32_t* scope_id) {
  std::memset(out, 0, 16);
  if (scope_id) *scope_id = 0;
  std::string addr = text;
  std::string scope;
  // The text after '%' must be a decimal zone index: "fe80::1%3" gives scope 3. A zone given as an
  // interface name fails, while a bare trailing '%' leaves the scope at 0.
  if (size_t pct = addr.find('%'); pct != std::string::npos) {
    scope = addr.substr(pct + 1);
    addr.resize(pct);
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a) != 1) return false;
  if (!scope.empty()) {
    char* end = nullptr;
    unsigned long v = std::strtoul(scope.c_str(), &end, 10);
    if (*end != '\0') return false;
    if (scope_id) *scope_id = static_cast<uint32_t>(v);
  }
  std::memcpy(out, &a, 16);
  return true;
}

std::string AddressText(const SocketAddress& address) {
  // The buffer is zeroed so that a failing inet_ntop yields an empty string. INET6_ADDRSTRLEN also
  // fits any IPv4 text.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == kFamilyInet6) {
    ::inet_ntop(AF_INET6, address.address, text, sizeof(text));
  } else {
    ::inet_ntop(AF_INET, address.address, text, sizeof(text));
  }
  return text;
}

int ServicePort(const std::string& service, const std::string& protocol) {
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // This is the reentrant lookup, filling the caller's buffer. An empty protocol is passed as
  // null, which matches the service under any protocol. s_port arrives in network order, so ntohs
  // gives the host-order port.
  if (::getservbyname_r(service.c_str(), protocol.empty() ? nullptr : protocol.c_str(), &entry,
                        buffer, sizeof(buffer), &found) != 0 ||
      found == nullptr)
    return -1;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

int ProtocolNumber(const std::string& name) {
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  if (::getprotobyname_r(name.c_str(), &entry, buffer, sizeof(buffer), &found) != 0 ||
      found == nullptr)
    return -1;
  return found->p_proto;
}

std::string ReverseLookup(const SocketAddress& address) {
  sockaddr_storage s;
  socklen_t len = static_cast<socklen_t>(ToSockaddr(address, &s));
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the call fail when the address has no name, instead of returning numeric
  // text, so an empty result means no name was found.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&s), len, host, sizeof(host), nullptr, 0,
                    NI_NAMEREQD) != 0)
    return {};
  return host;
}

int HostName(std::string* name) {
  char buffer[256] = {};
  // Passing one byte less than the buffer keeps its final zero byte, so the text ends even if the
  // system truncates the name without terminating it.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return -1;
  *name = buffer;
  return 0;
}

}  // namespace vt::socket_os

namespace vt {

// Sockets need no start-up here.
SocketsSession::SocketsSession() { started_ = true; }
// There is nothing to clean up on this system, and started() is true for every session.
SocketsSession::~SocketsSession() = default;

}  // namespace vt
