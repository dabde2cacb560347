// Allocations made while a LeakCheckPause lives are not reported by the leak
// checker (when the program runs under one; otherwise it does nothing).
// The tests load and unload the library many times: what its static data
// allocates at load is not ours to free (see the note in exports_test.cc),
// while every allocation the exports make is still checked.
#ifndef VT_TESTS_INSTALLER_LEAK_SCOPE_H_
#define VT_TESTS_INSTALLER_LEAK_SCOPE_H_

namespace vt {

class LeakCheckPause {
 public:
  LeakCheckPause();
  ~LeakCheckPause();
  LeakCheckPause(const LeakCheckPause&) = delete;
  LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

}  // namespace vt

#endif  // VT_TESTS_INSTALLER_LEAK_SCOPE_H_
