// The client test programs' runtime (runtime_environment.cc), for tests of
// what happens without one. Main thread only.
#ifndef VT_TESTS_CLIENT_RUNTIME_ENVIRONMENT_H_
#define VT_TESTS_CLIENT_RUNTIME_ENVIRONMENT_H_

namespace vt::testing {

// Ends the program's runtime; the next call of StartTestRuntime makes a
// new one (a test that ends it starts it again before it returns).
void EndTestRuntime();
void StartTestRuntime();

}  // namespace vt::testing

#endif  // VT_TESTS_CLIENT_RUNTIME_ENVIRONMENT_H_
