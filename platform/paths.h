// File-system locations and path text helpers.
#ifndef VT_PLATFORM_PATHS_H_
#define VT_PLATFORM_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

namespace vt {

// '\\' on Windows, '/' elsewhere.
extern const char kPathDelimiter;

// Full path of the running program's executable (for a library: its host's).
std::string ExecutablePath();
// Full path of the module that holds this code (the library itself inside a library).
std::string ModulePath();

// The system's common application data folder, created when missing;
// empty when the system cannot give it (the caller then falls back).
// Linux: $VT_COMMON_APPDATA, else /var/lib.
std::string CommonAppDataFolder();

// The guard's fixed log folder, with its trailing delimiter.
// Windows: C:\ProgramData\Morvex\Vistrel\log\ ; Linux: $VT_GUARD_LOG_DIR, else
// /var/log/morvex/vistrel/.
std::string GuardLogFolder();

// Creates every missing folder along the path, level by level; failures of a
// level are ignored. Returns whether the folder exists afterwards.
bool ForceDirectories(const std::string& dir);
// One level; false when it could not be made (or already exists).
bool CreateOneDirectory(const std::string& dir);

// Path text, splitting at either delimiter.
std::string ExtractFilePath(std::string_view path);  // folder with trailing delimiter
std::string ExtractFileDir(std::string_view path);   // folder without it
std::string ExtractFileName(std::string_view path);
std::string ChangeFileExt(std::string_view path, std::string_view ext);  // ext with its dot

// The program's arguments after the program name, in UTF-8.
std::vector<std::string> CommandLineArguments();
// True when the arguments hold the switch (after "-" or "/", any ASCII case).
bool FindCmdLineSwitch(std::string_view name);

}  // namespace vt

#endif  // VT_PLATFORM_PATHS_H_
