/*
 * Runs the server side of connection start. It reads a CR-terminated hello line and a format line,
 * and checks the hello through an optional callback. It selects the packet format, then answers
 * "NO" or "OK" followed by the encryption byte. When encryption is on, it reads the peer's half
 * key, checks it, sends its own, and keys the ciphers from the shared secret. Accept wraps this
 * with handshake timeouts and receiving switched off; it turns any exception into kNoHello and
 * closes the channel on refusal. StartConnection adapts Accept to the channel interface.
 */
#include "transport/server_stream_channel.h"

#include "transport/connection_start.h"
#include "transport/crypto_library.h"
#include "transport/diffie_hellman.h"
#include "transport/large_number.h"

namespace vt {

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr int32_t kStartReadTimeOut = 60000;
constexpr int32_t kWriteTimeOut = 5000;
constexpr size_t kMaxFormatLength = 32;

// One CR-terminated line of at most `max` bytes; false when the CR did not
// come in time or within the limit.
bool ReadLine(ByteStream& stream, size_t max, std::string& line) {
  // One byte more than allowed tells a line that is too long from one that
  // fills the limit exactly.
  TStrReader reader(static_cast<uint32_t>(max + 1), kCR);
  // The reader stops at the CR or after max + 1 bytes, whichever comes first.
  reader.Read(stream);
  line = reader.AsText();
  return reader.Complete() && line.size() <= max;
}

}  // namespace

// The text goes into the close message; any value outside the enum gives "?".
const char* ServerStartResultText(ServerStartResult result) {
  switch (result) {
    case ServerStartResult::kAccepted:
      return "accepted";
    case ServerStartResult::kNoHello:
      return "no hello";
    case ServerStartResult::kHelloRejected:
      return "hello rejected";
    case ServerStartResult::kUnknownFormat:
      return "unknown packet format";
    case ServerStartResult::kKeyAgreementFailed:
      return "key agreement failed";
  }
  return "?";
}

ServerStreamChannel::ServerStreamChannel(std::unique_ptr<TTransportChannel> channel,
                                         int32_t max_data_len)
    : TCommonStreamMessageDataChannel(std::move(channel), "", max_data_len) {}

bool ServerStreamChannel::ExchangeKeys(ByteStream& stream) {
  TDiffieHelmanKeyMaker maker;
  TLargeNumber theirs;
  // The peer's half key is read and checked before anything is sent, so an unacceptable key ends
  // the exchange without an answer.
  if (!theirs.LoadFromStream(stream) || !AcceptablePeerHalfKey(theirs, maker.B())) return false;
  TLargeNumber ours;
  maker.GetHalfKey(ours);
  ours.SaveToStream(stream);
  std::string secret = maker.GetFullKey(theirs);
  KeyCiphers(secret);
  // The derived secret is wiped once the ciphers hold it.
  SecureWipe(secret.data(), secret.size());
  return true;
}

ServerStartResult ServerStreamChannel::RunAccept(const ServerStartOptions& options) {
  TransportReader stream =
      TransportReader::WithDeadline(*channel_, Limits().start_timeout_ms, Ahead());
  std::string format;
  // A missing or overlong hello or format line counts as no hello. The hello is kept in hello_.
  if (!ReadLine(stream, kMaxLineLength, hello_) || !ReadLine(stream, kMaxFormatLength, format))
    return ServerStartResult::kNoHello;
  ServerStartResult refusal = ServerStartResult::kAccepted;
  // With no callback, any hello is accepted. The hello is checked before the format, so a rejected
  // hello is reported even when the format is unknown too.
  if (options.accept_hello && !options.accept_hello(hello_))
    refusal = ServerStartResult::kHelloRejected;
  else if (!SelectFormat(format))
    refusal = ServerStartResult::kUnknownFormat;
  if (refusal != ServerStartResult::kAccepted) {
    // The refusal is returned whether or not the "NO" reached the peer.
    WriteAll(stream, "NO", 2);
    return refusal;
  }
  const uint8_t answer[3] = {'O', 'K', static_cast<uint8_t>(options.encryption)};
  if (!WriteAll(stream, answer, sizeof answer)) return ServerStartResult::kNoHello;
  // The encryption is set after the answer is written and before the keys are exchanged.
  SetEncryption(options.encryption);
  if (options.encryption != encNone && !ExchangeKeys(stream))
    return ServerStartResult::kKeyAgreementFailed;
  return ServerStartResult::kAccepted;
}

ServerStartResult ServerStreamChannel::Accept(const ServerStartOptions& options) {
  if (!channel_) return ServerStartResult::kNoHello;
  // Receiving stays off while the handshake reads the stream. It is turned back on below after
  // every outcome, because exceptions are caught.
  DisableReceive();
  ClearKeyFailure();
  channel_->SetTimeOut(kStartReadTimeOut);
  channel_->SetWriteTimeOut(kWriteTimeOut);
  channel_->InitServerConnection();
  alive_ = channel_->isAlive();
  ServerStartResult result;
  try {
    result = RunAccept(options);
  } catch (const std::exception&) {
    result = ServerStartResult::kNoHello;
  }
  // The read timeout is reset to 0 once the handshake ends, and the write timeout is restored.
  channel_->SetTimeOut(0);
  channel_->SetWriteTimeOut(kWriteTimeOut);
  if (result == ServerStartResult::kKeyAgreementFailed) {
    FailKeyAgreement("Key agreement failed");
  } else if (result != ServerStartResult::kAccepted) {
    // Example text: "Connection start refused: hello rejected".
    CloseForError(std::string("Connection start refused: ") + ServerStartResultText(result));
  }
  EnableReceive();
  return result;
}

bool ServerStreamChannel::StartConnection(std::string_view hello, bool& valid_hello) {
  ServerStartOptions options;
  if (!hello.empty()) {
    // The lambda owns a copy of the hello, so it does not depend on the caller's string_view.
    options.accept_hello = [expected = std::string(hello)](std::string_view got) {
      return got == expected;
    };
  }
  options.encryption = offered_;
  const ServerStartResult result = Accept(options);
  // valid_hello is false only for a rejected or missing hello; an unknown format or a failed key
  // agreement leaves it true.
  valid_hello =
      result != ServerStartResult::kHelloRejected && result != ServerStartResult::kNoHello;
  return result == ServerStartResult::kAccepted;
}

}  // namespace vt
