// The process-wide message log: the most recent messages in memory, filtered
// by severity, optionally appended to a log file as UTF-8 lines, with an
// optional listener.
//
// Thread-safety: AddMessage (and ApplicationMessage) may be called from any
// thread; the lock is re-entrant, so a listener may log again. The property
// setters, ReduceLogFileSize and the module init/done calls take no lock and
// are meant for start-up.
#ifndef VT_DIAGNOSTICS_MESSAGES_H_
#define VT_DIAGNOSTICS_MESSAGES_H_

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace vt {

enum TMessageLevel : uint8_t {
  tmsFatalError = 0,
  tmsException = 1,
  tmsError = 2,
  tmsWarning = 3,
  tmsMessage = 4,
  tmsTrace2 = 5,
  tmsTrace1 = 6,
  tmsTrace = 7,
  tmsProgress = 8,
};

// The name written into log lines ("Information", "Trace 2", ...).
std::string MessageLevelName(TMessageLevel level);

struct TMessageItem {
  TMessageItem(TMessageLevel severity, std::string source, std::string msg);

  double Received;  // local date-time of creation
  TMessageLevel Severity;
  std::string Source;
  std::string Msg;
};

// One log-file line, CR LF included: "3/7/26 4:05:09 pm Information -> Source: text\r\n".
std::string FormatLogLine(const TMessageItem& item);

class TMessagesList;
using TMessageEvent = std::function<void(TMessagesList& sender, const TMessageItem& item)>;

class TMessagesList {
 public:
  static constexpr size_t kMaxItems = 100;

  // Level tmsWarning, file writing off, no file name; then the registry
  // settings when load_registry is set.
  explicit TMessagesList(bool load_registry);
  TMessagesList(const TMessagesList&) = delete;
  TMessagesList& operator=(const TMessagesList&) = delete;

  void AddMessage(TMessageLevel level, std::string_view source, std::string_view message);
  void AddMessage(std::string_view source, const std::exception& e);

  // Keeps only the last max_size bytes of the log file; never fails.
  void ReduceLogFileSize(int32_t max_size);

  // Appends the items to the file; file errors reach the caller.
  static void WriteLogFile(const std::string& file_name,
                           const std::vector<const TMessageItem*>& items);
  // Writes the text to the debugger output.
  static void ConsoleLog(std::string_view message);

  // What the constructor reads when asked to: see the .cc for the key.
  // Takes no lock, like the property setters.
  void LoadRegistrySettings();

  // The file used when none is set: see the .cc for the rule.
  static std::string DefaultLogFileName();

  const std::string& LogFile() const { return file_name_; }
  void SetLogFile(std::string file_name) { file_name_ = std::move(file_name); }
  // For a privileged program: the log file is never written through a link
  // (a symbolic link, junction or a second hard link is refused, and its
  // folder is not created here), and trimming writes a new file that
  // replaces the old one instead of rewriting the old one in place. The
  // caller vouches for the folder (see platform/trusted_folder.h).
  void ProtectLogFile(bool on) { protect_file_ = on; }
  bool WriteToFile() const { return write_to_file_; }
  void SetWriteToFile(bool value);
  TMessageLevel LogLevel() const { return log_level_; }
  void SetLogLevel(TMessageLevel level) { log_level_ = level; }
  void SetOnMessage(TMessageEvent handler) { on_message_ = std::move(handler); }

  // Copies of the items held, oldest first.
  std::vector<TMessageItem> Items() const;
  size_t Count() const;

 private:
  void DoAddMessage(TMessageLevel level, std::string_view source, std::string_view message);
  void AppendToFile(const TMessageItem& item);

  bool write_to_file_ = false;
  bool protect_file_ = false;
  std::string file_name_;
  TMessageLevel log_level_ = tmsWarning;
  TMessageEvent on_message_;
  mutable RecursiveMutex lock_;
  std::deque<std::unique_ptr<TMessageItem>> items_;
};

// The global list; nullptr outside InitMessagesModule/DoneMessagesModule.
TMessagesList* GlobalMessages();

// Module start-up: creates the global list with the registry settings, then
// switches file writing on when the registry or the "t" switch asks for it.
void InitMessagesModule();
void DoneMessagesModule();

// Start-up in two steps, for a shared library whose start-up runs under the
// system loader's lock, where neither the registry nor the shell (for the
// default log folder) may be asked: InitMessagesModuleDeferred creates the
// global list with its defaults only, and ApplyDeferredMessageSettings, from
// the library's first call, does what InitMessagesModule would have done
// besides. Messages logged in between are filtered by the default level.
// ApplyDeferredMessageSettings may be called from any thread, any number of
// times; it acts once per InitMessagesModuleDeferred, and never after
// InitMessagesModule.
void InitMessagesModuleDeferred();
void ApplyDeferredMessageSettings() noexcept;

// AddMessage on the global list; without one, the text goes to the debugger output.
void ApplicationMessage(TMessageLevel level, std::string_view source, std::string_view message);
void TraceMessage(std::string_view message);

// Tests pin the clock that stamps new items (nullptr restores the real one).
void SetMessageClockForTesting(double (*now_local)());

}  // namespace vt

#endif  // VT_DIAGNOSTICS_MESSAGES_H_
