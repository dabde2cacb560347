/*
 * Keeps the option groups of one atlas in memory, converts them to and from packets and reports
 * changed groups through GroupChanged. TAtlasOptions maps group names to TAtlasValues. Each group
 * keeps its options in a vector in first-seen order, with a name-to-index map beside it.
 * TAtlasOption handles read and write through their group by option name. TAtlasValuesClone wraps
 * a group for callers and reports its pending change on Commit or on destruction. Groups reach
 * their owner only through the shared OwnerLink, which the owner clears as it dies. Change
 * tracking works at two levels: a group's flag, set by Write and taken by ReportChange, and the
 * owner's flag, which is left untouched while loading_ is set.
 */
#include "server_client/atlas_options.h"

#include <utility>

#include "common/lib/app_exception.h"
#include "common/lib/exceptions.h"
#include "common/lib/variant_utils.h"
#include "platform/debug_output.h"
#include "platform/mutex.h"

namespace vt {

namespace {

// Empty and Null count as the same "not set" state everywhere in this file.
bool IsUnset(const Variant& v) { return v.IsEmpty() || v.IsNull(); }

bool IsPacketKind(const Variant& v) {
  const uint16_t t = v.DerefType();
  return t == kVarUnknown || t == kVarPacket;
}

// Numbers compare by value whatever their kind (a server's 60 may come back
// as Int64), texts by their characters. Packets have no order of their own;
// two packet values count as the same only when they are one packet.
bool SameValue(const Variant& a, const Variant& b) {
  // Two unset values are equal, and an unset value never equals a set one. This is why Write
  // stores a null over a value.
  if (IsUnset(a) || IsUnset(b)) return IsUnset(a) && IsUnset(b);
  if (IsPacketKind(a) || IsPacketKind(b))
    return IsPacketKind(a) && IsPacketKind(b) && a.Deref().Intf() == b.Deref().Intf();
  try {
    // A comparison that throws counts as "different", so Write then stores the new value.
    return CompareVariants(a, b) == kVarEqual;
  } catch (const std::exception&) {
    return false;
  }
}

std::string NameText(const Variant& v) {
  if (IsUnset(v)) return std::string();
  if (PacketPtr p = VarToPacket(v)) return p->AsString();
  try {
    return v.ToString();
  } catch (const std::exception&) {
    // A failed text conversion is turned into the same shape error that ReadGroup raises for other
    // bad input.
    throw Exception("Invalid atlas options: a group's \"Name\" is not a text");
  }
}

}  // namespace

// --- Links ----------------------------------------------------------------------

// How a group reaches its options object without keeping it alive.
struct TAtlasOptions::OwnerLink {
  Mutex mu;
  TAtlasOptions* options = nullptr;

  // TryAddRef fails once the owner's count has reached zero, so a dying owner is never revived.
  // Adopt takes over the reference TryAddRef added rather than adding another. Holding mu means
  // the destructor cannot clear options between the check and the add.
  RefPtr<TAtlasOptions> Lock() {
    std::lock_guard<std::mutex> lock(mu);
    if (!options || !options->TryAddRef()) return nullptr;
    return RefPtr<TAtlasOptions>::Adopt(options);
  }
};

// --- TAtlasOption -------------------------------------------------------------------

class TAtlasOptions::TAtlasOption : public InterfacedObject<IAtlasOption> {
 public:
  // owner_ is a strong reference, so the group lives at least as long as any handle to one of its
  // options.
  TAtlasOption(std::string name, RefPtr<TAtlasValues> owner)
      : name_(std::move(name)), owner_(std::move(owner)) {}

  std::string GetName() override { return name_; }
  Variant GetValue() override { return owner_->Read(name_); }
  void SetValue(const Variant& value) override { owner_->Write(name_, value); }
  bool IsNull() override { return IsUnset(GetValue()); }
  bool AsBoolean(bool def) override {
    // Each As* method reads the value once into v, so the unset test and the conversion see the
    // same value even if a Write runs in between.
    const Variant v = GetValue();
    return IsUnset(v) ? def : v.ToBool();
  }
  int32_t AsInteger(int32_t def) override {
    const Variant v = GetValue();
    return IsUnset(v) ? def : v.ToInt32();
  }
  std::string AsString(const std::string& def) override {
    const Variant v = GetValue();
    return IsUnset(v) ? def : v.ToString();
  }

 private:
  const std::string name_;
  const RefPtr<TAtlasValues> owner_;
};

// --- TAtlasValues -------------------------------------------------------------------

TAtlasOptions::TAtlasValues::TAtlasValues(std::string name, std::shared_ptr<OwnerLink> owner)
    : lock_(new TXSimpleRWSync("TAtlasValues")), name_(std::move(name)), owner_(std::move(owner)) {}

std::string TAtlasOptions::TAtlasValues::Name() {
  ReadLocked locked(*lock_);
  return name_;
}

// The first access adds a null entry, which raises GetCount but does not mark the group changed.
// For example, GetValue("x") on an empty group gives a count of 1, Changed stays false, and
// GroupPacket then writes "x" as Null.
RefPtr<IAtlasOption> TAtlasOptions::TAtlasValues::GetValue(std::string_view name) {
  {
    WriteLocked locked(*lock_);
    if (index_.find(name) == index_.end()) {
      index_.emplace(std::string(name), values_.size());
      values_.emplace_back(std::string(name), Variant::Null());
    }
  }
  return RefPtr<IAtlasOption>(new TAtlasOption(std::string(name), RefPtr<TAtlasValues>(this)));
}

int TAtlasOptions::TAtlasValues::GetCount() {
  ReadLocked locked(*lock_);
  return static_cast<int>(values_.size());
}

// Only the names are copied under the lock. The handles are built afterwards and resolve their
// values by name when used.
std::vector<RefPtr<IAtlasOption>> TAtlasOptions::TAtlasValues::AllValues() {
  std::vector<std::string> names;
  {
    ReadLocked locked(*lock_);
    names.reserve(values_.size());
    for (const auto& entry : values_) names.push_back(entry.first);
  }
  std::vector<RefPtr<IAtlasOption>> out;
  out.reserve(names.size());
  for (std::string& name : names)
    out.emplace_back(new TAtlasOption(std::move(name), RefPtr<TAtlasValues>(this)));
  return out;
}

Variant TAtlasOptions::TAtlasValues::Read(std::string_view option) {
  ReadLocked locked(*lock_);
  auto it = index_.find(option);
  // Reading an unknown name gives null without adding an entry, unlike GetValue.
  return it == index_.end() ? Variant::Null() : values_[it->second].second;
}

void TAtlasOptions::TAtlasValues::Write(std::string_view option, const Variant& value) {
  bool stored = false;
  {
    WriteLocked locked(*lock_);
    auto it = index_.find(option);
    if (it == index_.end()) {
      // A null written to an option not seen before adds nothing and marks nothing.
      if (!IsUnset(value)) {
        index_.emplace(std::string(option), values_.size());
        values_.emplace_back(std::string(option), value);
        stored = true;
      }
    } else if (!SameValue(values_[it->second].second, value)) {
      values_[it->second].second = value;
      stored = true;
    }
    if (stored) changed_ = true;
  }
  // The owner is notified only after the group lock is released. If the owner is already gone,
  // Lock returns null and the change stays only in the group's flag.
  if (!stored) return;
  if (RefPtr<TAtlasOptions> options = owner_->Lock()) options->OptionChanged();
}

// The name and values are copied under the read lock, and the packet is built from the copy
// without holding it.
PacketPtr TAtlasOptions::TAtlasValues::GetAsPacket() {
  std::string name;
  std::vector<std::pair<std::string, Variant>> values;
  {
    ReadLocked locked(*lock_);
    name = name_;
    values = values_;
  }
  return GroupPacket(name, values);
}

// The packet is parsed before any lock is taken, so a packet that makes ReadGroup throw leaves the
// group unchanged. A repeated option keeps its first position but takes its last value: [a=1, b=2,
// a=3] becomes [a=3, b=2].
void TAtlasOptions::TAtlasValues::SetAsPacket(const PacketPtr& packet) {
  std::string name = Name();
  std::vector<std::pair<std::string, Variant>> options;
  ReadGroup(packet, name, options);
  std::map<std::string, size_t, std::less<>> index;
  std::vector<std::pair<std::string, Variant>> values;
  for (auto& option : options) {
    auto it = index.find(option.first);
    if (it != index.end()) {
      values[it->second].second = std::move(option.second);
    } else {
      index.emplace(option.first, values.size());
      values.push_back(std::move(option));
    }
  }
  WriteLocked locked(*lock_);
  name_.swap(name);
  index_.swap(index);
  values_.swap(values);
  // Loading clears the group's flag and does not notify the owner.
  changed_ = false;
}

// --- TAtlasValuesClone ---------------------------------------------------------------

class TAtlasOptions::TAtlasValuesClone : public InterfacedObject<IAtlasOptionValues> {
 public:
  TAtlasValuesClone(RefPtr<TAtlasValues> values, RefPtr<TAtlasOptions> owner)
      : values_(std::move(values)), owner_(std::move(owner)) {}
  // The release is where a change is saved; a failure there can only be
  // reported.
  ~TAtlasValuesClone() override {
    try {
      // ReportChange does nothing when the group is unchanged, so releasing a wrapper that was
      // only read costs one atomic exchange.
      owner_->ReportChange(*values_);
    } catch (const std::exception& e) {
      DebugOutput("Atlas options group \"" + values_->Name() + "\" not saved: " + e.what());
      HandleAppException(e);
    }
  }

  std::string GetName() override { return values_->Name(); }
  RefPtr<IAtlasOption> GetValue(std::string_view name) override { return values_->GetValue(name); }
  int GetCount() override { return values_->GetCount(); }
  std::vector<RefPtr<IAtlasOption>> AllValues() override { return values_->AllValues(); }
  bool Changed() override { return values_->Changed(); }
  void ClearChanged() override { values_->ClearChanged(); }
  PacketPtr GetAsPacket() override { return values_->GetAsPacket(); }
  void Commit() override { owner_->ReportChange(*values_); }

 private:
  const RefPtr<TAtlasValues> values_;
  // Holding the owner strongly keeps it alive while any wrapper exists, so Write's Lock succeeds
  // during that time.
  const RefPtr<TAtlasOptions> owner_;
};

// --- TAtlasOptions ----------------------------------------------------------------------

TAtlasOptions::TAtlasOptions(int32_t atlas_id)
    : atlas_id_(atlas_id),
      lock_(new TXSimpleRWSync("TAtlasOptions")),
      has_groups_(atlas_id != -1),
      link_(std::make_shared<OwnerLink>()) {
  // Groups find this object through link_ only; they never hold a reference to it.
  link_->options = this;
}

TAtlasOptions::~TAtlasOptions() {
  // This runs after the reference count has reached zero. Clearing the pointer under mu makes
  // every later Lock return null instead of touching freed memory.
  std::lock_guard<std::mutex> lock(link_->mu);
  link_->options = nullptr;
}

RefPtr<IAtlasOptionValues> TAtlasOptions::GetValues(std::string_view name) {
  if (!has_groups_) return nullptr;
  RefPtr<TAtlasValues> group;
  {
    WriteLocked locked(*lock_);
    // operator[] inserts an empty slot for a new name, and the next line fills it. Concurrent
    // callers therefore share one group per name.
    RefPtr<TAtlasValues>& slot = groups_[std::string(name)];
    if (!slot) slot = RefPtr<TAtlasValues>(new TAtlasValues(std::string(name), link_));
    group = slot;
  }
  return RefPtr<IAtlasOptionValues>(new TAtlasValuesClone(group, RefPtr<TAtlasOptions>(this)));
}

void TAtlasOptions::SetValues(std::string_view name, const PacketPtr& values) {
  if (!has_groups_) return;
  // The replacement is built and read outside the lock, so a bad packet throws before the map
  // changes. Wrappers and handles already handed out keep the old group object, so their writes no
  // longer reach groups_.
  RefPtr<TAtlasValues> group(new TAtlasValues(std::string(name), link_));
  group->SetAsPacket(values);
  WriteLocked locked(*lock_);
  groups_[std::string(name)] = group;
}

// Group references are copied under the lock, and each group then builds its packet under its own
// lock.
PacketPtr TAtlasOptions::GetAsPacket() {
  std::vector<RefPtr<TAtlasValues>> groups;
  {
    ReadLocked locked(*lock_);
    for (const auto& entry : groups_) groups.push_back(entry.second);
  }
  PacketPtr list = NewPacket();
  for (const RefPtr<TAtlasValues>& group : groups) {
    PacketPtr g = group->GetAsPacket();
    list->Put(PacketAsUnknown(g.get()));
  }
  return list;
}

void TAtlasOptions::SetAsPacket(const PacketPtr& groups) {
  if (!has_groups_) return;
  // Read aside first: a list that does not read leaves the groups as they were.
  std::map<std::string, RefPtr<TAtlasValues>, std::less<>> read;
  if (groups) {
    for (const Variant& item : groups->ValuesArray()) {
      PacketPtr packet = VarToPacket(item);
      if (!packet) continue;
      // A group with an empty Name stays under the name "". A later group with the same name
      // replaces the earlier one in read.
      RefPtr<TAtlasValues> group(new TAtlasValues(std::string(), link_));
      group->SetAsPacket(packet);
      read[group->Name()] = group;
    }
  }
  // While loading_ is set, OptionChanged and GroupChanged leave changed_ alone.
  loading_ = true;
  {
    WriteLocked locked(*lock_);
    groups_.swap(read);
  }
  changed_ = false;
  loading_ = false;
  Loaded();
}

std::vector<std::string> TAtlasOptions::GroupNames() {
  std::vector<std::string> names;
  ReadLocked locked(*lock_);
  for (const auto& entry : groups_) names.push_back(entry.first);
  return names;
}

void TAtlasOptions::GroupChanged(const std::string&, const PacketPtr&) {
  if (!loading_) changed_ = true;
}

void TAtlasOptions::OptionChanged() {
  if (!loading_) changed_ = true;
}

void TAtlasOptions::ReportChange(TAtlasValues& group) {
  // TakeChanged clears the flag atomically, so when several wrappers share a group, only one of
  // them reports a given change.
  if (!group.TakeChanged()) return;
  try {
    GroupChanged(group.Name(), group.GetAsPacket());
  } catch (...) {
    // Not saved: the next release tries again.
    group.MarkChanged();
    throw;
  }
  // EndOfChange runs only after GroupChanged returned without throwing.
  EndOfChange();
}

// --- Packet form ---------------------------------------------------------------------

void TAtlasOptions::ReadGroup(const PacketPtr& packet, std::string& name,
                              std::vector<std::pair<std::string, Variant>>& options) {
  // The output is cleared first, so every early return leaves no options.
  options.clear();
  if (!packet) return;
  const std::string new_name = NameText(packet->GetPropValue("Name"));
  // An empty or missing Name keeps the caller's name. For example, SetAsPacket's "" stays "".
  if (!new_name.empty()) name = new_name;
  Variant values_value;
  // A missing or unset Values is not an error: the group simply has no options.
  if (!packet->GetProperty("Values", Variant(), values_value) || IsUnset(values_value)) return;
  PacketPtr values = VarToPacket(values_value);
  if (!values)
    throw Exception("Invalid atlas options: \"Values\" of group \"" + name + "\" is not a packet");
  // For an untyped Values packet, every item must itself be a typed packet. Any other item rejects
  // the whole group before any option is collected.
  if (!values->IsTyped()) {
    for (const Variant& item : values->Object()->Items()) {
      IPacket* option = PacketOfValue(item.Deref());
      if (!option || !option->IsTyped())
        throw Exception("Invalid atlas options: \"Values\" of group \"" + name +
                        "\" holds a value that is not an option");
    }
  }
  values->ForEachProperty([&options](const std::string& option, const Variant& value) {
    options.emplace_back(option, value);
  });
}

PacketPtr TAtlasOptions::GroupPacket(const std::string& name,
                                     const std::vector<std::pair<std::string, Variant>>& options) {
  PacketPtr group = NewPacket();
  group->AddProperty("Name", Variant(name));
  PacketPtr values = NewPacket();
  for (const auto& option : options)
    values->AddProperty(option.first, option.second.IsEmpty() ? Variant::Null() : option.second);
  group->AddProperty("Values", PacketAsValue(values.get()));
  return group;
}

}  // namespace vt
