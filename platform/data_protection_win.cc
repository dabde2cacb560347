/*
 * Wraps the Windows data protection API: ProtectMachineData encrypts bytes so that any account on
 * the same machine can decrypt them, and UnprotectMachineData reverses that, raising
 * DataProtectionError when the system refuses. Both copy the system's output buffer into a vector
 * and free that buffer on scope exit, wiping it first on the plaintext path.
 */
#include <windows.h>
#include <wincrypt.h>

#include "platform/data_protection.h"
#include "platform/scope_exit.h"

namespace vt {

std::vector<uint8_t> UnprotectMachineData(const std::vector<uint8_t>& blob) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(blob.size());
  in.pbData = const_cast<BYTE*>(blob.data());
  DATA_BLOB out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes a blob that would need a prompt fail instead of showing one.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw DataProtectionError("The protected data could not be decrypted");
  // The system's copy of the plaintext must not linger in freed memory.
  ScopeExit release([&] {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  });
  // The copy is built before the ScopeExit runs, so the buffer is wiped and freed only after it
  // has been read.
  return std::vector<uint8_t>(out.pbData, out.pbData + out.cbData);
}

std::vector<uint8_t> ProtectMachineData(const std::vector<uint8_t>& plain) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(plain.size());
  in.pbData = const_cast<BYTE*>(plain.data());
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
    throw DataProtectionError("The data could not be protected");
  ScopeExit release([&] { LocalFree(out.pbData); });
  return std::vector<uint8_t>(out.pbData, out.pbData + out.cbData);
}

}  // namespace vt
