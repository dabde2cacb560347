/*
 * Implements a transport channel over a TCustomIpClient, which is either owned or borrowed. The
 * base-class helpers read terminated strings and exchange one-byte acknowledgements through
 * GetDataStream, and TIpTransportChannel forwards its operations to the client. Time-outs and
 * no-delay reach the client only once it has a socket, so Open and Connect reapply the stored
 * time-out. The readiness tests wrap Select and return a status instead of throwing.
 */
#include "transport/ip_transport_channel.h"

#include "common/lib/exceptions.h"

namespace vt {

// ---------------------------------------------------------------------------
// TTransportChannel

std::string TTransportChannel::ReadTerminated(int max_length, uint8_t terminator) {
  // The terminator is consumed but not stored. The loop also ends on disconnect, after max_length
  // bytes (none when it is zero or less), or when a read does not return exactly one byte.
  std::string result;
  ByteStream& stream = GetDataStream();
  while (GetConnected() && static_cast<int>(result.size()) < max_length) {
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) != 1 || byte == terminator) break;
    result.push_back(static_cast<char>(byte));
  }
  return result;
}

bool TTransportChannel::SendACK() {
  uint8_t ack = kTransportAck;
  return GetDataStream().Write(&ack, 1) == 1;
}

bool TTransportChannel::WaitACK() {
  uint8_t byte = 0;
  // Any byte other than kTransportAck, like a failed read, counts as no acknowledgement.
  return GetDataStream().Read(&byte, 1) == 1 && byte == kTransportAck;
}

// ---------------------------------------------------------------------------
// TIpTransportChannel

TIpTransportChannel::TIpTransportChannel() : TIpTransportChannel(nullptr, false) {
  set_is_socket(true);
}

TIpTransportChannel::TIpTransportChannel(TCustomIpClient* client, bool own_client) {
  if (client) {
    ip_client_ = client;
    client_owner_ = own_client;
    // Only an owned client goes into owned_client_, so a borrowed one is never deleted here.
    if (own_client) owned_client_.reset(client);
    url_ = client->RemoteHost() + ":" + client->RemotePort();
  } else {
    owned_client_ = std::make_unique<TCustomIpClient>();
    owned_client_->SetBlockMode(bmBlocking);
    owned_client_->SetSockType(stStream);
    ip_client_ = owned_client_.get();
    client_owner_ = true;
  }
  // Stores the default. With no socket yet, it is applied later by Open, Connect or another
  // SetTimeOut.
  SetTimeOut(kDefaultTimeOutMs);
}

TIpTransportChannel::TIpTransportChannel(SocketHandle socket_handle)
    : TIpTransportChannel(nullptr, false) {
  set_is_socket(true);
  // The delegated constructor ran SetTimeOut before this handle existed, which is why no time-out
  // is applied to the adopted socket here.
  SetHandle(socket_handle);
}

TIpTransportChannel::~TIpTransportChannel() {
  // A borrowed client keeps its handlers' targets alive no longer than us.
  if (!client_owner_ && ip_client_) {
    ip_client_->SetOnError(nullptr);
    ip_client_->SetOnConnect(nullptr);
    ip_client_->SetOnDisconnect(nullptr);
  }
}

bool TIpTransportChannel::HasSocket() const { return ip_client_->Handle() != kInvalidSocket; }

void TIpTransportChannel::SetOnError(TTransportChannelErrorEvent handler) {
  TTransportChannel::SetOnError(handler);
  if (handler) {
    // The socket's handler receives its sender by reference, and the lambda passes it on as a
    // pointer. A null handler clears both sides.
    ip_client_->SetOnError([handler](TBaseSocket& sender, int code) { handler(&sender, code); });
  } else {
    ip_client_->SetOnError(nullptr);
  }
}

void TIpTransportChannel::SetOnConnect(TransportNotifyEvent handler) {
  TTransportChannel::SetOnConnect(handler);
  if (handler) {
    ip_client_->SetOnConnect([handler](TBaseSocket& sender) { handler(&sender); });
  } else {
    ip_client_->SetOnConnect(nullptr);
  }
}

void TIpTransportChannel::SetOnDisconnect(TransportNotifyEvent handler) {
  TTransportChannel::SetOnDisconnect(handler);
  if (handler) {
    ip_client_->SetOnDisconnect([handler](TBaseSocket& sender) { handler(&sender); });
  } else {
    ip_client_->SetOnDisconnect(nullptr);
  }
}

bool TIpTransportChannel::GetBlocking() const { return ip_client_->BlockMode() == bmBlocking; }

void TIpTransportChannel::SetBlocking(bool value) {
  ip_client_->SetBlockMode(value ? bmBlocking : bmNonBlocking);
}

void TIpTransportChannel::Open() {
  ip_client_->Open();
  // Reapplied because SetTimeOut skips the client while it has no socket.
  SetTimeOut(timeout_);
  SetNoDelay();
}

void TIpTransportChannel::Close() { ip_client_->Close(); }

bool TIpTransportChannel::Connect() {
  // Only a successful connect applies the time-out and no-delay.
  bool connected = ip_client_->Connect();
  if (connected) {
    SetTimeOut(timeout_);
    SetNoDelay();
  }
  return connected;
}

void TIpTransportChannel::Disconnect() {
  try {
    if (ip_client_) ip_client_->Disconnect();
  } catch (const Exception&) {
    // Dropping a connection must not fail its caller.
  }
}

SocketHandle TIpTransportChannel::GetHandle() const { return ip_client_->Handle(); }

void TIpTransportChannel::SetHandle(SocketHandle handle) { ip_client_->SetHandle(handle); }

bool TIpTransportChannel::GetConnected() const { return ip_client_->Connected(); }

TTransportDataStatus TIpTransportChannel::WaitDataReady(int wait_time) {
  try {
    // An inactive client or missing socket is reported as an exception, never as no data.
    if (!ip_client_->Active() || !HasSocket()) return dtException;
    bool readable = false, exception = false;
    if (!ip_client_->Select(&readable, nullptr, &exception, wait_time)) return dtNoData;
    uint8_t byte;
    // Readable with no byte to peek, as when the peer has closed, counts as an exception.
    // WaitReadable does not peek and reports such a socket as ready.
    if (readable && !exception && ip_client_->PeekBuf(&byte, 1) == 1) return dtDataReady;
    return dtException;
  } catch (...) {
    // A raising error handler must not turn the readiness test into a throw.
    return dtException;
  }
}

TTransportDataStatus TIpTransportChannel::WaitReadable(int wait_time) {
  try {
    if (!ip_client_->Active() || !HasSocket()) return dtException;
    bool readable = false, exception = false;
    if (!ip_client_->Select(&readable, nullptr, &exception, wait_time)) return dtNoData;
    return readable && !exception ? dtDataReady : dtException;
  } catch (...) {
    return dtException;
  }
}

bool TIpTransportChannel::WaitWritable(int wait_time) {
  try {
    if (!ip_client_->Active() || !HasSocket()) return false;
    bool writable = false;
    return ip_client_->Select(nullptr, &writable, nullptr, wait_time) && writable;
  } catch (...) {
    return false;
  }
}

ByteStream& TIpTransportChannel::GetDataStream() { return stream_; }

void TIpTransportChannel::SetTimeOut(int value) {
  timeout_ = value;
  if (HasSocket()) {
    ip_client_->SetReceiveTimeOut(value);
    ip_client_->SetSendTimeOut(value);
  }
}

void TIpTransportChannel::SetWriteTimeOut(int value) {
  // Changes only the socket and leaves timeout_ as it was, so a later Open or Connect restores the
  // stored send time-out.
  if (HasSocket()) ip_client_->SetSendTimeOut(value);
}

void TIpTransportChannel::SetBufferSize(int value) {
  // Ignored without a socket and not stored, so it has to be called again once a socket exists.
  if (HasSocket()) {
    ip_client_->SetSendBufferSize(value);
    ip_client_->SetReceiveBufferSize(value);
  }
}

void TIpTransportChannel::InitServerConnection() { SetNoDelay(); }

void TIpTransportChannel::SetNoDelay() {
  // Best effort: a refused option changes nothing the caller could act on.
  if (HasSocket()) ip_client_->SetNoDelay(true);
}

bool TIpTransportChannel::isAlive() {
  // A zero wait probes without blocking, and dtNoData still counts as alive.
  return ip_client_ && ip_client_->Active() && WaitDataReady(0) != dtException;
}

bool TIpTransportChannel::IsValid() const { return GetHandle() != kInvalidSocket; }

void TIpTransportChannel::SetURL(const std::string& value) {
  if (value == url_) return;
  url_ = value;
  // The host is everything before the first colon, or the whole string if there is none. The port
  // runs to the next colon and is left unchanged when there is no colon. For "srv:8080:x", the
  // host is "srv" and the port "8080".
  size_t colon = value.find(':');
  ip_client_->SetRemoteHost(value.substr(0, colon));
  if (colon != std::string::npos) {
    size_t end = value.find(':', colon + 1);
    ip_client_->SetRemotePort(
        value.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1));
  }
}

void TIpTransportChannel::Interrupt() { ip_client_->Interrupt(); }

int32_t TIpTransportChannel::TIpChannelStream::Read(void* buffer, int32_t count) {
  // Goes straight to the client with no flags, so the count is whatever ReceiveBuf returns.
  return owner_.ip_client_->ReceiveBuf(buffer, count, 0);
}

int32_t TIpTransportChannel::TIpChannelStream::Write(const void* buffer, int32_t count) {
  return owner_.ip_client_->SendBuf(buffer, count, 0);
}

}  // namespace vt
