// TAsyncRemoteRequest: a long-running operation executed by a server-side
// object of class 0x20000000. Execute creates the executor (when there is
// none) with [use events, an owner's handle] and starts the job [hash code,
// object handle, code, reply size, parameters] with executor request 1;
// Finished polls with executor request 2 until the executor reports the end
// with the completion code, the exception class and message, and the result
// packet (which becomes the reply). Destruction closes the executor.
//
// Thread-compatible: one thread drives a request; progress read from
// another thread may lag.
#ifndef VT_CLIENT_ASYNC_REQUEST_H_
#define VT_CLIENT_ASYNC_REQUEST_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/remote_request.h"
#include "platform/mutex.h"

namespace vt {

class IAsyncRemoteRequest : public IInterface {
 public:
  virtual bool Execute() = 0;
  virtual bool Finished() = 0;
  virtual int32_t Progress() = 0;
  virtual std::string ProgressMessage() = 0;
  // The log lines gathered since the last call.
  virtual std::vector<std::string> Log() = 0;
  virtual int32_t GetAsyncHandle() = 0;
  // Raises the server exception the executor reported, if any.
  virtual void RaiseException() = 0;
  virtual void Reset() = 0;
  virtual std::string EClass() = 0;
  virtual std::string EMessage() = 0;
  virtual PacketPtr GetParam() = 0;
  virtual PacketPtr GetReply() = 0;
  virtual int32_t CC() = 0;
  virtual int32_t Code() = 0;
  // The number that identifies the request in the job and in events.
  virtual int32_t HashCode() = 0;

 protected:
  ~IAsyncRemoteRequest() = default;
};

class TAsyncRemoteRequest : public TRemoteRequest, public IAsyncRemoteRequest {
 public:
  TAsyncRemoteRequest(RefPtr<TCustomClient> client, int32_t obj_handle, int32_t code,
                      int32_t reply_size, bool use_events);
  ~TAsyncRemoteRequest() override;

  int32_t AddRef() noexcept override { return TRemoteRequest::AddRef(); }
  int32_t Release() noexcept override { return TRemoteRequest::Release(); }

  bool Execute() override;
  bool Finished() override;
  int32_t Progress() override;
  std::string ProgressMessage() override;
  std::vector<std::string> Log() override;
  int32_t GetAsyncHandle() override;
  void RaiseException() override;
  void Reset() override;
  std::string EClass() override;
  std::string EMessage() override;
  PacketPtr GetParam() override { return TRemoteRequest::GetParam(); }
  PacketPtr GetReply() override;
  int32_t CC() override;
  int32_t Code() override { return code_; }
  int32_t HashCode() override { return hash_; }

  // Reads a poll reply or an event's data: [hash, finished, progress,
  // message, log lines, and when finished: completion code, exception class,
  // exception message, result packet].
  void ReadReply(const PacketPtr& data);
  // Runs the next job on an executor that exists already.
  void AdoptExecutor(int32_t handle) { async_handle_ = handle; }

 protected:
  // The owner's handle sent to the executor at creation (0 here).
  virtual int32_t SpareInt() { return 0; }
  // Further values of the executor's creation parameters (none here).
  virtual void AddExecutorParams(const PacketPtr& params) { (void)params; }

  virtual void Started() {}
  virtual void Stopped() {}
  // One poll of the executor (skipped when finished).
  virtual void Poll();
  bool PolledFinished();

  const bool use_events_;
  Mutex mu_;  // what the reply reader writes
  bool finished_ = false;
  std::atomic<int32_t> async_handle_{0};

 private:
  const int32_t hash_;
  int32_t progress_ = 0;
  std::string progress_message_, e_class_, e_message_;
  std::vector<std::string> log_;
};

}  // namespace vt

#endif  // VT_CLIENT_ASYNC_REQUEST_H_
