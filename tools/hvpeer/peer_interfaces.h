// The interface calls (request 4114) the substitute server answers: a table
// of interface GUID and method name to an answer built from the settings.
// IGlobalOptions: GetOption("WebAccess"), GetProviders, SetOption (taken and
// dropped); IHalvoraServer: the methods a client reads (current user,
// install path, monitoring state, system version, local port, web
// configuration); IRemoteAtlasOptions (peer_atlas_options.h);
// IClientPlugin.WaitReady(ms) (ready, as the integer -1, for a wait of at
// least kPluginStartMs, else 0). Anything else is refused as a
// server exception.
//
// Thread-safety: functions of the settings; the atlas options they hold
// guard themselves.
#ifndef VT_TOOLS_HVPEER_PEER_INTERFACES_H_
#define VT_TOOLS_HVPEER_PEER_INTERFACES_H_

#include <string>

#include "packets/packet.h"
#include "tools/hvpeer/peer_settings.h"

namespace vt::hvpeer {

// How long a plug-in of this server takes to start.
constexpr int32_t kPluginStartMs = 1000;

// The call [12289, GUID, call packet typed with the method name]; returns
// the result values (one packet value for a packet result). Throws Refusal.
PacketPtr AnswerInterfaceCall(const PeerSettings& settings, const PacketPtr& params,
                              std::string& note);

}  // namespace vt::hvpeer

#endif  // VT_TOOLS_HVPEER_PEER_INTERFACES_H_
