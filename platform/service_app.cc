/*
 * Keeps a process-wide pointer to the live ServiceApplication and, from the command-line switches,
 * picks installing, uninstalling or running the service.
 */
#include "platform/service_app.h"

#include <atomic>

#include "platform/paths.h"

namespace vt {
namespace {
std::atomic<ServiceApplication*> g_instance{nullptr};
}

ServiceApplication::ServiceApplication(ServiceDefinition definition) : def_(std::move(definition)) {
  g_instance.store(this);
}

ServiceApplication::~ServiceApplication() { g_instance.store(nullptr); }

ServiceApplication* ServiceApplication::Instance() { return g_instance.load(); }

int ServiceApplication::Run() {
  const bool silent = FindCmdLineSwitch("SILENT");
  // INSTALL is checked before UNINSTALL, so a command line with both installs; SILENT only quiets
  // their messages.
  if (FindCmdLineSwitch("INSTALL")) return Install(silent);
  if (FindCmdLineSwitch("UNINSTALL")) return Uninstall(silent);
  return RunService();
}

}  // namespace vt
