/*
 * Answers the server's object, lock, sub-server, broadcast and test requests for one connection.
 * Per-connection objects, executors and private jobs live in ConnectionContext; shared locks and
 * listeners live in PeerState. AnswerObjects dispatches on the request code, reads parameters with
 * NextInt and NextText, and writes values into the response and a log note. It also signals the
 * connection thread through context fields such as after, no_answer and drop_after_ms. An object
 * request with code 1 starts a private job; EndDueJobs ends it once due, code 2 polls it, and
 * WaitBeforeDueJob bounds the idle sleep.
 */
#include "tools/hvpeer/peer_objects.h"

#include <chrono>
#include <thread>

#include "packets/packet_json.h"
#include "tools/hvpeer/peer_events.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::hvpeer {

namespace {

// Longest wait a sleep or drop request may ask for.
constexpr int32_t kMaxSleepMs = 60000;
// Events one push request may ask for.
constexpr int32_t kMaxPushedEvents = 100000;
constexpr int32_t kMaxEventPadding = 1 << 20;

// Reads the next value as an integer; an exhausted packet is refused as EInvalidRequest naming the
// missing value, e.g. "Missing milliseconds".
int32_t NextInt(const PacketPtr& params, const char* what) {
  if (params->Eof()) throw Refusal{"EInvalidRequest", std::string("Missing ") + what};
  return params->GetAsInt();
}

std::string NextText(const PacketPtr& params) {
  return params->Eof() ? std::string() : params->GetAsStr();
}

// Clamps a requested wait to 0..kMaxSleepMs: -5 becomes 0 and 90000 becomes 60000.
int32_t BoundedMs(int32_t ms) { return ms < 0 ? 0 : (ms > kMaxSleepMs ? kMaxSleepMs : ms); }

int32_t CreateObject(ConnectionContext& context, int32_t class_tag) {
  const int32_t handle = ++context.last_handle;
  context.objects[handle] = class_tag;
  return handle;
}

// The executor of an asynchronous request: started answers [progress,
// message, log]; a poll answers it finished with the job's parameters as the
// result.
void AnswerExecutor(uint32_t code, const PacketPtr& params, const PacketPtr& response) {
  // Code 1 starts a job and code 2 polls it; the poll always reports a finished job with
  // completion code 0 and a result packet holding "result".
  if (code == 1) {
    response->Put(Variant(int32_t{0}));
    response->Put(Variant("started"));
    response->Put(TStrings{"job started"});
  } else if (code == 2) {
    response->Put(Variant(int32_t{0}));  // not used
    response->Put(Variant(true));        // finished
    response->Put(Variant(int32_t{100}));
    response->Put(Variant("done"));
    response->Put(TStrings{"job finished"});
    response->Put(Variant(int32_t{0}));  // completion code
    response->Put(Variant(""));
    response->Put(Variant(""));
    PacketPtr result = NewPacket();
    result->Put(Variant("result"));
    response->Put(PacketAsValue(result.get()));
  } else {
    throw Refusal{"ERequestNotSupported", "Executor request " + std::to_string(code)};
  }
}

// [hash, finished, progress, message, log lines, and when finished:
// completion code, exception class and message, result packet]
void PutJobState(const PrivateJob& job, const PacketPtr& to) {
  to->Put(Variant(job.hash));
  to->Put(Variant(job.finished));
  to->Put(Variant(int32_t{job.finished ? 100 : 0}));
  to->Put(Variant(job.finished ? "done" : "running"));
  to->Put(TStrings{job.finished ? "job finished" : "job running"});
  // A running job stops after the log lines; the completion fields follow only once finished.
  if (!job.finished) return;
  to->Put(Variant(job.completion_code));
  to->Put(Variant(job.e_class));
  to->Put(Variant(job.e_message));
  PacketPtr result = job.result ? job.result : NewPacket();
  to->Put(PacketAsValue(result.get()));
}

// Starts the job [hash, object handle, code, reply size, parameters]: the
// object's answer to the request is the job's result.
void StartPrivateJob(ConnectionContext& context, PrivateJob& job, const PacketPtr& params,
                     const PacketPtr& response) {
  // One job at a time per executor: a second start while one runs is refused and the running job
  // is kept.
  if (job.running) throw Refusal{"EExecutorBusy", "The executor runs a job already"};
  const int32_t hash = NextInt(params, "job");
  const int32_t handle = NextInt(params, "object handle");
  // Code, reply size and arguments are optional; a missing reply size counts as -1, which later
  // empties the result.
  const uint32_t code = params->Eof() ? 0 : params->GetAsUInt();
  const int32_t reply_size = params->Eof() ? -1 : params->GetAsInt();
  PacketPtr args = params->Eof() ? NewPacket() : params->GetAsPacket();
  if (!args) args = NewPacket();
  const int32_t owner = job.owner;
  job = PrivateJob();
  job.owner = owner;
  job.running = true;
  job.hash = hash;
  // Every job except a kSleep one is due at once, so it ends at the next EndDueJobs call.
  job.due = std::chrono::steady_clock::now();
  job.result = NewPacket();
  // An unknown object handle does not refuse the start: the job starts and ends with an
  // EInvalidHandle server exception.
  if (context.objects.count(handle) == 0) {
    job.completion_code = kServerExceptionCode;
    job.e_class = "EInvalidHandle";
    job.e_message = "No object " + std::to_string(handle);
  } else if (code == kFailingJob) {
    job.completion_code = kServerExceptionCode;
    job.e_class = "EJobFailed";
    job.e_message = "The job failed";
  } else if (code == kSleep) {
    const int32_t ms = BoundedMs(args->Eof() ? 0 : args->GetAsInt());
    job.due += std::chrono::milliseconds(ms);
    job.result->Put(Variant(ms));
  } else {
    // As the object answers the request directly.
    job.result->Put(Variant(handle));
    if (args->GetCount() > 0) job.result->AppendPacket(args);
  }
  // A negative reply size replaces whatever the branch above put in the result with an empty
  // packet.
  if (reply_size < 0) job.result = NewPacket();
  response->Put(Variant(int32_t{0}));
  response->Put(Variant("started"));
  response->Put(TStrings{"job started"});
}

}  // namespace

void EndDueJobs(ConnectionContext& context) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [executor, job] : context.private_jobs) {
    // Only running jobs past their due time end; they are marked finished even when no event can
    // be sent.
    if (!job.running || job.due > now) continue;
    job.running = false;
    job.finished = true;
    auto owner = context.objects.find(job.owner);
    // The event goes out only with a push function, a still-open owner object and a subscription
    // to the remote object event class; otherwise the end is seen only by a poll.
    if (!context.push || owner == context.objects.end() ||
        !context.subscriptions->Wants(kRemoteObjectEventClass))
      continue;
    // [class tag, handle, event id, the job's state]
    PacketPtr event = NewPacket();
    event->Put(Variant(owner->second));
    event->Put(Variant(owner->first));
    event->Put(Variant(kAsyncRequestEventId));
    PutJobState(job, event);
    context.push(OneEventMessage(kRemoteObjectEventClass, event));
  }
}

uint32_t WaitBeforeDueJob(const ConnectionContext& context, uint32_t idle_ms) {
  const auto now = std::chrono::steady_clock::now();
  uint32_t wait = idle_ms;
  for (const auto& [executor, job] : context.private_jobs) {
    if (!job.running) continue;
    // A running job already due means no wait at all.
    if (job.due <= now) return 0;
    // One millisecond is added because the cast truncates: a job 2.4 ms away gives 2 + 1 = 3, so
    // the wait ends after the due time rather than just before it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(job.due - now).count() + 1;
    if (left < static_cast<int64_t>(wait)) wait = static_cast<uint32_t>(left);
  }
  return wait;
}

bool AnswerObjects(PeerState& state, ConnectionContext& context, uint32_t code,
                   const PacketPtr& params, const PacketPtr& response, std::string& note) {
  switch (code) {
    case kObjCreate: {
      const int32_t class_tag = NextInt(params, "class tag");
      if (class_tag == kRefusedClass)
        throw Refusal{"EClassNotRegistered",
                      "Class " + std::to_string(class_tag) + " is not registered"};
      // An unanswered_class of 0 never matches, since class 0 is excluded; a held creation takes
      // no handle and sets no_answer so Answer sends nothing.
      if (class_tag != 0 && class_tag == state.settings().unanswered_class) {
        context.no_answer = true;
        note = "creation of class " + std::to_string(class_tag) + " held without an answer";
        return true;
      }
      const int32_t handle = CreateObject(context, class_tag);
      if (class_tag == kAsyncExecutorClass) {
        // [use events, owner handle, the owner's own executor]
        const Variant own = params->GetCount() > 3 ? params->GetVar(3) : Variant();
        // A true own-executor flag creates a private job slot owned by the handle at index 2, or
        // by 0 when that value is not ordinal.
        if (own.DerefType() == kVarBoolean && own.Deref().RawBool()) {
          const Variant owner = params->GetVar(2);
          context.private_jobs[handle].owner = owner.IsOrdinal() ? owner.ToInt32() : 0;
        } else {
          RememberExecutor(context, handle, params);
        }
      }
      response->Put(Variant(handle));
      note = "object of class " + std::to_string(class_tag) + " -> " + std::to_string(handle);
      // The creation parameters, after the handle, for tests to read.
      params->Reset();
      PacketPtr creation = NewPacketFrom(params, 1);
      if (creation->GetCount() > 0)
        note += " from " + TJSONConverter::ToJSON(creation, false, false);
      return true;
    }
    case kCreateObjects: {
      // One nested packet [class id, parameters] per object.
      int32_t n = 0;
      while (!params->Eof()) {
        PacketPtr one = params->GetAsPacket();
        // A missing or empty nested packet creates an object of class tag 0; the answer lists the
        // new handles in packet order.
        const int32_t class_tag = one && !one->Eof() ? one->GetAsInt() : 0;
        response->Put(Variant(CreateObject(context, class_tag)));
        ++n;
      }
      note = std::to_string(n) + " objects created";
      return true;
    }
    case kObjClose: {
      const int32_t handle = NextInt(params, "object handle");
      // Closing also drops the object's private job; closing an unknown handle is not refused.
      context.objects.erase(handle);
      context.private_jobs.erase(handle);
      note = "object " + std::to_string(handle) + " closed";
      return true;
    }
    case kObjRequest: {
      const int32_t handle = NextInt(params, "object handle");
      auto it = context.objects.find(handle);
      if (it == context.objects.end())
        throw Refusal{"EInvalidHandle", "No object " + std::to_string(handle)};
      if (it->second == kProxyClass) {
        // [proxy handle, wrapped code (16-bit), wrapped parameters as one
        // packet]: answered as if it had come directly.
        const uint32_t wrapped = params->GetAsUInt();
        PacketPtr inner = params->Eof() ? NewPacket() : params->GetAsPacket();
        note = "through proxy " + std::to_string(handle) + ": request " + std::to_string(wrapped);
        // Only a wrapped server-info request gets its own answer, a property list marked Proxied;
        // any other wrapped code answers its inner values unchanged.
        if (wrapped == kServerInfo) {
          PacketPtr info = NewPacket();
          info->AddProperty("Version", Variant(state.settings().version));
          info->AddProperty("Proxied", Variant(true));
          response->Put(PacketAsValue(info.get()));
          return true;
        }
        if (inner->GetCount() > 0) response->AppendPacket(inner);
        return true;
      }
      const uint32_t object_code = params->GetAsUInt();
      note = "object " + std::to_string(handle) + " request " + std::to_string(object_code);
      if (it->second == kEventManagerClass) {
        AnswerEventManager(context, object_code, params, note);
        // With event_on_subscribe, a subscription is followed by one pushed event of the
        // subscribed class with data [0]; the parameters are reread from the start, skipping the
        // handle and object code, to find that class.
        if (state.settings().event_on_subscribe && object_code == kSubscribeClass && context.push) {
          params->Reset();
          params->GetAsInt();
          params->GetAsUInt();
          const int32_t event_class = params->GetAsInt();
          PacketPtr data = NewPacket();
          data->Put(Variant(int32_t{0}));
          context.push(OneEventMessage(event_class, data));
        }
        return true;
      }
      // Checked before the class tag: an executor created with its own flag still has class tag
      // kAsyncExecutorClass but must answer through its private job.
      if (auto job = context.private_jobs.find(handle); job != context.private_jobs.end()) {
        if (object_code == 1) {
          StartPrivateJob(context, job->second, params, response);
        } else if (object_code == 2) {
          // Due jobs are ended first, so a poll after the due time already sees the job finished.
          EndDueJobs(context);
          PutJobState(job->second, response);
        } else {
          throw Refusal{"ERequestNotSupported", "Executor request " + std::to_string(object_code)};
        }
        return true;
      }
      if (it->second == kAsyncExecutorClass) {
        // Only a start (code 1) schedules a completion; AnswerExecutor still refuses codes other
        // than 1 and 2.
        if (object_code == 1) PushAsyncCompletion(context, handle, params);
        AnswerExecutor(object_code, params, response);
        return true;
      }
      // Any other object answers its handle and the request's values.
      response->Put(Variant(handle));
      // The rest starts after the handle and object code already read, so [h, c, x, y] answers [h,
      // x, y].
      PacketPtr rest = NewPacketFrom(params, params->Pos());
      if (rest->GetCount() > 0) response->AppendPacket(rest);
      return true;
    }
    case kAcquireLock: {
      const std::string name = NextText(params);
      // Taking a lock again from the connection that holds it succeeds; another connection gets
      // false.
      const bool got = state.AcquireLock(name, context.id);
      response->Put(Variant(got));
      note = "lock \"" + name + "\" " + (got ? "acquired" : "busy");
      return true;
    }
    case kReleaseLock: {
      const std::string name = NextText(params);
      state.ReleaseLock(name, context.id);
      note = "lock \"" + name + "\" released";
      return true;
    }
    case kGetLockInfo: {
      const std::string name = NextText(params);
      response->Put(Variant(state.LockInfo(name)));
      note = "lock info \"" + name + "\"";
      return true;
    }
    case kSubServerConnect: {
      const std::string name = NextText(params);
      note = "sub-server \"" + name + "\"";
      // rfind at position 0 tests for the prefix, so "CLIENTPLUGIN:X" passes; the note is set
      // before the check so a refusal is logged with the name.
      if (name != kKnownSubServer && name.rfind("CLIENTPLUGIN:", 0) != 0)
        throw Refusal{"ESubServerNotAvailable", "Sub-server " + name + " is not available"};
      response->Put(Variant(true));
      context.after = AfterAnswer::kSubServerHandOver;
      return true;
    }
    case kManagedInterfaces: {
      PacketPtr list = NewPacket();
      list->AddProperty("IGlobalOptions", Variant("{936781F5-D672-4113-8D7E-1A4CFF434122}"));
      response->Put(PacketAsValue(list.get()));
      note = "managed interfaces";
      return true;
    }
    case kTextPair: {
      const std::string a = NextText(params);
      const std::string b = NextText(params);
      // Concatenation and total length: "ab" and "cde" answer "abcde" and 5.
      response->Put(Variant(a + b));
      response->Put(Variant(static_cast<int32_t>(a.size() + b.size())));
      note = "text pair";
      return true;
    }
    case kSetConnectionInfo: {
      const std::string agent = NextText(params);
      const std::string referer = NextText(params);
      const std::string address = NextText(params);
      note = "connection info \"" + agent + "\" \"" + referer + "\" \"" + address + "\"";
      return true;
    }
    case kLoginEx:
      // Digests are not checked here: every LoginEx is refused.
      response->Put(Variant(""));
      response->Put(Variant(state.settings().wrong_password_result));
      note = "login with digest refused";
      return true;
    case kBroadcast: {
      const int32_t event_class = NextInt(params, "event class");
      PacketPtr data = NewPacketFrom(params, params->Pos());
      PacketPtr event = NewPacket();
      // Laid out as an event message [id 0, completion code 0, event class, one event, its data],
      // where data holds the values after the class.
      event->Put(Variant(uint16_t{0}));
      event->Put(Variant(int32_t{0}));
      event->Put(Variant(event_class));
      event->Put(Variant(int32_t{1}));
      event->Put(PacketAsValue(data.get()));
      state.Broadcast(event);
      note = "broadcast of class " + std::to_string(event_class);
      return true;
    }
    case kSleep: {
      const int32_t ms = BoundedMs(NextInt(params, "milliseconds"));
      // Without allow_waits the request answers at once, still reporting the clamped milliseconds.
      if (context.allow_waits) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      response->Put(Variant(ms));
      note = "slept " + std::to_string(ms) + " ms";
      return true;
    }
    case kHold:
      note = "held without an answer";
      return true;
    case kStrayAnswer: {
      const int32_t stray = NextInt(params, "request id");
      PacketPtr message = NewPacket();
      // The id is cut to 16 bits, so 65537 gives an answer with id 1; pushed now, it reaches the
      // client before this request's own answer.
      message->Put(Variant(static_cast<uint16_t>(stray)));
      message->Put(Variant(int32_t{0}));
      if (context.push) context.push(message);
      note = "stray answer with id " + std::to_string(stray & 0xFFFF);
      return true;
    }
    case kDrop:
      // Answer sends no reply for a successful drop; the connection thread closes after
      // drop_after_ms.
      context.drop_after_ms = static_cast<uint32_t>(BoundedMs(NextInt(params, "milliseconds")));
      context.after = AfterAnswer::kDrop;
      note = "drop after " + std::to_string(context.drop_after_ms) + " ms";
      return true;
    case kPushEvents: {
      int32_t count = NextInt(params, "count");
      if (count < 0) count = 0;
      if (count > kMaxPushedEvents) count = kMaxPushedEvents;
      const int32_t event_class = NextInt(params, "event class");
      // Optional: bytes of padding in each event's data, for floods by size.
      int32_t padding = params->Eof() ? 0 : params->GetAsInt();
      if (padding < 0) padding = 0;
      if (padding > kMaxEventPadding) padding = kMaxEventPadding;
      // The loop stops when no push function is set, yet the answer still reports the clamped
      // count.
      for (int32_t i = 0; i < count && context.push; ++i) {
        // [id 0, CC, class id, 1 event, its data]
        PacketPtr event = NewPacket();
        event->Put(Variant(uint16_t{0}));
        event->Put(Variant(int32_t{0}));
        event->Put(Variant(event_class));
        event->Put(Variant(int32_t{1}));
        PacketPtr data = NewPacket();
        data->Put(Variant(i));
        if (padding > 0) data->Put(TByteArray(static_cast<size_t>(padding), 0x5A));
        event->Put(PacketAsValue(data.get()));
        context.push(event);
      }
      response->Put(Variant(count));
      note = std::to_string(count) + " events pushed";
      return true;
    }
    case kShuffledEcho:
      if (params->GetCount() > 0) response->AppendPacket(params);
      context.after = AfterAnswer::kHoldBack;
      note = "echo held back";
      return true;
    case kDenied:
      throw Refusal{"EServerAccessDenied", "Access denied"};
    case kCompletionCode:
      // Stored only; Answer replaces the whole response with one carrying this code and no values.
      context.completion_code = NextInt(params, "completion code");
      note = "completion code " + std::to_string(context.completion_code);
      return true;
    default:
      // Not a code of this handler: Answer goes on to the event and status handlers.
      return false;
  }
}

}  // namespace vt::hvpeer
