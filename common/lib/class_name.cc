#include "common/lib/class_name.h"

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace vt {
namespace {

// Drops every "ident::" qualifier, so template arguments lose theirs too.
std::string StripQualifiers(std::string name) {
  static const std::string kAnonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(kAnonymous)) != std::string::npos;)
    name.erase(at, kAnonymous.size());
  std::string out;
  out.reserve(name.size());
  size_t ident_start = 0;  // start of the identifier being copied, in out
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.resize(ident_start);
      ++i;
      continue;
    }
    out += c;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) ident_start = out.size();
  }
  return out;
}

}  // namespace

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Plain names of the standard types stay readable; spaces only come from
  // templates such as "unsigned int".
  return StripQualifiers(name);
}

}  // namespace vt
