// The transport channel over a TCP client socket. See
// transport/transport_channel.h for the contract, failures and threads.
#ifndef VT_TRANSPORT_IP_TRANSPORT_CHANNEL_H_
#define VT_TRANSPORT_IP_TRANSPORT_CHANNEL_H_

#include <memory>
#include <string>

#include "platform/socket.h"
#include "transport/transport_channel.h"

namespace vt {

class TIpTransportChannel : public TTransportChannel {
 public:
  static constexpr int kDefaultTimeOutMs = 60000;

  // A channel over a new blocking stream socket it owns; IsSocket true. The
  // form the "TCP" channel provider uses.
  TIpTransportChannel();
  // Over `client` (owned only when `own_client`); URL becomes its
  // RemoteHost:RemotePort. A null client makes a new owned one with an empty
  // URL. IsSocket stays false.
  TIpTransportChannel(TCustomIpClient* client, bool own_client);
  // Adopts an already connected socket handle (an accepted connection); the
  // stored time-out is not applied until SetTimeOut is called. IsSocket true.
  explicit TIpTransportChannel(SocketHandle socket_handle);
  ~TIpTransportChannel() override;

  void SetOnError(TTransportChannelErrorEvent handler) override;
  void SetOnConnect(TransportNotifyEvent handler) override;
  void SetOnDisconnect(TransportNotifyEvent handler) override;

  bool GetBlocking() const override;
  void SetBlocking(bool value) override;
  void Open() override;
  void Close() override;
  SocketHandle GetHandle() const override;
  void SetHandle(SocketHandle handle) override;
  bool GetConnected() const override;
  TTransportDataStatus WaitDataReady(int wait_time) override;
  TTransportDataStatus WaitReadable(int wait_time) override;
  bool WaitWritable(int wait_time) override;
  ByteStream& GetDataStream() override;
  int GetTimeOut() const override { return timeout_; }
  void SetTimeOut(int value) override;
  void SetBufferSize(int value) override;
  void InitServerConnection() override;
  bool Connect() override;
  bool isAlive() override;
  bool IsValid() const override;
  void Disconnect() override;
  std::string GetURL() const override { return url_; }
  void SetURL(const std::string& value) override;
  void SetWriteTimeOut(int value) override;
  void Interrupt() override;

  // The socket (never null).
  TCustomIpClient& Client() { return *ip_client_; }

 private:
  class TIpChannelStream : public ByteStream {
   public:
    explicit TIpChannelStream(TIpTransportChannel& owner) : owner_(owner) {}
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;

   private:
    TIpTransportChannel& owner_;
  };

  bool HasSocket() const;
  void SetNoDelay();

  bool client_owner_ = false;
  TCustomIpClient* ip_client_ = nullptr;
  std::unique_ptr<TCustomIpClient> owned_client_;
  TIpChannelStream stream_{*this};
  int timeout_ = kDefaultTimeOutMs;
  std::string url_;
};

}  // namespace vt

#endif  // VT_TRANSPORT_IP_TRANSPORT_CHANNEL_H_
