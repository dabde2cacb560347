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
class Abort : public Exception {
 public:
  Abort() : Exception("Operation aborted") {}
  using Exception::Exception;
};

// A failed internal consistency check; the text ends with the source and line
// the check names, "(source, line N)".
class AssertionFailed : public Exception {
 public:
  AssertionFailed(const std::string& text, const char* source, int line)
      : Exception(text + " (" + source + ", line " + std::to_string(line) + ")") {}
};

class ArgumentOutOfRange : public Exception {
 public:
  ArgumentOutOfRange() : Exception("Argument out of range") {}
};

// Freeing an object that is still referenced.
class InvalidPointer : public Exception {
 public:
  InvalidPointer() : Exception("Invalid pointer operation") {}
};

// A thread operation the system refused.
class ThreadError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace vt

#endif  // VT_COMMON_LIB_EXCEPTIONS_H_
