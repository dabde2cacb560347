// The frame around an export that talks to a server through the client: a
// ClientRuntime (client/client_runtime.h: the global timers, the shared
// synchronizers, the release cache, the connection manager) and Windows
// Sockets for the duration of the call.
//
// A shared library may not start or end any of this while the system's
// loader holds its lock (its load and unload routines), so each call does it
// for itself: the first frame to open makes the runtime, the last to close
// destroys it, which ends every thread the call started before the export
// returns, whichever thread called. Frames on several threads at once share
// one runtime, so that a call never pulls the timers from under another one
// still running.
//
// Thread-safety: frames may open and close on any threads at once. The
// frames' lock is held while the runtime is made and while it shuts down
// (a frame opening meanwhile waits for a consistent state); nothing the
// runtime's shutdown waits for takes that lock.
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
  // Whether the last runtime's shutdown ended every thread in time (for the
  // library's unload, which must not free what a thread still uses).
  static bool LastShutdownClean();

 private:
  SocketsSession sockets_;
};

}  // namespace vt

#endif  // VT_INSTALLER_NETWORK_FRAME_H_
