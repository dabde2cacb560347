#include <gtest/gtest.h>

#include "diagnostics/messages.h"
#include "installer/prepwright_module.h"
#include "installer/result_text.h"

namespace vt {
namespace {

// What loading and unloading the library does, repeated: every module comes
// up and goes down again, and nothing is left over (the leak checker of the
// sanitizer builds watches the cycles).
TEST(PrepwrightModuleTest, StartUpAndShutdownCycles) {
  for (int i = 0; i < 3; ++i) {
    InitPrepwrightModules();
    EXPECT_TRUE(PrepwrightModulesReady());
    EXPECT_NE(GlobalMessages(), nullptr);
    KeepResultText(ResultSlot::kGetHostName, "host");
    EXPECT_EQ(ResultTextThreads(), 1u);
    InitPrepwrightModules();  // a second start-up changes nothing
    DonePrepwrightModules();
    EXPECT_FALSE(PrepwrightModulesReady());
    EXPECT_EQ(GlobalMessages(), nullptr);
    EXPECT_EQ(ResultTextThreads(), 0u);
    DonePrepwrightModules();
  }
}

}  // namespace
}  // namespace vt
