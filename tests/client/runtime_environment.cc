// The client tests' programs open clients for the whole run: one runtime
// owns the connection manager from the first test to the last. Tests start
// and end the application timer and the pools themselves, so the runtime
// owns the manager alone.
#include "tests/client/runtime_environment.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/client_runtime.h"

namespace vt::testing {
namespace {

std::unique_ptr<ClientRuntime> g_runtime;

class ClientRuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { StartTestRuntime(); }
  void TearDown() override { EndTestRuntime(); }
};

// Registered before gtest's main runs the tests; gtest owns it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ClientRuntimeEnvironment);

}  // namespace

void EndTestRuntime() { g_runtime.reset(); }

void StartTestRuntime() {
  if (!g_runtime) g_runtime = std::make_unique<ClientRuntime>(ClientRuntime::Scope::kManagerOnly);
}

}  // namespace vt::testing
