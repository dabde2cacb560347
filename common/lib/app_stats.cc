/*
 * Keeps named statistics counters. Each TAppStatData guards its record with its own mutex, and
 * TAppStatDataList indexes live counters by name and drops a counter when its last reference goes.
 * TCustomStatsRegistry adds a set of persistent counters that stay until deleted. TAppStatRegistry
 * reaches the process-wide registry through g_registry and falls back to a shared dummy counter
 * when there is none, so callers always get a counter. InitAppStatistics creates the registry and
 * installs ReportAppException, which counts each exception by message; DoneAppStatistics undoes
 * both.
 */
#include "common/lib/app_stats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/lib/app_exception.h"
#include "common/lib/ticks.h"
#include "platform/debug_output.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/scope_exit.h"
#include "platform/thread.h"

namespace vt {

void TAppStatCounterRec::Clear() {
  LastChanged = 0;
  LastChecked = 0;
  Changes = 0;
  Value.Clear();
  Info.Clear();
  StatType = stCounter;
}

namespace {

// Nanoseconds from the steady clock, used by the high-resolution stamps and timers.
int64_t HighResNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TAppStatDataList;

// One counter. A registered counter unregisters itself when its last
// reference goes; a counter whose count has reached 0 is never taken again,
// so exactly one thread destroys it.
class TAppStatData : public InterfacedObject<IAppStatCounter> {
 public:
  TAppStatData(std::string name, TAppStatDataList* owner);

  int32_t Release() noexcept override;
  std::string GetIndexKey() override { return data_.Name; }
  const std::string& Name() const { return data_.Name; }

  void IncOne() override { Step(1); }
  void DecOne() override { Step(-1); }
  void Inc(int64_t v) override { Add(v); }
  void Dec(int64_t v) override { Add(-v); }
  void TimeStamp() override {
    std::lock_guard<std::mutex> lock(mu_);
    Changed();
    data_.Value = Variant(data_.LastChanged);
    data_.StatType = stTimeStamp;
  }
  // Only LastChanged records the start. StopTimer measures from it and does not call Changed, so
  // the start time stays in LastChanged.
  void StartTimer() override {
    std::lock_guard<std::mutex> lock(mu_);
    Changed();
  }
  void StopTimer() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The tick difference is taken modulo 2^32: a timer started at tick 2000 and stopped at 5000
    // gives 3000 ms.
    data_.Value =
        Variant(static_cast<int64_t>(static_cast<uint32_t>(TickNow() - data_.LastChanged)));
    data_.StatType = stTimerMs;
  }
  void HighResTimeStamp() override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Value = Variant(HighResNow());
    data_.StatType = stTimeStamp;
    Changed();
  }
  void StartHighResTimer() override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Value = Variant(HighResNow());
    Changed();
  }
  double StopHighResTimer() override {
    std::lock_guard<std::mutex> lock(mu_);
    // The start value is in nanoseconds: a difference of 2,500,000 gives 2.5 ms, which also
    // replaces the value.
    const double ms = static_cast<double>(HighResNow() - AsInt64()) / 1e6;
    data_.Value = Variant(ms);
    data_.StatType = stTimerMs;
    return ms;
  }
  int64_t IVal() override {
    std::lock_guard<std::mutex> lock(mu_);
    return data_.Value.ToInt64();
  }
  Variant Val() override {
    std::lock_guard<std::mutex> lock(mu_);
    return data_.Value;
  }
  void Val(int64_t v) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Value = Variant(v);
    Changed();
  }
  bool Max(double v) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A non-double value is converted first; v must be strictly greater, so an equal value or NaN
    // changes nothing.
    if (data_.Value.DerefType() != kVarDouble) data_.Value = Variant(data_.Value.ToDouble());
    if (!(v > data_.Value.RawDouble())) return false;
    data_.Value = Variant(v);
    Changed();
    return true;
  }
  bool Max(int64_t v) override { return Extreme(v, true, nullptr); }
  bool Min(int64_t v) override { return Extreme(v, false, nullptr); }
  bool MaxInfo(int64_t v, const Variant& info) override { return Extreme(v, true, &info); }
  bool MinInfo(int64_t v, const Variant& info) override { return Extreme(v, false, &info); }
  void Val(const Variant& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Value = v;
    if (v.IsString()) data_.StatType = stText;
    Changed();
  }
  void SetInfo(const Variant& info) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Info = info;
  }
  void GetData(TAppStatCounterRec& rec) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.LastChecked = TickNow();
    rec = data_;
  }
  void SetData(const TAppStatCounterRec& rec) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter keeps its own name, since the index finds it by that name.
    std::string name = std::move(data_.Name);
    data_ = rec;
    data_.Name = std::move(name);
  }

 private:
  void Changed() {
    ++data_.Changes;
    data_.LastChanged = TickNow();
  }
  // The value as a 64-bit integer, converted in place when it is not one.
  int64_t AsInt64() {
    if (data_.Value.DerefType() != kVarInt64) data_.Value = Variant(data_.Value.ToInt64());
    return data_.Value.RawI64();
  }
  void Step(int64_t d) {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Value = Variant(AsInt64() + d);
    Changed();
  }
  void Add(int64_t d) {
    std::lock_guard<std::mutex> lock(mu_);
    // A 64-bit value is added to directly; any other value is combined by VarAdd rather than
    // converted.
    if (data_.Value.DerefType() == kVarInt64)
      data_.Value = Variant(data_.Value.RawI64() + d);
    else
      data_.Value = VarAdd(data_.Value, Variant(d));
    Changed();
  }
  bool Extreme(int64_t v, bool greater, const Variant* info) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t current = AsInt64();
    // Only a strictly greater value (Max) or a strictly smaller one (Min) replaces the current
    // value and its info.
    if (greater ? !(v > current) : !(v < current)) return false;
    data_.Value = Variant(v);
    if (info) data_.Info = *info;
    Changed();
    return true;
  }

  Mutex mu_;
  TAppStatCounterRec data_;
  RefPtr<IAppStatList> owner_;  // keeps the list while the counter lives
  // Null for the dummy counter, which then skips unregistering in Release.
  TAppStatDataList* owner_list_;
};

// Counters by name; dupError, not owning, with its own lock.
class TAppStatDataIndex : public TStrIndex<TAppStatData> {
 public:
  // Two counters with one name cannot be listed at once; NewStatCounter removes a dying one before
  // adding its successor.
  TAppStatDataIndex() : TStrIndex<TAppStatData>(false) { SetDuplicates(dupError); }

 protected:
  std::string KeyOf(TAppStatData* data) override { return data->Name(); }
};

class TAppStatDataList : public InterfacedObject<IAppStatList> {
 public:
  void Lock() override { index_.Lock(); }
  void Unlock() override { index_.Unlock(); }

  RefPtr<IAppStatCounter> NewStatCounter(const std::string& name) override {
    TAppStatDataIndex::WriteGuard guard(&index_);
    RefPtr<IAppStatCounter> result;
    {
      TAppStatData* found = nullptr;
      if (index_.TryGetValue(name, found)) {
        // TryAddRef fails once the count has reached 0. The dying counter is then unlisted here
        // and a new one takes its name, while its own Release still deletes it.
        if (found->TryAddRef()) {
          result = RefPtr<IAppStatCounter>::Adopt(found);
        } else {
          // On its way out: its last holder removes and destroys it.
          index_.Remove(found);
        }
      }
      if (!result) {
        auto* data = new TAppStatData(name, this);
        result = RefPtr<IAppStatCounter>(data);
        index_.Add(data);
      }
    }
    return result;
  }

  // Takes the counter out of the index if it is still there.
  void Remove(TAppStatData* data) {
    TAppStatDataIndex::WriteGuard guard(&index_);
    int index;
    // Matches the pointer as well as the name, so a late Release does not unlist a newer counter
    // of the same name.
    if (index_.Find(data->Name(), index) && index_.GetItem(index) == data) index_.Delete(index);
  }

  std::vector<TAppStatCounterRec> CheckData() override {
    std::vector<TAppStatCounterRec> out;
    TAppStatDataIndex::WriteGuard guard(&index_);
    out.reserve(static_cast<size_t>(index_.Count()));
    for (TAppStatData* data : index_) {
      // Counters already on their way out are skipped.
      if (data->RefCount() == 0) continue;
      out.emplace_back();
      data->GetData(out.back());
    }
    return out;
  }

 private:
  TAppStatDataIndex index_;
};

TAppStatData::TAppStatData(std::string name, TAppStatDataList* owner)
    : owner_(owner), owner_list_(owner) {
  data_.Name = std::move(name);
}

int32_t TAppStatData::Release() noexcept {
  // Only the thread that brings the count to 0 unlists and deletes the counter; TryAddRef no
  // longer succeeds from then on.
  const int32_t n = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) {
    if (owner_list_) owner_list_->Remove(this);
    delete this;
  }
  return n;
}

class PersistentCounters : public TStrIntfIndex<IAppStatCounter> {
 public:
  // It has no lock of its own: the registry takes the list's lock around every use.
  PersistentCounters() : TStrIntfIndex<IAppStatCounter>(NoLock{}) {}
};

class TCustomStatsRegistry : public InterfacedObject<IStatsRegistry> {
 public:
  TCustomStatsRegistry() : list_(new TAppStatDataList) {}
  ~TCustomStatsRegistry() override {
    list_->Lock();
    ScopeExit unlock([this] { list_->Unlock(); });
    // Persistent counters are released under the list lock, as in Counter and Delete.
    persistent_.Clear();
  }

  // A dynamic counter lives only while callers hold it; a later call with the same name may give a
  // fresh one.
  RefPtr<IAppStatCounter> DynCounter(const std::string& name) override {
    return list_->NewStatCounter(name);
  }
  RefPtr<IAppStatCounter> DynCounter(const std::string& name, const Variant& v) override {
    RefPtr<IAppStatCounter> c = DynCounter(name);
    c->Val(v);
    return c;
  }
  RefPtr<IAppStatCounter> Counter(const std::string& name, bool can_create) override {
    list_->Lock();
    ScopeExit unlock([this] { list_->Unlock(); });
    RefPtr<IAppStatCounter> result = persistent_.GetItemByIndex(name);
    if (!result && can_create) {
      result = list_->NewStatCounter(name);
      // The persistent set holds its own reference, so the counter outlives its callers until
      // Delete.
      persistent_.Add(result);
    }
    return result;
  }
  RefPtr<IAppStatCounter> Counter(const std::string& name, const Variant& v) override {
    RefPtr<IAppStatCounter> c = Counter(name, true);
    c->Val(v);
    return c;
  }
  void Delete(const std::string& name) override {
    list_->Lock();
    ScopeExit unlock([this] { list_->Unlock(); });
    persistent_.Remove(name);
  }
  std::vector<TAppStatCounterRec> GetAllData() override { return list_->CheckData(); }

 private:
  RefPtr<TAppStatDataList> list_;
  PersistentCounters persistent_;
};

// The module's globals are constant-initialised and own nothing that a
// shared library's unload would strand: a library is loaded and unloaded
// many times in one process, and each load has its own copy of them. What
// they point to is freed by DoneAppStatistics.
std::mutex g_registry_mu;
IStatsRegistry* g_registry = nullptr;  // holds one reference; under g_registry_mu
IAppStatCounter* g_dummy = nullptr;    // holds one reference; under g_registry_mu
std::mutex g_program_name_mu;
char g_program_name[260] = "";  // under g_program_name_mu; cut when longer

// Returns its own reference, taken under the lock, so a concurrent Finalize cannot free the
// registry during a call.
RefPtr<IStatsRegistry> CurrentRegistry() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  return RefPtr<IStatsRegistry>(g_registry);
}

// Made by the module's start (or by the first request before it) and kept to
// the module's end, so that late callers still get a counter.
RefPtr<IAppStatCounter> Dummy() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  if (!g_dummy) {
    RefPtr<IAppStatCounter> dummy(new TAppStatData("___Dummy___", nullptr));
    g_dummy = dummy.Detach();
  }
  return RefPtr<IAppStatCounter>(g_dummy);
}

}  // namespace

std::string ExceptionCounterName(std::string_view message) {
  // Cuts at kMaxExceptionNameBytes and, only when cutting, backs up to the start of a UTF-8
  // character so the name stays valid text.
  size_t end = std::min(message.size(), kMaxExceptionNameBytes);
  // Not inside a UTF-8 sequence.
  if (end < message.size())
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  return "Exceptions." + std::string(message.substr(0, end));
}

RefPtr<IAppStatCounter> TAppStatRegistry::DynCounter(const std::string& name) {
  if (RefPtr<IStatsRegistry> r = CurrentRegistry()) return r->DynCounter(name);
  return Dummy();
}

RefPtr<IAppStatCounter> TAppStatRegistry::DynCounter(const std::string& name, const Variant& v) {
  if (RefPtr<IStatsRegistry> r = CurrentRegistry()) return r->DynCounter(name, v);
  return Dummy();
}

RefPtr<IAppStatCounter> TAppStatRegistry::Counter(const std::string& name, bool can_create) {
  if (RefPtr<IStatsRegistry> r = CurrentRegistry()) return r->Counter(name, can_create);
  return Dummy();
}

RefPtr<IAppStatCounter> TAppStatRegistry::Counter(const std::string& name, const Variant& v) {
  if (RefPtr<IStatsRegistry> r = CurrentRegistry()) return r->Counter(name, v);
  return Dummy();
}

void TAppStatRegistry::Delete(const std::string& name) {
  if (RefPtr<IStatsRegistry> r = CurrentRegistry()) r->Delete(name);
}

std::vector<TAppStatCounterRec> TAppStatRegistry::CheckData() {
  if (RefPtr<IStatsRegistry> r = CurrentRegistry()) return r->GetAllData();
  return {};
}

bool TAppStatRegistry::Available() { return static_cast<bool>(CurrentRegistry()); }

void TAppStatRegistry::Finalize() {
  RefPtr<IStatsRegistry> old;
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    // The old registry's reference is adopted and released after the lock is left, so its
    // destruction does not run under g_registry_mu.
    old = RefPtr<IStatsRegistry>::Adopt(std::exchange(g_registry, nullptr));
  }
}

bool TAppStatRegistry::IsStatClass(const std::type_info& type) {
  // True only for the module's own types, the persistent set's container type included.
  return type == typeid(TAppStatData) || type == typeid(TAppStatDataList) ||
         type == typeid(TAppStatDataIndex) || type == typeid(TCustomStatsRegistry) ||
         type == typeid(PersistentCounters) ||
         type == typeid(TIntfContainerObj<std::string, IAppStatCounter>);
}

RefPtr<IStatsRegistry> TAppStatRegistry::NewRegistry() {
  return RefPtr<IStatsRegistry>(new TCustomStatsRegistry);
}

void InitAppStatistics() {
  {
    const std::string name = ExtractFileName(ExecutablePath());
    std::lock_guard<std::mutex> lock(g_program_name_mu);
    // The executable name is cut to 259 bytes to fit the buffer and its terminator.
    const size_t n = std::min(name.size(), sizeof g_program_name - 1);
    std::memcpy(g_program_name, name.data(), n);
    g_program_name[n] = '\0';
  }
  // Made here so the dummy exists before any caller needs it.
  Dummy();
  RefPtr<IStatsRegistry> registry = TAppStatRegistry::NewRegistry();
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    // A registry already installed is kept; the new one is released when registry goes out of
    // scope.
    if (!g_registry) g_registry = registry.Detach();
  }
  AppExceptionProc.store(&ReportAppException);
}

void DoneAppStatistics() {
  AppExceptionHook expected = &ReportAppException;
  // Clears the hook only if it is still ReportAppException, leaving any other installed hook in
  // place.
  AppExceptionProc.compare_exchange_strong(expected, nullptr);
  TAppStatRegistry::Finalize();
  RefPtr<IAppStatCounter> dummy;
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    // Adopted and released outside the lock, like the registry in Finalize; a caller after this
    // gets a fresh dummy from Dummy.
    dummy = RefPtr<IAppStatCounter>::Adopt(std::exchange(g_dummy, nullptr));
  }
}

void ReportAppException(const std::exception& e) {
  const std::string message = e.what();
  // Counted in a persistent counter named from the message, or in the dummy when no registry
  // exists.
  TAppStatRegistry::Counter(ExceptionCounterName(message), true)->Inc(int64_t{1});
  if (const AppExceptionHook handler = ApplicationHandleException.load()) {
    // The framework handler is used only on the main thread; on other threads, or without a
    // handler, a debug line with the program name is written instead.
    if (IsMainThread()) {
      handler(e);
      return;
    }
  }
  std::string program;
  {
    std::lock_guard<std::mutex> lock(g_program_name_mu);
    program = g_program_name;
  }
  DebugOutput(program + " - Exception: " + message);
}

}  // namespace vt
