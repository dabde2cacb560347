/*
 * Answers interface calls by looking up an upper-cased GUID and a method name in a fixed table of
 * handlers built from the settings. AnswerInterfaceCall takes the call apart and refuses an
 * unknown interface and an unknown method with distinct codes. It then writes a log note that
 * names the call with only the shapes of its arguments, rewinds the call packet and hands it to
 * the handler. Handlers read their arguments from the packet's cursor and return a packet of
 * result values; the atlas option calls go to peer_atlas_options.
 */
#include "tools/hvpeer/peer_interfaces.h"

#include <functional>
#include <map>
#include <utility>

#include "platform/text.h"
#include "tools/hvpeer/peer_atlas_options.h"
#include "tools/hvpeer/peer_objects.h"

namespace vt::hvpeer {

namespace {

constexpr uint32_t kInterfaceCallTag = 12289;
constexpr char kGlobalOptions[] = "{936781F5-D672-4113-8D7E-1A4CFF434122}";
constexpr char kHalvoraServer[] = "{3A4FA2E1-2E9A-4B2C-BB2D-571E087C3AE2}";
constexpr char kAtlasOptions[] = "{F44F4D6B-DE2B-4442-969F-C1A38B474DDD}";
constexpr char kClientPlugin[] = "{D8CAE492-E490-D8CA-0000-000000000000}";

using Method = std::function<PacketPtr(const PeerSettings&, const PacketPtr& args)>;

// ASCII only, so the lookup also accepts a GUID sent in lower case; other bytes pass unchanged.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

PacketPtr One(const Variant& value) {
  PacketPtr p = NewPacket();
  p->Put(value);
  return p;
}

// Shared by GetOption and GetWebConfig, so both describe web access with the same three
// properties.
PacketPtr WebAccess(const PeerSettings& s) {
  PacketPtr option = NewPacket();
  option->AddProperty("UseSSL", Variant(s.web_access.use_ssl));
  option->AddProperty("HttpsPort", Variant(s.web_access.https_port));
  option->AddProperty("HttpPort", Variant(s.web_access.http_port));
  return option;
}

PacketPtr GetOption(const PeerSettings& s, const PacketPtr& args) {
  // A missing name reads as empty text and is refused like any unknown name; the match ignores
  // ASCII case.
  const std::string name = args->Eof() ? std::string() : args->GetAsStr();
  if (!EqualsIgnoreAsciiCase(name, "WebAccess"))
    throw Refusal{"EOptionNotFound", "Option \"" + name + "\" is not known"};
  return WebAccess(s);
}

PacketPtr CurrentUser(const PeerSettings& s, const PacketPtr&) {
  PacketPtr user = NewPacket();
  user->AddProperty("AccessProfile", Variant(s.current_user.access_profile));
  user->AddProperty("orgId", Variant(s.current_user.org_id));
  user->AddProperty("Name", Variant(s.current_user.name));
  user->AddProperty("FullName", Variant(s.current_user.full_name));
  return user;
}

PacketPtr SystemVersion(const PeerSettings& s, const PacketPtr&) {
  PacketPtr version = NewPacket();
  version->AddProperty("Version", Variant(s.version));
  version->AddProperty("OS", Variant("hvpeer"));
  return version;
}

// A plug-in here takes kPluginStartMs to start and answers at once: ready
// when the caller would wait that long. The answer is the Boolean's
// ordinal (-1 true, 0 false), as a plug-in written to answer integers
// sends it.
PacketPtr WaitReady(const PeerSettings&, const PacketPtr& args) {
  // With kPluginStartMs at 1000, a wait of 1000 answers -1 and a wait of 999 answers 0; a missing
  // wait counts as 0.
  const int32_t wait_ms = args->Eof() ? 0 : args->GetAsInt();
  return One(Variant(int32_t{wait_ms >= kPluginStartMs ? -1 : 0}));
}

// (GUID in upper case, method) -> answer.
const std::map<std::pair<std::string, std::string>, Method>& Table() {
  // A function-local static, built once on first use and shared by every caller. Its GUID keys
  // must be in upper case to match the output of Upper.
  static const std::map<std::pair<std::string, std::string>, Method> table = {
      {{kGlobalOptions, "GetOption"}, GetOption},
      {{kGlobalOptions, "GetProviders"},
       [](const PeerSettings&, const PacketPtr&) {
         PacketPtr providers = NewPacket();
         providers->AddProperty("WebAccess", Variant("hvpeer"));
         return providers;
       }},
      {{kGlobalOptions, "SetOption"},
       [](const PeerSettings&, const PacketPtr&) { return NewPacket(); }},
      {{kHalvoraServer, "GetCurrentUserInfo"}, CurrentUser},
      {{kHalvoraServer, "GetHalvoraInstallPath"},
       [](const PeerSettings& s, const PacketPtr&) { return One(Variant(s.install_path)); }},
      {{kHalvoraServer, "GetIsMonitoringEnabled"},
       [](const PeerSettings& s, const PacketPtr&) {
         return One(Variant(s.status.monitoring_enabled));
       }},
      {{kHalvoraServer, "GetServerSystemVersion"}, SystemVersion},
      {{kHalvoraServer, "GetLocalServerPort"},
       [](const PeerSettings& s, const PacketPtr&) { return One(Variant(s.local_server_port)); }},
      {{kHalvoraServer, "GetWebConfig"},
       [](const PeerSettings& s, const PacketPtr&) { return WebAccess(s); }},
      {{kAtlasOptions, "GetAll"}, AtlasOptionsGetAll},
      {{kAtlasOptions, "SetValues"}, AtlasOptionsSetValues},
      {{kAtlasOptions, "GetValues"}, AtlasOptionsGetValues},
      {{kClientPlugin, "WaitReady"}, WaitReady},
  };
  return table;
}

// A value as the log may show it: its kind and size, never its content (a
// call may carry a password). Arrays show their elements, one level deep.
std::string Shape(const Variant& v, bool top) {
  // Texts report their length only: a password of 8 characters shows as text(8).
  if (v.IsString()) return "text(" + std::to_string(v.ToString().size()) + ")";
  if (IPacket* packet = PacketOfValue(v))
    return "packet(" + std::to_string(packet->GetCount()) + ")";
  // A top-level array of variants lists its elements' shapes, such as [text(3), array(2)]. A
  // nested array, or an array of any other element type, shows only its count, and one whose items
  // cannot be read shows as array.
  if (v.IsArray()) {
    const VarArray* items = v.Array();
    if (!items) return "array";
    if (v.Type() != (kVarArray | kVarVariant))
      return "array(" + std::to_string(items->Count()) + ")";
    if (!top) return "array(" + std::to_string(items->Count()) + ")";
    std::string shapes;
    for (size_t i = 0; i < items->Count(); ++i)
      shapes += (i ? ", " : "") + Shape(items->Items()[i], false);
    return "[" + shapes + "]";
  }
  return VarTypeName(v.Type());
}

// Each argument is shaped with top set to true, so arrays among the arguments expand exactly one
// level.
std::string ArgumentShapes(const PacketPtr& call) {
  std::string shapes;
  for (int i = 0; i < call->GetCount(); ++i)
    shapes += (i ? ", " : "") + Shape(call->GetVar(i), true);
  return shapes;
}

// Scans the whole table, because the key is a pair and a lookup by GUID alone cannot use find.
bool KnownInterface(const std::string& guid) {
  for (const auto& entry : Table())
    if (entry.first.first == guid) return true;
  return false;
}

}  // namespace

PacketPtr AnswerInterfaceCall(const PeerSettings& s, const PacketPtr& params, std::string& note) {
  // The second Eof check comes after the tag is read, and refuses a call that stops before its
  // GUID.
  if (params->Eof() || params->GetAsUInt() != kInterfaceCallTag || params->Eof())
    throw Refusal{"EInvalidRequest", "Malformed interface call"};
  const std::string guid = params->GetAsStr();
  PacketPtr call = params->Eof() ? nullptr : params->GetAsPacket();
  if (!call) throw Refusal{"EInvalidRequest", "Malformed interface call"};
  // The method name travels as the call packet's type name, not as a value inside it.
  const std::string method = call->GetTypeName();
  const std::string key = Upper(guid);
  if (!KnownInterface(key))
    throw Refusal{"EInterfaceNotSupported", "Interface " + guid + " is not supported"};
  std::string name = guid;
  if (key == kGlobalOptions) name = "IGlobalOptions";
  if (key == kHalvoraServer) name = "IHalvoraServer";
  if (key == kClientPlugin) name = "IClientPlugin";
  if (key == kAtlasOptions) name = "IRemoteAtlasOptions";
  // The note is set before the method lookup, so a refused method still logs the call with its
  // argument shapes.
  note = name + "." + method + "(" + ArgumentShapes(call) + ")";
  auto it = Table().find({key, method});
  if (it == Table().end())
    throw Refusal{"EMethodNotSupported", name + "." + method + " is not supported"};
  // Rewinds the cursor so that each handler reads its arguments from the first value.
  call->Reset();
  return it->second(s, call);
}

}  // namespace vt::hvpeer
