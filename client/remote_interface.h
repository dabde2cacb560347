// Calls of server-side interfaces (request code 4114) and the factory that
// hands out one implementation per interface.
//
// A callable remote interface is a class derived from RemoteInterface that
// names itself and spells out its methods, each one line that forwards to
// Call<Result>("MethodName", arguments...):
//
//   class IGlobalOptions : public RemoteInterface {
//    public:
//     static constexpr RemoteInterfaceId kId{
//         "IGlobalOptions", "{936781F5-D672-4113-8D7E-1A4CFF434122}"};
//     using RemoteInterface::RemoteInterface;
//     PacketPtr GetOption(const std::string& name) {
//       return Call<PacketPtr>("GetOption", name);
//     }
//   };
//
// The call travels as [12289, interface id text, packet typed with the
// method name holding the arguments]; the id text is the GUID, or the name
// for an interface whose GUID is empty or all zeros. Results: void sends the
// call without waiting for an answer; bool reads an integer ordinal (0
// false, anything else true) or a Boolean; int32_t, std::string, PacketPtr,
// Variant and std::vector<std::string> read the first reply value (the whole
// reply when it holds more than one).
//
// A call that is not sent because the client is not connected gives -1 for
// an integer result and the empty value of every other result type (false,
// "", null); nothing reaches the server.
//
// Failures: a server exception raises EServerException (the client's
// ServerExceptions switch decides, as for every request); a reply value of
// the wrong kind raises VariantError.
//
// Thread-safety: Call from any thread; the factory's cache is guarded by its
// own lock.
#ifndef VT_CLIENT_REMOTE_INTERFACE_H_
#define VT_CLIENT_REMOTE_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/lib/interfaces.h"
#include "packets/packet.h"
#include "packets/typed_value.h"
#include "platform/mutex.h"

namespace vt {

struct RemoteInterfaceId {
  const char* name;
  // Registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; empty or all
  // zeros for interfaces addressed by name.
  const char* guid;
};

// The id text sent with a call: the GUID, or the name without one.
std::string InterfaceIdText(const RemoteInterfaceId& id);
// How the interface is named in messages: "<name>", or the name without a
// GUID.
std::string InterfaceDisplayName(const RemoteInterfaceId& id);

// One call, as the invoke handler receives it.
struct InvokeCall {
  std::string interface_id;
  std::string display_name;
  std::string method;
  std::vector<TValue> args;
  bool no_result = false;
};

// Performs a call; sets `sent` false when it could not be sent (then the
// result does not matter).
using TClientInvokeHandler = std::function<Variant(const InvokeCall& call, bool& sent)>;

// The values a remote interface's methods take.
inline TValue ToTValue(const std::string& v) { return TValue::FromString(v); }
inline TValue ToTValue(const char* v) { return TValue::FromString(v); }
inline TValue ToTValue(int32_t v) { return TValue::FromInt(v); }
inline TValue ToTValue(bool v) { return TValue::FromBool(v); }
inline TValue ToTValue(const PacketPtr& v) { return TValue::FromPacket(v); }
inline TValue ToTValue(const Variant& v) { return TValue::FromVariant(v); }
TValue ToTValue(const std::vector<int32_t>& v);

class RemoteInterface : public InterfacedObject<IInterface> {
 public:
  RemoteInterface(const RemoteInterfaceId& id, TClientInvokeHandler handler);

  const std::string& InterfaceId() const { return interface_id_; }
  const std::string& DisplayName() const { return display_name_; }

 protected:
  template <class R, class... Args>
  R Call(const char* method, const Args&... args) {
    InvokeCall call{interface_id_, display_name_, method, {ToTValue(args)...}, std::is_void_v<R>};
    bool sent = true;
    Variant result = handler_(call, sent);
    if constexpr (!std::is_void_v<R>) return Convert(result, sent, static_cast<R*>(nullptr));
  }

 private:
  static bool Convert(const Variant& v, bool sent, bool*);
  static int32_t Convert(const Variant& v, bool sent, int32_t*);
  static std::string Convert(const Variant& v, bool sent, std::string*);
  static PacketPtr Convert(const Variant& v, bool sent, PacketPtr*);
  static Variant Convert(const Variant& v, bool sent, Variant*);
  static std::vector<std::string> Convert(const Variant& v, bool sent, std::vector<std::string>*);

  const std::string interface_id_;
  const std::string display_name_;
  const TClientInvokeHandler handler_;
};

// Hands out one implementation per interface type (by its name) until
// Clear; the remote client clears it on every close and reconnection.
class TRemoteSingeltonInterfaceFactory : public InterfacedObject<IInterface> {
 public:
  explicit TRemoteSingeltonInterfaceFactory(TClientInvokeHandler handler);

  // T: a RemoteInterface with `static constexpr RemoteInterfaceId kId`
  // and the (id, handler) constructor.
  template <class T>
  RefPtr<T> Get() {
    static_assert(std::is_base_of_v<RemoteInterface, T>, "not a remote interface");
    std::lock_guard<std::mutex> lock(mu_);
    RefPtr<RemoteInterface>& slot = cache_[T::kId.name];
    if (T* cached = dynamic_cast<T*>(slot.get())) return RefPtr<T>(cached);
    RefPtr<T> made(new T(T::kId, handler_));
    slot = made;
    return made;
  }
  void Clear();
  size_t CachedCount();

 private:
  const TClientInvokeHandler handler_;
  Mutex mu_;
  std::map<std::string, RefPtr<RemoteInterface>, std::less<>> cache_;
};

}  // namespace vt

#endif  // VT_CLIENT_REMOTE_INTERFACE_H_
