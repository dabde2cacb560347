/*
 * Keeps atlas option groups in memory, keyed by atlas id, and answers the three
 * IRemoteAtlasOptions calls on them. The free answer functions check the argument count and kinds,
 * then go through PeerAtlasOptions with the settings' current atlas id. The class clones each
 * packet on the way in and on the way out, and holds its mutex only around the map.
 */
#include "tools/hvpeer/peer_atlas_options.h"

#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_settings.h"

namespace vt::hvpeer {

namespace {

// The value at `index` of the arguments, Empty past the end.
Variant Arg(const PacketPtr& args, int index) {
  return index < args->GetCount() ? args->GetVar(index) : Variant();
}

// Only surplus arguments are refused. Fewer pass, because Arg yields Empty for a missing one and
// the caller's own kind checks then decide.
void CheckArgCount(const char* method, const PacketPtr& args, int count) {
  if (args->GetCount() > count)
    throw Refusal{"EInvalidRequest", std::string("Too many arguments for ") + method};
}

std::string GroupArg(const PacketPtr& args) {
  const Variant v = Arg(args, 0);
  if (!v.IsString()) throw Refusal{"EInvalidRequest", "The group name must be a text"};
  return v.ToString();
}

PacketPtr Result(const Variant& value) {
  PacketPtr p = NewPacket();
  p->Put(value);
  return p;
}

}  // namespace

// An unknown atlas gives an empty list rather than null. Each group is cloned, so the caller
// cannot change the stored packet through the list.
PacketPtr PeerAtlasOptions::All(int32_t atlas_id) {
  PacketPtr list = NewPacket();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = atlases_.find(atlas_id);
  if (it == atlases_.end()) return list;
  for (const auto& group : it->second) {
    PacketPtr copy = ClonePacket(group.second);
    list->Put(PacketAsUnknown(copy.get()));
  }
  return list;
}

PacketPtr PeerAtlasOptions::Group(int32_t atlas_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = atlases_.find(atlas_id);
  if (it == atlases_.end()) return nullptr;
  // A linear scan with exact, case-sensitive comparison; the clone keeps the stored group out of
  // the caller's hands.
  for (const auto& group : it->second)
    if (group.first == name) return ClonePacket(group.second);
  return nullptr;
}

void PeerAtlasOptions::Store(int32_t atlas_id, const std::string& name, const PacketPtr& group) {
  // The clone is made before the lock is taken. A null group stores a packet holding only its
  // Name.
  PacketPtr copy = group ? ClonePacket(group) : NewPacket();
  // A group of one property comes typed; "Name" goes beside it.
  if (copy->IsTyped()) copy = copy->AsUntyped();
  copy->SetPropValue("Name", Variant(name));
  std::lock_guard<std::mutex> lock(mu_);
  auto& groups = atlases_[atlas_id];
  // Storing an existing name replaces the packet in place, so the group keeps its first position,
  // while a new name goes at the end. atlases_[] creates the atlas entry on the first store.
  for (auto& entry : groups) {
    if (entry.first == name) {
      entry.second = copy;
      return;
    }
  }
  groups.emplace_back(name, copy);
}

size_t PeerAtlasOptions::GroupCount(int32_t atlas_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = atlases_.find(atlas_id);
  // Uses find rather than operator[], so asking about an unknown atlas adds no entry and gives 0.
  return it == atlases_.end() ? 0 : it->second.size();
}

// The list travels as one value, so that a list of one group is not taken
// for the group itself.
PacketPtr AtlasOptionsGetAll(const PeerSettings& s, const PacketPtr& args) {
  CheckArgCount("GetAll", args, 0);
  PacketPtr all = s.atlas_options->All(s.status.current_atlas_id);
  return Result(PacketAsValue(all.get()));
}

PacketPtr AtlasOptionsSetValues(const PeerSettings& s, const PacketPtr& args) {
  CheckArgCount("SetValues", args, 2);
  const std::string name = GroupArg(args);
  PacketPtr group;
  // Any second argument that does not convert to a packet is refused before anything is stored.
  if (!TryVarAsPacket(Arg(args, 1), group))
    throw Refusal{"EInvalidRequest", "The values of group \"" + name + "\" must be a packet"};
  s.atlas_options->Store(s.status.current_atlas_id, name, group);
  return NewPacket();
}

// A group the server does not have is answered by Null.
PacketPtr AtlasOptionsGetValues(const PeerSettings& s, const PacketPtr& args) {
  CheckArgCount("GetValues", args, 1);
  const std::string name = GroupArg(args);
  PacketPtr group = s.atlas_options->Group(s.status.current_atlas_id, name);
  return group ? Result(PacketAsValue(group.get())) : Result(Variant::Null());
}

}  // namespace vt::hvpeer
