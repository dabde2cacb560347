#include "transport/crypto_library.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/debug_output.h"
#include "platform/error.h"

namespace vt {
namespace {

// The library prints notes of its own on standard error (under Wine the
// random gatherer's "NOTE: you should run 'diskperf -y' ..." on first use),
// which would land in the output of every program that agrees a key, the
// one-line errors of the command-line tools included. Its informational
// lines are dropped; what it warns of goes to the debugger output.
void LibraryLog(void*, int level, const char* format, va_list args) {
  if (level != GCRY_LOG_WARN && level != GCRY_LOG_ERROR && level != GCRY_LOG_FATAL &&
      level != GCRY_LOG_BUG)
    return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  DebugOutput(std::string("libgcrypt: ") + text);
}

}  // namespace

void InitCryptoLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_set_log_handler(LibraryLog, nullptr);
    // The version check is also what initialises the library's internals.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      throw RuntimeError("libgcrypt is older than the headers it was built with");
    }
    // Someone else in the process may have finished the set-up already; only
    // the first one may choose the options.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // Keys live in ordinary memory and are wiped by their owners; the
      // library's locked pool would only add a size limit.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

void StrongRandomBytes(void* buffer, size_t count) {
  InitCryptoLibrary();
  gcry_randomize(buffer, count, GCRY_STRONG_RANDOM);
}

std::string Sha1Digest(std::string_view data) {
  InitCryptoLibrary();
  std::string digest(20, '\0');
  gcry_md_hash_buffer(GCRY_MD_SHA1, digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace vt
