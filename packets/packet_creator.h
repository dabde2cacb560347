// TPacketCreator: a fluent builder of property documents.
//
//   PacketPtr p = NewPacketCreator()
//                     ->SetProperty("name", "probe")
//                     ->VrWith("limits")->SetProperty("max", 10)->VrEnd()
//                     ->VrIf(verbose)->SetProperty("trace", true)->VrEnd()
//                     ->Value();
//
// Keys resolve dots ("a.b" is property b of property a). VrWith opens a
// child builder on a property packet; VrIf(false) opens one on a packet of
// its own that is thrown away; VrEnd returns to where the matching VrWith or
// VrIf was called.
//
// Thread safety: a builder and its packet belong to one thread.
#ifndef VT_PACKETS_PACKET_CREATOR_H_
#define VT_PACKETS_PACKET_CREATOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "packets/packet.h"

namespace vt {

// {C19DE1A9-CF5E-4F60-88E5-661DC076AE1D}
class IVObjCreator : public IInterface {
 public:
  using Ptr = RefPtr<IVObjCreator>;
  virtual Ptr SetProperty(std::string_view key, const Variant& value) = 0;
  virtual Ptr VrWith(std::string_view key) = 0;
  virtual Ptr VrIf(bool condition) = 0;
  virtual Ptr VrEnd() = 0;
  // Property i gets values[i], or Null where `values` is shorter.
  virtual Ptr VrAdd(const std::vector<std::string>& property_names,
                    const TVariantArray& values) = 0;
  // Merges a copy of `obj` (null: nothing).
  virtual Ptr VrExtend(const PacketPtr& obj) = 0;
  // VrWith(key), VrAdd on it, VrEnd: returns this builder.
  virtual Ptr VrRec(std::string_view key, const std::vector<std::string>& property_names,
                    const TVariantArray& values) = 0;
  virtual Variant AsVariant() = 0;
  // The packet of the outermost builder.
  virtual PacketPtr Value() = 0;

 protected:
  ~IVObjCreator() = default;
};

class TPacketCreator : public InterfacedObject<IVObjCreator> {
 public:
  // A builder on `data` (a new packet named `name` when null).
  TPacketCreator(std::string_view name, RefPtr<IVObjCreator> parent, PacketPtr data);

  Ptr SetProperty(std::string_view key, const Variant& value) override;
  Ptr VrWith(std::string_view key) override;
  Ptr VrIf(bool condition) override;
  Ptr VrEnd() override;
  Ptr VrAdd(const std::vector<std::string>& property_names, const TVariantArray& values) override;
  Ptr VrExtend(const PacketPtr& obj) override;
  Ptr VrRec(std::string_view key, const std::vector<std::string>& property_names,
            const TVariantArray& values) override;
  Variant AsVariant() override { return Value()->AsVariant(); }
  PacketPtr Value() override;

 private:
  Ptr Self() { return Ptr(this); }

  RefPtr<IVObjCreator> parent_;
  PacketPtr data_;
  // Open VrIf(true) brackets on this builder: each VrEnd closes one before
  // any returns to the parent.
  int condition_ = 0;
};

RefPtr<IVObjCreator> NewPacketCreator();

}  // namespace vt

#endif  // VT_PACKETS_PACKET_CREATOR_H_
