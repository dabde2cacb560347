// The stream message channel: packets over a transport channel's byte
// stream. TCommonStreamMessageDataChannel owns the framing both sides share
// (sending with compression, encipherment and large-message parts; the
// reading engine with reassembly); TBaseStreamMessageDataClientChannel and
// TStreamMessageDataClientChannel add the client side of the connection
// start (server side: transport/server_stream_channel.h).
//
// Connection start, client side (8-bit text, CR = 0x0D):
//   -> hello CR format-name CR
//   <- reply: up to 2 bytes or up to a CR; accepted only as exactly "OK"
//   <- one byte: TEncryptionType
//   -> / <- unless 0: client half key, then server half key (TLargeNumber)
//
// Contract on input from outside: a frame header with Len below 4 or above
// 524292 closes the connection ("Invalid packet size") with no more than
// 524288 bytes ever allocated for a frame; partly received large messages
// are bounded in bytes and in number (ChannelLimits), and a compressed
// message stating a larger inflated length than max_pending_bytes is refused
// before it is inflated (the connection closes); a frame left unfinished
// longer than ChannelLimits::frame_stall_ms closes the connection; a start
// that does not finish within start_timeout_ms fails. A peer half key that is
// missing, negative, 0, 1 or at least the modulus minus 1 fails the start,
// closes the connection and nothing is sent enciphered.
//
// Thread-safety: SendMessage from any number of threads (each frame is one
// write under the "StreamMessageChannel.Lock" write lock; waiting writers
// take turns in the order they came); ReadChannelData from one thread at a
// time. Close, StartConnection, Open and
// SetEncryption belong to the owner while no read is in progress (a reader blocked in the transport
// is woken with the transport's Interrupt first).
#ifndef VT_TRANSPORT_STREAM_MESSAGE_CHANNEL_H_
#define VT_TRANSPORT_STREAM_MESSAGE_CHANNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/lib/sync_objs.h"
#include "packets/packet_formats.h"
#include "platform/mutex.h"
#include "transport/connection_start.h"
#include "transport/data_readers.h"
#include "transport/encryption.h"
#include "transport/frame.h"
#include "transport/large_messages.h"
#include "transport/message_channel_intf.h"
#include "transport/transport_channel.h"

namespace vt {

struct ChannelLimits {
  // Bytes held over all partly received large messages; also the most a
  // compressed message may inflate to.
  uint64_t max_pending_bytes = TLargeMessageDataList::kDefaultMaxBytes;
  // Large messages being received at once.
  uint32_t max_pending_messages = TLargeMessageDataList::kDefaultMaxMessages;
  // How long a frame that has begun to arrive may take to finish.
  uint32_t frame_stall_ms = 60000;
  // How long the whole connection start may take.
  uint32_t start_timeout_ms = 60000;
};

// When a message must be written by: no limit, or `timeout_ms` after the
// tick count `start`.
struct WriteDeadline {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t start = 0;
  uint32_t timeout_ms = kNone;

  static WriteDeadline After(uint32_t timeout_ms);
  bool Limited() const { return timeout_ms != kNone; }
  // Milliseconds left (at most 0x7FFFFFFF), 0 once passed.
  uint32_t Left() const;
};

// Frame writers take turns in the order they came: a plain mutex lets a
// thread that writes frame after frame of a long message keep it, and a
// short request from another thread would wait for the whole message. A
// writer whose time runs out gives up its place.
class WriteTurns {
 public:
  // False when `deadline` passed first.
  bool Take(const WriteDeadline& deadline);
  void Give();

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> queue_;  // front: the writer whose turn it is
  uint64_t next_ticket_ = 0;
};

class TCommonStreamMessageDataChannel
    : public InterfacedObject<IClientMessageChannel, IStreamMessageChannel> {
 public:
  // Takes ownership of `channel`. `max_data_len` is the frame size (header
  // included): 0 or less means 16384, more than 524288 is lowered to it.
  TCommonStreamMessageDataChannel(std::unique_ptr<TTransportChannel> channel,
                                  std::string_view packet_fmt, int32_t max_data_len);
  ~TCommonStreamMessageDataChannel() override;

  // IMessageChannel
  bool StartConnection(std::string_view hello) override;
  using IMessageChannel::StartConnection;
  bool SendMessage(const PacketPtr& data) override;
  bool SendMessageWithin(const PacketPtr& data, uint32_t timeout_ms) override;
  TEncryptionType GetEncryption() override;
  void SetEncryption(TEncryptionType value) override;
  void Close() override;
  bool Connected() override;
  bool IsSocket() override;
  bool IsValid() override;
  bool IsAlive() override { return alive_.load(); }
  PacketPtr GetInfo() override { return info_; }
  bool ReadChannelData(uint32_t wait_ms, PacketPtr& data) override;
  void SetURL(std::string_view url) override;
  std::string GetURL() override;
  void SetOnError(TChannelErrorHandler handler) override;
  TChannelErrorHandler GetOnError() override;

  // IClientMessageChannel
  bool Open() override;
  ChannelNotifyHandler GetOnDisconnect() override;
  void SetOnDisconnect(ChannelNotifyHandler handler) override;
  ChannelNotifyHandler GetOnConnect() override;
  void SetOnConnect(ChannelNotifyHandler handler) override;

  // IStreamMessageChannel
  void DisableReceive() override;
  void EnableReceive() override;
  bool IsEnabled() override { return enabled_.load(); }
  TTransportChannel* GetChannel() override { return channel_.get(); }
  bool HasUnreadInput() override;
  bool ReadReadyChannelData(PacketPtr& data) override;
  bool ApplyReceiveTimeLimits() override;
  bool WaitACK() override;

  // Sends an already processed payload (exactly get_Size() bytes) as parts.
  // A message cut off after its first part closes the connection.
  bool ProcessLargeData(const RefPtr<IRawPacket>& data, uint32_t flags,
                        const WriteDeadline& deadline = WriteDeadline());

  void SetLimits(const ChannelLimits& limits);
  ChannelLimits Limits() const;
  // Largest payload per frame (the frame size minus the header).
  int32_t MaxDataLen() const { return max_data_len_; }
  const std::string& FormatId() const { return format_id_; }
  // Why the connection was last closed by the channel itself (bad frame,
  // failed key agreement, ...); empty when it was not.
  std::string LastError() const;

  // Hands out large-message ids: 1 .. 0x7FFFFFF, then 1 again.
  uint32_t TakeLargeDataId();
  // Makes `id` the last id handed out (tests start near the wrap with it).
  void RestartLargeDataIdsAfter(uint32_t id);

 protected:
  // Writes one frame with one write call (continued while the stream accepts
  // bytes) in the writer's turn, under the write lock. With a limited
  // deadline the frame goes out in pieces as the transport takes them; a
  // frame cut off by the deadline closes the connection.
  virtual bool WriteFrame(const uint8_t* payload, uint32_t len, uint32_t flags,
                          const WriteDeadline& deadline);

  // The reading engine both sides share. `known_ready`: the caller has just
  // seen the socket readable (no readiness test before the first receive).
  bool CollectMessage(uint32_t wait_ms, PacketPtr& data, bool known_ready = false);

  // Bytes received ahead of the frame reader; the connection start reads
  // them first (see TransportReader).
  ReadAhead* Ahead() { return &ahead_; }

  // Chooses the format by name; false when none is registered.
  bool SelectFormat(std::string_view name);

  // Keys both ciphers from an agreed secret.
  void KeyCiphers(std::string_view secret);
  // Marks the keys as not agreed: nothing more is sent, the transport closes.
  void FailKeyAgreement(const std::string& why);
  void ClearKeyFailure() { key_failed_.store(false); }

  // Closes the transport after a failure the peer caused.
  void CloseForError(const std::string& why);
  // Ends the transport; waits for a frame being written by another thread,
  // whose send it interrupts first. Takes the write lock (re-entrant).
  void DisconnectTransport();

  std::unique_ptr<TTransportChannel> channel_;
  std::atomic<bool> alive_{false};

 private:
  struct CipherPair {
    std::shared_ptr<TEncryption> write, read;
  };
  CipherPair Ciphers() const;
  // Whether payloads to this peer are compressed: not to the local host,
  // where compressing costs more time than the bytes it saves. Worked out
  // once per address rather than on every send.
  bool CompressForPeer();
  void PackData(const RefPtr<IRawPacket>& raw, uint32_t& flags);
  static std::string NotSentText(const WriteDeadline& deadline);
  // Deciphers and inflates; a compressed block that states more than
  // `max_inflated` bytes is refused before anything is inflated.
  void UnpackData(const RefPtr<IRawPacket>& payload, uint32_t flags, uint64_t max_inflated);
  bool WaitIncoming(uint32_t wait_ms);
  // Raises when a frame has been arriving for longer than the stall limit.
  void CheckFrameStall();  // under read_mu_

  std::string format_id_;
  TPacketFormatClass format_ = nullptr;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> key_failed_{false};
  static constexpr int kCompressUnknown = 0, kCompressYes = 1, kCompressNo = 2;
  std::atomic<int> compress_{kCompressUnknown};
  Mutex monitor_;  // the object's own lock for the enabled flag
  uint32_t next_large_data_id_ = 0;
  int32_t max_data_len_;
  RefPtr<IReadWriteSyncEx> lock_;
  WriteTurns turns_;
  mutable Mutex cipher_mu_;
  CipherPair ciphers_;
  PacketPtr info_;

  // Receiving state, used by the reading thread; Close clears it.
  mutable Mutex read_mu_;
  TRequestPacketReader collector_;
  ReadAhead ahead_;
  TLargeMessageDataList large_data_received_;
  uint32_t frame_started_ = 0;
  ChannelLimits limits_;
  std::string last_error_;
};

// The client side of the connection start.
class TBaseStreamMessageDataClientChannel : public TCommonStreamMessageDataChannel {
 public:
  using TCommonStreamMessageDataChannel::TCommonStreamMessageDataChannel;
  bool StartConnection(std::string_view hello, bool& valid_hello) override;
  using TCommonStreamMessageDataChannel::StartConnection;

 private:
  bool ExchangeKeys(ByteStream& stream);
};

// The client channel in use: fixes the transport's time-outs around the
// connection start (read 60000 / write 5000 while it runs, then read 0 /
// write 5000).
class TStreamMessageDataClientChannel : public TBaseStreamMessageDataClientChannel {
 public:
  TStreamMessageDataClientChannel(std::unique_ptr<TTransportChannel> channel,
                                  std::string_view packet_fmt, int32_t max_data_len);
  bool StartConnection(std::string_view hello, bool& valid_hello) override;
  using TBaseStreamMessageDataClientChannel::StartConnection;
};

}  // namespace vt

#endif  // VT_TRANSPORT_STREAM_MESSAGE_CHANNEL_H_
