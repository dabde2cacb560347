// The operating system's socket calls behind platform/socket.h, one file per
// OS. Addresses use the Windows family numbers (2 and 23) and errors the
// Windows Sockets codes on every system. Internal to the platform layer.
//
// Thread-safety: every function may be called from any thread.
#ifndef VT_PLATFORM_SOCKET_OS_H_
#define VT_PLATFORM_SOCKET_OS_H_

#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace vt::socket_os {

// Starts the socket library once per process (Windows Sockets 1.1); raises
// ESocketError("WSAStartup") when the system refuses.
void EnsureStarted();

// The error of the calling thread's last failed call, as a Windows Sockets
// code.
int LastError();

SocketHandle Create(int family, int type, int protocol);
int Close(SocketHandle handle);
int SetNonBlocking(SocketHandle handle, bool on);
int Shutdown(SocketHandle handle);  // both directions

int Recv(SocketHandle handle, void* buf, int len, bool peek);
int Send(SocketHandle handle, const void* buf, int len);
int RecvFrom(SocketHandle handle, void* buf, int len, SocketAddress* from);
int SendTo(SocketHandle handle, const void* buf, int len, const SocketAddress& to);
// >0 ready, 0 time-out, -1 error; flags updated only when >0.
int Select(SocketHandle handle, bool* read, bool* write, bool* except, int timeout_ms);

int SetTimeOut(SocketHandle handle, bool receive, int ms);
int SetBufferSize(SocketHandle handle, bool receive, int bytes);
int SetNoDelay(SocketHandle handle, bool on);
// Lets a restarted server bind its port again at once (POSIX only; on
// Windows the same option would let others steal the port, so it is a
// no-op there).
int SetReuseAddress(SocketHandle handle);

int Connect(SocketHandle handle, const SocketAddress& address);
int Bind(SocketHandle handle, const SocketAddress& address);
int Listen(SocketHandle handle, int backlog);
SocketHandle Accept(SocketHandle handle, SocketAddress* peer);
int LocalAddress(SocketHandle handle, SocketAddress* address);

// Dotted IPv4 text as inet_addr takes it (also the short forms it allows).
bool ParseIpv4(const std::string& text, uint8_t out[4]);
// IPv6 text; false (and `out` cleared) when it does not parse.
bool ParseIpv6(const std::string& text, uint8_t out[16], uint32_t* scope_id);
// Address text without the port (dotted IPv4, or the system's IPv6 text).
std::string AddressText(const SocketAddress& address);
// Port in host order of a registered service, -1 when unknown.
int ServicePort(const std::string& service, const std::string& protocol);
int ProtocolNumber(const std::string& name);              // -1 when unknown
std::string ReverseLookup(const SocketAddress& address);  // empty on failure
int HostName(std::string* name);                          // -1 on failure

}  // namespace vt::socket_os

#endif  // VT_PLATFORM_SOCKET_OS_H_
