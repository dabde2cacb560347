// The options of one atlas (a monitored network model), grouped by name, with
// change tracking: the client-side view of what the monitoring server keeps
// per atlas.
//
// Model: TAtlasOptions holds groups (TAtlasValues) by name; a group holds
// options by name. GetValues hands out the group wrapped in a
// TAtlasValuesClone, a reference-counted wrapper that forwards every read and
// write. The wrapper is the unit of saving: when its last reference goes (or
// on an explicit Commit) and the group has changed since it was last
// reported, the group is marked unchanged and the owner's GroupChanged
// notification runs once with the group's packet, then EndOfChange. Several
// wrappers of one group may be alive; the change is reported by whichever
// is released first after it.
//
// Packet form: a group is an untyped packet with the properties "Name" (text)
// and "Values" (one property per option); all groups form a list packet with
// one group packet per value. Reading a group: the group is emptied; a
// missing packet leaves it empty; a non-empty "Name" renames it (a "Name"
// that is a packet counts by its text form); each property of "Values"
// becomes an option; the group ends unchanged. Reading all groups: each
// packet value of the list becomes a group under its own name (a later one
// replaces an earlier one of the same name); values that are not packets
// are skipped.
//
// Failures: packets from outside that do not have this shape raise
// Exception with "Invalid atlas options: ..." texts; the groups in memory
// are left as they were. The destructor of a wrapper never throws: a
// failing GroupChanged is handed to the process-wide exception hook and
// the group stays changed, so that the next release reports it again.
//
// Thread-safety: every object here may be used from any thread. The options
// object and each group hold a read/write lock (named after their class);
// GroupChanged runs without either held.
#ifndef VT_SERVER_CLIENT_ATLAS_OPTIONS_H_
#define VT_SERVER_CLIENT_ATLAS_OPTIONS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/interfaces.h"
#include "common/lib/sync_objs.h"
#include "common/lib/variant.h"
#include "packets/packet.h"

namespace vt {

class IAtlasOption : public IInterface {
 public:
  virtual std::string GetName() = 0;
  // Null (or Empty) means not set.
  virtual Variant GetValue() = 0;
  // Stores `value` only when it differs from the current one (a null and a
  // non-null value always differ); a stored value marks the group changed.
  virtual void SetValue(const Variant& value) = 0;
  virtual bool IsNull() = 0;
  // The value converted, or `def` when it is null. A value that does not
  // convert raises VariantError.
  virtual bool AsBoolean(bool def) = 0;
  virtual int32_t AsInteger(int32_t def) = 0;
  virtual std::string AsString(const std::string& def) = 0;

 protected:
  ~IAtlasOption() = default;
};

class IAtlasOptionValues : public IInterface {
 public:
  virtual std::string GetName() = 0;
  // The option, made null on first access.
  virtual RefPtr<IAtlasOption> GetValue(std::string_view name) = 0;
  virtual int GetCount() = 0;
  // Every option, in the order they were first seen.
  virtual std::vector<RefPtr<IAtlasOption>> AllValues() = 0;
  virtual bool Changed() = 0;
  virtual void ClearChanged() = 0;
  // The group packet {"Name", "Values"}.
  virtual PacketPtr GetAsPacket() = 0;
  // Reports a pending change now, as the release would, and passes on what
  // the report throws (the group then stays changed).
  virtual void Commit() = 0;

 protected:
  ~IAtlasOptionValues() = default;
};

class IAtlasOptions : public IInterface {
 public:
  virtual int32_t GetAtlasId() = 0;
  // The group (made empty on first access), wrapped; null for atlas -1,
  // which has no groups.
  virtual RefPtr<IAtlasOptionValues> GetValues(std::string_view name) = 0;
  // Replaces the group `name` from a group packet; nothing is reported.
  virtual void SetValues(std::string_view name, const PacketPtr& values) = 0;
  // The list packet of all groups.
  virtual PacketPtr GetAsPacket() = 0;
  // Replaces all groups from a list packet.
  virtual void SetAsPacket(const PacketPtr& groups) = 0;

 protected:
  ~IAtlasOptions() = default;
};

class IAtlasOptionsEx : public IAtlasOptions {
 public:
  // True when a group changed since the last load or ClearChanged.
  virtual bool Changed() = 0;
  virtual void ClearChanged() = 0;
  virtual std::vector<std::string> GroupNames() = 0;

 protected:
  ~IAtlasOptionsEx() = default;
};

class TAtlasOptions : public InterfacedObject<IAtlasOptionsEx> {
 public:
  class TAtlasValues;
  class TAtlasOption;
  class TAtlasValuesClone;

  // Atlas -1 has no group dictionary.
  explicit TAtlasOptions(int32_t atlas_id);
  ~TAtlasOptions() override;

  int32_t GetAtlasId() override { return atlas_id_; }
  RefPtr<IAtlasOptionValues> GetValues(std::string_view name) override;
  void SetValues(std::string_view name, const PacketPtr& values) override;
  PacketPtr GetAsPacket() override;
  void SetAsPacket(const PacketPtr& groups) override;
  bool Changed() override { return changed_.load(); }
  void ClearChanged() override { changed_ = false; }
  std::vector<std::string> GroupNames() override;

  // The packet forms on their own.
  // Throws Exception for a group packet of the wrong shape.
  static void ReadGroup(const PacketPtr& packet, std::string& name,
                        std::vector<std::pair<std::string, Variant>>& options);
  static PacketPtr GroupPacket(const std::string& name,
                               const std::vector<std::pair<std::string, Variant>>& options);

 protected:
  // After SetAsPacket has read all groups.
  virtual void Loaded() {}
  // After a released wrapper's GroupChanged.
  virtual void EndOfChange() {}
  // A released wrapper's group had changed: `group` is its packet. Base:
  // marks the options changed unless loading.
  virtual void GroupChanged(const std::string& name, const PacketPtr& group);

 private:
  struct OwnerLink;
  friend class TAtlasValues;
  friend class TAtlasValuesClone;
  void OptionChanged();
  void ReportChange(TAtlasValues& group);

  const int32_t atlas_id_;
  RefPtr<TXSimpleRWSync> lock_;
  bool has_groups_;
  std::map<std::string, RefPtr<TAtlasValues>, std::less<>> groups_;  // under lock_
  std::atomic<bool> changed_{false};
  std::atomic<bool> loading_{false};
  std::shared_ptr<OwnerLink> link_;
};

// One group. Its options live in it; the IAtlasOption handed out is a handle
// (the group and the option's name), so a handle kept after the group was
// re-read sees the new value.
class TAtlasOptions::TAtlasValues : public InterfacedObject<IInterface> {
 public:
  TAtlasValues(std::string name, std::shared_ptr<OwnerLink> owner);

  std::string Name();
  RefPtr<IAtlasOption> GetValue(std::string_view name);
  int GetCount();
  std::vector<RefPtr<IAtlasOption>> AllValues();
  bool Changed() const { return changed_.load(); }
  void ClearChanged() { changed_ = false; }
  // Swaps the changed flag off; true when it was on.
  bool TakeChanged() { return changed_.exchange(false); }
  void MarkChanged() { changed_ = true; }
  PacketPtr GetAsPacket();
  // The reading rule of a group packet; the group ends unchanged.
  void SetAsPacket(const PacketPtr& packet);

  Variant Read(std::string_view option);
  void Write(std::string_view option, const Variant& value);

 private:
  RefPtr<TXSimpleRWSync> lock_;
  std::string name_;                                     // under lock_
  std::map<std::string, size_t, std::less<>> index_;     // under lock_
  std::vector<std::pair<std::string, Variant>> values_;  // under lock_
  std::atomic<bool> changed_{false};
  const std::shared_ptr<OwnerLink> owner_;
};

}  // namespace vt

#endif  // VT_SERVER_CLIENT_ATLAS_OPTIONS_H_
