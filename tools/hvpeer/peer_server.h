// The substitute monitoring server: the project's listening socket with one
// accept thread per connection, the server side of the connection start and
// the request answers.
//
// At most PeerSettings::threads connections are served at once; one more is
// accepted, logged and closed at once, so that a client past the limit
// fails quickly instead of waiting in the listen queue. A connection that
// does not finish its connection start within start_timeout_ms is closed.
// Broadcast events reach other connections through their EventOutbox; a
// subscriber whose queue fills up is closed.
//
// Thread-safety: Start and Stop from one controlling thread; connections are
// served on the socket's accept threads.
#ifndef VT_TOOLS_HVPEER_PEER_SERVER_H_
#define VT_TOOLS_HVPEER_PEER_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/mutex.h"
#include "platform/socket_server.h"
#include "tools/hvpeer/peer_log.h"
#include "tools/hvpeer/peer_requests.h"
#include "tools/hvpeer/peer_settings.h"
#include "transport/server_stream_channel.h"
#include "transport/transport_channel.h"

namespace vt::hvpeer {

class PeerServer {
 public:
  // `log` receives one line per event (no line end); it is called from
  // several threads at once.
  PeerServer(const PeerSettings& settings, std::function<void(const std::string&)> log);
  // The same with a log that outlives the server.
  PeerServer(const PeerSettings& settings, PeerLog& log);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Listens; an empty text on success, else why not.
  std::string Start();
  uint16_t port() { return server_.BoundPort(); }
  // Stops accepting, closes every connection and waits for their threads.
  void Stop();

 private:
  PeerServer(const PeerSettings& settings, std::unique_ptr<PeerLog> own_log, PeerLog* log);
  void Serve(TCustomIpClient& client);
  bool HandOver(ServerStreamChannel& channel, TTransportChannel& transport, const std::string& tag);
  bool Register(TTransportChannel* channel);
  void Unregister(TTransportChannel* channel);

  PeerState state_;
  std::unique_ptr<PeerLog> own_log_;
  PeerLog& log_;
  TCustomTcpServer server_;
  std::atomic<int> serving_{0};
  std::atomic<int> last_error_{0};
  std::atomic<bool> stopping_{false};
  Mutex live_mu_;
  std::set<TTransportChannel*> live_;
};

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_SERVER_H_
