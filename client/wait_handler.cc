/*
 * Keeps the process-wide wait-dialog service behind a mutex. Each pass of a client's access wait
 * is turned into a status, and the service is told about the wait while it lasts and once it ends.
 * TClientWaitHandler registers Wait with its client and takes MaxWait from the transport.
 */
#include "client/wait_handler.h"

#include <mutex>

#include "platform/mutex.h"

namespace vt {

namespace {

Mutex& ServiceMutex() {
  static Mutex mu;
  return mu;
}

std::shared_ptr<WaitDialog>& Service() {
  static std::shared_ptr<WaitDialog> service;
  return service;
}

}  // namespace

void SetWaitDialogService(std::shared_ptr<WaitDialog> service) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  Service() = std::move(service);
}

std::shared_ptr<WaitDialog> WaitDialogService() {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  return Service();
}

TCustomWaitHandler::TCustomWaitHandler(uint32_t show_after_ms)
    : show_after_(show_after_ms), service_(WaitDialogService()) {
  if (!service_) throw Exception("Missing WaitDialogHandler.");
}

TCustomWaitHandler::~TCustomWaitHandler() = default;

// Example with show_after 3000 and MaxWait 60000: a pass at 2000 ms returns 0 with nothing shown,
// and at 3000 ms the service is asked. The first pass after that which returns 1 or 2 calls
// WaitEnded once.
int TCustomWaitHandler::Wait(uint32_t waited_ms, const std::function<bool()>& finished) {
  int status = 0;
  if (finished()) {
    status = 1;
  } else if (waited_ms > MaxWait()) {
    status = 2;
  } else if (waited_ms >= show_after_) {
    shown_ = true;
    if (service_->Waiting(waited_ms, MaxWait())) status = 2;
  }
  if (status != 0 && shown_) {
    shown_ = false;
    service_->WaitEnded();
  }
  return status;
}

TClientWaitHandler::TClientWaitHandler(RefPtr<TCustomClient> client, uint32_t show_after_ms)
    : TCustomWaitHandler(show_after_ms), client_(std::move(client)) {
  if (client_)
    client_->SetOnAccessWait([this](uint32_t waited_ms, const std::function<bool()>& finished) {
      return Wait(waited_ms, finished);
    });
}

TClientWaitHandler::~TClientWaitHandler() {
  // The callback captures this, so it is cleared before the handler goes.
  if (client_) client_->SetOnAccessWait(nullptr);
}

uint32_t TClientWaitHandler::MaxWait() {
  auto* stream = client_ ? dynamic_cast<IStreamMessageChannel*>(client_->Channel()) : nullptr;
  TTransportChannel* transport = stream ? stream->GetChannel() : nullptr;
  if (!transport || transport->GetTimeOut() <= 0) return 60000;
  return static_cast<uint32_t>(transport->GetTimeOut());
}

}  // namespace vt
