// Packet channels: what the request/response client sees of a connection.
//
// IMessageChannel sends and receives whole packets; IClientMessageChannel adds
// opening the connection and its connect/disconnect handlers;
// IStreamMessageChannel is offered by channels that run over a byte stream
// and lets the owner pause receiving and reach the transport channel.
//
// Thread-safety: SendMessage may be called from any number of threads at
// once; ReadChannelData by one thread at a time; the rest is for the owner.
#ifndef VT_TRANSPORT_MESSAGE_CHANNEL_INTF_H_
#define VT_TRANSPORT_MESSAGE_CHANNEL_INTF_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/lib/interfaces.h"
#include "packets/packet.h"
#include "transport/encryption_type.h"
#include "transport/transport_channel.h"

namespace vt {

// (sender, Windows Sockets error code), handed through to the transport.
using TChannelErrorHandler = TTransportChannelErrorEvent;
using ChannelNotifyHandler = TransportNotifyEvent;

class IMessageChannel : public IInterface {
 public:
  virtual bool StartConnection(std::string_view hello) = 0;
  // False when the connection could not be started; `valid_hello` false when
  // the peer did not accept the hello (or nothing usable came back).
  virtual bool StartConnection(std::string_view hello, bool& valid_hello) = 0;
  // False while the channel is not enabled or when a frame was not written
  // whole.
  virtual bool SendMessage(const PacketPtr& data) = 0;
  // SendMessage that gives up when the message is not written whole within
  // `timeout_ms`: waiting for other senders counts too. A message cut off
  // part-way leaves the stream unusable, so the channel then closes.
  virtual bool SendMessageWithin(const PacketPtr& data, uint32_t timeout_ms) = 0;
  virtual TEncryptionType GetEncryption() = 0;
  virtual void SetEncryption(TEncryptionType value) = 0;
  virtual void Close() = 0;
  virtual bool Connected() = 0;
  virtual bool IsSocket() = 0;
  virtual bool IsValid() = 0;
  virtual bool IsAlive() = 0;
  virtual PacketPtr GetInfo() = 0;
  // Waits up to `wait_ms` for data and returns at most one packet in `data`.
  // The result tells whether the connection is still usable; true with no
  // packet means that no message is complete among the bytes that have
  // arrived (a stream channel may stop early at a bound of its own: then its
  // HasUnreadInput is true). Never raises: a broken connection or a bad frame
  // closes it and reports false.
  virtual bool ReadChannelData(uint32_t wait_ms, PacketPtr& data) = 0;
  virtual void SetURL(std::string_view url) = 0;
  virtual std::string GetURL() = 0;
  virtual void SetOnError(TChannelErrorHandler handler) = 0;
  virtual TChannelErrorHandler GetOnError() = 0;

 protected:
  ~IMessageChannel() = default;
};

class IClientMessageChannel : public virtual IMessageChannel {
 public:
  virtual bool Open() = 0;
  virtual ChannelNotifyHandler GetOnDisconnect() = 0;
  virtual void SetOnDisconnect(ChannelNotifyHandler handler) = 0;
  virtual ChannelNotifyHandler GetOnConnect() = 0;
  virtual void SetOnConnect(ChannelNotifyHandler handler) = 0;

 protected:
  ~IClientMessageChannel() = default;
};

class IStreamMessageChannel : public virtual IMessageChannel {
 public:
  virtual void DisableReceive() = 0;
  virtual void EnableReceive() = 0;
  virtual bool IsEnabled() = 0;
  // The transport channel, owned by the message channel.
  virtual TTransportChannel* GetChannel() = 0;
  // Bytes were received ahead that no readiness test of the socket will
  // show: the reader calls ReadChannelData again without waiting for it.
  virtual bool HasUnreadInput() = 0;
  // ReadChannelData(0, data) for a reader whose own wait has just found the
  // socket readable: the first receive goes ahead without asking again.
  // Only the reading thread consumes the socket, so the answer still holds.
  virtual bool ReadReadyChannelData(PacketPtr& data) = 0;
  // Applies the time limits of receiving without reading (a frame begun and
  // not finished in time closes the connection), for a reader that reads
  // only when data arrives. False when the connection is closed.
  virtual bool ApplyReceiveTimeLimits() = 0;
  // The transport's WaitACK, taking bytes this channel received ahead first
  // (a server may write its acknowledgement right behind a reply).
  virtual bool WaitACK() = 0;

 protected:
  ~IStreamMessageChannel() = default;
};

using MessageChannelPtr = RefPtr<IMessageChannel>;
using ClientMessageChannelPtr = RefPtr<IClientMessageChannel>;

}  // namespace vt

#endif  // VT_TRANSPORT_MESSAGE_CHANNEL_INTF_H_
