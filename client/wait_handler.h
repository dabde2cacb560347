// Waits of the main thread for a request, shown to the user by a wait
// dialog that the host program provides.
//
// This library has no user interface: a host program that wants a dialog
// sets the process-wide wait-dialog service (SetWaitDialogService). A wait
// handler cannot be made without one. TClientWaitHandler installs itself as
// a client's access-wait handler: while the main thread waits for one of
// that client's requests, each pass of the wait (about every 25 ms) comes
// here, and once the wait has lasted ShowAfter milliseconds the service is
// told how long it has been waiting; the service may end the wait.
//
// Failures: construction raises Exception "Missing WaitDialogHandler."
// without a service.
//
// Thread-safety: the service is set and read under a lock; a handler is
// used by the thread that waits (the main thread).
#ifndef VT_CLIENT_WAIT_HANDLER_H_
#define VT_CLIENT_WAIT_HANDLER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/custom_client.h"

namespace vt {

class WaitDialog {
 public:
  virtual ~WaitDialog() = default;
  // The wait has lasted `waited_ms` of at most `max_wait_ms`; true ends it
  // (the request then fails as if timed out).
  virtual bool Waiting(uint32_t waited_ms, uint32_t max_wait_ms) = 0;
  // The wait shown is over.
  virtual void WaitEnded() = 0;
};

// Null removes the service.
void SetWaitDialogService(std::shared_ptr<WaitDialog> service);
std::shared_ptr<WaitDialog> WaitDialogService();

class TCustomWaitHandler {
 public:
  explicit TCustomWaitHandler(uint32_t show_after_ms);
  virtual ~TCustomWaitHandler();
  TCustomWaitHandler(const TCustomWaitHandler&) = delete;
  TCustomWaitHandler& operator=(const TCustomWaitHandler&) = delete;

  // One pass: 1 when `finished` says the wait is over, 2 when it lasted
  // longer than MaxWait or the service ended it, 0 to go on.
  int Wait(uint32_t waited_ms, const std::function<bool()>& finished);
  virtual uint32_t MaxWait() { return 60000; }
  uint32_t ShowAfter() const { return show_after_; }
  bool Shown() const { return shown_; }

 private:
  const uint32_t show_after_;
  const std::shared_ptr<WaitDialog> service_;
  bool shown_ = false;
};

class TClientWaitHandler : public TCustomWaitHandler {
 public:
  static constexpr uint32_t kShowAfterMs = 3000;

  explicit TClientWaitHandler(RefPtr<TCustomClient> client, uint32_t show_after_ms = kShowAfterMs);
  ~TClientWaitHandler() override;

  // The transport's time-out of a stream channel, else 60000.
  uint32_t MaxWait() override;

 private:
  const RefPtr<TCustomClient> client_;
};

}  // namespace vt

#endif  // VT_CLIENT_WAIT_HANDLER_H_
