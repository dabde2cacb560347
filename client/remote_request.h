// TRemoteRequest: a request prepared by TCustomClient::NewRequest, run by
// Execute through the client; the typed readers return the first reply
// value or the caller's default when the request failed.
//
// Thread-compatible: one request object is used by one thread at a time.
#ifndef VT_CLIENT_REMOTE_REQUEST_H_
#define VT_CLIENT_REMOTE_REQUEST_H_

#include "client/custom_client.h"

namespace vt {

class TRemoteRequest : public InterfacedObject<IRemoteRequest> {
 public:
  // reply_size 0 or more gives the request a reply packet; below 0 none.
  TRemoteRequest(RefPtr<TCustomClient> client, int32_t obj_handle, int32_t code,
                 int32_t reply_size);

  bool Execute() override;
  bool Execute(const TVariantArray& params) override;
  std::string AsString(const std::string& def = {}) override;
  int32_t AsInteger(int32_t def = 0) override;
  bool AsBoolean(bool def = false) override;
  Variant AsVariant() override;
  double AsDateTime(double def = 0) override;
  Variant AsIs() override;
  std::string AsString(const TVariantArray& params, const std::string& def) override;
  int32_t AsInteger(const TVariantArray& params, int32_t def) override;
  bool AsBoolean(const TVariantArray& params, bool def) override;
  double AsDateTime(const TVariantArray& params, double def) override;
  Variant AsVariant(const TVariantArray& params) override;
  Variant AsIs(const TVariantArray& params) override;
  PacketPtr GetParam() override;
  void SetParam(const PacketPtr& params) override { param_ = params; }
  PacketPtr GetReply() override { return reply_; }
  void SetReply(const PacketPtr& reply) override { reply_ = reply; }
  int32_t CC() override { return cc_; }
  int32_t Code() override { return code_; }
  void AfterRequest(std::function<void()> after) override { after_ = std::move(after); }

 protected:
  // Runs the request through the client, then the after-procedure.
  virtual void ExecuteStep();

  RefPtr<TCustomClient> client_;
  PacketPtr param_;
  PacketPtr reply_;
  int32_t cc_ = kCcNotConnected;
  int32_t handle_;
  int32_t code_;
  std::function<void()> after_;

 private:
  bool ExecuteForValue();
  void AddParams(const TVariantArray& params);
};

}  // namespace vt

#endif  // VT_CLIENT_REMOTE_REQUEST_H_
