/*
 * Builds and runs one request to a server object. NewRequest makes a TRemoteRequest for a handle
 * and code, its parameters gather in a packet made on first use, and Execute sends them through
 * the client's ExecuteRequest and keeps the completion code. The typed As* readers run the request
 * and read a value from the reply, or return the given default when the request fails or the reply
 * is empty. The overloads that take values append them to the same parameter packet before
 * running, so they add to what earlier calls put there.
 */
#include "client/remote_request.h"

namespace vt {

TRemoteRequest::TRemoteRequest(RefPtr<TCustomClient> client, int32_t obj_handle, int32_t code,
                               int32_t reply_size)
    : client_(std::move(client)), handle_(obj_handle), code_(code) {
  // A negative reply size means no reply packet; ExecuteForValue still makes one when a value is
  // read.
  if (reply_size >= 0) reply_ = NewPacket();
}

RefPtr<IRemoteRequest> TCustomClient::NewRequest(int32_t obj_handle, int32_t code,
                                                 int32_t reply_size) {
  return RefPtr<IRemoteRequest>(
      new TRemoteRequest(RefPtr<TCustomClient>(this), obj_handle, code, reply_size));
}

PacketPtr TRemoteRequest::GetParam() {
  if (!param_) param_ = NewPacket();
  return param_;
}

void TRemoteRequest::ExecuteStep() {
  cc_ = client_->ExecuteRequest(handle_, static_cast<uint32_t>(code_), param_, reply_);
  // after_ runs whether or not the request succeeded.
  if (after_) after_();
}

bool TRemoteRequest::Execute() {
  // Code -1 marks a request that must fail without reaching the server, such as the one
  // CheckedRequest hands out while no server object exists; cc_ is left as it was.
  if (code_ == -1) return false;
  ExecuteStep();
  return cc_ == kCcSuccess;
}

bool TRemoteRequest::Execute(const TVariantArray& params) {
  if (!params.empty()) GetParam()->PutVars(params, true);
  return Execute();
}

bool TRemoteRequest::ExecuteForValue() {
  if (!reply_) reply_ = NewPacket();
  // True only when the server reported success and sent back at least one value; an empty reply
  // makes the caller get its default.
  return Execute() && !reply_->Eof();
}

std::string TRemoteRequest::AsString(const std::string& def) {
  return ExecuteForValue() ? reply_->GetAsStr() : def;
}

int32_t TRemoteRequest::AsInteger(int32_t def) {
  return ExecuteForValue() ? reply_->GetAsInt() : def;
}

bool TRemoteRequest::AsBoolean(bool def) {
  return ExecuteForValue() ? reply_->GetAsBoolean() : def;
}

Variant TRemoteRequest::AsVariant() { return ExecuteForValue() ? reply_->GetAsVar() : Variant(); }

double TRemoteRequest::AsDateTime(double def) {
  return ExecuteForValue() ? reply_->GetAsDateTime() : def;
}

Variant TRemoteRequest::AsIs() { return ExecuteForValue() ? reply_->PeekVar() : Variant(); }

void TRemoteRequest::AddParams(const TVariantArray& params) {
  if (!params.empty()) GetParam()->PutVars(params, true);
}

std::string TRemoteRequest::AsString(const TVariantArray& params, const std::string& def) {
  AddParams(params);
  return AsString(def);
}

int32_t TRemoteRequest::AsInteger(const TVariantArray& params, int32_t def) {
  AddParams(params);
  return AsInteger(def);
}

bool TRemoteRequest::AsBoolean(const TVariantArray& params, bool def) {
  AddParams(params);
  return AsBoolean(def);
}

double TRemoteRequest::AsDateTime(const TVariantArray& params, double def) {
  AddParams(params);
  return AsDateTime(def);
}

Variant TRemoteRequest::AsVariant(const TVariantArray& params) {
  AddParams(params);
  // Unlike AsVariant(), the fallback here is an integer 0, not an empty Variant.
  return ExecuteForValue() ? reply_->GetAsVar() : Variant(int32_t{0});
}

Variant TRemoteRequest::AsIs(const TVariantArray& params) {
  AddParams(params);
  return AsIs();
}

}  // namespace vt
