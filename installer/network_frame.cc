#include "installer/network_frame.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "client/client_runtime.h"

namespace vt {
namespace {

std::mutex g_frame_mu;
int g_open = 0;                            // under g_frame_mu
std::unique_ptr<ClientRuntime> g_runtime;  // under g_frame_mu
std::atomic<bool> g_clean{true};

}  // namespace

NetworkCallFrame::NetworkCallFrame() {
  std::lock_guard<std::mutex> lock(g_frame_mu);
  // A program that calls the export in its own process may run a runtime
  // of its own already: the call then uses that one and leaves it running.
  if (g_open == 0 && !ClientRuntime::Running()) g_runtime = std::make_unique<ClientRuntime>();
  ++g_open;
}

NetworkCallFrame::~NetworkCallFrame() {
  std::lock_guard<std::mutex> lock(g_frame_mu);
  if (--g_open > 0) return;
  std::unique_ptr<ClientRuntime> runtime = std::move(g_runtime);
  if (runtime) g_clean = runtime->Shutdown();
}

int NetworkCallFrame::Open() {
  std::lock_guard<std::mutex> lock(g_frame_mu);
  return g_open;
}

bool NetworkCallFrame::LastShutdownClean() { return g_clean.load(); }

}  // namespace vt
