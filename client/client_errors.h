// The request/response client's completion codes, the records it shares with
// callers, and the exceptions it raises.
//
// EClientError carries a completion code and formats its message as
// "text (code in hexadecimal)"; EClientException is a plain client-side
// failure; EServerException stands for an exception the server reported
// (completion code -32768), named by the server's class name.
//
// Thread-safety: plain values.
#ifndef VT_CLIENT_CLIENT_ERRORS_H_
#define VT_CLIENT_CLIENT_ERRORS_H_

#include <cstdint>
#include <string>

#include "common/lib/exceptions.h"
#include "packets/packet.h"

namespace vt {

// Completion codes.
constexpr int32_t kCcSuccess = 0;
// Not connected, no answer in time, connection lost, or not sent.
constexpr int32_t kCcNotConnected = -1;
// A server result that never becomes an exception.
constexpr int32_t kCcNoException = -6;
constexpr int32_t kCcHelloRefused = -7;
constexpr int32_t kCcSubServer = -8;
constexpr int32_t kCcHelloFailed = -16;
constexpr int32_t kCcSendFailed = -1000;
constexpr int32_t kCcServerException = -32768;

// Request codes the client itself sends.
constexpr uint32_t kRqObjCreate = 4098;
constexpr uint32_t kRqObjRequest = 4099;
constexpr uint32_t kRqObjClose = 4100;
constexpr uint32_t kRqLogin = 4101;
constexpr uint32_t kRqAuthenticate = 4103;
constexpr uint32_t kRqLoginEx = 4104;
constexpr uint32_t kRqConnectionId = 4113;
constexpr uint32_t kRqInvoke = 4114;
constexpr uint32_t kRqSetConnectionInfo = 4116;
constexpr uint32_t kRqServerInfo = 4117;
constexpr uint32_t kRqAcquireLock = 4128;
constexpr uint32_t kRqReleaseLock = 4129;
constexpr uint32_t kRqGetLockInfo = 4130;
constexpr uint32_t kRqSubServerConnect = 4322;
constexpr uint32_t kRqManagedInterfaces = 4327;
constexpr uint32_t kRqTextPair = 4328;
constexpr uint32_t kRqBroadcast = 8208;
constexpr uint32_t kRqCreateObjects = 32770;
// The marker value in front of an interface call's GUID.
constexpr uint16_t kInterfaceCallTag = 12289;
// Class tag of the server-side executor of an asynchronous request.
constexpr int32_t kAsyncExecutorClass = 0x20000000;

struct TClientRequest {
  uint32_t Code = 0;
  int32_t ReplyLen = 0;
  PacketPtr Params;
};

struct TClientReply {
  int32_t CC = kCcNotConnected;
  PacketPtr Reply;
};

class EClientError : public Exception {
 public:
  EClientError(const std::string& text, int32_t code);
  int32_t CC() const { return code_; }

 private:
  int32_t code_;
};

class EClientException : public Exception {
 public:
  using Exception::Exception;
};

class EServerException : public Exception {
 public:
  EServerException(const std::string& class_name, const std::string& message)
      : Exception(message), class_name_(class_name) {}
  const std::string& ServerClassName() const { return class_name_; }

 private:
  std::string class_name_;
};

// The exception for a server's report: "Server Exception (class) \r\n
// message\r\nstack".
EServerException MakeServerException(const std::string& class_name, const std::string& message,
                                     const std::string& stack);

// "%x" of a 32-bit value as the client prints codes (two's complement for
// negative codes).
std::string HexCode(int32_t code);

}  // namespace vt

#endif  // VT_CLIENT_CLIENT_ERRORS_H_
