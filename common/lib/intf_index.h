// Indexes of interfaces: each interface is stored with its key in a
// container object that the index owns, in a TIndexList sorted by that key.
// TStrIntfIndex takes the key from the interface itself (StrIndexKey).
//
// Thread-safety: as the key list's (object_index.h); lookups by key take the
// read side of its lock, Remove by interface the write side.
#ifndef VT_COMMON_LIB_INTF_INDEX_H_
#define VT_COMMON_LIB_INTF_INDEX_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/lib/exceptions.h"
#include "common/lib/interfaces.h"
#include "common/lib/object_index.h"

namespace vt {

// One stored pair of an interface index: a plain record.
template <class K, class I>
struct TIntfContainerObj {
  TIntfContainerObj(K key, RefPtr<I> value) : hash(std::move(key)), intf(std::move(value)) {}
  K hash;
  RefPtr<I> intf;
};

// Interfaces indexed by a key, each stored with its key in a container
// object the list owns. The key list is made by the subclass.
template <class K, class I>
class TBaseIntfIndex {
 public:
  using Container = TIntfContainerObj<K, I>;
  using KeyList = TIndexList<K, Container>;

  virtual ~TBaseIntfIndex() = default;
  TBaseIntfIndex(const TBaseIntfIndex&) = delete;
  TBaseIntfIndex& operator=(const TBaseIntfIndex&) = delete;

  // The index stored at, or -1 when the list refused the pair.
  int Add(const K& hash, RefPtr<I> intf) {
    auto container = std::make_unique<Container>(hash, std::move(intf));
    const int index = list_->Add(hash, container.get());
    if (index >= 0) container.release();  // the list owns it now
    return index;
  }
  void Remove(const K& hash) { list_->Remove(hash); }
  // Looks up by key, under the read lock.
  RefPtr<I> GetItemByIndex(const K& hash) {
    typename KeyList::ReadGuard guard(list_.get());
    int index;
    if (list_->Find(hash, index)) return list_->GetItem(index)->intf;
    return nullptr;
  }
  RefPtr<I> GetItem(int index) { return list_->GetItem(index)->intf; }
  void GetData(int index, K& hash, RefPtr<I>& intf) {
    typename KeyList::ReadGuard guard(list_.get());
    Container* c = list_->GetItem(index);
    hash = c->hash;
    intf = c->intf;
  }
  void SetItem(int index, RefPtr<I> intf) { list_->GetItem(index)->intf = std::move(intf); }
  bool Find(const K& hash, int& index) { return list_->Find(hash, index); }
  bool Find(const K& hash, int& index, int& len) { return list_->Find(hash, index, len); }
  bool TryGetValue(const K& hash, RefPtr<I>& intf) {
    typename KeyList::ReadGuard guard(list_.get());
    Container* c = nullptr;
    const bool found = list_->TryGetValue(hash, c);
    intf = found ? c->intf : nullptr;
    return found;
  }
  // on_found sees each stored interface with the key; on_add gets the key and
  // may return an interface to store.
  bool OnValue(const K& hash, const std::function<void(const RefPtr<I>&)>& on_found,
               const std::function<RefPtr<I>(const K&)>& on_add) {
    typename KeyList::OnFoundFn found_each;
    if (on_found) found_each = [&](Container* c) { on_found(c->intf); };
    typename KeyList::OnAddFn make;
    if (on_add)
      make = [&]() -> Container* {
        RefPtr<I> intf = on_add(hash);
        return intf ? new Container(hash, std::move(intf)) : nullptr;
      };
    return list_->OnValue(hash, found_each, make);
  }

  int Count() const { return list_->Count(); }
  TDuplicates Duplicates() const { return list_->Duplicates(); }
  void SetDuplicates(TDuplicates d) { list_->SetDuplicates(d); }
  void Lock() { list_->Lock(); }
  void Unlock() { list_->Unlock(); }
  void LockRead() { list_->LockRead(); }
  void UnlockRead() { list_->UnlockRead(); }
  int Capacity() const { return list_->Capacity(); }
  void SetCapacity(int n) { list_->SetCapacity(n); }
  void Clear() { list_->Clear(); }
  void Delete(int index) { list_->Delete(index); }
  void BeginUpdate() { list_->BeginUpdate(); }
  void EndUpdate() { list_->EndUpdate(); }

 protected:
  explicit TBaseIntfIndex(std::unique_ptr<KeyList> list) : list_(std::move(list)) {
    list_->SetOnGetValue([](TIndexList<K, Container>*, Container* c) { return c->hash; });
  }
  KeyList& List() { return *list_; }

  std::unique_ptr<KeyList> list_;
};

// An interface index whose key comes from the interface itself.
template <class K, class I>
class THashedIntfIndex : public TBaseIntfIndex<K, I> {
  using Base = TBaseIntfIndex<K, I>;

 public:
  using Base::Add;
  using Base::Find;
  using Base::Remove;

  int Add(RefPtr<I> intf) {
    const K hash = GetIntfHash(intf.get());
    return Base::Add(hash, std::move(intf));
  }
  // Under dupAccept the first container holding this very interface goes;
  // otherwise the item found under the interface's key.
  void Remove(I* intf) {
    auto& list = this->List();
    typename Base::KeyList::WriteGuard guard(&list);
    if (list.Duplicates() == dupAccept) {
      for (int i = 0; i < list.Count(); ++i)
        if (list.GetItem(i)->intf.get() == intf) {
          list.Delete(i);
          break;
        }
    } else {
      int index;
      if (list.Find(GetIntfHash(intf), index)) list.Delete(index);
    }
  }
  bool Find(I* intf, int& index) { return Base::Find(GetIntfHash(intf), index); }
  bool Find(I* intf, int& index, int& len) { return Base::Find(GetIntfHash(intf), index, len); }

 protected:
  using Base::Base;
  virtual K GetIntfHash(I* intf) = 0;
};

// {9CED4FC2-8D15-4090-A41E-060AF1EDB998}: what an object stored in a
// TStrIntfIndex implements to give its key.
class StrIndexKey : public IInterface {
 public:
  virtual std::string GetIndexKey() = 0;
};

template <class I>
class TStrIntfIndex : public THashedIntfIndex<std::string, I> {
  using Base = THashedIntfIndex<std::string, I>;
  using Container = typename Base::Container;

 public:
  // lock == nullptr: the key list makes its own lock.
  explicit TStrIntfIndex(RefPtr<IReadWriteSyncEx> lock = nullptr)
      : Base(std::make_unique<TStrIndex<Container>>(true, std::move(lock))) {}
  explicit TStrIntfIndex(NoLock) : Base(std::make_unique<TStrIndex<Container>>(true, NoLock{})) {}

  bool CaseSensitive() { return Keys().CaseSensitive(); }
  void SetCaseSensitive(bool value) { Keys().SetCaseSensitive(value); }

 protected:
  std::string GetIntfHash(I* intf) override {
    auto* key = dynamic_cast<StrIndexKey*>(intf);
    if (!key) throw Exception("Interface not supported");
    return key->GetIndexKey();
  }

 private:
  TStrIndex<Container>& Keys() { return static_cast<TStrIndex<Container>&>(this->List()); }
};

}  // namespace vt

#endif  // VT_COMMON_LIB_INTF_INDEX_H_
