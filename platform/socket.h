// TCP sockets: a base socket owning one handle, an IP socket that resolves
// host and service names, and a TCP client. The server, whose connections
// are accepted and served on a pool of accept threads, is in
// platform/socket_server.h.
//
// Failed socket calls never raise: they are reported through OnError with
// the Windows Sockets error code (on POSIX the errno is translated to the
// same numbers where one exists, so handlers see one set of codes) and the
// operation returns -1 or false. Two exceptions are raised, both vt::Error:
// ESocketError when Windows Sockets cannot be started, and InvalidArgument
// when a port text is neither a registered service nor a decimal number
// (LookupPort, so also GetSocketAddr, BindLocal, Open and Connect).
//
// Thread-safety: one socket object is used by one thread at a time, except
// that while one thread reads a connected client another may write to it
// (the two directions share no state but the handle), and Interrupt() may be
// called from any thread. The library takes no locks of its own around
// socket calls. Handlers are installed with the setters by the thread that
// controls the socket, before other threads use it; each runs on the thread
// whose operation fires it.
#ifndef VT_PLATFORM_SOCKET_H_
#define VT_PLATFORM_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/error.h"
#include "platform/scoped_handle.h"

namespace vt {

// Holds Windows Sockets started while it lives (nothing on other systems).
// Without one, the first socket starts them for the rest of the process and
// the clean-up runs with the program's static objects at its end; a shared
// library, whose static objects end in its unload routine where the socket
// library must not be cleaned up, wraps every call that uses sockets in one
// instead, so that start-up and clean-up pair up inside the call.
// Thread-safety: any number may live at once, in any threads.
class SocketsSession {
 public:
  SocketsSession();
  ~SocketsSession();
  SocketsSession(const SocketsSession&) = delete;
  SocketsSession& operator=(const SocketsSession&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// Wide enough for a Windows SOCKET and a POSIX descriptor.
using SocketHandle = uintptr_t;
constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// Windows Sockets error numbers that callers compare with.
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaNotSock = 10038;
constexpr int kWsaConnReset = 10054;
constexpr int kWsaNotConn = 10057;
constexpr int kWsaTimedOut = 10060;
constexpr int kWsaConnRefused = 10061;
constexpr int kWsaHostNotFound = 11001;

class ESocketError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Sockets are owned like every other system handle.
struct SocketTraits {
  using Handle = SocketHandle;
  static Handle Invalid() { return kInvalidSocket; }
  void Close(Handle handle) const;
};
using ScopedSocket = ScopedHandle<SocketTraits>;

enum TSocketDomain {
  pfUnspec,
  pfUnix,
  pfInet,
  pfImpLink,
  pfPup,
  pfChaos,
  pfIpx,
  pfNs,
  pfIso,
  pfOsi,
  pfEcma,
  pfDataKit,
  pfCcitt,
  pfSna,
  pfDecNet,
  pfDli,
  pfLat,
  pfHylink,
  pfAppleTalk,
  pfVoiceView,
  pfFireFox,
  pfUnknown1,
  pfBan,
  pfATM,
  pfInet6,
  pfMax
};
enum TSocketType { stStream, stDgram, stRaw, stRdm, stSeqPacket };
enum TSocketBlockMode { bmBlocking, bmNonBlocking };

// Windows numbering of the address families (pfInet -> 2, pfInet6 -> 23).
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 23;

using TSocketHost = std::string;  // host name or literal address, 8-bit
using TSocketPort = std::string;  // service name or decimal port

// An IPv4 or IPv6 endpoint; family is kFamilyInet or kFamilyInet6, the port
// in host order.
struct SocketAddress {
  int family = kFamilyInet;
  uint16_t port = 0;
  uint8_t address[16] = {};  // IPv4 uses the first 4 bytes
  uint32_t scope_id = 0;
};

class TBaseSocket;
class TCustomTcpServer;     // platform/socket_server.h
class TClientSocketThread;  // platform/socket_server.h

using TSocketNotifyEvent = std::function<void(TBaseSocket& sender)>;
// `data_len` may be changed by the handler.
using TSocketDataEvent = std::function<void(TBaseSocket& sender, void* buf, int& data_len)>;
using TSocketErrorEvent = std::function<void(TBaseSocket& sender, int socket_error)>;

int MapDomain(TSocketDomain domain);
int MapSockType(TSocketType type);

class TBaseSocket {
 public:
  TBaseSocket();
  virtual ~TBaseSocket();
  TBaseSocket(const TBaseSocket&) = delete;
  TBaseSocket& operator=(const TBaseSocket&) = delete;

  virtual void Open();
  virtual void Close();

  bool Active() const { return active_; }
  void SetActive(bool value) { value ? Open() : Close(); }
  TSocketBlockMode BlockMode() const { return block_mode_; }
  void SetBlockMode(TSocketBlockMode value);
  TSocketDomain Domain() const { return domain_; }
  void SetDomain(TSocketDomain value);
  TSocketType SockType() const { return sock_type_; }
  void SetSockType(TSocketType value);
  uint16_t Protocol() const { return protocol_; }
  void SetProtocol(uint16_t value);
  SocketHandle Handle() const { return socket_.load(std::memory_order_acquire); }
  uint64_t BytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  uint64_t BytesSent() const { return bytes_sent_.load(std::memory_order_relaxed); }

  // After a handle is made (only while active) and after it is closed.
  const TSocketNotifyEvent& OnCreateHandle() const { return on_create_handle_; }
  void SetOnCreateHandle(TSocketNotifyEvent handler) { on_create_handle_ = std::move(handler); }
  const TSocketNotifyEvent& OnDestroyHandle() const { return on_destroy_handle_; }
  void SetOnDestroyHandle(TSocketNotifyEvent handler) { on_destroy_handle_ = std::move(handler); }
  // Every failed call, with its Windows Sockets error code.
  const TSocketErrorEvent& OnError() const { return on_error_; }
  void SetOnError(TSocketErrorEvent handler) { on_error_ = std::move(handler); }
  // Around each transfer; the handler may change the count.
  const TSocketDataEvent& OnReceive() const { return on_receive_; }
  void SetOnReceive(TSocketDataEvent handler) { on_receive_ = std::move(handler); }
  const TSocketDataEvent& OnSend() const { return on_send_; }
  void SetOnSend(TSocketDataEvent handler) { on_send_ = std::move(handler); }

  int PeekBuf(void* buf, int buf_size);
  int ReceiveBuf(void* buf, int buf_size, int flags = 0);
  int SendBuf(const void* buf, int buf_size, int flags = 0);
  int Sendln(const std::string& s, const std::string& eol = "\r\n");
  // Sends the stream from its read position in pieces of at most 512 bytes
  // until it yields nothing more or a send fails; null sends nothing. The
  // bytes sent.
  int SendStream(std::istream* stream);
  std::string Receiveln(const std::string& eol = "\r\n");
  // Null pointers leave a condition out. timeout_ms < 0 waits without limit.
  bool Select(bool* read_ready, bool* write_ready, bool* except_flag, int timeout_ms);
  bool WaitForData(int timeout_ms);

  // Socket options; each returns the call's result (-1 reported on error).
  int SetReceiveTimeOut(int ms);  // 0: no limit
  int SetSendTimeOut(int ms);
  int SetSendBufferSize(int bytes);
  int SetReceiveBufferSize(int bytes);
  int SetNoDelay(bool on);

  // Shuts both directions down without closing the handle, so that calls
  // blocked on other threads end: at once on Linux, under Wine only when
  // their time-out runs out. Afterwards, on every system, receives give 0
  // and Select reports the socket readable, as for a connection the peer
  // closed. Thread-safe; the handle stays until Close. Reports nothing.
  void Interrupt();

 protected:
  virtual void SignalReceived(void* buf, int& data_len);
  virtual void SignalSent(const void* buf, int& data_len);
  virtual void SignalHandleCreated();
  virtual void SignalHandleDestroyed();
  virtual void ReportSocketError();
  void ReportError(int code);

  void CountReceived(int count);
  void CountSent(int count);
  // Reports rc == -1 through ReportSocketError; returns rc.
  int CheckResult(int rc);
  // Adopts a handle made elsewhere (accept, a transport channel).
  void AdoptHandle(SocketHandle handle);
  // Hands the handle out without closing it; the socket is inactive after.
  SocketHandle DetachHandle();
  // True while a base-class setter may close the socket (not during Open).
  void CloseForChange();

 private:
  friend class TCustomTcpServer;
  std::atomic<bool> active_{false};
  TSocketBlockMode block_mode_ = bmBlocking;
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  TSocketDomain domain_ = pfUnspec;
  uint16_t protocol_ = 0;
  std::atomic<SocketHandle> socket_{kInvalidSocket};
  std::atomic<bool> interrupted_{false};
  TSocketType sock_type_ = stStream;
  TSocketNotifyEvent on_create_handle_;
  TSocketNotifyEvent on_destroy_handle_;
  TSocketErrorEvent on_error_;
  TSocketDataEvent on_receive_;
  TSocketDataEvent on_send_;
};

class TIpSocket : public TBaseSocket {
 public:
  TIpSocket();

  const TSocketHost& LocalHost() const { return local_host_; }
  void SetLocalHost(const TSocketHost& value);
  const TSocketPort& LocalPort() const { return local_port_; }
  void SetLocalPort(const TSocketPort& value);
  const TSocketHost& RemoteHost() const { return remote_host_; }
  void SetRemoteHost(const TSocketHost& value);
  const TSocketPort& RemotePort() const { return remote_port_; }
  void SetRemotePort(const TSocketPort& value);

  // Literal address text for a host; `addr_family` gets 2 or 23. Empty text
  // when the name cannot be resolved.
  TSocketHost LookupHostAddr(const std::string& hn, int& addr_family);
  SocketAddress GetSocketAddr(const TSocketHost& h, const TSocketPort& p);
  // Empty: 0; a registered service name: its port; else the decimal number.
  // Raises InvalidArgument for text that is neither.
  static uint16_t LookupPort(const std::string& sn, const std::string& pn = "tcp");
  static uint16_t LookupProtocol(const std::string& pn);
  TSocketHost LookupHostName(const std::string& ipaddr);
  TSocketHost LocalHostName();
  TSocketHost LocalHostAddr();
  std::string LocalDomainName();
  bool BindLocal();
  // Datagram forms of ReceiveBuf/SendBuf, with the same handlers, counters
  // and error reports.
  int ReceiveFrom(void* buf, int buf_size, SocketAddress& from);
  int SendTo(const void* buf, int buf_size, const SocketAddress& to);
  // The port the system bound the socket to (useful after binding port 0);
  // 0 when unknown.
  uint16_t BoundPort();

 private:
  // The address of a host text, parsed or resolved once: empty text is the
  // any-address of the socket's family; `literal` tells whether the text was
  // an address. Nothing for a name that does not resolve.
  std::optional<SocketAddress> HostAddress(const std::string& hn, bool* literal = nullptr);

  TSocketHost local_host_;
  TSocketPort local_port_;
  TSocketHost remote_host_;
  TSocketPort remote_port_;
};

class TCustomIpClient : public TIpSocket {
 public:
  TCustomIpClient() = default;
  ~TCustomIpClient() override;

  void Open() override;
  void Close() override;
  bool Connect();
  void Disconnect() { Close(); }
  bool Connected() const { return connected_; }

  // Takes over a connected handle (or drops the socket for kInvalidSocket).
  void SetHandle(SocketHandle handle);
  // Gives the handle up without closing it (the caller owns it now); the
  // object is inactive and unconnected afterwards.
  SocketHandle ReleaseHandle();

  // The accept thread running the caller, or null on other threads.
  static TClientSocketThread* GetThreadObject();

  const TSocketNotifyEvent& OnConnect() const { return on_connect_; }
  void SetOnConnect(TSocketNotifyEvent handler) { on_connect_ = std::move(handler); }
  const TSocketNotifyEvent& OnDisconnect() const { return on_disconnect_; }
  void SetOnDisconnect(TSocketNotifyEvent handler) { on_disconnect_ = std::move(handler); }

 protected:
  virtual void SignalConnected();
  virtual void SignalDisconnected();

 private:
  friend class TCustomTcpServer;
  // Read by any thread that asks Connected while the thread reading the
  // socket may find it closed.
  std::atomic<bool> connected_{false};
  TSocketNotifyEvent on_connect_;
  TSocketNotifyEvent on_disconnect_;
};

}  // namespace vt

#endif  // VT_PLATFORM_SOCKET_H_
