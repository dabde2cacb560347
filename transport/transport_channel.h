// A transport channel: a connected byte stream with the few controls the
// message channel needs around it (open/close, time-outs, buffer sizes, a
// readiness test and a one-byte acknowledgement). TTransportChannel fixes the
// contract; TIpTransportChannel (transport/ip_transport_channel.h) runs it
// over a TCP client socket.
//
// Failures: socket failures are reported through OnError with the Windows
// Sockets error code, and the operation returns the failed value (-1, false,
// dtException). Nothing here raises for a network failure; Disconnect also
// swallows framework exceptions raised inside. Handlers may raise; their
// exceptions pass through the operation that fired them (except Disconnect).
//
// Thread-safety: the channel takes no locks. One thread at a time calls the
// controls (Open, Close, Connect, Disconnect, the setters); while the channel
// is connected, one thread may read (WaitDataReady, data stream reads,
// ReadTerminated, WaitACK) while another writes through the data stream
// (callers serialise their writers, as the message channel does under its
// write lock). Option setters take effect for socket calls that start
// afterwards. Interrupt may be called from any thread.
#ifndef VT_TRANSPORT_TRANSPORT_CHANNEL_H_
#define VT_TRANSPORT_TRANSPORT_CHANNEL_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/socket.h"
#include "transport/byte_stream.h"

namespace vt {

enum TTransportDataStatus { dtNoData, dtDataReady, dtException };

// Sender is the object that detected the failure (for the IP channel: its
// socket, a TBaseSocket); error_code is a Windows Sockets code.
using TTransportChannelErrorEvent = std::function<void(void* sender, int error_code)>;
using TransportNotifyEvent = std::function<void(void* sender)>;

// The acknowledgement byte of SendACK/WaitACK.
constexpr uint8_t kTransportAck = 0x06;

class TTransportChannel {
 public:
  TTransportChannel() = default;
  virtual ~TTransportChannel() = default;
  TTransportChannel(const TTransportChannel&) = delete;
  TTransportChannel& operator=(const TTransportChannel&) = delete;

  const TTransportChannelErrorEvent& OnError() const { return on_error_; }
  virtual void SetOnError(TTransportChannelErrorEvent handler) { on_error_ = std::move(handler); }
  const TransportNotifyEvent& OnConnect() const { return on_connect_; }
  virtual void SetOnConnect(TransportNotifyEvent handler) { on_connect_ = std::move(handler); }
  const TransportNotifyEvent& OnDisconnect() const { return on_disconnect_; }
  virtual void SetOnDisconnect(TransportNotifyEvent handler) {
    on_disconnect_ = std::move(handler);
  }
  bool IsSocket() const { return is_socket_; }

  virtual bool GetBlocking() const = 0;
  virtual void SetBlocking(bool value) = 0;

  // Reads single bytes while connected, until `max_length` bytes are kept, a
  // read does not deliver exactly one byte, or `terminator` arrives (consumed,
  // not kept). Bytes map to characters one to one.
  virtual std::string ReadTerminated(int max_length, uint8_t terminator);

  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual SocketHandle GetHandle() const = 0;
  // Adopts a connected handle (kInvalidSocket drops the connection).
  virtual void SetHandle(SocketHandle handle) = 0;
  virtual bool GetConnected() const = 0;
  // dtNoData: nothing within wait_time ms (negative: no limit); dtDataReady:
  // at least one byte can be read (it stays unread); dtException: closed by
  // the peer, failed, or no socket. Never raises.
  virtual TTransportDataStatus WaitDataReady(int wait_time) = 0;
  // As WaitDataReady, but for a reader that reads at once: dtDataReady may
  // also mean the peer closed, which its read then shows as 0 bytes. Saves
  // looking at the bytes first, one system call per message.
  virtual TTransportDataStatus WaitReadable(int wait_time) { return WaitDataReady(wait_time); }
  // True when a write can take bytes now or within wait_time ms (or the
  // channel cannot tell); false when the time passed or the wait failed.
  virtual bool WaitWritable(int wait_time) {
    (void)wait_time;
    return true;
  }
  // Each Read is one receive (fewer bytes than asked is normal; 0: the peer
  // closed; -1: error or time-out), each Write one send. No position.
  virtual ByteStream& GetDataStream() = 0;
  virtual int GetTimeOut() const = 0;
  // Read and write time-out in ms, 0 for none; stored and applied to an
  // existing socket.
  virtual void SetTimeOut(int value) = 0;
  virtual void SetBufferSize(int value) = 0;  // send and receive buffers
  virtual void InitServerConnection() {}
  virtual bool Connect() = 0;
  virtual bool isAlive() = 0;
  virtual bool IsValid() const = 0;
  // Never fails.
  virtual void Disconnect() = 0;
  virtual std::string GetURL() const = 0;
  virtual void SetURL(const std::string& value) = 0;
  virtual void SetWriteTimeOut(int value) = 0;  // applied, not stored

  // Shuts the connection down so that calls blocked on other threads end
  // (the handle stays until Close). Thread-safe. Linux wakes a blocked
  // receive at once; Windows under Wine may leave it waiting until its
  // time-out, so a reader that must be stoppable keeps a time-out.
  virtual void Interrupt() = 0;

  // One byte 0x06 through the data stream; true when it was written.
  bool SendACK();
  // Reads one byte; true exactly when one byte arrived and it is 0x06. Any
  // other byte is consumed. Does not retry after a time-out.
  bool WaitACK();

 protected:
  void set_is_socket(bool value) { is_socket_ = value; }

 private:
  TTransportChannelErrorEvent on_error_;
  TransportNotifyEvent on_connect_;
  TransportNotifyEvent on_disconnect_;
  bool is_socket_ = false;
};

}  // namespace vt

#endif  // VT_TRANSPORT_TRANSPORT_CHANNEL_H_
