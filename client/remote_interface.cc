/*
 * Builds the texts that identify a remote interface, turns the Variant a call returns into each
 * supported result type, and empties or counts the singleton factory's cache. The client's typed
 * Invoke is defined here as well. RemoteInterface::Call passes the handler's result and its `sent`
 * flag to the Convert overload chosen by a null pointer of the result type. Invoke packs the call
 * as [call tag, interface id, packet of method name and values] and sends it as kRqInvoke.
 */
#include "client/remote_interface.h"

#include "client/custom_client.h"

namespace vt {

namespace {

bool IsZeroGuid(std::string_view guid) {
  // Only '0', braces and dashes are allowed, so both "" and
  // "{00000000-0000-0000-0000-000000000000}" count as zero.
  for (char c : guid)
    if (c != '0' && c != '{' && c != '}' && c != '-') return false;
  return true;
}

}  // namespace

std::string InterfaceIdText(const RemoteInterfaceId& id) {
  // A null GUID is read as empty. For example, {"IFoo", ""} gives "IFoo", while an interface with
  // a real GUID gives that GUID.
  return IsZeroGuid(id.guid ? id.guid : "") ? std::string(id.name) : std::string(id.guid);
}

std::string InterfaceDisplayName(const RemoteInterfaceId& id) {
  // With a real GUID the name is shown in angle brackets, e.g. "<IGlobalOptions>".
  return IsZeroGuid(id.guid ? id.guid : "") ? std::string(id.name)
                                            : "<" + std::string(id.name) + ">";
}

TValue ToTValue(const std::vector<int32_t>& v) {
  std::vector<TValue> items;
  items.reserve(v.size());
  for (int32_t i : v) items.push_back(TValue::FromInt(i));
  return TValue::FromArray(TValue::Kind::kInteger, std::move(items));
}

RemoteInterface::RemoteInterface(const RemoteInterfaceId& id, TClientInvokeHandler handler)
    : interface_id_(InterfaceIdText(id)),
      display_name_(InterfaceDisplayName(id)),
      handler_(std::move(handler)) {}

// A call that was never sent reads as the empty value of its type; an
// ordinal -1 would read as true and hide that nothing happened.
bool RemoteInterface::Convert(const Variant& v, bool sent, bool*) {
  if (!sent || v.IsEmpty()) return false;
  // A Boolean is read as it is; any other kind goes by its integer value, where 0 is false.
  if (v.DerefType() == kVarBoolean) return v.Deref().RawBool();
  return v.ToInt64() != 0;
}

int32_t RemoteInterface::Convert(const Variant& v, bool sent, int32_t*) {
  // A call that was not sent gives -1, while an empty reply gives 0, so the two cases stay apart.
  if (!sent) return -1;
  return v.IsEmpty() ? 0 : v.ToInt32();
}

std::string RemoteInterface::Convert(const Variant& v, bool sent, std::string*) {
  if (!sent || v.IsEmpty() || v.IsNull()) return {};
  return v.ToString();
}

PacketPtr RemoteInterface::Convert(const Variant& v, bool sent, PacketPtr*) {
  if (!sent) return nullptr;
  return VarToPacket(v);
}

Variant RemoteInterface::Convert(const Variant& v, bool sent, Variant*) {
  return sent ? v : Variant();
}

std::vector<std::string> RemoteInterface::Convert(const Variant& v, bool sent,
                                                  std::vector<std::string>*) {
  std::vector<std::string> out;
  if (!sent || v.IsEmpty()) return out;
  // An array gives one text per element and a packet one text per value; any other value becomes a
  // one-item list.
  if (const VarArray* array = v.Array()) {
    for (size_t i = 0; i < array->Count(); ++i) out.push_back(array->Get(i).ToString());
  } else if (PacketPtr p = VarToPacket(v)) {
    for (const Variant& item : p->ValuesArray()) out.push_back(item.ToString());
  } else {
    out.push_back(v.ToString());
  }
  return out;
}

TRemoteSingeltonInterfaceFactory::TRemoteSingeltonInterfaceFactory(TClientInvokeHandler handler)
    : handler_(std::move(handler)) {}

void TRemoteSingeltonInterfaceFactory::Clear() {
  std::map<std::string, RefPtr<RemoteInterface>, std::less<>> gone;
  {
    // The entries are moved out under the lock and released when `gone` leaves scope after the
    // lock is dropped, so the interfaces' destructors never run under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(cache_);
  }
}

size_t TRemoteSingeltonInterfaceFactory::CachedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.size();
}

// The typed form of the interface call: arguments packed with PutValues.
Variant TCustomClient::Invoke(const std::string& intf_guid, const std::string& method,
                              const std::vector<TValue>& params, bool no_return_value) {
  PacketPtr call = NewPacketOfValues(method, params);
  PacketPtr p = NewPacket();
  p->Put(Variant(kInterfaceCallTag));
  p->Put(Variant(intf_guid));
  p->Put(PacketAsValue(call.get()));
  // With no return value a null reply is passed, and the result is an empty Variant.
  PacketPtr reply = no_return_value ? nullptr : NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqInvoke, p, reply);
  if (cc != kCcSuccess || !reply || reply->GetCount() == 0) return Variant();
  // A single reply value is returned as it is; a reply with more values is returned whole as a
  // Variant.
  if (reply->GetCount() < 2) return reply->GetVar(0);
  return reply->AsVariant();
}

}  // namespace vt
