/*
 * Client side of a job run by a server-side executor object. Execute builds and sends the job,
 * creating the executor through GetAsyncHandle when no handle is held; Poll asks the executor for
 * its state, and ReadReply parses that answer and event data alike into the fields under mu_.
 * Finished, Progress, ProgressMessage and Log poll before reading; the other getters only read
 * what was last stored.
 */
#include "client/async_request.h"

#include <atomic>

namespace vt {

namespace {

// Unique per process, so that an event finds its request even when the
// memory of a freed request has been reused.
int32_t NextHashCode() {
  // After wrapping, 0 is skipped, so 0 is never handed out as a hash code.
  static std::atomic<int32_t> last{0};
  int32_t n = ++last;
  if (n == 0) n = ++last;
  return n;
}

// The rest of the packet is read as one string array and moved onto the log; an exhausted packet
// adds nothing.
void AppendLines(const PacketPtr& from, std::vector<std::string>& to) {
  if (from->Eof()) return;
  for (std::string& line : from->GetAsStrArray()) to.push_back(std::move(line));
}

}  // namespace

RefPtr<IAsyncRemoteRequest> TCustomClient::NewAsyncRequest(int32_t obj_handle, int32_t code,
                                                           int32_t reply_size) {
  // Part of the client's own requests: no events, the end is polled.
  return RefPtr<IAsyncRemoteRequest>(
      new TAsyncRemoteRequest(RefPtr<TCustomClient>(this), obj_handle, code, reply_size, false));
}

TAsyncRemoteRequest::TAsyncRemoteRequest(RefPtr<TCustomClient> client, int32_t obj_handle,
                                         int32_t code, int32_t reply_size, bool use_events)
    : TRemoteRequest(std::move(client), obj_handle, code, reply_size),
      use_events_(use_events),
      hash_(NextHashCode()) {}

// Closes the executor only if one was created and a client is held; a throwing close is swallowed
// because a destructor must not throw.
TAsyncRemoteRequest::~TAsyncRemoteRequest() {
  if (const int32_t handle = async_handle_.load(); handle != 0 && client_) {
    try {
      client_->ObjClose(handle);
    } catch (...) {
      // The executor goes with the connection anyway.
    }
  }
}

int32_t TAsyncRemoteRequest::GetAsyncHandle() {
  {
    // Returns the held handle, or 0 once finished, without creating anything; mu_ is released
    // before the server call below.
    std::lock_guard<std::mutex> lock(mu_);
    if (async_handle_ != 0 || finished_) return async_handle_;
  }
  PacketPtr params = NewPacket();
  params->Put(Variant(use_events_));
  params->Put(Variant(SpareInt()));
  AddExecutorParams(params);
  int32_t handle = 0;
  cc_ = client_->ObjCreate(kAsyncExecutorClass, params, handle);
  if (cc_ == kCcSuccess) async_handle_ = handle;
  return async_handle_;
}

bool TAsyncRemoteRequest::Execute() {
  if (code_ == -1) return false;
  PacketPtr job = NewPacket();
  job->Put(Variant(hash_));
  job->Put(Variant(handle_));
  job->Put(Variant(code_));
  // 1 when a reply packet is held from before, -1 otherwise; reply_ is then cleared so a stale
  // result cannot pass for this job's.
  job->Put(Variant(int32_t{reply_ ? 1 : -1}));
  PacketPtr params = param_ ? param_ : NewPacket();
  job->Put(PacketAsValue(params.get()));
  reply_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must come before the handle lookup: GetAsyncHandle returns at once while finished_ is set,
    // so after an earlier run without an executor it would not create one.
    finished_ = false;
  }
  const int32_t handle = async_handle_ != 0 ? async_handle_.load() : GetAsyncHandle();
  if (handle == 0) {
    if (use_events_) Stopped();
    return false;
  }
  if (use_events_) Started();
  PacketPtr reply = NewPacket();
  const int32_t cc = client_->ExecuteRequest(handle, 1, job, reply);
  if (cc != kCcSuccess) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cc_ = cc;
    }
    if (use_events_) Stopped();
    return false;
  }
  // Success leaves finished_ false; the optional progress, message and log lines of the start
  // answer are read only where present.
  std::lock_guard<std::mutex> lock(mu_);
  // The end may have been reported by event before this answer came.
  if (!finished_) cc_ = cc;
  if (!reply->Eof()) progress_ = reply->GetAsInt();
  if (!reply->Eof()) progress_message_ = reply->GetAsStr();
  AppendLines(reply, log_);
  return true;
}

void TAsyncRemoteRequest::ReadReply(const PacketPtr& data) {
  std::lock_guard<std::mutex> lock(mu_);
  // Rewinds the packet so poll replies and event data are read from the start the same way; the
  // hash is skipped, so the caller must already have matched it.
  data->Reset();
  if (data->Eof()) return;
  data->GetAsInt();  // the hash code
  const bool finished = !data->Eof() && data->GetAsBoolean();
  if (!data->Eof()) progress_ = data->GetAsInt();
  if (!data->Eof()) progress_message_ = data->GetAsStr();
  AppendLines(data, log_);
  if (finished) {
    // Missing trailing fields take defaults: data ending after the log lines gives kCcSuccess,
    // empty exception strings and an empty result packet, so GetReply is not null once the end is
    // read.
    cc_ = data->Eof() ? kCcSuccess : data->GetAsInt();
    e_class_ = data->Eof() ? std::string() : data->GetAsStr();
    e_message_ = data->Eof() ? std::string() : data->GetAsStr();
    reply_ = data->Eof() ? NewPacket() : data->GetAsPacket();
    if (!reply_) reply_ = NewPacket();
    finished_ = true;
  }
}

void TAsyncRemoteRequest::Poll() {
  // Read once: a detached request's handle goes to 0 under way, and a
  // request to handle 0 would go to the server itself.
  const int32_t handle = async_handle_.load();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    if (handle == 0) {
      finished_ = true;
      return;
    }
  }
  PacketPtr reply = NewPacket();
  const int32_t cc = client_->ExecuteRequest(handle, 2, nullptr, reply);
  // A failed poll ends the request with the returned code, so later calls stop asking.
  if (cc != kCcSuccess) {
    std::lock_guard<std::mutex> lock(mu_);
    cc_ = cc;
    finished_ = true;
    return;
  }
  ReadReply(reply);
}

bool TAsyncRemoteRequest::PolledFinished() {
  Poll();
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

bool TAsyncRemoteRequest::Finished() { return PolledFinished(); }

// Each call is a round trip until the end is seen; afterwards Poll returns at once and the value
// stays fixed.
int32_t TAsyncRemoteRequest::Progress() {
  Poll();
  std::lock_guard<std::mutex> lock(mu_);
  return progress_;
}

std::string TAsyncRemoteRequest::ProgressMessage() {
  Poll();
  std::lock_guard<std::mutex> lock(mu_);
  return progress_message_;
}

std::vector<std::string> TAsyncRemoteRequest::Log() {
  Poll();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  // Swapping hands over and empties the log, so each line is returned once.
  lines.swap(log_);
  return lines;
}

int32_t TAsyncRemoteRequest::CC() {
  std::lock_guard<std::mutex> lock(mu_);
  return cc_;
}

PacketPtr TAsyncRemoteRequest::GetReply() {
  std::lock_guard<std::mutex> lock(mu_);
  return reply_;
}

std::string TAsyncRemoteRequest::EClass() {
  std::lock_guard<std::mutex> lock(mu_);
  return e_class_;
}

std::string TAsyncRemoteRequest::EMessage() {
  std::lock_guard<std::mutex> lock(mu_);
  return e_message_;
}

void TAsyncRemoteRequest::RaiseException() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!e_class_.empty()) throw MakeServerException(e_class_, e_message_, "<no stack>");
}

// Keeps the executor handle, so the next Execute reuses it; progress, log and the exception
// strings are left as they are.
void TAsyncRemoteRequest::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = nullptr;
  param_ = nullptr;
  finished_ = false;
  cc_ = kCcNotConnected;
}

}  // namespace vt
