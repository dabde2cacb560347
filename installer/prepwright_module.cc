/*
 * Starts and stops the library's modules once each, behind one atomic flag, and runs every module
 * call through Step, so a throwing module is reported to the debugger output and the later ones
 * still run. Shutdown goes in reverse order and ends with the result buffers, whose shutdown is
 * noexcept.
 */
#include "installer/prepwright_module.h"

#include <atomic>
#include <exception>
#include <string>

#include "common/lib/app_stats.h"
#include "diagnostics/messages.h"
#include "installer/result_text.h"
#include "platform/debug_output.h"

namespace vt {
namespace {

std::atomic<bool> g_ready{false};

template <typename Fn>
void Step(const char* what, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      DebugOutput(std::string("Prepwright: ") + what + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      DebugOutput(std::string("Prepwright: ") + what + ": unknown exception");
    } catch (...) {
    }
  }
}

}  // namespace

void InitPrepwrightModules() noexcept {
  // The flag is set before any module runs, so it reads true even when one of them failed.
  if (g_ready.exchange(true)) return;
  Step("result buffers", [] { InitResultTexts(); });
  Step("message log", [] { InitMessagesModuleDeferred(); });
  Step("statistics", [] { InitAppStatistics(); });
}

void DonePrepwrightModules() noexcept {
  if (!g_ready.exchange(false)) return;
  Step("statistics", [] { DoneAppStatistics(); });
  Step("message log", [] { DoneMessagesModule(); });
  DoneResultTexts();
}

bool PrepwrightModulesReady() noexcept { return g_ready.load(); }

void PrepwrightFirstUse() noexcept { ApplyDeferredMessageSettings(); }

}  // namespace vt
