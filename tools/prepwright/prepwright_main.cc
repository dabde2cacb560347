// prepwright: calls the Prepwright library's entry points from the command
// line, loading the library the way a setup program does (by path, entry
// points by name, the standard calling convention, text in the system's
// ANSI code page, which is what the C runtime hands main on Windows).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "installer/dynamic_library.h"
#include "installer/prepwright_exports.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr int kExitCalled = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoLibrary = 2;

void PrintHelp(FILE* out) {
  std::fprintf(out,
               "usage: prepwright [--library PATH] [--password-env NAME] EXPORT [ARGUMENT...]\n"
               "       prepwright --help\n"
               "Loads the Prepwright library (by default the one beside this program),\n"
               "calls EXPORT with the arguments and prints its result on one line.\n"
               "With --password-env, an export's PASSWORD argument is left off the command\n"
               "line (where the process list shows it) and read from the environment\n"
               "variable NAME instead.\n"
               "Exit code: 0 when the call was made, 1 for a usage error, 2 when the\n"
               "library or the entry point cannot be loaded.\n\nExports:\n");
  for (const vt::ExportInfo& e : vt::kPrepwrightExports) {
    std::string call = std::string(e.name) + (e.arguments ? " " : "") + e.usage;
    std::fprintf(out, "  %-28s %s\n", call.c_str(), e.help);
  }
}

// True only when the export's usage text ends in "PASSWORD": "VERSION PASSWORD" matches,
// "PASSWORDS" does not. The size check comes first because substr throws when its start is past
// the end of a shorter string.
bool TakesPassword(const vt::ExportInfo& e) {
  const std::string_view usage = e.usage;
  constexpr std::string_view kPassword = "PASSWORD";
  return usage.size() >= kPassword.size() &&
         usage.substr(usage.size() - kPassword.size()) == kPassword;
}

// Exact, case-sensitive linear match on the export name, returning a pointer into the table, or
// null when no entry matches.
const vt::ExportInfo* FindExport(std::string_view name) {
  for (const vt::ExportInfo& e : vt::kPrepwrightExports) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared outside the loop so that once option parsing stops, i still indexes the export name.
  int i = 1;
  std::string library_path;
  const char* password_env = nullptr;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?") {
      PrintHelp(stdout);
      return kExitCalled;
    }
    if (arg == "--library") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "prepwright: --library needs a path\n");
        return kExitUsage;
      }
      // Only the library path is converted from the ANSI code page to UTF-8. The export's
      // arguments, including any password, are passed on as the runtime delivered them.
      library_path = vt::AnsiToUtf8(argv[++i]);
      continue;
    }
    if (arg == "--password-env") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "prepwright: --password-env needs a variable name\n");
        return kExitUsage;
      }
      password_env = argv[++i];
      continue;
    }
    // The first word that is not an option ends option parsing, so options written after EXPORT
    // reach the export as ordinary arguments.
    break;
  }
  if (i >= argc) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  const vt::ExportInfo* info = FindExport(argv[i]);
  if (!info) {
    std::fprintf(stderr, "prepwright: unknown export '%s' (see --help)\n", argv[i]);
    return kExitUsage;
  }
  // Everything after the export name, in order.
  std::vector<const char*> args(argv + i + 1, argv + argc);
  if (password_env) {
    if (!TakesPassword(*info)) {
      std::fprintf(stderr, "prepwright: %s takes no PASSWORD\n", info->name);
      return kExitUsage;
    }
    const char* password = std::getenv(password_env);
    if (!password) {
      std::fprintf(stderr, "prepwright: the environment variable %s is not set\n", password_env);
      return kExitUsage;
    }
    // Appended after the typed arguments, so the password fills the export's last parameter; that
    // is why TakesPassword requires usage to end in PASSWORD.
    args.push_back(password);
  }
  const int given = static_cast<int>(args.size());
  // given counts the appended password, so the message subtracts it to report what was typed. For
  // example, a 3-argument export with --password-env and one typed argument reports "1 given".
  if (given != info->arguments) {
    std::fprintf(stderr, "prepwright: %s takes %d argument(s), %d given: %s %s\n", info->name,
                 info->arguments, given - (password_env ? 1 : 0), info->name, info->usage);
    return kExitUsage;
  }

  // The default is the executable's directory joined with the library's file name, which is the
  // "beside this program" case from the help text.
  if (library_path.empty())
    library_path =
        vt::ExtractFilePath(vt::ExecutablePath()) + vt::DynamicLibrary::PrepwrightFileName();
  std::string error;
  auto library = vt::DynamicLibrary::Load(library_path, error);
  if (!library) {
    std::fprintf(stderr, "prepwright: cannot load %s: %s\n", library_path.c_str(), error.c_str());
    return kExitNoLibrary;
  }
  void* entry = library->Symbol(info->name);
  if (!entry) {
    std::fprintf(stderr, "prepwright: %s does not export %s\n", library_path.c_str(), info->name);
    return kExitNoLibrary;
  }

  // Text exports are called either with no arguments or with three. The count has already been
  // checked against info->arguments, so args holds exactly that many entries.
  if (info->result == vt::ExportResult::kText) {
    const char* text = info->arguments == 0
                           ? reinterpret_cast<vt::TextExport0>(entry)()
                           : reinterpret_cast<vt::TextExport3>(entry)(args[0], args[1], args[2]);
    // A null result prints as an empty line, so the output is always exactly one line.
    std::printf("%s\n", text ? text : "");
  } else {
    int32_t result = 0;
    switch (info->arguments) {
      case 0:
        result = reinterpret_cast<vt::IntExport0>(entry)();
        break;
      case 1:
        result = reinterpret_cast<vt::IntExport1>(entry)(args[0]);
        break;
      case 2:
        result = reinterpret_cast<vt::IntExport2>(entry)(args[0], args[1]);
        break;
      default:
        // Reached for three arguments, because the count matched info->arguments above.
        result = reinterpret_cast<vt::IntExport3>(entry)(args[0], args[1], args[2]);
        break;
    }
    std::printf("%d\n", static_cast<int>(result));
  }
  // Flushes the result before the library is deliberately left loaded and the process ends.
  std::fflush(stdout);
  // Like a setup program that asks its last question and ends, the front-end
  // leaves the unload to the end of the process. (Unloading is covered by
  // the library's tests.)
  static vt::DynamicLibrary* const kept = library.release();
  (void)kept;
  return kExitCalled;
}
