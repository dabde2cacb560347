#include "installer/halvora_server_connection.h"

namespace vt {

// The remote interface calls that reach IGlobalOptions are not part of this
// build's client yet; until they are, the option cannot be had and the
// probe answers port 0 and "http", as for a server without the option.
PacketPtr FetchWebAccessOption(IHVClient&) { return nullptr; }

}  // namespace vt
