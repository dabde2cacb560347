// VTGuard: the guard service program.
#include "common/lib/runtime.h"
#include "diagnostics/messages.h"
#include "guard/vistrel_guard_service.h"
#include "platform/paths.h"
#include "platform/scope_exit.h"
#include "platform/service_app.h"

int main() {
  using namespace vt;
  // Modules start in dependency order: message log, then statistics with the
  // exception hook and the application timer; they finish in reverse, as the
  // scopes below end.
  InitMessagesModule();
  ScopeExit messages_done([] { DoneMessagesModule(); });
  CommonRuntime runtime;

  const std::string log_folder = GuardLogFolder();
  ForceDirectories(log_folder);
  TMessagesList* log = GlobalMessages();
  log->SetLogLevel(tmsMessage);
  log->SetLogFile(log_folder + ChangeFileExt(ExtractFileName(ExecutablePath()), ".log"));
  log->SetWriteToFile(true);
  log->ReduceLogFileSize(500000);

  TVistrelGuardService service(ExecutablePath());
  ServiceApplication app(service.Definition());
  return app.Run();
}
