// RunVistrel.exe: starts or stops the guard service; the exit code tells the outcome.
#include "platform/paths.h"
#include "runner/run_vistrel.h"

int main() { return vt::RunVistrel(vt::CommandLineArguments(), vt::SystemRunVistrelActions()); }
