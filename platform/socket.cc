/*
 * Implements portable socket classes over the socket_os layer. TBaseSocket owns one OS handle in
 * an atomic slot and opens it from its domain, type and protocol settings; each setter closes an
 * open socket, so a change takes effect at the next Open. It counts bytes and passes errors, data
 * and handle events to optional callbacks. TIpSocket adds local and remote host and port settings
 * and turns names, literal addresses and service names into SocketAddress values. TCustomIpClient
 * resolves the remote address, opens a socket of the matching family, connects and raises connect
 * and disconnect callbacks.
 */
#include "platform/socket.h"

#include <cstring>

#include "platform/error.h"
#include "platform/resolver.h"
#include "platform/socket_os.h"

namespace vt {
namespace {

// Indexed by TSocketDomain; MapDomain reads it only for domains from pfUnspec to pfMax.
constexpr int kDomainMap[] = {0,  1,  2,  3,  4,  5,  6,  6,  7,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 32};

}  // namespace

void SocketTraits::Close(Handle handle) const { socket_os::Close(handle); }

int MapDomain(TSocketDomain domain) {
  // Domains outside pfUnspec to pfMax give 0.
  return domain >= pfUnspec && domain <= pfMax ? kDomainMap[domain] : 0;
}

// The OS socket type is the enum's ordinal plus one, so the first enumerator maps to 1.
int MapSockType(TSocketType type) { return static_cast<int>(type) + 1; }

// ---------------------------------------------------------------------------
// TBaseSocket

TBaseSocket::TBaseSocket() { socket_os::EnsureStarted(); }

TBaseSocket::~TBaseSocket() {
  // Derived Close overrides are gone by now; the handle is not.
  SocketHandle h = socket_.exchange(kInvalidSocket);
  if (h != kInvalidSocket) socket_os::Close(h);
}

void TBaseSocket::Open() {
  // Open on an active socket does nothing; new settings apply only after a Close.
  if (active_) return;
  // Owned from the moment it exists until this object holds it.
  ScopedSocket created(socket_os::Create(MapDomain(domain_), MapSockType(sock_type_), protocol_));
  // The OS error goes through on_error_; if that returns, the handle below is invalid and active_
  // stays false.
  if (!created) CheckResult(-1);
  SocketHandle h = created.release();
  socket_.store(h, std::memory_order_release);
  interrupted_ = false;
  active_ = h != kInvalidSocket;
  if (!active_) return;
  // Non-blocking mode is applied at every open, since changing the mode closes the socket.
  if (block_mode_ == bmNonBlocking) CheckResult(socket_os::SetNonBlocking(h, true));
  bytes_received_ = 0;
  bytes_sent_ = 0;
  SignalHandleCreated();
}

void TBaseSocket::Close() {
  if (!active_) return;
  // active_ drops before the OS close so a second Close returns at once, and exchange lets only
  // one caller close the handle.
  active_ = false;
  SocketHandle old = socket_.exchange(kInvalidSocket, std::memory_order_acq_rel);
  if (old != kInvalidSocket) CheckResult(socket_os::Close(old));
  SignalHandleDestroyed();
}

// Every setter calls this, so changing domain, type, protocol, mode or an address closes an open
// socket.
void TBaseSocket::CloseForChange() {
  if (active_) Close();
}

void TBaseSocket::SetBlockMode(TSocketBlockMode value) {
  if (value == block_mode_) return;
  CloseForChange();
  block_mode_ = value;
}

void TBaseSocket::SetDomain(TSocketDomain value) {
  if (value == domain_) return;
  CloseForChange();
  domain_ = value;
}

void TBaseSocket::SetSockType(TSocketType value) {
  if (value == sock_type_) return;
  CloseForChange();
  sock_type_ = value;
}

void TBaseSocket::SetProtocol(uint16_t value) {
  if (value == protocol_) return;
  CloseForChange();
  protocol_ = value;
}

void TBaseSocket::AdoptHandle(SocketHandle handle) {
  SocketHandle old = socket_.exchange(handle, std::memory_order_acq_rel);
  // The old handle is closed unless the same handle is adopted again; no creation callback is
  // raised.
  if (old != kInvalidSocket && old != handle) socket_os::Close(old);
  interrupted_ = false;
  active_ = handle != kInvalidSocket;
  if (active_) {
    bytes_received_ = 0;
    bytes_sent_ = 0;
  }
}

SocketHandle TBaseSocket::DetachHandle() {
  // The caller gets the handle unclosed, and no destroy callback is raised.
  active_ = false;
  return socket_.exchange(kInvalidSocket, std::memory_order_acq_rel);
}

void TBaseSocket::CountReceived(int count) {
  // Errors (-1) and zero results are not counted.
  if (count > 0) bytes_received_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
}

void TBaseSocket::CountSent(int count) {
  if (count > 0) bytes_sent_.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
}

int TBaseSocket::CheckResult(int rc) {
  if (rc == -1) ReportSocketError();
  return rc;
}

void TBaseSocket::ReportSocketError() { ReportError(socket_os::LastError()); }

void TBaseSocket::ReportError(int code) {
  // A time-out of a blocking call shows as "would block" on POSIX.
  if (code == kWsaWouldBlock && block_mode_ == bmBlocking) code = kWsaTimedOut;
  // Without on_error_ errors pass silently, and callers see only the -1 return.
  if (on_error_) on_error_(*this, code);
}

void TBaseSocket::SignalReceived(void* buf, int& data_len) {
  // data_len is a reference, so the callback can change the count the caller returns and counts.
  if (on_receive_) on_receive_(*this, buf, data_len);
}

void TBaseSocket::SignalSent(const void* buf, int& data_len) {
  if (on_send_) on_send_(*this, const_cast<void*>(buf), data_len);
}

void TBaseSocket::SignalHandleCreated() {
  // Raised only when the new handle is valid.
  if (active_ && on_create_handle_) on_create_handle_(*this);
}

void TBaseSocket::SignalHandleDestroyed() {
  if (on_destroy_handle_) on_destroy_handle_(*this);
}

int TBaseSocket::PeekBuf(void* buf, int buf_size) {
  // After Interrupt, reads return 0, as at end of stream, without touching the socket.
  if (interrupted_) return 0;
  return CheckResult(socket_os::Recv(Handle(), buf, buf_size, true));
}

int TBaseSocket::ReceiveBuf(void* buf, int buf_size, int flags) {
  if (interrupted_) return 0;
  // A flags value with bit 2 set makes this a peek; no other bit is passed on.
  int result = CheckResult(socket_os::Recv(Handle(), buf, buf_size, (flags & 2) != 0));
  if (result != -1) {
    SignalReceived(buf, result);
    CountReceived(result);
  }
  return result;
}

int TBaseSocket::SendBuf(const void* buf, int buf_size, int flags) {
  int count = buf_size;
  // The send callback runs first and may change count, which is what is then sent.
  SignalSent(buf, count);
  int result = CheckResult(socket_os::Send(Handle(), buf, count));
  if (result != -1) CountSent(result);
  return result;
}

int TBaseSocket::Sendln(const std::string& s, const std::string& eol) {
  std::string line = s + eol;
  // s and eol go out in one SendBuf call; a partial send returns the shorter count.
  return SendBuf(line.data(), static_cast<int>(line.size()));
}

int TBaseSocket::SendStream(std::istream* stream) {
  if (!stream) return 0;
  int total = 0;
  char piece[512];
  // Sends in pieces of up to 512 bytes, stopping at end of stream, on an error or zero send, or
  // after a partial send; 1200 bytes go out as 512, 512 and 176.
  while (true) {
    stream->read(piece, sizeof piece);
    const int got = static_cast<int>(stream->gcount());
    if (got <= 0) break;
    const int sent = SendBuf(piece, got);
    if (sent <= 0) break;
    total += sent;
    if (sent < got) break;
  }
  return total;
}

std::string TBaseSocket::Receiveln(const std::string& eol) {
  std::string result;
  char buffer[512];
  bool found = false;
  int count = 0;
  do {
    // One byte less than the buffer so the terminating zero always fits.
    int peeked = PeekBuf(buffer, sizeof(buffer) - 1);
    if (peeked <= 0) break;
    buffer[peeked] = '\0';
    std::string_view view(buffer, static_cast<size_t>(peeked));
    // An empty eol never matches, so reading continues until a peek returns 0 or fails.
    size_t at = eol.empty() ? std::string_view::npos : view.find(eol);
    found = at != std::string_view::npos;
    // Consumes up to and including eol: peeking "ab\r\ncd" with eol "\r\n" finds it at 2, count is
    // 4, and "cd" stays queued for the next read.
    count = found ? static_cast<int>(at + eol.size()) : peeked;
    int got = ReceiveBuf(buffer, count);
    if (got <= 0) break;
    count = got;
    int keep = found ? count - static_cast<int>(eol.size()) : count;
    // If fewer bytes arrived than were peeked, keep can fall below zero and is clamped.
    if (keep < 0) keep = 0;
    // Bytes after a zero byte are not part of the text.
    result.append(buffer, strnlen(buffer, static_cast<size_t>(keep)));
  } while (!found && count >= 1);
  return result;
}

bool TBaseSocket::Select(bool* read_ready, bool* write_ready, bool* except_flag, int timeout_ms) {
  if (!active_) return false;
  // Only a caller asking for readability gets this answer; the read that follows returns 0.
  if (interrupted_ && read_ready) {
    // Wine's select does not see our own shutdown; report it like a close.
    *read_ready = true;
    if (write_ready) *write_ready = false;
    if (except_flag) *except_flag = false;
    return true;
  }
  bool r = false, w = false, e = false;
  int rc;
  // An error reported, or thrown by on_error_, becomes a false return with every requested flag
  // false.
  try {
    rc = CheckResult(socket_os::Select(Handle(), read_ready ? &r : nullptr,
                                       write_ready ? &w : nullptr, except_flag ? &e : nullptr,
                                       timeout_ms));
  } catch (...) {
    rc = -1;
  }
  if (read_ready) *read_ready = rc > 0 && r;
  if (write_ready) *write_ready = rc > 0 && w;
  if (except_flag) *except_flag = rc > 0 && e;
  return rc > 0;
}

bool TBaseSocket::WaitForData(int timeout_ms) {
  bool readable = false, exception = false;
  if (!Select(&readable, nullptr, &exception, timeout_ms)) return false;
  if (!readable || exception) return false;
  char byte;
  // A readable socket whose one-byte peek gives 0 has a closed peer, so this returns false too.
  return PeekBuf(&byte, 1) == 1;
}

int TBaseSocket::SetReceiveTimeOut(int ms) {
  return CheckResult(socket_os::SetTimeOut(Handle(), true, ms));
}

int TBaseSocket::SetSendTimeOut(int ms) {
  return CheckResult(socket_os::SetTimeOut(Handle(), false, ms));
}

int TBaseSocket::SetSendBufferSize(int bytes) {
  return CheckResult(socket_os::SetBufferSize(Handle(), false, bytes));
}

int TBaseSocket::SetReceiveBufferSize(int bytes) {
  return CheckResult(socket_os::SetBufferSize(Handle(), true, bytes));
}

int TBaseSocket::SetNoDelay(bool on) { return CheckResult(socket_os::SetNoDelay(Handle(), on)); }

void TBaseSocket::Interrupt() {
  // Set before the shutdown so reads racing with it return 0; the handle stays open until Close.
  interrupted_ = true;
  SocketHandle h = Handle();
  if (h != kInvalidSocket) socket_os::Shutdown(h);
}

// ---------------------------------------------------------------------------
// TIpSocket

TIpSocket::TIpSocket() {
  // No handle exists yet, so these setters close nothing.
  SetDomain(pfInet);
  SetProtocol(0);
}

void TIpSocket::SetLocalHost(const TSocketHost& value) {
  if (value == local_host_) return;
  CloseForChange();
  local_host_ = value;
}

void TIpSocket::SetLocalPort(const TSocketPort& value) {
  if (value == local_port_) return;
  CloseForChange();
  local_port_ = value;
}

void TIpSocket::SetRemoteHost(const TSocketHost& value) {
  if (value == remote_host_) return;
  CloseForChange();
  remote_host_ = value;
}

void TIpSocket::SetRemotePort(const TSocketPort& value) {
  if (value == remote_port_) return;
  CloseForChange();
  remote_port_ = value;
}

std::optional<SocketAddress> TIpSocket::HostAddress(const std::string& hn, bool* literal) {
  SocketAddress address;
  if (literal) *literal = true;
  // Reports literal true for an empty name or a parsed address, and false only when a lookup was
  // attempted.
  if (hn.empty()) {
    // The any-address of the socket's family: all zero bytes.
    if (Domain() == pfInet6) address.family = kFamilyInet6;
    return address;
  }
  // An IPv4 literal must start with a digit; IPv6 parsing is tried only when the text contains a
  // colon, as in "::1".
  if (hn[0] >= '0' && hn[0] <= '9' && socket_os::ParseIpv4(hn, address.address)) return address;
  if (hn.find(':') != std::string::npos &&
      socket_os::ParseIpv6(hn, address.address, &address.scope_id)) {
    address.family = kFamilyInet6;
    return address;
  }
  if (literal) *literal = false;
  // A failed lookup yields an empty optional.
  return ResolveHost(hn);
}

TSocketHost TIpSocket::LookupHostAddr(const std::string& hn, int& addr_family) {
  bool literal = false;
  const std::optional<SocketAddress> address = HostAddress(hn, &literal);
  // An unresolved name reports the IPv4 family and an empty host.
  addr_family = address ? address->family : kFamilyInet;
  if (!address) return {};
  if (hn.empty()) return address->family == kFamilyInet6 ? "0::" : "0.0.0.0";
  // Literals come back as given, names as the resolved address text.
  return literal ? hn : AddressText(*address);
}

SocketAddress TIpSocket::GetSocketAddr(const TSocketHost& h, const TSocketPort& p) {
  std::optional<SocketAddress> address = HostAddress(h);
  if (!address) {
    // An unknown name is the "none" address, as inet_addr gives: the connect
    // that follows fails and reports it.
    address.emplace();
    std::memset(address->address, 0xFF, 4);
  }
  address->port = LookupPort(p);
  return *address;
}

uint16_t TIpSocket::LookupPort(const std::string& sn, const std::string& pn) {
  // An empty service name gives port 0.
  if (sn.empty()) return 0;
  int port = socket_os::ServicePort(sn, pn);
  // Service names come first; otherwise the text must be a whole base-10 number, so "8080" gives
  // 8080 and "80x" throws.
  if (port >= 0) return static_cast<uint16_t>(port);
  size_t used = 0;
  long value;
  try {
    value = std::stol(sn, &used, 10);
  } catch (const std::exception&) {
    throw InvalidArgument("'" + sn + "' is not a valid integer value");
  }
  if (used != sn.size()) throw InvalidArgument("'" + sn + "' is not a valid integer value");
  // Truncated to 16 bits: "65537" gives port 1.
  return static_cast<uint16_t>(value);
}

uint16_t TIpSocket::LookupProtocol(const std::string& pn) {
  int number = socket_os::ProtocolNumber(pn);
  // An unknown protocol name gives 0.
  return number < 0 ? 0 : static_cast<uint16_t>(number);
}

TSocketHost TIpSocket::LookupHostName(const std::string& ipaddr) {
  SocketAddress address;
  // The family follows the socket's domain, so IPv4 text on an IPv6 socket yields an empty name.
  if (Domain() == pfInet6) {
    if (!socket_os::ParseIpv6(ipaddr, address.address, &address.scope_id)) return {};
    address.family = kFamilyInet6;
  } else {
    if (!socket_os::ParseIpv4(ipaddr, address.address)) return {};
  }
  return socket_os::ReverseLookup(address);
}

TSocketHost TIpSocket::LocalHostName() {
  std::string name;
  if (socket_os::HostName(&name) != 0) {
    // The error goes through on_error_, and the caller gets an empty name.
    ReportSocketError();
    return {};
  }
  return name;
}

TSocketHost TIpSocket::LocalHostAddr() {
  int family;
  return LookupHostAddr(LocalHostName(), family);
}

std::string TIpSocket::LocalDomainName() {
  std::string name = LookupHostName(LocalHostAddr());
  size_t dot = name.find('.');
  // Everything after the first dot: "host.example.org" gives "example.org", and a name without a
  // dot gives empty.
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool TIpSocket::BindLocal() {
  // Needs an open handle; the local address is resolved anew at each call.
  if (!Active()) return false;
  SocketAddress address = GetSocketAddr(LocalHost(), LocalPort());
  return CheckResult(socket_os::Bind(Handle(), address)) == 0;
}

int TIpSocket::ReceiveFrom(void* buf, int buf_size, SocketAddress& from) {
  int result = CheckResult(socket_os::RecvFrom(Handle(), buf, buf_size, &from));
  if (result != -1) {
    SignalReceived(buf, result);
    CountReceived(result);
  }
  return result;
}

int TIpSocket::SendTo(const void* buf, int buf_size, const SocketAddress& to) {
  int count = buf_size;
  SignalSent(buf, count);
  int result = CheckResult(socket_os::SendTo(Handle(), buf, count, to));
  if (result != -1) CountSent(result);
  return result;
}

uint16_t TIpSocket::BoundPort() {
  SocketAddress address;
  // 0 when closed or when the OS query fails; after binding port 0 it gives the port the system
  // chose.
  if (!Active() || socket_os::LocalAddress(Handle(), &address) != 0) return 0;
  return address.port;
}

// ---------------------------------------------------------------------------
// TCustomIpClient

TCustomIpClient::~TCustomIpClient() {
  // Shut down while this class's part still exists.
  if (connected_) {
    // The result is ignored and no disconnect callback is raised here.
    socket_os::Shutdown(Handle());
    connected_ = false;
  }
}

void TCustomIpClient::Open() {
  SocketAddress address = GetSocketAddr(RemoteHost(), RemotePort());
  // Resolving first lets the domain match the address family; SetDomain closes a socket open in
  // the other family.
  SetDomain(address.family == kFamilyInet6 ? pfInet6 : pfInet);
  TBaseSocket::Open();
  if (Active() && !connected_) {
    // A failed connect reports through on_error_ and leaves connected_ false with the handle still
    // open.
    connected_ = CheckResult(socket_os::Connect(Handle(), address)) == 0;
    if (connected_) SignalConnected();
  }
}

void TCustomIpClient::Close() {
  // Two threads closing at once report the disconnection once.
  if (connected_.exchange(false)) {
    CheckResult(socket_os::Shutdown(Handle()));
    SignalDisconnected();
  }
  // The handle is closed even when no connection was up.
  TBaseSocket::Close();
}

bool TCustomIpClient::Connect() {
  Open();
  return connected_;
}

void TCustomIpClient::SetHandle(SocketHandle handle) {
  AdoptHandle(handle);
  // A valid adopted handle counts as connected, without the connect callback.
  connected_ = handle != kInvalidSocket;
}

SocketHandle TCustomIpClient::ReleaseHandle() {
  // Cleared first so the destructor does not shut down a handle this object gave away.
  connected_ = false;
  return DetachHandle();
}

void TCustomIpClient::SignalConnected() {
  if (on_connect_) on_connect_(*this);
}

void TCustomIpClient::SignalDisconnected() {
  if (on_disconnect_) on_disconnect_(*this);
}

}  // namespace vt
