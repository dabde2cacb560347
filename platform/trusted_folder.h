// Folders that a privileged program writes into. A service that runs with the
// system's rights must not write where an ordinary user could have planted a
// link: the user would choose which file the service appends to or truncates.
//
// PrepareTrustedFolder walks `dir` level by level below the root. A missing
// level is created so that only the system and administrators may change it:
// on Windows an explicit protected access list (SYSTEM and Administrators full
// control, Users read and execute, nothing inherited from the parent), on
// POSIX mode 0755 owned by the program's user. Then every level, existing or
// new, must be a real folder (not a symbolic link, junction or other reparse
// point) owned by a trusted account: SYSTEM, Administrators, TrustedInstaller
// or the program's own account on Windows; root or the program's user on
// POSIX, where a level writable by others must also carry the sticky bit.
//
// Returns the empty string when the folder may be written, else the reason
// ("C:\ProgramData\Morvex is a reparse point", ...). A level created by
// someone else between the test and the creation is checked like any other.
//
// Thread-safe. Raises nothing.
#ifndef VT_PLATFORM_TRUSTED_FOLDER_H_
#define VT_PLATFORM_TRUSTED_FOLDER_H_

#include <string>
#include <vector>

namespace vt {

std::string PrepareTrustedFolder(const std::string& dir);

// The levels of `dir` below its root, outermost first, without trailing
// delimiters: "C:\a\b\" gives "C:\a", "C:\a\b"; "/x/y" gives "/x", "/x/y".
std::vector<std::string> FolderLevels(const std::string& dir);

}  // namespace vt

#endif  // VT_PLATFORM_TRUSTED_FOLDER_H_
