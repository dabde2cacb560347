// Sorted indexes over objects by a key computed from each object: lookups are
// bisection searches; a duplicate policy decides what happens to equal keys;
// a bulk-update mode appends without sorting and sorts once at its end (or
// on the first lookup made meanwhile); an owning list frees what it removes
// (through ReleaseObject, so reference-counted objects lose one reference).
//
// Which of several equal keys a search finds and which one de-duplication
// keeps follow from the exact bisection and quicksort below; callers depend
// on that, so neither may be replaced by a library algorithm.
//
// Thread-safety: writers (Add, Insert, Delete, Remove, Clear, Rebuild,
// OnValue, ExtractByIndex, the update brackets) take the write side of the
// list's lock; Exists and ForEach the read side. TryGetValue, FindValue,
// GetItem, Count and enumeration take none: bracket them with
// LockRead/UnlockRead or Lock/Unlock when other threads may write. With the
// default lock (a TXSimpleRWSync) both sides are one re-entrant section, so
// callbacks of ForEach and OnValue may call back into the list. A list made
// with NoLock has no lock at all and must be guarded by its user.
#ifndef VT_COMMON_LIB_OBJECT_INDEX_H_
#define VT_COMMON_LIB_OBJECT_INDEX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/lib/class_name.h"
#include "common/lib/exceptions.h"
#include "common/lib/interfaces.h"
#include "common/lib/ref_cnt.h"
#include "common/lib/sync_objs.h"

namespace vt {

// An item's key compared with a sought key.
enum IndexCompare { kLess = 0, kEqual = 1, kGreater = 2 };

enum TDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

enum CollectionNotification { kAdded, kExtracted, kRemoved };

// Marker for the constructors that make a list without any lock.
struct NoLock {};

template <class T>
class TCommonIndexList;

// The storage of a TCommonIndexList: passes every change to its owner list
// and applies the ownership policy. Not thread-safe on its own.
template <class T>
class TIndexObjectList {
 public:
  TIndexObjectList(TCommonIndexList<T>* owner, bool owns_objects)
      : owner_(owner), owns_objects_(owns_objects) {}
  ~TIndexObjectList() = default;
  TIndexObjectList(const TIndexObjectList&) = delete;
  TIndexObjectList& operator=(const TIndexObjectList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  int Capacity() const { return static_cast<int>(items_.capacity()); }
  void Grow(int capacity) {
    if (capacity > Capacity()) items_.reserve(static_cast<size_t>(capacity));
  }
  T* Get(int index) const { return items_[static_cast<size_t>(index)]; }
  int IndexOf(const T* item) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == item) return static_cast<int>(i);
    return -1;
  }

  void Insert(int index, T* item) {
    items_.insert(items_.begin() + index, item);
    Notify(item, kAdded);
  }
  void Append(T* item) { Insert(Count(), item); }
  // The item leaves the storage before ownership frees it.
  void Delete(int index) {
    T* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    Notify(item, kRemoved);
  }
  T* Extract(int index) {
    T* item = items_[static_cast<size_t>(index)];
    items_.erase(items_.begin() + index);
    Notify(item, kExtracted);
    return item;
  }
  void Exchange(int a, int b) {
    std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
  }
  // Removes everything; large storage is given back.
  void Clear() {
    std::vector<T*> old;
    if (items_.capacity() >= 32)
      old.swap(items_);
    else {
      old = items_;
      items_.clear();
    }
    for (T* item : old) Notify(item, kRemoved);
  }

  bool OwnsObjects() const { return owns_objects_; }
  void SetOwnsObjects(bool owns) { owns_objects_ = owns; }

  // Frees an object handed to an owning list that could not take it.
  void Dispose(T* item) {
    if (!owns_objects_ || !item) return;
    if constexpr (std::is_polymorphic_v<T>) {
      if (dynamic_cast<IRefCnt*>(item)) {
        ReleaseObject(item);
        return;
      }
    }
    if constexpr (std::is_destructible_v<T>) delete item;
  }

 private:
  void Notify(T* item, CollectionNotification action);

  TCommonIndexList<T>* const owner_;
  bool use_free_ = true;
  bool checked_ = false;  // whether the items were examined for IRefCnt
  bool ref_counted_ = false;
  bool owns_objects_;
  std::vector<T*> items_;
};

template <class T>
class TCommonIndexList {
 public:
  // lock == nullptr: the list makes its own TXSimpleRWSync, named after the
  // list's class.
  explicit TCommonIndexList(bool owns_objects, RefPtr<IReadWriteSyncEx> lock = nullptr)
      : list_(this, owns_objects), lock_(std::move(lock)), own_lock_(!lock_) {}
  TCommonIndexList(bool owns_objects, NoLock) : list_(this, owns_objects), own_lock_(false) {}
  virtual ~TCommonIndexList() {
    list_.Clear();
    lock_.reset();
  }
  TCommonIndexList(const TCommonIndexList&) = delete;
  TCommonIndexList& operator=(const TCommonIndexList&) = delete;

  void Lock() {
    if (IReadWriteSyncEx* l = LockObject()) l->BeginWrite();
  }
  void Unlock() {
    if (IReadWriteSyncEx* l = LockObject()) l->EndWrite();
  }
  void LockRead() {
    if (IReadWriteSyncEx* l = LockObject()) l->BeginRead();
  }
  void UnlockRead() {
    if (IReadWriteSyncEx* l = LockObject()) l->EndRead();
  }
  // The list is unlocked from now on. Only while no other thread uses it.
  void RemoveLocking() {
    LockObject();
    lock_.reset();
    own_lock_ = false;
  }
  // The lock in use, or nullptr.
  RefPtr<IReadWriteSyncEx> GetLock() { return RefPtr<IReadWriteSyncEx>(LockObject()); }

  void BeginUpdate() {
    WriteGuard guard(this);
    if (updating_ == 0) {
      index_valid_ = true;
      build_count_ = 0;
    }
    ++updating_;
  }
  void EndUpdate() {
    WriteGuard guard(this);
    if (updating_ > 0) --updating_;
    if (updating_ == 0 && list_.Count() > 1 && !index_valid_) Rebuild();
  }

  // Appends (the sorted lists insert by key instead); the index or -1.
  virtual int Add(T* object) {
    WriteGuard guard(this);
    list_.Append(object);
    index_valid_ = false;
    return list_.Count() - 1;
  }
  void Insert(int index, T* item) {
    WriteGuard guard(this);
    if (index < 0 || index > list_.Count()) throw ArgumentOutOfRange();
    list_.Insert(index, item);
    index_valid_ = false;
  }
  virtual void Delete(int index) {
    WriteGuard guard(this);
    CheckIndex(index);
    list_.Delete(index);
  }
  // Removes the first occurrence of this very object.
  virtual void Remove(T* object) {
    WriteGuard guard(this);
    const int index = list_.IndexOf(object);
    if (index >= 0) {
      list_.Delete(index);
      index_valid_ = false;
    }
  }
  virtual void Clear() { ClearItems(); }

  // Replaces the contents with the source's objects, in order, then sorts
  // (unless in update mode). Ownership applies to what is dropped.
  void BuildIndex(TCommonIndexList<T>& source) {
    std::vector<T*> items;
    {
      ReadGuard guard(&source);
      for (int i = 0; i < source.Count(); ++i) items.push_back(source.list_.Get(i));
    }
    BuildIndex(items);
  }
  void BuildIndex(const std::vector<T*>& source) {
    WriteGuard guard(this);
    list_.Clear();
    list_.Grow(static_cast<int>(source.size()));
    for (T* item : source) list_.Append(item);
    index_valid_ = false;
    if (updating_ == 0) Rebuild();
  }

  // Sorts by key and applies the duplicate policy (base: only marks the
  // index valid).
  virtual void Rebuild() {
    WriteGuard guard(this);
    ++build_count_;
    index_valid_ = true;
  }

  T* GetItem(int index) const {
    CheckIndex(index);
    return list_.Get(index);
  }
  T* operator[](int index) const { return GetItem(index); }
  int IndexOf(const T* item) const { return list_.IndexOf(item); }
  int Count() const { return list_.Count(); }
  int Capacity() const { return list_.Capacity(); }
  // Grows the storage; never shrinks it.
  void SetCapacity(int capacity) { list_.Grow(capacity); }
  bool OwnsObjects() const { return list_.OwnsObjects(); }
  void SetOwnsObjects(bool owns) { list_.SetOwnsObjects(owns); }
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates d) { duplicates_ = d; }
  bool IsUpdating() const { return updating_ > 0; }
  bool IndexValid() const { return index_valid_; }
  uint32_t BuildCount() const { return build_count_; }

  // Forward enumeration by position, without a lock; it stops at the current
  // end of the list at every step.
  class Iterator {
   public:
    Iterator(const TCommonIndexList* list, int index) : list_(list), index_(index) {}
    T* operator*() const { return list_->list_.Get(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator&) const { return index_ < list_->Count(); }

   private:
    const TCommonIndexList* list_;
    int index_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, 0); }

  // Exception-safe brackets of Lock/Unlock and LockRead/UnlockRead.
  class WriteGuard {
   public:
    explicit WriteGuard(TCommonIndexList* list) : list_(list) { list_->Lock(); }
    ~WriteGuard() { list_->Unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    TCommonIndexList* list_;
  };
  class ReadGuard {
   public:
    explicit ReadGuard(TCommonIndexList* list) : list_(list) { list_->LockRead(); }
    ~ReadGuard() { list_->UnlockRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    TCommonIndexList* list_;
  };

 protected:
  friend class TIndexObjectList<T>;

  // Sees every change of the storage before ownership applies.
  virtual void Notify(T* item, CollectionNotification action) {}

  void CheckIndex(int index) const {
    if (index < 0 || index >= list_.Count()) throw ArgumentOutOfRange();
  }

  TIndexObjectList<T> list_;
  uint32_t updating_ = 0;
  TDuplicates duplicates_ = dupIgnore;
  bool index_valid_ = true;
  uint32_t build_count_ = 0;

 private:
  // The list's own lock is made at first use, when the class name of the
  // complete object is known.
  IReadWriteSyncEx* LockObject() {
    if (own_lock_)
      std::call_once(lock_made_, [this] {
        lock_ = RefPtr<IReadWriteSyncEx>(new TXSimpleRWSync(ClassName(*this)));
      });
    return lock_.get();
  }
  void ClearItems() {
    WriteGuard guard(this);
    list_.Clear();
    index_valid_ = true;
  }

  RefPtr<IReadWriteSyncEx> lock_;
  bool own_lock_;
  std::once_flag lock_made_;
};

template <class T>
void TIndexObjectList<T>::Notify(T* item, CollectionNotification action) {
  owner_->Notify(item, action);
  if (!owns_objects_ || !use_free_) return;
  if (action == kAdded && !checked_) {
    checked_ = true;
    if constexpr (std::is_polymorphic_v<T>) ref_counted_ = dynamic_cast<IRefCnt*>(item) != nullptr;
  } else if (action == kRemoved && item) {
    if (ref_counted_) {
      ReleaseObject(item);
    } else {
      if constexpr (std::is_destructible_v<T>) delete item;
    }
  }
}

// A TCommonIndexList kept sorted by the key K of each object.
template <class K, class T>
class TIndexList : public TCommonIndexList<T> {
  using Base = TCommonIndexList<T>;

 public:
  using KeyFunction = std::function<K(TIndexList* list, T* object)>;
  using OnFoundFn = std::function<void(T* object)>;
  using OnAddFn = std::function<T*()>;

  using Base::Base;
  using Base::Count;

  void SetOnGetValue(KeyFunction f) { on_get_value_ = std::move(f); }
  const KeyFunction& OnGetValue() const { return on_get_value_; }

  int Add(T* object) override { return Add(KeyOf(object), object); }

  // The index the object was stored at, or -1 when the policy refused it
  // (dupError raises instead).
  int Add(const K& value, T* object) {
    typename Base::WriteGuard guard(this);
    bool found;
    int position;
    if (this->updating_ > 0) {
      position = Count();
      found = this->duplicates_ != dupAccept && this->list_.IndexOf(object) >= 0;
    } else {
      found = Find(value, position);
    }
    int result = -1;
    if (this->duplicates_ == dupAccept || (!found && position >= 0 && position <= Count())) {
      const int existing = found && this->OwnsObjects() ? this->list_.IndexOf(object) : -1;
      if (existing >= 0) {
        result = existing;
      } else {
        this->list_.Insert(position, object);
        result = position;
        if (this->updating_ > 0) this->index_valid_ = false;
      }
    }
    if (found && this->duplicates_ == dupError) throw Exception("Attempt to add duplicate object!");
    return result;
  }

  // By key from 100 items up (outside update mode and dupAccept): only when
  // the key leads to this very object; otherwise by identity.
  void Remove(T* object) override {
    typename Base::WriteGuard guard(this);
    if (this->updating_ == 0 && this->duplicates_ != dupAccept && Count() >= 100) {
      int position;
      if (Find(KeyOf(object), position)) {
        if (this->list_.Get(position) == object) this->list_.Delete(position);
        return;
      }
    }
    Base::Remove(object);
  }

  // Removes every item with that key; not allowed in update mode.
  void Remove(const K& value) {
    typename Base::WriteGuard guard(this);
    if (this->updating_ > 0) throw Exception("Can't remove by key");
    int index, end_index;
    if (FindRange(value, index, end_index))
      for (int i = end_index; i >= index; --i) this->list_.Delete(i);
  }

  bool Exists(const K& value) {
    typename Base::ReadGuard guard(this);
    int index;
    return Find(value, index);
  }

  // index: the position found, or where the key would be inserted.
  bool Find(const K& value, int& index) {
    if (this->updating_ > 0 && !this->index_valid_) Rebuild();
    int low = 0;
    int high = Count() - 1;
    bool equal = false;
    while (high >= low) {
      const int middle =
          static_cast<int>((static_cast<uint32_t>(low) + static_cast<uint32_t>(high)) >> 1);
      const IndexCompare c = Compare(KeyAt(middle), value);
      if (c == kLess) {
        low = middle + 1;
      } else if (c == kGreater) {
        high = middle - 1;
      } else {
        low = middle;
        equal = true;
        break;
      }
    }
    index = low;
    return equal && index >= 0 && index < Count();
  }

  // First and last position of the key (the same position unless dupAccept).
  // When not found, end_index = index - 1.
  bool FindRange(const K& value, int& index, int& end_index) {
    const bool found = Find(value, index);
    if (!found) {
      end_index = index - 1;
      return false;
    }
    end_index = index;
    if (this->duplicates_ == dupAccept) {
      while (index > 0 && Compare(KeyAt(index - 1), value) == kEqual) --index;
      while (end_index < Count() - 1 && Compare(KeyAt(end_index + 1), value) == kEqual) ++end_index;
    }
    return true;
  }
  // len: the number of items with the key.
  bool Find(const K& value, int& index, int& len) {
    int end_index;
    const bool found = FindRange(value, index, end_index);
    len = end_index - index + 1;
    return found;
  }
  bool Find(T* item, int& index) { return Find(KeyOf(item), index); }
  bool Find(T* item, int& index, int& len) { return Find(KeyOf(item), index, len); }

  // Not for dupAccept lists (an assertion fails); takes no lock.
  virtual bool TryGetValue(const K& value, T*& object) {
    if (this->duplicates_ == dupAccept)
      throw AssertionFailed("List allow duplicates - Use OnValue instead",
                            "common\\lib\\uObjectIndex", 1125);
    int index;
    if (Find(value, index)) {
      object = this->list_.Get(index);
      return true;
    }
    object = nullptr;
    return false;
  }

  // Find-or-create under one lock: on_found sees every item with the key;
  // when there is none, on_add may make one, whose key must be value.
  virtual bool OnValue(const K& value, const OnFoundFn& on_found, const OnAddFn& on_add) {
    typename Base::WriteGuard guard(this);
    int index, end_index;
    const bool found = FindRange(value, index, end_index);
    if (found) {
      if (on_found)
        for (int i = index; i <= end_index; ++i) on_found(this->list_.Get(i));
    } else if (on_add) {
      if (T* object = on_add()) {
        if (Compare(KeyOf(object), value) != kEqual) {
          // An owning list was given the object: it must not leak.
          this->list_.Dispose(object);
          throw AssertionFailed("Invalid index key", "common\\lib\\uObjectIndex", 1005);
        }
        this->list_.Insert(index, object);
        this->index_valid_ = false;
      }
    }
    return found;
  }

  virtual void ForEach(const std::function<void(T*)>& each) {
    typename Base::ReadGuard guard(this);
    for (int i = 0; i < Count(); ++i) each(this->list_.Get(i));
  }

  // The first item for which predicate holds; no lock.
  virtual T* FindValue(const std::function<bool(T*)>& predicate) {
    for (int i = 0; i < Count(); ++i)
      if (predicate(this->list_.Get(i))) return this->list_.Get(i);
    return nullptr;
  }

  // Takes the item out without freeing it.
  T* ExtractByIndex(int index) {
    typename Base::WriteGuard guard(this);
    this->CheckIndex(index);
    return this->list_.Extract(index);
  }

  void Rebuild() override {
    typename Base::WriteGuard guard(this);
    if (Count() > 0) QuickSort(0, Count() - 1);
    RemoveDuplicates();
    ++this->build_count_;
    this->index_valid_ = true;
  }

 protected:
  virtual K KeyOf(T* object) {
    if (!on_get_value_)
      throw Exception("Function _Value must be overriden or OnGetValue must be set.");
    return on_get_value_(this, object);
  }
  // An item's key (a) against a sought key (b).
  virtual IndexCompare Compare(const K& a, const K& b) const = 0;

  // Under dupIgnore, the first of each run of equal keys stays.
  virtual void RemoveDuplicates() {
    if (this->duplicates_ != dupIgnore) return;
    for (int i = Count() - 1; i > 0; --i)
      if (Compare(KeyAt(i), KeyAt(i - 1)) == kEqual) this->list_.Delete(i);
  }

 private:
  K KeyAt(int index) { return KeyOf(this->list_.Get(index)); }

  void QuickSort(int left, int right) {
    int i;
    do {
      i = left;
      int j = right;
      int pivot_index = (left + right) >> 1;
      K pivot = KeyAt(pivot_index);
      do {
        while (Compare(KeyAt(i), pivot) == kLess) ++i;
        while (Compare(KeyAt(j), pivot) == kGreater) --j;
        if (i <= j) {
          if (i != j) this->list_.Exchange(i, j);
          if (pivot_index == i)
            pivot_index = j;
          else if (pivot_index == j)
            pivot_index = i;
          pivot = KeyAt(pivot_index);
          ++i;
          --j;
        }
      } while (i <= j);
      if (left < j) QuickSort(left, j);
      left = i;
    } while (i < right);
  }

  KeyFunction on_get_value_;
};

// Ordinal comparison of the two texts, or with ASCII letters folded.
IndexCompare CompareStrOrdinal(std::string_view a, std::string_view b);
IndexCompare CompareStrAsciiNoCase(std::string_view a, std::string_view b);

template <class T>
class TStrIndex : public TIndexList<std::string, T> {
 public:
  using TIndexList<std::string, T>::TIndexList;

  bool CaseSensitive() const { return case_sensitive_; }
  // Swaps the comparison only; the order already stored is kept.
  void SetCaseSensitive(bool value) {
    case_sensitive_ = value;
    compare_ = value ? &CompareStrOrdinal : &CompareStrAsciiNoCase;
  }

 protected:
  IndexCompare Compare(const std::string& a, const std::string& b) const override {
    return compare_(a, b);
  }

 private:
  IndexCompare (*compare_)(std::string_view, std::string_view) = &CompareStrAsciiNoCase;
  bool case_sensitive_ = false;
};

template <class T>
class TIntIndex : public TIndexList<int32_t, T> {
 public:
  using TIndexList<int32_t, T>::TIndexList;

 protected:
  IndexCompare Compare(const int32_t& a, const int32_t& b) const override {
    return a < b ? kLess : (a > b ? kGreater : kEqual);
  }
};

}  // namespace vt

#endif  // VT_COMMON_LIB_OBJECT_INDEX_H_
