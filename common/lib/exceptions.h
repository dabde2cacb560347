// The framework's exception classes. Every failure inside a component is an
// exception with a fixed English text; these are the kinds the common runtime
// raises and catches by type.
#ifndef VT_COMMON_LIB_EXCEPTIONS_H_
#define VT_COMMON_LIB_EXCEPTIONS_H_

#include <stdexcept>
#include <string>

#include "platform/error.h"

namespace vt {

// Base of the framework's own failures; what() is the message.
class Exception : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The silent exception: handlers that report failures skip it.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

// A failed internal consistency check; the text ends with the source and line
// the check names, "(source, line N)".
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(const std::string& text, const char* source, int line)
      : Exception(text + " (" + source + ", line " + std::to_string(line) + ")") {}
};

class EArgumentOutOfRange : public Exception {
 public:
  EArgumentOutOfRange() : Exception("Argument out of range") {}
};

// Freeing an object that is still referenced.
class EInvalidPointer : public Exception {
 public:
  EInvalidPointer() : Exception("Invalid pointer operation") {}
};

// A thread operation the system refused.
class EThread : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_EXCEPTIONS_H_
