// Application statistics: named counters any module updates cheaply and a
// monitor reads as a snapshot, and the process-wide exception reporter that
// counts exceptions by message.
//
// Dynamic counters live while someone holds them; persistent counters are
// held by the registry until deleted. Without a registry (before
// InitAppStatistics, after TAppStatRegistry::Finalize) every request answers
// one shared dummy counter, "___Dummy___", so callers never test.
//
// Thread-safety: everything here may be used from any thread. Registration,
// lookup and snapshot are serialised by the list's lock; each counter's
// changes by its own lock.
#ifndef VT_COMMON_LIB_APP_STATS_H_
#define VT_COMMON_LIB_APP_STATS_H_

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "common/lib/interfaces.h"
#include "common/lib/intf_index.h"
#include "common/lib/object_index.h"
#include "common/lib/variant.h"

namespace vt {

enum TAppStatType { stCounter = 0, stText = 1, stTimeStamp = 2, stTimerMs = 3 };

struct TAppStatCounterRec {
  std::string Name;
  uint32_t LastChanged = 0;  // tick count of the last change
  uint32_t LastChecked = 0;  // tick count of the last snapshot read
  Variant Value = Variant(int64_t{0});
  int64_t Changes = 0;
  Variant Info;
  TAppStatType StatType = stCounter;

  // Everything but the name back to its empty state.
  void Clear();
};

// {B9AFDEEC-CFE4-4DD1-9BFF-30B89526B30E}
class IAppStatCounter : public StrIndexKey {
 public:
  // +-1, the value made a 64-bit integer first when it is not one.
  virtual void IncOne() = 0;
  virtual void DecOne() = 0;
  virtual void Inc(int64_t v) = 0;
  virtual void Dec(int64_t v) = 0;
  // Value <- the tick count of this change; kind stTimeStamp.
  virtual void TimeStamp() = 0;
  virtual void StartTimer() = 0;
  // Value <- milliseconds since the last change; kind stTimerMs.
  virtual void StopTimer() = 0;
  // Value <- the high-resolution counter (nanoseconds); kind stTimeStamp.
  virtual void HighResTimeStamp() = 0;
  virtual void StartHighResTimer() = 0;
  // Value <- milliseconds since StartHighResTimer; kind stTimerMs.
  virtual double StopHighResTimer() = 0;
  virtual int64_t IVal() = 0;
  virtual Variant Val() = 0;
  virtual void Val(int64_t v) = 0;
  // Store v when it is greater (smaller); true when stored.
  virtual bool Max(double v) = 0;
  virtual bool Max(int64_t v) = 0;
  virtual bool Min(int64_t v) = 0;
  // The same, storing info with the new value.
  virtual bool MaxInfo(int64_t v, const Variant& info) = 0;
  virtual bool MinInfo(int64_t v, const Variant& info) = 0;
  // A text value switches the kind to stText.
  virtual void Val(const Variant& v) = 0;
  virtual void SetInfo(const Variant& info) = 0;
  // A copy of the record; marks it checked now.
  virtual void GetData(TAppStatCounterRec& rec) = 0;
  // Replaces the record, keeping the name.
  virtual void SetData(const TAppStatCounterRec& rec) = 0;

  // Overloads the compiler would otherwise find ambiguous.
  void Inc(int v) { Inc(static_cast<int64_t>(v)); }
  void Dec(int v) { Dec(static_cast<int64_t>(v)); }
  void Val(int v) { Val(static_cast<int64_t>(v)); }
  bool Max(int v) { return Max(static_cast<int64_t>(v)); }
  bool Min(int v) { return Min(static_cast<int64_t>(v)); }
  void Val(const char* text) { Val(Variant(text)); }
  void Val(const std::string& text) { Val(Variant(text)); }
};

class IAppStatList : public IInterface {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // The registered counter of that name, or a new registered one.
  virtual RefPtr<IAppStatCounter> NewStatCounter(const std::string& name) = 0;
  // Records of all registered counters in name order.
  virtual std::vector<TAppStatCounterRec> CheckData() = 0;
};

class IStatsRegistry : public IInterface {
 public:
  virtual RefPtr<IAppStatCounter> DynCounter(const std::string& name) = 0;
  virtual RefPtr<IAppStatCounter> DynCounter(const std::string& name, const Variant& v) = 0;
  // The persistent counter; made when missing and can_create, else empty.
  virtual RefPtr<IAppStatCounter> Counter(const std::string& name, bool can_create) = 0;
  virtual RefPtr<IAppStatCounter> Counter(const std::string& name, const Variant& v) = 0;
  // Drops the persistent reference.
  virtual void Delete(const std::string& name) = 0;
  virtual std::vector<TAppStatCounterRec> GetAllData() = 0;
};

// The process-wide registry behind class-level requests.
class TAppStatRegistry {
 public:
  static RefPtr<IAppStatCounter> DynCounter(const std::string& name);
  static RefPtr<IAppStatCounter> DynCounter(const std::string& name, const Variant& v);
  static RefPtr<IAppStatCounter> Counter(const std::string& name, bool can_create = true);
  static RefPtr<IAppStatCounter> Counter(const std::string& name, const Variant& v);
  static void Delete(const std::string& name);
  static std::vector<TAppStatCounterRec> CheckData();
  static bool Available();
  // Releases the registry; later requests answer the dummy counter.
  static void Finalize();
  // Whether the class is one of this module's own.
  static bool IsStatClass(const std::type_info& type);
  // A new registry (for tests and for programs that start over).
  static RefPtr<IStatsRegistry> NewRegistry();
};

// Module start: the registry, and ReportAppException as AppExceptionProc,
// with the program's file name for its messages.
void InitAppStatistics();
// Module end: TAppStatRegistry::Finalize, and the hook is removed.
void DoneAppStatistics();

// "Exceptions." + the message, cut to kMaxExceptionNameBytes (whole UTF-8
// characters): messages can carry whatever a server sent, up to megabytes,
// and a counter's name is kept and shown for the life of the process.
inline constexpr size_t kMaxExceptionNameBytes = 256;
std::string ExceptionCounterName(std::string_view message);

// Counts the exception under ExceptionCounterName and reports it: to
// the application's handler on the main thread when one is installed,
// otherwise as "<program> - Exception: <message>" to the debugger output.
void ReportAppException(const std::exception& e);

}  // namespace vt

#endif  // VT_COMMON_LIB_APP_STATS_H_
