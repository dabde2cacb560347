// TCustomClient, its second half: requests (synchronous, through the
// filters and wrappers, and asynchronous) and the built-in operations made
// of them. Connection life and the manager's callbacks are in
// custom_client.cc.
#include "client/custom_client.h"

#include <cstdio>

#include "client/request_secrets.h"
#include "common/lib/main_thread.h"
#include "common/lib/ticks.h"
#include "platform/debug_output.h"
#include "platform/scope_exit.h"
#include "platform/text.h"

namespace vt {

namespace {

void Diagnostic(const std::string& line) { DebugOutput(line); }

// A typed packet goes in as one nested value, while the values of an untyped packet are appended
// inline. A null packet adds nothing.
void PutParams(IPacket& into, const PacketPtr& params) {
  if (!params) return;
  if (params->IsTyped()) {
    into.Put(PacketAsValue(params.get()));
  } else if (params->GetCount() > 0) {
    // (An empty packet is not appended: the packet library's insert of an
    // empty range trips UBSan.)
    into.AppendPacket(params);
  }
}

PacketPtr ParamsOf(const TVariantArray& values) { return NewPacketOfVars(values, true); }

}  // namespace

// --- requests --------------------------------------------------------------------

size_t TCustomClient::PendingCount() { return pending_.Count(); }

// Lays out one request frame: the id, then the code as 32 bits when code32 is set or cut to 16
// bits otherwise, then the reply size, then the parameters. DoRequest sends the 16-bit form and
// ClientAsyncRequest the 32-bit form.
PacketPtr TCustomClient::BuildRequest(uint16_t id, uint32_t code, bool code32, int32_t reply_size,
                                      const PacketPtr& params) {
  PacketPtr message = NewPacket();
  message->Put(Variant(id));
  if (code32)
    message->Put(Variant(code));
  else
    message->Put(Variant(static_cast<uint16_t>(code)));
  message->Put(Variant(reply_size));
  PutParams(*message, params);
  return message;
}

// Returns -1 when the connection refuses BeginSend (no frame was written), 0 when the send failed
// or threw, and 1 when the frame went out. EndSend follows every BeginSend that succeeded, because
// std::exception is caught before it.
int TCustomClient::Send(const ClientConnectionPtr& connection, const PacketPtr& message) {
  // Entering the connection keeps a later one from starting on this
  // channel until the frame is out (or has failed).
  if (!connection->BeginSend()) return -1;
  bool sent = false;
  try {
    // The request's time-out bounds its send as well: a peer that reads
    // slowly must not hold the caller longer than an answer would.
    sent = channel_->SendMessageWithin(message, time_out_.load());
  } catch (const std::exception& e) {
    Diagnostic(std::string("Channel SendMessage: ") + e.what());
  }
  connection->EndSend();
  if (sent) return 1;
  Diagnostic("Channel SendMessage Error");
  return 0;
}

// The head is cut to its 96-byte buffer by snprintf. The parameters are described through
// DescribeRequestParams, which is given the secret flag.
void TCustomClient::LogClosed(const char* why, uint32_t code, const PacketPtr& params,
                              bool secret) {
  const std::string text = DescribeRequestParams(code, params, secret);
  char head[96];
  std::snprintf(head, sizeof head,
                ">>>>>>> Client connection closed (%s) - request:%x params: ", why, code);
  Diagnostic(head + text);
}

// Sends one request on the connection in use and, when a reply packet is given, waits for it
// through the pending table. Without a reply packet, only an id is taken and the request counts as
// a success once it is sent. main_thread_pending_ counts the main thread's requests still in
// flight, and ExecuteRequest reads it to refuse nested ones.
int32_t TCustomClient::DoRequest(uint32_t code, const PacketPtr& params, const PacketPtr& reply,
                                 bool secret_params) {
  CheckConnection();
  // The connection this request lives in; every close below is of it alone.
  ClientConnectionPtr connection = UsableConnection();
  if (!connection) return kCcNotConnected;
  // Tells the server whether an answer is wanted: 1 with a reply packet, -1 without one.
  const int32_t reply_size = reply ? 1 : -1;
  uint16_t id = 0;
  PendingRequests::EntryPtr entry;
  if (reply)
    entry = pending_.Add(reply, nullptr, id);
  else
    id = pending_.TakeId();
  const bool main_thread = IsMainThread();
  if (main_thread) ++main_thread_pending_;
  bool remove_entry = entry != nullptr;
  // Runs on every exit, throws included. remove_entry is cleared once the time-out path has
  // already taken the entry out.
  ScopeExit cleanup([this, id, &remove_entry, main_thread] {
    if (remove_entry) pending_.Remove(id);
    if (main_thread) --main_thread_pending_;
  });

  int32_t cc = kCcSuccess;
  // The clock starts before Send, so sending time is taken out of the wait. For example, with a
  // 5000 ms time-out and a send of 1200 ms, the wait is 3800 ms; a send of 5000 ms or more leaves
  // a wait of 0.
  const uint32_t sent_from = TickNow();
  const int sent = Send(connection, BuildRequest(id, code, false, reply_size, params));
  if (sent < 0) {
    // Closed before the frame went out: nothing of it reached any channel.
    cc = kCcNotConnected;
    if (reply) reply->Reset();
  } else if (sent == 0) {
    cc = kCcSendFailed;
  } else if (!reply) {
    return kCcSuccess;
  } else {
    const uint32_t time_out = time_out_.load();
    const uint32_t spent = TickDiff(sent_from, TickNow());
    AccessWaitHandler access_wait;
    // The access-wait handler is only used on the main thread. It is copied under handlers_mu_, so
    // SetOnAccessWait can replace it meanwhile.
    if (main_thread) {
      std::lock_guard<std::mutex> lock(handlers_mu_);
      access_wait = on_access_wait_;
    }
    bool signaled = access_wait ? WaitThroughHandler(*entry, access_wait)
                                : pending_.Wait(*entry, spent < time_out ? time_out - spent : 0);
    if (!signaled) {
      // Taken out first, so that a late answer finds no entry to fill; one
      // that came just before still counts.
      pending_.Remove(id);
      remove_entry = false;
      signaled = entry->Signaled();
    }
    cc = entry->Code();
    // An entry settled by SignalAll is signaled but not answered. That case, a closed connection,
    // a dead channel and a real time-out are all logged as "timeout" and turned into
    // kCcNotConnected.
    if (!signaled || !entry->Answered() || !connection->IsOpen() || !channel_->IsAlive()) {
      CloseChannel(connection);
      reply->Reset();
      LogClosed("timeout", code, params, secret_params);
      cc = kCcNotConnected;
    }
  }
  // The first value of a server-exception reply is the exception's class name. Access denied
  // closes the connection just as a failed send does.
  if (cc == kCcSendFailed ||
      (cc == kCcServerException && reply && reply->GetCount() > 0 &&
       EqualsIgnoreAsciiCase(reply->GetVar(0).ToString(), "EServerAccessDenied"))) {
    CloseChannel(connection);
    LogClosed("disconnected", code, params, secret_params);
  }
  // The reply is read from its start as class name, message and stack. Missing values become empty
  // strings, or "<no stack>" for the stack. It is reset again afterwards, so a caller that catches
  // the exception reads it from the start.
  if (server_exceptions_ && cc == kCcServerException && reply) {
    reply->Reset();
    std::string class_name = reply->Eof() ? std::string() : reply->GetAsStr();
    std::string message = reply->Eof() ? std::string() : reply->GetAsStr();
    std::string stack = reply->Eof() ? std::string("<no stack>") : reply->GetAsStr();
    reply->Reset();
    // The server may quote what it was sent; a secret must not travel on in
    // the exception's text.
    const std::vector<SecretString> secrets = SecretTextsOf(code, params, secret_params);
    if (!secrets.empty()) {
      class_name = HideSecrets(class_name, secrets);
      message = HideSecrets(message, secrets);
      stack = HideSecrets(stack, secrets);
    }
    throw MakeServerException(class_name, message, stack);
  }
  if (request_exceptions_) {
    if (cc == kCcNotConnected) throw EClientException("Communication error");
    // kCcNoException is accepted as a success alongside kCcSuccess.
    if (cc != kCcSuccess && cc != kCcNoException)
      throw EClientError("DoRequest " + HexCode(cc) + " error. ", cc);
  }
  return cc;
}

// The filters are copied under filters_mu_ and called without it held. The result is that of the
// last filter called, and a filter that clears go_on stops the chain. With no filters the result
// is kCcSuccess and go_on stays true.
int32_t TCustomClient::CallFilters(TClientRequest& request, bool after, bool& go_on) {
  std::vector<RefPtr<IClientRequestFilter>> filters;
  {
    std::lock_guard<std::mutex> lock(filters_mu_);
    filters = filters_;
  }
  int32_t result = kCcSuccess;
  go_on = true;
  for (const auto& filter : filters) {
    result = filter->FilterRequest(request, after, go_on);
    if (!go_on) break;
  }
  return result;
}

// Before-filters may change the request's code or parameters, or stop it and supply the result.
// After-filters run once the request is done, whether it returned or threw.
int32_t TCustomClient::ExecuteRequest(int32_t obj_handle, uint32_t code, const PacketPtr& params,
                                      const PacketPtr& reply) {
  TClientRequest request{code, reply ? 1 : -1, params};
  bool go_on = true;
  int32_t filtered = CallFilters(request, false, go_on);
  if (!go_on) return filtered;
  // Only 16 bits of the code fit DoRequest's frame. For an object request the full code rides
  // inside the parameters: with obj_handle 7 and code 0x12345 the parameters become [7, 0x12345,
  // ...] and the code becomes kRqObjRequest.
  uint32_t send_code = request.Code & 0xFFFF;
  PacketPtr send_params = request.Params;
  if (obj_handle != 0) {
    send_params = NewPacket();
    send_params->Put(Variant(obj_handle));
    send_params->Put(Variant(static_cast<int32_t>(request.Code)));
    PutParams(*send_params, request.Params);
    send_code = kRqObjRequest;
  }
  // The main thread may not start a request while it is already waiting on one, for example from
  // inside the access-wait handler.
  if (IsMainThread() && main_thread_pending_.load() > 0) {
    Diagnostic("!!!! Aborting main thread request !!!");
    throw Abort();
  }
  // With a proxy open, the request is wrapped again as [proxy, 16-bit code, parameters as one
  // value]. An object request is wrapped first and then sits inside the proxy wrapping.
  if (const int32_t proxy = proxy_obj_.load(); proxy != 0) {
    PacketPtr wrapped = NewPacket();
    wrapped->Put(Variant(proxy));
    wrapped->Put(Variant(static_cast<uint16_t>(send_code)));
    wrapped->Put(PacketAsValue((send_params ? send_params : NewPacket()).get()));
    send_params = wrapped;
    send_code = kRqObjRequest;
  }
  int32_t cc;
  try {
    CheckConnection();
    if (!Connected()) {
      cc = kCcNotConnected;
    } else {
      last_request_time_ = TickNow();
      cc = DoRequest(send_code, send_params, reply);
    }
  } catch (...) {
    CallFilters(request, true, go_on);
    throw;
  }
  if (cc == kCcNotConnected && reply) reply->Clear();
  CallFilters(request, true, go_on);
  return cc;
}

void TCustomClient::SetOnAccessWait(AccessWaitHandler handler) {
  std::lock_guard<std::mutex> lock(handlers_mu_);
  on_access_wait_ = std::move(handler);
}

// The handler gets the milliseconds waited so far and a callback that waits up to 25 ms for the
// answer, which also ends early on a dead channel. It returns 0 to go on, 1 to stop waiting, or
// anything else to abandon. Only status 1 with a signaled entry counts as signaled; any other
// result sends DoRequest down its close path. The handler alone bounds this wait.
bool TCustomClient::WaitThroughHandler(PendingRequests::Entry& entry,
                                       const AccessWaitHandler& handler) {
  const uint32_t start = TickNow();
  const auto finished = [&] { return pending_.Wait(entry, 25) || !channel_->IsAlive(); };
  while (true) {
    // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter.
    const uint32_t waited = TickNow() - start;
    int status = 1;
    try {
      status = handler(waited, finished);
    } catch (...) {
      // A failing dialog must not leave the request waiting for ever.
      status = 2;
    }
    if (status != 0) return status == 1 && entry.Signaled();
    // Work queued for the main thread waits no longer than a second.
    if (waited > 999) CheckSynchronize();
  }
}

// Same pattern as CallFilters, but the filters also see a reply size: 0 before sending and the
// reply's data size afterwards.
int32_t TCustomClient::CallAsyncFilters(const RefPtr<AsyncClientRequest>& request,
                                        int32_t reply_size, bool after, bool& go_on) {
  std::vector<RefPtr<IClientRequestFilter>> filters;
  {
    std::lock_guard<std::mutex> lock(filters_mu_);
    filters = filters_;
  }
  TClientRequestInfo info{request, reply_size};
  int32_t result = kCcSuccess;
  go_on = true;
  for (const auto& filter : filters) {
    result = filter->FilterAsyncRequest(info, after, go_on);
    if (!go_on) break;
  }
  return result;
}

// The request is answered on whichever path ends it: no connection, a stopping filter, the
// completion, or a failed send. Since Remove succeeds for one caller only, the table's delivery
// and this method's failure paths never both reply for the same entry.
void TCustomClient::ClientAsyncRequest(const RefPtr<AsyncClientRequest>& request) {
  CheckConnection();
  ClientConnectionPtr connection = UsableConnection();
  if (!connection) {
    request->Reply(TClientReply{kCcNotConnected, nullptr});
    return;
  }
  bool go_on = true;
  const int32_t filtered = CallAsyncFilters(request, 0, false, go_on);
  if (!go_on) {
    // Stopped by a filter: its result is the answer, nothing is sent.
    request->Reply(TClientReply{filtered, nullptr});
    return;
  }
  uint16_t id = 0;
  // The completion holds its own reference, so the request lives until the completion has run.
  RefPtr<AsyncClientRequest> keep = request;
  // The completion runs on the manager's thread after the entry has been
  // taken out of the table; what it closes is the request's own connection.
  auto complete = [this, keep, connection](const TClientReply& reply) {
    // Mirrors DoRequest: access denied or a failed send closes the request's connection. A
    // cancelled request still passes through the after-filters but gets no reply.
    if (reply.CC == kCcServerException && reply.Reply && reply.Reply->GetCount() > 0) {
      if (EqualsIgnoreAsciiCase(reply.Reply->GetVar(0).ToString(), "EServerAccessDenied"))
        CloseChannel(connection);
    } else if (reply.CC == kCcSendFailed) {
      CloseChannel(connection);
    }
    bool go_on = true;
    CallAsyncFilters(keep, reply.Reply ? reply.Reply->DataSize() : 0, true, go_on);
    if (!keep->Cancelled()) keep->Reply(reply);
  };
  bool added = false;
  try {
    TClientRequest r = request->Request();
    // The check comes before the entry is added, so the catch below, seeing added false, replies
    // kCcNotConnected.
    if (r.ReplyLen < 0)
      throw AssertionFailed("Negative reply length", "ClientServer\\Client\\uCustomClient", 0);
    // The entry has only a handler and no reply packet, so PendingRequests::Add never marks it for
    // watching.
    pending_.Add(nullptr, complete, id);
    added = true;
    last_request_time_ = TickNow();
    const int sent = Send(connection, BuildRequest(id, r.Code, true, r.ReplyLen, r.Params));
    // A drop meanwhile may have answered it already: one reply only.
    if (sent <= 0 && pending_.Remove(id)) {
      CallAsyncFilters(request, 0, true, go_on);
      request->Reply(TClientReply{sent < 0 ? kCcNotConnected : kCcSendFailed, nullptr});
    }
  } catch (...) {
    if (!added || pending_.Remove(id)) {
      CallAsyncFilters(request, 0, true, go_on);
      request->Reply(TClientReply{kCcNotConnected, nullptr});
    }
  }
}

// --- built-in operations -------------------------------------------------------------

int32_t TCustomClient::ObjCreate(int32_t class_tag, const PacketPtr& params, int32_t& obj_handle) {
  PacketPtr p = NewPacket();
  p->Put(Variant(class_tag));
  PutParams(*p, params);
  PacketPtr reply = NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqObjCreate, p, reply);
  // The handle is -1 when the request failed or the reply was empty.
  obj_handle = cc == kCcSuccess && !reply->Eof() ? reply->GetAsInt() : -1;
  return cc;
}

// Waits for the server's answer but ignores its result, returning kCcSuccess in every case.
int32_t TCustomClient::ObjClose(int32_t obj_handle) {
  ExecuteRequest(0, kRqObjClose, ParamsOf({Variant(obj_handle)}), NewPacket());
  return kCcSuccess;
}

namespace {

// Call layout: [kInterfaceCallTag, interface guid, nested packet holding the method and its
// parameters].
PacketPtr CallPacket(const std::string& intf_guid, const std::string& method,
                     const TVariantArray& params) {
  PacketPtr call = NewPacketOfVars(method, params, true);
  PacketPtr p = NewPacket();
  p->Put(Variant(kInterfaceCallTag));
  p->Put(Variant(intf_guid));
  p->Put(PacketAsValue(call.get()));
  return p;
}

}  // namespace

// With no_return_value the reply packet is null, so DoRequest returns as soon as the request is
// sent and the result is an empty Variant. A single reply value is returned as it is; two or more
// are returned as the whole reply.
Variant TCustomClient::Invoke(const std::string& intf_guid, const std::string& method,
                              const TVariantArray& params, bool no_return_value) {
  PacketPtr reply = no_return_value ? nullptr : NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqInvoke, CallPacket(intf_guid, method, params), reply);
  if (cc != kCcSuccess || !reply || reply->GetCount() == 0) return Variant();
  if (reply->GetCount() < 2) return reply->GetVar(0);
  return reply->AsVariant();
}

// Builds the same call as Invoke, with reply length 1, for the asynchronous path.
TClientRequest TCustomClient::InvokeRequest(const std::string& intf_guid, const std::string& method,
                                            const TVariantArray& params) {
  return TClientRequest{kRqInvoke, 1, CallPacket(intf_guid, method, params)};
}

// True only when the request succeeds and the reply's first value is true.
bool TCustomClient::AcquireLock(const std::string& lock_name) {
  PacketPtr reply = NewPacket();
  return ExecuteRequest(0, kRqAcquireLock, ParamsOf({Variant(lock_name)}), reply) == kCcSuccess &&
         !reply->Eof() && reply->GetAsBoolean();
}

std::string TCustomClient::GetLockInfo(const std::string& lock_name) {
  PacketPtr reply = NewPacket();
  if (ExecuteRequest(0, kRqGetLockInfo, ParamsOf({Variant(lock_name)}), reply) != kCcSuccess ||
      reply->Eof())
    return {};
  return reply->GetAsStr();
}

void TCustomClient::ReleaseLock(const std::string& lock_name) {
  ExecuteRequest(0, kRqReleaseLock, ParamsOf({Variant(lock_name)}), NewPacket());
}

// The reply is read as [token, code]. A failed request, or a reply without a code, gives
// kCcNotConnected; an empty reply also leaves the token empty.
int32_t TCustomClient::Login(const std::string& user_name, const std::string& password,
                             std::string& token) {
  PacketPtr params = NewPacket();
  params->Put(Variant(user_name));
  params->Put(Variant(password));
  PacketPtr reply = NewPacket();
  const int32_t cc = ExecuteRequest(0, kRqLogin, params, reply);
  // The packet's copy of the password goes too.
  params->Clear();
  if (cc != kCcSuccess) return kCcNotConnected;
  token = reply->Eof() ? std::string() : reply->GetAsStr();
  return reply->Eof() ? kCcNotConnected : reply->GetAsInt();
}

int32_t TCustomClient::LoginEx(const std::string& user_name, const std::string& password_digest,
                               const std::string& key, std::string& token) {
  PacketPtr reply = NewPacket();
  const int32_t cc = ExecuteRequest(
      0, kRqLoginEx, ParamsOf({Variant(user_name), Variant(password_digest), Variant(key)}), reply);
  if (cc != kCcSuccess) return kCcNotConnected;
  token = reply->Eof() ? std::string() : reply->GetAsStr();
  return reply->Eof() ? kCcNotConnected : reply->GetAsInt();
}

int32_t TCustomClient::Authenticate(const std::string& token) {
  PacketPtr reply = NewPacket();
  if (ExecuteRequest(0, kRqAuthenticate, ParamsOf({Variant(token)}), reply) != kCcSuccess ||
      reply->Eof())
    return kCcNotConnected;
  return reply->GetAsInt();
}

void TCustomClient::SetConnectionInfo(const std::string& user_agent, const std::string& referer,
                                      const std::string& user_address) {
  // The null reply makes this fire-and-forget: success once the frame is sent.
  ExecuteRequest(0, kRqSetConnectionInfo,
                 ParamsOf({Variant(user_agent), Variant(referer), Variant(user_address)}), nullptr);
}

int32_t TCustomClient::OpenProxy(const std::string& addr, const std::string& port,
                                 const std::string& hello, int32_t proxy_class) {
  // Closing first leaves proxy_obj_ at 0, so the new proxy object is created directly rather than
  // through the old proxy.
  CloseProxy();
  int32_t handle = 0;
  const int32_t cc =
      ObjCreate(proxy_class, ParamsOf({Variant(addr), Variant(port), Variant(hello)}), handle);
  // The handle is kept only on success. On failure no proxy is left open.
  if (cc == kCcSuccess) proxy_obj_ = handle;
  return cc;
}

int32_t TCustomClient::CloseProxy() {
  // The exchange hands the handle to one caller only, so concurrent callers close it once.
  const int32_t handle = proxy_obj_.exchange(0);
  if (handle != 0) ObjClose(handle);
  return kCcSuccess;
}

// -1 in conn_id_ means the id is still unknown. The first successful answer is cached and later
// calls return it without a request. When not connected, -1 is returned without looking at the
// cache.
int32_t TCustomClient::ConnectionID() {
  if (!Connected()) return -1;
  if (conn_id_.load() == -1) {
    PacketPtr reply = NewPacket();
    if (ExecuteRequest(0, kRqConnectionId, nullptr, reply) == kCcSuccess && !reply->Eof())
      conn_id_ = reply->GetAsInt();
  }
  return conn_id_.load();
}

TEncryptionType TCustomClient::Encryption() {
  return channel_ ? channel_->GetEncryption() : encNone;
}

}  // namespace vt
