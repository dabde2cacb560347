/*
 * Keeps a bounded, severity-filtered list of application messages and can append each one as a
 * text line to a log file. File logging, the level and the file name come from registry keys named
 * after the executable. A single global list is created by InitMessagesModule, or by
 * InitMessagesModuleDeferred followed later by ApplyDeferredMessageSettings. DoneMessagesModule
 * deletes it. Until a list exists, ApplicationMessage sends text only to debug output.
 */
#include "diagnostics/messages.h"

#include <atomic>
#include <cstdio>

#include "platform/clock.h"
#include "platform/date_time.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace vt {
namespace {

// Clock hook for tests; null means local time.
std::atomic<double (*)()> g_clock{nullptr};
std::atomic<TMessagesList*> g_messages{nullptr};
// Set while the global list still waits for its registry settings.
std::atomic<bool> g_settings_pending{false};
// Serializes applying the deferred settings against shutdown.
std::mutex g_settings_mu;

double Now() {
  auto clock = g_clock.load();
  return clock ? clock() : NowLocal();
}

// The first snprintf measures the output and the second fills it. Size + 1 covers the terminator
// that std::string already has room for. A negative length gives an empty string.
std::string Printf(const char* format, const std::string& a, const std::string& b,
                   const std::string& c = {}) {
  const int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str(), c.c_str());
  return out;
}

// "m/d/yy" then the en-US long time "h:mm:ss am".
std::string FormatTimeStamp(double date_time) {
  const CivilTime t = DecodeDateTime(date_time);
  // Hour 0 prints as "12 am" and hour 13 as "1 pm". The year expression keeps the two digits
  // non-negative.
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%02d %d:%02d:%02d %s", t.month, t.day,
                ((t.year % 100) + 100) % 100, hour12, t.minute, t.second,
                t.hour < 12 ? "am" : "pm");
  return buf;
}

// A missing file is created; an existing file is written at its end. `unlinked` selects
// OpenUnlinked.
void OpenAndAppend(const std::string& file_name, const std::string& bytes, bool unlinked = false) {
  const auto mode =
      FileExists(file_name) ? SharedReadFile::Mode::kOpenExisting : SharedReadFile::Mode::kCreate;
  auto file = unlinked ? SharedReadFile::OpenUnlinked(file_name, mode)
                       : SharedReadFile::Open(file_name, mode);
  file->SeekToEnd();
  file->Write(bytes.data(), bytes.size());
}

}  // namespace

// Exception and error share one label. Any level not listed is shown as "Trace".
std::string MessageLevelName(TMessageLevel level) {
  switch (level) {
    case tmsFatalError:
      return "Fatal Error";
    case tmsException:
    case tmsError:
      return "Error";
    case tmsWarning:
      return "Warning";
    case tmsMessage:
      return "Information";
    case tmsTrace2:
      return "Trace 2";
    case tmsTrace1:
      return "Trace 1";
    default:
      return "Trace";
  }
}

// Received is stamped here through Now, so a test clock set earlier applies.
TMessageItem::TMessageItem(TMessageLevel severity, std::string source, std::string msg)
    : Received(Now()), Severity(severity), Source(std::move(source)), Msg(std::move(msg)) {}

// Timestamp, level name, " -> ", source, ": ", message, then CRLF.
std::string FormatLogLine(const TMessageItem& item) {
  return FormatTimeStamp(item.Received) + " " + MessageLevelName(item.Severity) + " -> " +
         item.Source + ": " + item.Msg + "\r\n";
}

TMessagesList::TMessagesList(bool load_registry) {
  if (load_registry) LoadRegistrySettings();
}

// The machine-wide key is read first, with the user key as fallback. With no key, all settings
// stay as they were. When a key exists but WriteToFile is absent, file output is turned off. Only
// the low byte of LogLevel is kept. Failures reach debug output only.
void TMessagesList::LoadRegistrySettings() {
  const std::string path = "Software\\Morvex\\MessageLog\\" + ExtractFileName(ExecutablePath());
  try {
    auto key = RegistryKey::Open(RegistryHive::kLocalMachine, path);
    if (!key) key = RegistryKey::Open(RegistryHive::kCurrentUser, path);
    if (!key) return;
    const auto write = key->ReadDword("WriteToFile");
    write_to_file_ = write.has_value() && *write != 0;
    if (const auto level = key->ReadDword("LogLevel"))
      log_level_ = static_cast<TMessageLevel>(*level & 0xFF);
    if (auto name = key->ReadString("FileName")) file_name_ = std::move(*name);
  } catch (const std::exception& e) {
    DebugOutput(e.what());
  }
}

// Turning output on without a file name also assigns the default name. Turning it off keeps the
// name.
void TMessagesList::SetWriteToFile(bool value) {
  if (value != write_to_file_ || (value && file_name_.empty())) {
    write_to_file_ = value;
    if (write_to_file_ && file_name_.empty()) file_name_ = DefaultLogFileName();
  }
}

std::string TMessagesList::DefaultLogFileName() {
  const std::string exe = ExecutablePath();
  const std::string common = CommonAppDataFolder();
  if (common.empty()) return ChangeFileExt(exe, ".msg");
  std::string dir = common;
  if (dir.back() != kPathDelimiter) dir += kPathDelimiter;
  dir += std::string("Morvex") + kPathDelimiter + "Logs" + kPathDelimiter;
  ForceDirectories(dir);
  const std::string file = dir + ChangeFileExt(ExtractFileName(exe), ".msg");
  DebugOutput(file);
  return file;
}

void TMessagesList::AddMessage(TMessageLevel level, std::string_view source,
                               std::string_view message) {
  DoAddMessage(level, source, message);
}

void TMessagesList::AddMessage(std::string_view source, const std::exception& e) {
  DoAddMessage(tmsException, source, e.what());
}

void TMessagesList::DoAddMessage(TMessageLevel level, std::string_view source,
                                 std::string_view message) {
  // Levels numerically above log_level_ are dropped before any allocation or locking.
  if (level > log_level_) return;
  std::unique_ptr<TMessageItem> item;
  try {
    item = std::make_unique<TMessageItem>(level, std::string(source), std::string(message));
  } catch (const std::exception& e) {
    DebugOutput(Printf("(TMessagesList.DoAddMessage) => %s: %s. %s.", std::string(source),
                       std::string(message), e.what()));
    return;
  }
  // The lock covers the file write, the list and the callback. Being recursive, it lets the
  // callback add messages on the same thread.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (write_to_file_) AppendToFile(*item);
  // The item keeps its address after the move into items_. At that point it is the newest entry,
  // so pop_front never removes it.
  const TMessageItem& added = *item;
  items_.push_back(std::move(item));
  if (items_.size() > kMaxItems) items_.pop_front();
  if (on_message_) on_message_(*this, added);
}

// File failures go to debug output only; the caller still adds the message to the list.
void TMessagesList::AppendToFile(const TMessageItem& item) {
  try {
    if (file_name_.empty()) file_name_ = DefaultLogFileName();
    const std::string dir = ExtractFileDir(file_name_);
    if (!protect_file_ && !dir.empty() && !DirectoryExists(dir)) ForceDirectories(dir);
    OpenAndAppend(file_name_, FormatLogLine(item), protect_file_);
  } catch (const std::exception& e) {
    DebugOutput(Printf("%s: %s", "TMessagesList", e.what()));
  }
}

// Keeps only the last max_size bytes. Example: a 1000-byte file with max_size 300 is read from
// offset 700 for 300 bytes. A negative size, no name or a missing file does nothing.
void TMessagesList::ReduceLogFileSize(int32_t max_size) {
  if (file_name_.empty() || !FileExists(file_name_) || max_size < 0) return;
  std::string replacement;
  try {
    std::string tail;
    {
      auto file =
          protect_file_
              ? SharedReadFile::OpenUnlinked(file_name_, SharedReadFile::Mode::kOpenExisting)
              : SharedReadFile::Open(file_name_, SharedReadFile::Mode::kOpenExisting);
      const int64_t size = file->Size();
      if (size <= max_size) return;
      tail.assign(static_cast<size_t>(max_size), '\0');
      file->Seek(size - max_size);
      // Shrinks to the number of bytes actually read.
      tail.resize(file->Read(tail.data(), tail.size()));
      // Without protection, the file is rewritten in place from its start.
      if (!protect_file_) {
        file->Seek(0);
        file->Truncate();
        file->Write(tail.data(), tail.size());
        return;
      }
    }
    // A new file renamed over the old one: whatever the old name pointed to
    // is never truncated, and a crash mid-way leaves the old log whole.
    replacement = file_name_ + ".new";
    RemoveFile(replacement);  // a leftover of an interrupted trim, or a planted link
    {
      auto out = SharedReadFile::OpenUnlinked(replacement, SharedReadFile::Mode::kCreateNew);
      out->Write(tail.data(), tail.size());
    }
    RenameReplacing(replacement, file_name_);
  } catch (...) {
    // Trimming is a courtesy at start-up; a file in use stays as it is.
    if (!replacement.empty()) RemoveFile(replacement);
  }
}

// All lines are formatted first, then written in one append.
void TMessagesList::WriteLogFile(const std::string& file_name,
                                 const std::vector<const TMessageItem*>& items) {
  std::string bytes;
  for (const TMessageItem* item : items) bytes += FormatLogLine(*item);
  OpenAndAppend(file_name, bytes);
}

void TMessagesList::ConsoleLog(std::string_view message) { DebugOutput(message); }

// Returns copies taken under the lock, so they stay valid while the list changes.
std::vector<TMessageItem> TMessagesList::Items() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::vector<TMessageItem> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(*item);
  return out;
}

size_t TMessagesList::Count() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return items_.size();
}

TMessagesList* GlobalMessages() { return g_messages.load(); }

namespace {

void SwitchFileOnWhenAsked(TMessagesList& list) {
  // Registry-enabled output is reapplied so that an empty name gets the default. The "t" switch
  // also enables output.
  if (list.WriteToFile() || FindCmdLineSwitch("t")) list.SetWriteToFile(true);
}

}  // namespace

// Reads the registry at once. Does nothing if a list already exists.
void InitMessagesModule() {
  if (g_messages.load()) return;
  auto* list = new TMessagesList(true);
  SwitchFileOnWhenAsked(*list);
  g_messages.store(list);
}

// Leaves the settings at their defaults until ApplyDeferredMessageSettings runs.
void InitMessagesModuleDeferred() {
  if (g_messages.load()) return;
  g_messages.store(new TMessagesList(false));
  g_settings_pending.store(true);
}

void ApplyDeferredMessageSettings() noexcept {
  // Fast path without the mutex. The re-check under the mutex lets only one caller apply the
  // settings, and clearing the flag first means a failure is never retried.
  if (!g_settings_pending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_settings_mu);
  if (!g_settings_pending.load()) return;
  g_settings_pending.store(false, std::memory_order_release);
  TMessagesList* list = g_messages.load();
  if (!list) return;
  try {
    list->LoadRegistrySettings();
    SwitchFileOnWhenAsked(*list);
  } catch (const std::exception& e) {
    DebugOutput(e.what());
  } catch (...) {
  }
}

// Clearing the flag under the mutex waits for any running apply to finish and stops later ones
// before the list is deleted.
void DoneMessagesModule() {
  {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    g_settings_pending.store(false);
  }
  delete g_messages.exchange(nullptr);
}

void ApplicationMessage(TMessageLevel level, std::string_view source, std::string_view message) {
  if (TMessagesList* list = g_messages.load()) {
    list->AddMessage(level, source, message);
  } else {
    // Without a list, no level filter applies.
    DebugOutput(Printf("(ApplicationMessage) %s: %s", std::string(source), std::string(message)));
  }
}

// Trace-2 level with an empty source.
void TraceMessage(std::string_view message) { ApplicationMessage(tmsTrace2, "", message); }

void SetMessageClockForTesting(double (*now_local)()) { g_clock.store(now_local); }

}  // namespace vt
