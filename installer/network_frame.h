// The frame around an export that talks to a server through the client: the
// global timers ("Global AppTimer" and the shared-timer registry), Windows
// Sockets, and at the end no thread of the client's left running.
//
// A shared library may not start or end any of this while the system's
// loader holds its lock (its load and unload routines), so each call does it
// for itself: the first frame to open starts the timers, the last to close
// clears and releases them and ends the client's threads (the connection
// manager; the synchronizers' pool and its release cache when they hold
// threads). Frames on several threads at once share one set, so that a call
// never pulls the timers from under another one still running.
//
// Thread-safety: frames may open and close on any threads at once.
#ifndef VT_INSTALLER_NETWORK_FRAME_H_
#define VT_INSTALLER_NETWORK_FRAME_H_

#include "platform/socket.h"

namespace vt {

class NetworkCallFrame {
 public:
  NetworkCallFrame();
  ~NetworkCallFrame();
  NetworkCallFrame(const NetworkCallFrame&) = delete;
  NetworkCallFrame& operator=(const NetworkCallFrame&) = delete;

  // Frames open now (for tests).
  static int Open();

 private:
  SocketsSession sockets_;
};

// What the last frame's end does after the timers: every thread the client
// may have started ends here, and is waited for.
void EndClientThreads() noexcept;

}  // namespace vt

#endif  // VT_INSTALLER_NETWORK_FRAME_H_
