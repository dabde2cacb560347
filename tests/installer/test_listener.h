// A TCP socket listening on 127.0.0.1 at a port the system picks, for the
// port checks (test_listener_win.cc, test_listener_posix.cc).
#ifndef VT_TESTS_INSTALLER_TEST_LISTENER_H_
#define VT_TESTS_INSTALLER_TEST_LISTENER_H_

#include <cstdint>

namespace vt {

class TestListener {
 public:
  TestListener();
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  // 0 when no socket could be set up.
  uint16_t port() const { return port_; }
  // Stops listening; the port is free again.
  void Close();

 private:
  intptr_t socket_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vt

#endif  // VT_TESTS_INSTALLER_TEST_LISTENER_H_
