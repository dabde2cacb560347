// The table of a client's requests that wait for their response, keyed by
// request id, with the id counter. Both are guarded by the client's
// read/write lock "Request Lock".
//
// A synchronous entry carries the caller's reply packet: the connection
// manager's thread moves the response values straight into it and wakes the
// caller (no copy of the reply, no queue between them). A caller that is the
// only one of its client waiting first watches for the answer, yielding its
// core meanwhile, until kWatchMicros after the request went out, and sleeps
// only then: the answer of a quick round trip costs it no wake-up. Watching
// stops (but for a probe now and then) while it mostly misses the answer,
// so a slow server costs no watching. An asynchronous entry carries a handler, called once with
// the reply on the thread that delivers it, outside the lock (it may send
// further requests).
//
// Thread-safety: every operation from any thread. An entry is removed by the
// side that added it (Remove), also after it was answered, except
// asynchronous entries, which leave the table when their handler is called.
// Add throws Exception "Too many pending requests" above kMaxPending
// entries, or when every one of the 65535 ids is in use.
#ifndef VT_CLIENT_PENDING_REQUESTS_H_
#define VT_CLIENT_PENDING_REQUESTS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "client/client_errors.h"
#include "common/lib/sync_objs.h"
#include "packets/packet.h"
#include "platform/mutex.h"

namespace vt {

class PendingRequests {
 public:
  static constexpr size_t kMaxPending = 100000;
  static constexpr size_t kIdCount = 65535;
  // How long after sending a lone caller watches for its answer.
  static constexpr uint32_t kWatchMicros = 100;

  using Handler = std::function<void(const TClientReply&)>;

  class Entry {
   public:
    bool Signaled() const { return signaled_.load(std::memory_order_acquire); }
    int32_t Code() const { return code_; }
    // Signalled by a response (not by SignalAll).
    bool Answered() const { return answered_; }

   private:
    friend class PendingRequests;
    // Stores the outcome and publishes it; false when signalled before.
    bool Settle(int32_t code, const PacketPtr& message, bool answered);
    void Wake();

    uint16_t id_ = 0;
    bool watch_ = false;
    std::chrono::steady_clock::time_point added_;
    PacketPtr reply_;
    Handler handler_;
    int32_t code_ = kCcNotConnected;
    bool answered_ = false;
    std::atomic<bool> signaled_{false};
    std::atomic<bool> sleeping_{false};
    Mutex mu_;
    std::condition_variable cv_;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  PendingRequests();

  // A synchronous entry (reply given, handler empty) or an asynchronous one
  // (handler given) under the next free id.
  EntryPtr Add(PacketPtr reply, Handler handler, uint16_t& id);
  // Waits up to timeout_ms for the entry's answer (or a SignalAll); true
  // when signalled. Its code and, with an answer, the reply packet are set
  // then.
  bool Wait(Entry& entry, uint32_t timeout_ms);
  // An id for a request that expects no reply; nothing is entered.
  uint16_t TakeId();
  // False when the entry was not (or no longer) there.
  bool Remove(uint16_t id);
  size_t Count();
  // Makes `id` the last id given out.
  void RestartIdsAfter(uint16_t id);

  // Hands the response `message` ([id, code, values...], read up to the
  // values) to the entry waiting for id; false when none waits.
  bool Deliver(uint16_t id, int32_t code, const PacketPtr& message);
  // Ends every wait with `code` and no reply.
  void SignalAll(int32_t code);

 private:
  uint16_t NextId();

  const RefPtr<TXSimpleRWSync> lock_;
  std::unordered_map<uint16_t, EntryPtr> entries_;
  uint16_t last_id_ = 1;
  // How often watching caught the answer lately, out of kScoreFull.
  static constexpr uint32_t kScoreFull = 256;
  std::atomic<uint32_t> watch_score_{kScoreFull};
  std::atomic<uint32_t> unwatched_{0};
};

}  // namespace vt

#endif  // VT_CLIENT_PENDING_REQUESTS_H_
