/*
 * Implements the fluent builder: each builder writes properties into its own packet, and the child
 * builders made by VrWith and by a false VrIf hold a reference to the builder that made them.
 * VrEnd walks back up that chain, and Value climbs every parent to the outermost packet, so it may
 * be called at any depth.
 */
#include "packets/packet_creator.h"

namespace vt {

TPacketCreator::TPacketCreator(std::string_view name, RefPtr<IVObjCreator> parent, PacketPtr data)
    : parent_(std::move(parent)), data_(data ? std::move(data) : NewPacket(name)) {}

IVObjCreator::Ptr TPacketCreator::SetProperty(std::string_view key, const Variant& value) {
  data_->PutProperty(key, value, {prResolveDots});
  return Self();
}

IVObjCreator::Ptr TPacketCreator::VrWith(std::string_view key) {
  return Ptr(new TPacketCreator({}, Self(), data_->GetPropertyObj(key, true)));
}

IVObjCreator::Ptr TPacketCreator::VrIf(bool condition) {
  if (condition) {
    ++condition_;
    return Self();
  }
  // A false condition gives a child on a new packet (a null data makes the constructor call
  // NewPacket) that is never attached, so writes up to the matching VrEnd are dropped.
  return Ptr(new TPacketCreator({}, Self(), nullptr));
}

IVObjCreator::Ptr TPacketCreator::VrEnd() {
  // An open VrIf(true) returned this same builder, so its VrEnd only lowers the count and must not
  // pop to the parent.
  if (condition_ > 0) {
    --condition_;
    return Self();
  }
  // The outermost builder has no parent, and its VrEnd returns itself.
  return parent_ ? parent_ : Self();
}

IVObjCreator::Ptr TPacketCreator::VrAdd(const std::vector<std::string>& property_names,
                                        const TVariantArray& values) {
  // Values past the end of property_names are ignored.
  for (size_t i = 0; i < property_names.size(); ++i)
    data_->PutProperty(property_names[i], i < values.size() ? values[i] : Variant::Null(),
                       {prResolveDots});
  return Self();
}

IVObjCreator::Ptr TPacketCreator::VrExtend(const PacketPtr& obj) {
  if (obj) data_->Merge(obj, {afCopy});
  return Self();
}

IVObjCreator::Ptr TPacketCreator::VrRec(std::string_view key,
                                        const std::vector<std::string>& property_names,
                                        const TVariantArray& values) {
  return VrWith(key)->VrAdd(property_names, values)->VrEnd();
}

PacketPtr TPacketCreator::Value() { return parent_ ? parent_->Value() : data_; }

RefPtr<IVObjCreator> NewPacketCreator() {
  return RefPtr<IVObjCreator>(new TPacketCreator({}, nullptr, nullptr));
}

}  // namespace vt
