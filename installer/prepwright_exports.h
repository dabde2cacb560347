// The entry points of the Prepwright library as a setup program sees them.
//
// Binary contract: the names exactly as below, undecorated; the Win32
// standard calling convention (VT_STDCALL, set by the build: __stdcall for
// Windows, nothing elsewhere); arguments and results zero-terminated text in
// the system's ANSI code page on Windows, UTF-8 on Linux. A null argument is
// the empty text. A returned text belongs to the library and stays valid
// until the same thread calls the same export again or the library is
// unloaded. No export lets an exception or a crash out for any argument; an
// argument longer than kMaxArgumentBytes counts as unusable (see
// prepwright_exports.cc).
//
// Thread-safety: every export may be called from any number of threads at once.
#ifndef VT_INSTALLER_PREPWRIGHT_EXPORTS_H_
#define VT_INSTALLER_PREPWRIGHT_EXPORTS_H_

#include <cstddef>
#include <cstdint>

#ifndef VT_STDCALL
#error "VT_STDCALL comes from the build (target vt_prepwright_api)"
#endif

extern "C" {

int32_t VT_STDCALL HVServerServiceRunning();
int32_t VT_STDCALL ProcessExists(const char* name);
int32_t VT_STDCALL CheckServerPort(const char* port);
const char* VT_STDCALL GetHostName();
int32_t VT_STDCALL CompareVersion(const char* a, const char* b);
int32_t VT_STDCALL CheckHalvoraWebAppServerConnection(const char* url, const char* user,
                                                      const char* password);
const char* VT_STDCALL ReadHalvoraServerConfig(const char* address, const char* port,
                                               const char* password);

}  // extern "C"

namespace vt {

// Longest argument the exports read; the bytes after it are never looked at.
inline constexpr size_t kMaxArgumentBytes = 1 << 20;

// Signatures of the entry points, for programs that load the library.
using IntExport0 = int32_t(VT_STDCALL*)();
using IntExport1 = int32_t(VT_STDCALL*)(const char*);
using IntExport2 = int32_t(VT_STDCALL*)(const char*, const char*);
using IntExport3 = int32_t(VT_STDCALL*)(const char*, const char*, const char*);
using TextExport0 = const char*(VT_STDCALL*)();
using TextExport3 = const char*(VT_STDCALL*)(const char*, const char*, const char*);

enum class ExportResult { kInteger, kText };

struct ExportInfo {
  const char* name;
  int arguments;
  ExportResult result;
  const char* usage;  // argument names
  const char* help;   // one line
};

// The entry points this build of the library exports, in export-table order.
inline constexpr ExportInfo kPrepwrightExports[] = {
    {"CheckHalvoraWebAppServerConnection", 3, ExportResult::kInteger, "URL USER PASSWORD",
     "0 the monitoring server's web application, version 9 or later, answers at URL; "
     "1 its description cannot be fetched; 2 older or unparsable version; 4 another "
     "application (USER and PASSWORD are not sent)"},
    {"CheckServerPort", 1, ExportResult::kInteger, "PORT",
     "0 free, 1 not a number, 2 reserved (1 or 79), 3 something listens there, 4 below 1"},
    {"CompareVersion", 2, ExportResult::kInteger, "A B",
     "-1 if version A is older than B, 0 equal, 1 newer, 2 either does not parse"},
    {"GetHostName", 0, ExportResult::kText, "",
     "this machine's host name when it has a domain part, else its first IPv4 address"},
    {"HVServerServiceRunning", 0, ExportResult::kInteger, "",
     "1 if the monitoring server's service HVServerSvc runs or is starting, else 0"},
    {"ProcessExists", 1, ExportResult::kInteger, "NAME",
     "1 if a running process's image path contains NAME (case-sensitive), else 0"},
    {"ReadHalvoraServerConfig", 3, ExportResult::kText, "ADDRESS PORT PASSWORD",
     "the monitoring server at ADDRESS (PORT empty: the registry's or 12009), logged in as "
     "admin: 0~ip~version~webport~http(s); 10~version (older than 9.0.0.0); 11 no IPv4 "
     "address; -1 no login (unreachable, or a loopback address: the local-user login is "
     "used there); 8 client error; 9 hello rejected; else the server's login code"},
};

}  // namespace vt

#endif  // VT_INSTALLER_PREPWRIGHT_EXPORTS_H_
