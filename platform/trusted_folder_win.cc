/*
 * Windows counterpart of the POSIX check: walks each level FolderLevels yields for dir and creates
 * missing ones with the protected descriptor built from kFolderSddl. It rejects a level that is a
 * reparse point or not a folder. It also rejects a level whose owner is not SYSTEM, built-in
 * Administrators, the account kTrustedInstallerSid holds, or the process's own user. An empty
 * string means every level passed; otherwise the text names the level and the reason.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/scoped_handle.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "platform/trusted_folder.h"

namespace vt {
namespace {

// SYSTEM and Administrators full control, Users read and execute; "P" marks
// the list protected, so nothing is inherited from C:\ProgramData, where
// every user may create folders.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Lets unique_ptr release blocks from ConvertStringSidToSidW,
// ConvertStringSecurityDescriptorToSecurityDescriptorW and GetNamedSecurityInfoW, which must be
// freed with LocalFree.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

std::string Reason(const std::string& level, const char* what, DWORD error) {
  return level + " " + what + ": " + SystemErrorMessage(error);
}

// Builds the well-known SID into a stack buffer sized for the largest SID and compares; a failed
// build counts as no match.
bool WellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(buffer);
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The buffer holds TOKEN_USER followed by room for its SID; failing to open or query the token
// counts as not the own account.
bool IsOwnAccount(PSID sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  ScopedKernelHandle token(raw);
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size) &&
         EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// If the SID string cannot be converted, that one check is skipped and the process user is still
// tried.
bool IsTrustedOwner(PSID sid) {
  if (WellKnown(sid, WinLocalSystemSid) || WellKnown(sid, WinBuiltinAdministratorsSid)) return true;
  PSID installer = nullptr;
  if (ConvertStringSidToSidW(kTrustedInstallerSid, &installer)) {
    LocalMemory hold(installer);
    if (EqualSid(sid, installer)) return true;
  }
  return IsOwnAccount(sid);
}

}  // namespace

std::string PrepareTrustedFolder(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return Reason(dir, "cannot be protected", GetLastError());
  LocalMemory hold_sd(sd);
  // The descriptor applies only to folders this loop creates; existing folders keep their own and
  // are judged by owner.
  SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};

  for (const std::string& level : FolderLevels(dir)) {
    const std::wstring wide = Utf8ToWide(level);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // ERROR_ALREADY_EXISTS: somebody else made it meanwhile; the checks
      // below decide.
      if (!CreateDirectoryW(wide.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Reason(level, "cannot be created", GetLastError());
      attributes = GetFileAttributesW(wide.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES)
        return Reason(level, "cannot be examined", GetLastError());
    }
    // Checked before the folder bit, since a junction also carries FILE_ATTRIBUTE_DIRECTORY.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return level + " is a reparse point";
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return level + " is not a folder";

    // owner points into level_sd, so it is used only while hold_level keeps that block alive.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR level_sd = nullptr;
    const DWORD error =
        GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &level_sd);
    if (error != ERROR_SUCCESS) return Reason(level, "has no readable owner", error);
    LocalMemory hold_level(level_sd);
    if (!owner || !IsTrustedOwner(owner)) return level + " is owned by an untrusted account";
  }
  return std::string();
}

}  // namespace vt
