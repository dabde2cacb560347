#include "tests/installer/leak_scope.h"

namespace vt {

// No leak checker runs on Windows builds.
LeakCheckPause::LeakCheckPause() = default;
LeakCheckPause::~LeakCheckPause() = default;

}  // namespace vt
