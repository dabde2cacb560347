// The server side of a stream message channel, for the substitute
// monitoring server: answers the connection start and then speaks the same
// frames as the client channel (the framing is shared, not repeated).
//
// Connection start, server side:
//   <- hello CR format-name CR   (each at most kMaxLineLength bytes)
//   -> "OK" and one TEncryptionType byte, or "NO" and the connection closes
//   <- / -> unless the type is 0: the client's half key, then ours
//
// Contract on input from outside: a hello or format line without its CR
// within the limit, an unknown format name, a half key that is missing,
// negative, 0, 1 or at least the modulus minus 1, or a start that does not
// finish within ChannelLimits::start_timeout_ms, fails the start and closes
// the connection. Everything afterwards as TCommonStreamMessageDataChannel.
//
// Thread-safety: as TCommonStreamMessageDataChannel; Accept runs before any
// other use.
#ifndef VT_TRANSPORT_SERVER_STREAM_CHANNEL_H_
#define VT_TRANSPORT_SERVER_STREAM_CHANNEL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/stream_message_channel.h"

namespace vt {

enum class ServerStartResult {
  kAccepted,
  kNoHello,        // the lines did not arrive whole in time
  kHelloRejected,  // the hello text is not accepted
  kUnknownFormat,  // no packet format of that name
  kKeyAgreementFailed,
};

const char* ServerStartResultText(ServerStartResult result);

struct ServerStartOptions {
  // Decides on the client's hello text; empty: any hello is accepted.
  std::function<bool(std::string_view hello)> accept_hello;
  TEncryptionType encryption = encNone;
};

class ServerStreamChannel : public TCommonStreamMessageDataChannel {
 public:
  static constexpr size_t kMaxLineLength = 255;

  // Takes ownership of an accepted connection. The packet format is the
  // one the client names during Accept.
  explicit ServerStreamChannel(std::unique_ptr<TTransportChannel> channel,
                               int32_t max_data_len = 0);

  // Runs the server side of the connection start. The channel is enabled
  // when it returns kAccepted; otherwise the connection is closed.
  ServerStartResult Accept(const ServerStartOptions& options);

  // The hello text and format name the client sent (after Accept).
  const std::string& Hello() const { return hello_; }

  // Accept with `hello` as the only accepted text (any when empty) and the
  // encryption set with SetOfferedEncryption.
  bool StartConnection(std::string_view hello, bool& valid_hello) override;
  using TCommonStreamMessageDataChannel::StartConnection;
  void SetOfferedEncryption(TEncryptionType type) { offered_ = type; }

 private:
  ServerStartResult RunAccept(const ServerStartOptions& options);
  bool ExchangeKeys(ByteStream& stream);

  std::string hello_;
  TEncryptionType offered_ = encNone;
};

}  // namespace vt

#endif  // VT_TRANSPORT_SERVER_STREAM_CHANNEL_H_
