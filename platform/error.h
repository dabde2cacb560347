// Error: the one base under every exception this project raises, so that a
// caller can tell our failures from those of the libraries below us with one
// catch clause. what() is the message.
//
// Error itself is not a std::exception: each concrete exception also derives
// from exactly one standard class (through StdError), so catch clauses for
// std::exception, std::invalid_argument and the like see it as before and
// never find two std::exception bases.
//
// Thread-safety: exception objects are immutable after construction.
#ifndef VT_PLATFORM_ERROR_H_
#define VT_PLATFORM_ERROR_H_

#include <stdexcept>

namespace vt {

class Error {
 public:
  virtual ~Error() = default;
  virtual const char* what() const noexcept = 0;

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
};

// A standard exception class that is also an Error.
template <class Std>
class StdError : public Std, public Error {
 public:
  using Std::Std;
  const char* what() const noexcept override { return Std::what(); }
};

using RuntimeError = StdError<std::runtime_error>;
using LogicError = StdError<std::logic_error>;
using InvalidArgument = StdError<std::invalid_argument>;
using DomainError = StdError<std::domain_error>;
using LengthError = StdError<std::length_error>;

}  // namespace vt

#endif  // VT_PLATFORM_ERROR_H_
