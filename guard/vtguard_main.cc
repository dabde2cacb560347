// VTGuard: the guard service program.
#include "common/lib/runtime.h"
#include "diagnostics/messages.h"
#include "guard/vistrel_guard_service.h"
#include "platform/paths.h"
#include "platform/scope_exit.h"
#include "platform/service_app.h"
#include "platform/trusted_folder.h"

int main() {
  using namespace vt;
  // Modules start in dependency order: message log, then statistics with the
  // exception hook and the application timer; they finish in reverse, as the
  // scopes below end.
  InitMessagesModule();
  ScopeExit messages_done([] { DoneMessagesModule(); });
  CommonRuntime runtime;

  // The guard runs with the system's rights: it writes its log only into a
  // folder that no ordinary user controls, else the event log says why and
  // the watchdog runs without a file log.
  const std::string log_folder = GuardLogFolder();
  const std::string distrust = PrepareTrustedFolder(log_folder);
  TMessagesList* log = GlobalMessages();
  log->SetLogLevel(tmsMessage);
  if (distrust.empty()) {
    log->SetLogFile(log_folder + ChangeFileExt(ExtractFileName(ExecutablePath()), ".log"));
    log->ProtectLogFile(true);
    log->SetWriteToFile(true);
    log->ReduceLogFileSize(500000);
  } else {
    log->SetWriteToFile(false);
  }

  TVistrelGuardService service(ExecutablePath());
  ServiceApplication app(service.Definition());
  if (!distrust.empty())
    app.LogEvent("log folder not trusted: " + distrust, EventLogType::kWarning);
  return app.Run();
}
