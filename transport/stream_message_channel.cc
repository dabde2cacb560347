/*
 * Carries packets as frames over a transport byte stream. A send converts the packet with the
 * chosen format, compresses and enciphers it in PackData, then writes it as one frame, or as
 * several parts through ProcessLargeData when it is larger than max_data_len_; writers wait for
 * their turn in WriteTurns and then hold the write lock. A read in CollectMessage takes bytes
 * under read_mu_ through the read-ahead into collector_ and reassembles large-message parts;
 * deciphering, inflating and format conversion run after that lock is released. Failures the peer
 * causes go through CloseForError, which records the reason and disconnects. The client start
 * sends the hello line, reads the reply and the encryption byte, then agrees keys.
 */
#include "transport/stream_message_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/lib/exceptions.h"
#include "platform/error.h"
#include "platform/scope_exit.h"
#include "common/lib/ticks.h"
#include "packets/block_compression.h"
#include "transport/connection_start.h"
#include "transport/crypto_library.h"
#include "transport/diffie_hellman.h"
#include "transport/large_number.h"

namespace vt {

namespace {

constexpr uint8_t kCR = 0x0D;
// Applied to the transport each time Open connects.
constexpr int32_t kSocketBufferSize = 524288;
// Read time-out set only while the client connection start runs; the write time-out is the same
// during and after it.
constexpr int32_t kStartReadTimeOut = 60000;
constexpr int32_t kWriteTimeOut = 5000;
// Initial size of the frame collector's buffer; kMaxFramePayload is passed with it as the upper
// bound.
constexpr uint32_t kCollectorInitSize = 32768;
constexpr size_t kReadAheadSize = 65536;
// Bytes one send takes at most while a deadline bounds the write.
constexpr size_t kDeadlineWritePiece = 65536;
// Frames one read takes at most when none of them completes a message.
constexpr uint32_t kMaxFramesPerRead = 256;

// Turns the frame size given to the constructor into the payload room per frame: 0 or less becomes
// kDefaultMaxFrameSize, anything above kMaxFramePayload is lowered to it, and kFrameHeaderSize is
// then subtracted. For example, 0 gives kDefaultMaxFrameSize - kFrameHeaderSize.
int32_t ClampFrameSize(int32_t max_data_len) {
  if (max_data_len <= 0) max_data_len = kDefaultMaxFrameSize;
  if (max_data_len > static_cast<int32_t>(kMaxFramePayload)) max_data_len = kMaxFramePayload;
  return max_data_len - static_cast<int32_t>(kFrameHeaderSize);
}

}  // namespace

TCommonStreamMessageDataChannel::TCommonStreamMessageDataChannel(
    std::unique_ptr<TTransportChannel> channel, std::string_view packet_fmt, int32_t max_data_len)
    : channel_(std::move(channel)),
      max_data_len_(ClampFrameSize(max_data_len)),
      lock_(new TXSimpleRWSync("StreamMessageChannel.Lock")),
      collector_(kCollectorInitSize, kMaxFramePayload),
      ahead_(kReadAheadSize) {
  // The channel counts as alive only when a transport was passed in and reports itself alive.
  alive_ = channel_ && channel_->isAlive();
  SelectFormat(packet_fmt);
  format_id_ = std::string(packet_fmt);
}

TCommonStreamMessageDataChannel::~TCommonStreamMessageDataChannel() = default;

bool TCommonStreamMessageDataChannel::SelectFormat(std::string_view name) {
  format_ = TPacketFormatManager::GetPacketFormat(name);
  format_id_ = std::string(name);
  return format_ != nullptr;
}

bool TCommonStreamMessageDataChannel::StartConnection(std::string_view hello) {
  bool valid = false;
  return StartConnection(hello, valid);
}

// --- encryption state -------------------------------------------------------

TCommonStreamMessageDataChannel::CipherPair TCommonStreamMessageDataChannel::Ciphers() const {
  // A copy of the pair is returned, so a caller keeps using the ciphers it took even if
  // SetEncryption swaps in a new pair meanwhile.
  std::lock_guard<std::mutex> lock(cipher_mu_);
  return ciphers_;
}

TEncryptionType TCommonStreamMessageDataChannel::GetEncryption() {
  CipherPair c = Ciphers();
  return c.read ? c.read->Encryption() : encNone;
}

void TCommonStreamMessageDataChannel::SetEncryption(TEncryptionType value) {
  // With encNone the pair stays empty, so GetEncryption reports encNone and PackData enciphers
  // nothing.
  if (!IsKnownEncryptionType(value)) throw InvalidArgument("Unknown encryption type");
  CipherPair fresh;
  if (value != encNone) {
    // New objects rather than re-keying the old ones: a sender that still
    // holds the previous pair finishes with it undisturbed.
    fresh.write = std::make_shared<TEncryption>();
    // The new ciphers have no key yet; KeyCiphers must follow before anything enciphered is
    // exchanged.
    fresh.read = std::make_shared<TEncryption>();
    fresh.write->SetEncryption(value);
    fresh.read->SetEncryption(value);
  }
  std::lock_guard<std::mutex> lock(cipher_mu_);
  ciphers_ = std::move(fresh);
}

void TCommonStreamMessageDataChannel::KeyCiphers(std::string_view secret) {
  CipherPair c = Ciphers();
  // Either cipher may be absent (no encryption), in which case it is skipped.
  if (c.write) c.write->SetKey(secret);
  if (c.read) c.read->SetKey(secret);
}

void TCommonStreamMessageDataChannel::FailKeyAgreement(const std::string& why) {
  // Set before closing, so that SendMessageWithin refuses every send from here on, even though the
  // client start re-enables the channel afterwards.
  key_failed_ = true;
  CloseForError(why);
}

// --- sending ----------------------------------------------------------------

uint32_t TCommonStreamMessageDataChannel::TakeLargeDataId() {
  WriteLocked locked(*lock_);
  // Ids start again at 1, never at 0: ProcessLargeData ORs the id into the flags, and the reader
  // treats a frame as a part only when flags & kLargeIdMask is non-zero. After
  // RestartLargeDataIdsAfter(kLargeIdMask - 1) the next call returns kLargeIdMask and the one
  // after returns 1.
  if (next_large_data_id_ >= kLargeIdMask) next_large_data_id_ = 0;
  return ++next_large_data_id_;
}

void TCommonStreamMessageDataChannel::RestartLargeDataIdsAfter(uint32_t id) {
  WriteLocked locked(*lock_);
  next_large_data_id_ = id;
}

bool TCommonStreamMessageDataChannel::CompressForPeer() {
  int state = compress_.load(std::memory_order_relaxed);
  if (state == kCompressUnknown) {
    state = GetURL().find("127.0.0.1") == std::string::npos ? kCompressYes : kCompressNo;
    compress_.store(state, std::memory_order_relaxed);
  }
  return state == kCompressYes;
}

void TCommonStreamMessageDataChannel::PackData(const RefPtr<IRawPacket>& raw, uint32_t& flags) {
  // Compression comes before encipherment; UnpackData undoes them in the reverse order.
  if (raw->Pos() >= kCompressMinimum && CompressForPeer()) {
    raw->CompressData(dcSnappy);
    flags |= kFlagCompressed;
  }
  CipherPair c = Ciphers();
  if (c.write && c.write->Encryption() != encNone) {
    c.write->Encrypt(raw->RawData(), static_cast<size_t>(raw->Pos()));
    flags |= kFlagEnciphered;
  }
}

WriteDeadline WriteDeadline::After(uint32_t timeout_ms) {
  WriteDeadline d;
  d.start = TickNow();
  // The largest limit is one tick short of "none".
  d.timeout_ms = timeout_ms == kNone ? kNone - 1 : timeout_ms;
  return d;
}

uint32_t WriteDeadline::Left() const {
  // The cap keeps the value within int for WaitWritable and for the condition wait.
  if (!Limited()) return 0x7FFFFFFF;
  const uint32_t spent = TickDiff(start, TickNow());
  return spent >= timeout_ms ? 0 : std::min<uint32_t>(timeout_ms - spent, 0x7FFFFFFF);
}

bool WriteTurns::Take(const WriteDeadline& deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Each writer draws a ticket and queues it; only the front ticket may write, which gives
  // first-come order.
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  while (queue_.front() != ticket) {
    if (!deadline.Limited()) {
      // The loop checks the front again after every wake, so spurious wake-ups do no harm.
      cv_.wait(lock);
      continue;
    }
    const uint32_t left = deadline.Left();
    if (left == 0) {
      // The expired ticket is not at the front, so removing it changes no one's turn and needs no
      // notification.
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      return false;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(left));
  }
  return true;
}

void WriteTurns::Give() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a writer whose Take returned true calls this, so the front is its own ticket.
    queue_.pop_front();
  }
  // Every waiter is woken because each must check whether its own ticket is now at the front.
  cv_.notify_all();
}

bool TCommonStreamMessageDataChannel::SendMessage(const PacketPtr& data) {
  return SendMessageWithin(data, WriteDeadline::kNone);
}

bool TCommonStreamMessageDataChannel::SendMessageWithin(const PacketPtr& data,
                                                        uint32_t timeout_ms) {
  // The deadline starts before the packet is converted and packed, so that work counts against the
  // timeout.
  const WriteDeadline deadline =
      timeout_ms == WriteDeadline::kNone ? WriteDeadline() : WriteDeadline::After(timeout_ms);
  // Sends are refused while the start runs (receive disabled), after a failed key agreement and
  // without a format or transport.
  if (!enabled_ || key_failed_ || !format_ || !channel_) return false;
  RefPtr<IRawPacket> raw = format_->PacketToChannelFormat(data);
  uint32_t flags = 0;
  if (raw->Pos() > 0) PackData(raw, flags);
  raw->NoShrink();
  // The size is set to the bytes written, so large-message parts and the frame length use exactly
  // the packed payload.
  raw->set_Size(raw->Pos());
  const int64_t len = raw->get_Size();
  if (len > max_data_len_) return ProcessLargeData(raw, flags, deadline);
  return WriteFrame(raw->RawData(), static_cast<uint32_t>(len), flags, deadline);
}

bool TCommonStreamMessageDataChannel::WriteFrame(const uint8_t* payload, uint32_t len,
                                                 uint32_t flags, const WriteDeadline& deadline) {
  // Header and payload leave in one send. A frame of the usual size is
  // put together on the stack: a heap block, cleared first, cost more than
  // the copy itself for the small messages that make up most traffic.
  const size_t size = kFrameHeaderSize + len;
  uint8_t usual[kDefaultMaxFrameSize];
  std::unique_ptr<uint8_t[]> larger;
  uint8_t* frame = usual;
  if (size > sizeof usual) {
    // The larger buffer is left uninitialised because header and payload overwrite all of it.
    larger = std::make_unique_for_overwrite<uint8_t[]>(size);
    frame = larger.get();
  }
  // The first header word counts the flags word as well as the payload, so an empty payload is
  // sent with 4.
  const uint32_t header[2] = {len + 4, flags};
  std::memcpy(frame, header, sizeof header);
  if (len > 0) std::memcpy(frame + kFrameHeaderSize, payload, len);
  // The frame is built before waiting for the turn, so the copy does not hold up other writers.
  // The turn is taken before the write lock and given back on every return through the ScopeExit.
  if (!turns_.Take(deadline)) return false;
  ScopeExit turn_end([this] { turns_.Give(); });
  WriteLocked locked(*lock_);
  ByteStream& stream = channel_->GetDataStream();
  if (!deadline.Limited()) return WriteAll(stream, frame, size);
  // Pieces no larger than a socket that reports itself writable takes at
  // once, so that no single send outlasts the deadline by much.
  size_t done = 0;
  while (done < size) {
    const uint32_t left = deadline.Left();
    if (left == 0 || !channel_->WaitWritable(static_cast<int>(left))) break;
    const int32_t piece = static_cast<int32_t>(std::min<size_t>(size - done, kDeadlineWritePiece));
    const int32_t put = stream.Write(frame + done, piece);
    // A zero, negative or impossibly large count ends the loop as a failure.
    if (put <= 0 || put > piece) break;
    done += static_cast<size_t>(put);
  }
  if (done == size) return true;
  // The peer would read the rest of this frame from whatever comes next.
  if (done > 0) CloseForError(NotSentText(deadline));
  return false;
}

std::string TCommonStreamMessageDataChannel::NotSentText(const WriteDeadline& deadline) {
  return "Message not sent within " + std::to_string(deadline.timeout_ms) + " ms";
}

bool TCommonStreamMessageDataChannel::ProcessLargeData(const RefPtr<IRawPacket>& data,
                                                       uint32_t flags,
                                                       const WriteDeadline& deadline) {
  TLargeMessageDataInfo info(data, flags | TakeLargeDataId());
  const uint8_t* part = nullptr;
  uint32_t part_len = 0, part_flags = 0;
  bool first = true;
  while (info.NextPart(static_cast<uint32_t>(max_data_len_), part, part_len, part_flags)) {
    if (!WriteFrame(part, part_len, part_flags, deadline)) {
      // The peer would hold the parts it has for as long as the connection
      // lasts.
      if (!first && alive_) CloseForError(NotSentText(deadline));
      return false;
    }
    first = false;
  }
  return true;
}

// --- receiving --------------------------------------------------------------

void TCommonStreamMessageDataChannel::SetLimits(const ChannelLimits& limits) {
  std::lock_guard<std::mutex> lock(read_mu_);
  limits_ = limits;
  // The same limits bound the reassembly list; max_pending_bytes is also read per call by
  // CollectMessage as the inflate limit.
  large_data_received_.SetLimits(limits.max_pending_bytes, limits.max_pending_messages);
}

ChannelLimits TCommonStreamMessageDataChannel::Limits() const {
  std::lock_guard<std::mutex> lock(read_mu_);
  return limits_;
}

std::string TCommonStreamMessageDataChannel::LastError() const {
  std::lock_guard<std::mutex> lock(read_mu_);
  return last_error_;
}

void TCommonStreamMessageDataChannel::CloseForError(const std::string& why) {
  {
    // Takes read_mu_, so the read paths call this only after their own hold on read_mu_ has ended.
    std::lock_guard<std::mutex> lock(read_mu_);
    last_error_ = why;
  }
  alive_ = false;
  DisconnectTransport();
}

void TCommonStreamMessageDataChannel::DisconnectTransport() {
  if (!channel_) return;
  // A send in progress on another thread ends at once, and the handle is
  // released only once no frame is being written into it: its number may
  // belong to another connection by the time a late send would use it.
  channel_->Interrupt();
  WriteLocked locked(*lock_);
  channel_->Disconnect();
}

bool TCommonStreamMessageDataChannel::WaitIncoming(uint32_t wait_ms) {
  // Values beyond the int32 range are passed as -1.
  const int32_t wait = wait_ms > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(wait_ms);
  switch (channel_->WaitReadable(wait)) {
    case dtDataReady:
      return true;
    case dtException:
      alive_ = false;
      DisconnectTransport();
      return false;
    // A time-out or any other result leaves the connection as it is.
    default:
      return false;
  }
}

void TCommonStreamMessageDataChannel::UnpackData(const RefPtr<IRawPacket>& payload, uint32_t flags,
                                                 uint64_t max_inflated) {
  if (flags & kFlagEnciphered) {
    CipherPair c = Ciphers();
    // A peer that marks a payload enciphered on a channel without a cipher
    // sends something we cannot read.
    if (!c.read) throw Exception("Enciphered message on a channel without encryption");
    c.read->Decrypt(payload->RawData(), static_cast<size_t>(payload->get_Size()));
  }
  if (flags & kFlagCompressed) {
    // The block states its length before anything is inflated: a few
    // megabytes of zeros would otherwise become gigabytes on the thread that
    // serves every connection.
    const int64_t size = payload->get_Size();
    int32_t block_len = 0;
    // The first 4 payload bytes give the block length; with fewer than 4 bytes or a non-positive
    // length no check is made before DecompressData.
    if (size >= 4) std::memcpy(&block_len, payload->RawData(), 4);
    if (block_len > 0 && size > 4) {
      // The stated uncompressed length is read only from bytes actually present: with 100 payload
      // bytes and a block length of 500, 96 bytes are passed.
      const size_t available = static_cast<size_t>(std::min<int64_t>(block_len, size - 4));
      const uint64_t inflated = SnappyUncompressedLength(
          reinterpret_cast<const char*>(payload->RawData()) + 4, available);
      if (inflated > max_inflated) {
        throw Exception("Compressed message of " + std::to_string(inflated) +
                        " bytes exceeds the limit of " + std::to_string(max_inflated) + " bytes");
      }
    }
    payload->DecompressData(dcSnappy);
  }
}

void TCommonStreamMessageDataChannel::CheckFrameStall() {
  // frame_started_ is only meaningful while the collector is inside a frame; CollectMessage sets
  // it when a read leaves a frame begun.
  if (collector_.InFrame() && TickDiff(frame_started_, TickNow()) >= limits_.frame_stall_ms)
    throw Exception("Frame not completed within " + std::to_string(limits_.frame_stall_ms) + " ms");
}

bool TCommonStreamMessageDataChannel::ApplyReceiveTimeLimits() {
  if (!channel_) return false;
  try {
    std::lock_guard<std::mutex> lock(read_mu_);
    // The read lock ends with the try block, so CloseForError in the handler can take it.
    CheckFrameStall();
  } catch (const std::exception& e) {
    CloseForError(e.what());
  }
  // Called repeatedly by the owner to enforce the stall limit even when no bytes arrive.
  return alive_ && channel_->GetConnected();
}

bool TCommonStreamMessageDataChannel::WaitACK() {
  if (!channel_) return false;
  {
    std::lock_guard<std::mutex> lock(read_mu_);
    // The reading thread may have begun a frame header with it.
    const std::string partial = collector_.TakePartialHeader();
    // Bytes of a header that is not yet whole go back to the read-ahead so the acknowledgement
    // byte can be found among them.
    ahead_.PutBack(partial.data(), partial.size());
    // A whole header: frames, not an acknowledgement.
    if (collector_.InFrame()) return false;
    uint8_t byte = 0;
    // An acknowledgement already buffered is answered without touching the transport.
    if (ahead_.Take(&byte, 1) == 1) return byte == kTransportAck;
  }
  return channel_->WaitACK();
}

bool TCommonStreamMessageDataChannel::HasUnreadInput() {
  std::lock_guard<std::mutex> lock(read_mu_);
  return ahead_.Available() > 0;
}

bool TCommonStreamMessageDataChannel::CollectMessage(uint32_t wait_ms, PacketPtr& data,
                                                     bool known_ready) {
  data = nullptr;
  if (!channel_) return false;
  try {
    // The transport is switched to a zero time-out for reading.
    if (channel_->GetTimeOut() != 0) channel_->SetTimeOut(0);
    bool buffered;
    uint64_t max_inflated;
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      CheckFrameStall();
      buffered = ahead_.Available() > 0;
      max_inflated = limits_.max_pending_bytes;
    }
    // The wait happens without read_mu_, so WaitACK, HasUnreadInput and SetLimits do not block
    // behind it. Buffered bytes skip the wait because no readiness test would see them.
    if (!buffered && !known_ready && !WaitIncoming(wait_ms))
      return alive_ && channel_->GetConnected();

    std::unique_lock<std::mutex> lock(read_mu_);
    // Only bytes that have arrived are taken, so a peer that stops mid-frame
    // holds up neither this thread nor the other channels it serves.
    TransportReader reader = TransportReader::ReadyOnly(*channel_, !buffered, &ahead_);
    RefPtr<IRawPacket> payload;
    uint32_t flags = 0;
    // A part of a large message is read straight into its place in the
    // message rather than into the frame buffer first.
    auto part_room = [this](uint32_t frame_flags, uint32_t len) -> uint8_t* {
      return (frame_flags & kLargeIdMask) ? large_data_received_.PartRoom(frame_flags, len)
                                          : nullptr;
    };
    // Parts of a large message do not end the call: the following parts may
    // already sit in the read-ahead, where no readiness test would see them.
    // The bound keeps a peer streaming parts from holding the thread; what it
    // leaves behind shows in HasUnreadInput.
    for (uint32_t frames = 0; !payload; ++frames) {
      // Returning with payload still empty yields no message but reports the connection as alive;
      // callers must check data as well as the result.
      if (frames == kMaxFramesPerRead) return alive_ && channel_->GetConnected();
      const bool was_in_frame = collector_.InFrame();
      // False means the frame is not complete yet or the peer has ended the stream.
      if (!collector_.ReadPacket(reader, part_room)) {
        if (reader.PeerEnded()) {
          alive_ = false;
          // The read lock is released before DisconnectTransport, which takes the write lock.
          lock.unlock();
          DisconnectTransport();
          return false;
        }
        // Only a frame that began during this call starts the stall clock; one begun earlier keeps
        // its start.
        if (!was_in_frame && collector_.InFrame()) frame_started_ = TickNow();
        return alive_ && channel_->GetConnected();
      }
      flags = collector_.Flags();
      const uint32_t len = collector_.Len();
      if (collector_.TargetUsed()) {
        // A part yields a payload only once the message is complete; while it yields none the loop
        // goes on to the next frame. A frame that is not a part always ends the loop.
        payload = large_data_received_.PartArrived(flags, len);
      } else {
        // The message is cut out of the receive buffer as its own packet: a
        // decompressed message then never replaces the reusable buffer.
        payload = NewRawPacket(len, false);
        if (len > 0) std::memcpy(payload->RawData(), collector_.Buffer()->RawData(), len);
      }
    }
    // Deciphering, inflating and conversion run without the read lock; max_inflated was copied
    // earlier for this reason.
    lock.unlock();

    UnpackData(payload, flags, max_inflated);
    payload->Reset();
    data = format_ ? format_->ChannelFormatToPacket(payload) : nullptr;
    // A payload the format cannot turn into a packet closes the connection.
    if (!data) CloseForError("Message is not a packet");
  } catch (const std::exception& e) {
    data = nullptr;
    CloseForError(e.what());
  }
  return alive_ && channel_->GetConnected();
}

bool TCommonStreamMessageDataChannel::ReadChannelData(uint32_t wait_ms, PacketPtr& data) {
  return CollectMessage(wait_ms, data);
}

bool TCommonStreamMessageDataChannel::ReadReadyChannelData(PacketPtr& data) {
  return CollectMessage(0, data, true);
}

// --- connection ----------------------------------------------------------

bool TCommonStreamMessageDataChannel::Open() {
  if (!channel_) return false;
  {
    std::lock_guard<std::mutex> lock(read_mu_);
    // Receive state from an earlier connection is dropped so no leftover bytes or parts are read
    // on the new one.
    collector_.Reset();
    ahead_.Clear();
    large_data_received_.Clear();
    last_error_.clear();
  }
  const bool ok = channel_->Connect();
  alive_ = ok;
  if (ok) channel_->SetBufferSize(kSocketBufferSize);
  return ok;
}

void TCommonStreamMessageDataChannel::Close() {
  {
    std::lock_guard<std::mutex> lock(read_mu_);
    large_data_received_.Clear();
    collector_.Reset();
    ahead_.Clear();
  }
  DisconnectTransport();
}

bool TCommonStreamMessageDataChannel::Connected() {
  // A transport may still report itself connected after the channel has closed it for an error;
  // alive_ covers that case.
  return channel_ && channel_->IsValid() && channel_->GetConnected() && alive_;
}

bool TCommonStreamMessageDataChannel::IsSocket() { return channel_ && channel_->IsSocket(); }
bool TCommonStreamMessageDataChannel::IsValid() { return channel_ && channel_->IsValid(); }

std::string TCommonStreamMessageDataChannel::GetURL() {
  // The "remote" value of the info packet, when there is one, takes precedence over the
  // transport's own address.
  if (info_) return info_->GetPropValue("remote").ToString();
  return channel_ ? channel_->GetURL() : std::string();
}

void TCommonStreamMessageDataChannel::SetURL(std::string_view url) {
  if (channel_) channel_->SetURL(std::string(url));
  // The compression decision depends on the address, so it is worked out again on the next send.
  compress_.store(kCompressUnknown, std::memory_order_relaxed);
}

void TCommonStreamMessageDataChannel::SetOnError(TChannelErrorHandler handler) {
  if (channel_) channel_->SetOnError(std::move(handler));
}
TChannelErrorHandler TCommonStreamMessageDataChannel::GetOnError() {
  return channel_ ? channel_->OnError() : TChannelErrorHandler();
}
void TCommonStreamMessageDataChannel::SetOnConnect(ChannelNotifyHandler handler) {
  if (channel_) channel_->SetOnConnect(std::move(handler));
}
ChannelNotifyHandler TCommonStreamMessageDataChannel::GetOnConnect() {
  return channel_ ? channel_->OnConnect() : ChannelNotifyHandler();
}
void TCommonStreamMessageDataChannel::SetOnDisconnect(ChannelNotifyHandler handler) {
  if (channel_) channel_->SetOnDisconnect(std::move(handler));
}
ChannelNotifyHandler TCommonStreamMessageDataChannel::GetOnDisconnect() {
  return channel_ ? channel_->OnDisconnect() : ChannelNotifyHandler();
}

void TCommonStreamMessageDataChannel::DisableReceive() {
  // Also serialises the flag changes against each other; SendMessageWithin reads the atomic
  // without this lock.
  std::lock_guard<std::mutex> lock(monitor_);
  enabled_ = false;
}

void TCommonStreamMessageDataChannel::EnableReceive() {
  std::lock_guard<std::mutex> lock(monitor_);
  enabled_ = true;
}

// --- client side of the connection start -----------------------------------

bool TBaseStreamMessageDataClientChannel::ExchangeKeys(ByteStream& stream) {
  TDiffieHelmanKeyMaker maker;
  TLargeNumber number;
  maker.GetHalfKey(number);
  // Our half key goes out first and the server's is read after it, matching the order in the
  // server's start.
  number.SaveToStream(stream);
  // A peer half key that fails to load or fails the range check leaves the ciphers unkeyed; the
  // caller then closes the connection.
  if (!number.LoadFromStream(stream) || !AcceptablePeerHalfKey(number, maker.B())) return false;
  std::string secret = maker.GetFullKey(number);
  KeyCiphers(secret);
  // The secret is overwritten as soon as both ciphers hold it.
  SecureWipe(secret.data(), secret.size());
  return true;
}

bool TBaseStreamMessageDataClientChannel::StartConnection(std::string_view hello,
                                                          bool& valid_hello) {
  valid_hello = true;
  // With receive disabled, SendMessageWithin refuses other threads' sends, so no frame can land in
  // the middle of the start exchange.
  DisableReceive();
  std::string reply;
  bool keys_ok = true;
  try {
    ClearKeyFailure();
    TransportReader stream =
        TransportReader::WithDeadline(*channel_, Limits().start_timeout_ms, Ahead());
    // An empty hello sends nothing; the reply stays empty and the start fails with valid_hello
    // false.
    if (!hello.empty()) {
      std::string line;
      line.reserve(hello.size() + FormatId().size() + 2);
      line.append(hello).push_back(static_cast<char>(kCR));
      line.append(FormatId()).push_back(static_cast<char>(kCR));
      if (WriteAll(stream, line.data(), line.size())) {
        // Reads up to 2 bytes or up to a CR; only exactly "OK" is accepted below.
        TStrReader answer(2, kCR);
        answer.Read(stream);
        reply = answer.AsText();
      }
    }
    if (reply == "OK") {
      uint8_t kind = 0;
      TBuffReader kind_reader(&kind, 1);
      // Without the byte the server's choice is unknown; guessing "none"
      // would misread everything that follows.
      if (!kind_reader.Read(stream) || !IsKnownEncryptionType(kind)) {
        keys_ok = false;
        FailKeyAgreement(kind_reader.Complete() ? "Unknown encryption type from the server"
                                                : "No encryption type from the server");
      } else {
        // The ciphers are created here, before ExchangeKeys keys them.
        SetEncryption(static_cast<TEncryptionType>(kind));
        if (kind != encNone && !ExchangeKeys(stream)) {
          keys_ok = false;
          FailKeyAgreement("Key agreement failed");
        }
      }
    } else {
      valid_hello = false;
    }
  } catch (const StreamError&) {
    // A stream error ends the start with false; valid_hello stays true because the reply was never
    // judged.
    reply.clear();
  } catch (...) {
    // Receive is re-enabled on every exit, including other exceptions, which are passed on.
    EnableReceive();
    throw;
  }
  EnableReceive();
  return reply == "OK" && keys_ok;
}

TStreamMessageDataClientChannel::TStreamMessageDataClientChannel(
    std::unique_ptr<TTransportChannel> channel, std::string_view packet_fmt, int32_t max_data_len)
    : TBaseStreamMessageDataClientChannel(std::move(channel), packet_fmt, max_data_len) {
  // Reads from the transport default to a zero time-out outside the start.
  if (channel_) channel_->SetTimeOut(0);
}

bool TStreamMessageDataClientChannel::StartConnection(std::string_view hello, bool& valid_hello) {
  if (!channel_) {
    valid_hello = false;
    return false;
  }
  // Time-outs for the start only; the ScopeExit puts back the defaults on every exit, thrown
  // exceptions included.
  channel_->SetTimeOut(kStartReadTimeOut);
  channel_->SetWriteTimeOut(kWriteTimeOut);
  channel_->InitServerConnection();
  ScopeExit restore([this] {
    channel_->SetTimeOut(0);
    channel_->SetWriteTimeOut(kWriteTimeOut);
  });
  return TBaseStreamMessageDataClientChannel::StartConnection(hello, valid_hello);
}

}  // namespace vt
