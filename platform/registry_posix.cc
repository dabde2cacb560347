// The registry stand-in for Linux: see registry.h for the file layout.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <variant>

#include "platform/registry.h"
#include "platform/scope_exit.h"
#include "platform/secret_string.h"
#include "platform/text.h"

namespace vt {
namespace {

using Value = std::variant<std::string, uint32_t, std::vector<uint8_t>>;

// One bracketed section of the file and its values in file order. A name may occur twice, and
// lookups take the first match.
struct Section {
  std::string path;  // as written, without the hive
  // A list: its values never move, so no relocation leaves copies behind.
  std::list<std::pair<std::string, Value>> values;
};

// Overwrites a value in place before it is dropped; a dword is left as it is. The byte vector is
// wiped over its whole capacity, then emptied.
void WipeValue(Value& value) noexcept {
  if (auto* s = std::get_if<std::string>(&value)) {
    SecureWipe(*s);
  } else if (auto* b = std::get_if<std::vector<uint8_t>>(&value)) {
    SecureWipe(b->data(), b->capacity());
    b->clear();
  }
}

// The file's sections keyed by lower-case "HIVE\path". Values may be
// secrets (the local access credential is one, unencrypted here): every
// copy of the file's content goes through wiped buffers.
struct Hive : std::map<std::string, Section> {
  Hive() = default;
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;
  // Runs whenever a loaded copy of the file goes, so the remains of values moved out by Find are
  // wiped too.
  ~Hive() {
    for (auto& entry : *this)
      for (auto& value : entry.second.values) WipeValue(value.second);
  }
};

std::mutex& FileMutex() {
  // One mutex for the whole process serializes each load-modify-save cycle on the file, whatever
  // key object runs it.
  static std::mutex m;
  return m;
}

std::string FilePath() {
  // Read on each call, so a changed variable applies from the next operation. Unset gives an empty
  // path, which Load treats as no keys and Save refuses.
  const char* p = getenv("VT_REGISTRY_FILE");
  return p ? p : "";
}

const char* HiveName(RegistryHive h) {
  return h == RegistryHive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Turns slashes into backslashes, collapses runs of them and drops leading and trailing ones:
// "/Software//App/" becomes "Software\App".
std::string NormalizePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string SectionKey(RegistryHive h, std::string_view path) {
  // Example: kLocalMachine with "Software/App" gives "hkey_local_machine\software\app".
  return AsciiLower(std::string(HiveName(h)) + "\\" + NormalizePath(path));
}

// A quoted text starting at s[i]; the result has room for all of it from
// the start, so that it never leaves a copy behind by growing.
std::string Unquote(std::string_view s, size_t& i) {
  std::string out;
  // s.size() - i is at least the length of the text, escapes counted, so the string never
  // reallocates.
  out.reserve(s.size() - i);
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i++];
  }
  // Steps past the closing quote. On an unterminated text, i ends one past the end, and the
  // caller's bounds check then skips the line.
  ++i;
  return out;
}

// "hex:" bytes; room for all of them is made first.
std::vector<uint8_t> HexBytes(std::string_view list) {
  std::vector<uint8_t> bytes;
  // One-digit items take two characters with their comma, so n items need at least 2n-1 characters
  // and (2n-1)/2 + 1 = n slots: the vector never grows.
  bytes.reserve(list.size() / 2 + 1);
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    char item[8] = {};
    const std::string_view text = list.substr(at, comma - at);
    if (!text.empty()) {
      // An item is cut to seven characters so that item stays zero-terminated for strtoul.
      const size_t n = std::min(text.size(), sizeof item - 1);
      std::memcpy(item, text.data(), n);
      // Parsed as hex and cut to its low byte: "ff" gives 255. Empty items, as in "01,,02", are
      // skipped.
      bytes.push_back(static_cast<uint8_t>(strtoul(item, nullptr, 16)));
      SecureWipe(item, sizeof item);
    }
    at = comma + 1;
  }
  return bytes;
}

// The whole file, read into a buffer of its size; the caller wipes it.
std::string ReadFileText(const std::string& path) {
  // A missing or unreadable file gives empty text, which Load reads as no keys.
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // Sized once from fstat, so the text never reallocates. A file that shrank meanwhile is cut to
    // what was read.
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      // A read interrupted by a signal is retried. End of file or an error stops with what was
      // read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  return text;
}

// Parses the text line by line into hive. Blank lines, lines starting with ';', value lines before
// any section and lines in other forms are skipped, so a later Save does not write them back.
void Load(Hive& hive) {
  const std::string file = FilePath();
  if (file.empty()) return;
  std::string text = ReadFileText(file);
  // Wiped however Load ends, exceptions included.
  ScopeExit wipe_text([&] { SecureWipe(text); });
  Section* current = nullptr;
  size_t next = 0;
  while (next < text.size()) {
    size_t end = text.find('\n', next);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + next, end - next);
    next = end + 1;
    // Accepts CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.rfind(']');
      const std::string full = NormalizePath(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      const size_t slash = full.find('\\');
      std::string hive_name = full.substr(0, slash);
      // The short hive names match only in upper case, as written here; the key is lowercased
      // after.
      if (hive_name == "HKLM") hive_name = "HKEY_LOCAL_MACHINE";
      if (hive_name == "HKCU") hive_name = "HKEY_CURRENT_USER";
      const std::string rest = slash == std::string::npos ? "" : full.substr(slash + 1);
      const std::string key = AsciiLower(hive_name + "\\" + rest);
      // A section header repeated in the file reuses the same entry, so its values are merged and
      // the later header's path spelling wins.
      current = &hive[key];
      current->path = rest;
      continue;
    }
    if (!current || line[0] != '"') continue;
    size_t i = 0;
    std::string name = Unquote(line, i);
    // A name without a closing quote, or not followed directly by '=', skips the line.
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    const std::string_view rest = line.substr(i);
    Value v;
    // The value forms are a quoted string, dword: with hex digits, or hex: with a comma list;
    // anything else drops the line.
    if (!rest.empty() && rest[0] == '"') {
      size_t j = i;
      v = Unquote(line, j);
    } else if (rest.substr(0, 6) == "dword:") {
      // Example: dword:00000001 gives 1. strtoul stops at the first character that is not a hex
      // digit.
      v = static_cast<uint32_t>(strtoul(std::string(rest.substr(6)).c_str(), nullptr, 16));
    } else if (rest.substr(0, 4) == "hex:") {
      v = HexBytes(rest.substr(4));
    } else {
      continue;
    }
    current->values.emplace_back(std::move(name), std::move(v));
  }
}

// Writes through a fixed buffer that is wiped at the end, straight to the
// file, so that no growing string holds the content.
class FileWriter {
 public:
  // Does not own fd; Save closes it.
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() { SecureWipe(buffer_, sizeof buffer_); }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Put(std::string_view text) {
    for (char c : text) {
      // A full buffer is written out before more goes in, so the whole content is never held in
      // one string.
      if (used_ == sizeof buffer_) Flush();
      buffer_[used_++] = c;
    }
  }
  void PutQuoted(std::string_view text) {
    Put("\"");
    for (char c : text) {
      // Escapes quotes and backslashes the way Unquote reads them back.
      if (c == '"' || c == '\\') Put("\\");
      Put(std::string_view(&c, 1));
    }
    Put("\"");
  }
  // False when anything could not be written.
  bool Flush() {
    // Once a write fails, ok_ stays false and later flushes write nothing, so the final Flush
    // reports the failure. The buffer is wiped either way.
    size_t done = 0;
    while (ok_ && done < used_) {
      const ssize_t n = write(fd_, buffer_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 also counts as a failure, so the loop cannot spin.
      if (n <= 0)
        ok_ = false;
      else
        done += static_cast<size_t>(n);
    }
    SecureWipe(buffer_, used_);
    used_ = 0;
    return ok_;
  }

 private:
  int fd_;
  char buffer_[4096];
  size_t used_ = 0;
  bool ok_ = true;
};

// Rewrites the whole file from hive. Sections come in the map's order by lower-case key, each
// followed by a blank line, with their values in list order.
void Save(const Hive& hive) {
  const std::string file = FilePath();
  if (file.empty()) throw RegistryError("No registry file (VT_REGISTRY_FILE is not set)");
  const std::string tmp = file + ".tmp";
  // Only the owner may read it: it can hold a credential in clear. A file
  // left at the temporary name (or a link put there) is replaced, never
  // written through.
  unlink(tmp.c_str());
  // O_EXCL together with O_NOFOLLOW makes the open fail, rather than follow a link or reuse a file
  // that appeared after the unlink.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw RegistryError("Cannot write the registry file");
  bool written;
  {
    FileWriter out(fd);
    // Headers get the hive name in full upper case, while the path keeps the spelling held in
    // Section::path.
    for (const auto& [key, section] : hive) {
      const std::string hive_name = key.substr(0, key.find('\\'));
      out.Put("[");
      out.Put(hive_name == "hkey_local_machine" ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
      out.Put("\\");
      out.Put(section.path);
      out.Put("]\n");
      for (const auto& [name, value] : section.values) {
        out.PutQuoted(name);
        out.Put("=");
        if (auto* s = std::get_if<std::string>(&value)) {
          out.PutQuoted(*s);
        } else if (auto* d = std::get_if<uint32_t>(&value)) {
          char buf[16];
          // Eight hex digits: 1 is written as dword:00000001, which Load reads back as 1.
          snprintf(buf, sizeof buf, "dword:%08x", *d);
          out.Put(buf);
        } else {
          out.Put("hex:");
          const auto& b = std::get<std::vector<uint8_t>>(value);
          for (size_t k = 0; k < b.size(); ++k) {
            char buf[4];
            // Two lower-case hex digits per byte, comma-separated: {1, 2, 255} gives hex:01,02,ff.
            snprintf(buf, sizeof buf, "%02x", b[k]);
            if (k) out.Put(",");
            out.Put(buf);
            SecureWipe(buf, sizeof buf);
          }
        }
        out.Put("\n");
      }
      out.Put("\n");
    }
    // The last partial buffer goes out here. The writer's scope ends before fchmod, so its buffer
    // is wiped first.
    written = out.Flush();
  }
  // fchmod as well: a umask cannot widen 0600, but the mode is the point.
  written = fchmod(fd, 0600) == 0 && written;
  // close can report a failed earlier write, so its result counts too.
  written = close(fd) == 0 && written;
  if (!written) {
    unlink(tmp.c_str());
    throw RegistryError("Cannot write the registry file");
  }
  // rename replaces the file in one step, so readers see either the old content or the new, never
  // a partial file.
  if (rename(tmp.c_str(), file.c_str()) != 0) {
    unlink(tmp.c_str());
    throw RegistryError("Cannot replace the registry file");
  }
}

// A key exists when a section has exactly that key or any section lies below it:
// hkey_local_machine\software exists when only hkey_local_machine\software\app does.
bool KeyExists(const Hive& hive, const std::string& key) {
  if (hive.count(key)) return true;
  // Keys that start with key plus a backslash form a contiguous run in the sorted map, beginning
  // at this lower bound, so checking the first entry is enough.
  auto it = hive.lower_bound(key + "\\");
  return it != hive.end() && it->first.compare(0, key.size() + 1, key + "\\") == 0;
}

// Holds only the section key, its path spelling and the write permission. Each operation reloads
// the file under FileMutex, so writes made through other key objects are seen and nothing stays
// cached.
class FileRegistryKey final : public RegistryKey {
 public:
  FileRegistryKey(std::string key, std::string path, bool writable)
      : key_(std::move(key)), path_(std::move(path)), writable_(writable) {}

  bool ValueExists(std::string_view name) override { return Find(name).has_value(); }

  std::optional<std::string> ReadString(std::string_view name) override {
    return Read<std::string>(name);
  }
  std::optional<uint32_t> ReadDword(std::string_view name) override { return Read<uint32_t>(name); }
  std::optional<std::vector<uint8_t>> ReadBinary(std::string_view name) override {
    return Read<std::vector<uint8_t>>(name);
  }

  void WriteString(std::string_view name, std::string_view value) override {
    Write(name, std::string(value));
  }
  void WriteDword(std::string_view name, uint32_t value) override { Write(name, value); }
  void WriteBinary(std::string_view name, const std::vector<uint8_t>& value) override {
    Write(name, value);
  }

  // Removes the first value of that name, ignoring ASCII case, and saves. Returns false, with no
  // write, when the section or the value is missing.
  bool DeleteValue(std::string_view name) override {
    std::lock_guard<std::mutex> lock(FileMutex());
    Hive hive;
    Load(hive);
    auto it = hive.find(key_);
    if (it == hive.end()) return false;
    auto& values = it->second.values;
    for (auto v = values.begin(); v != values.end(); ++v) {
      if (EqualsIgnoreAsciiCase(v->first, name)) {
        WipeValue(v->second);
        values.erase(v);
        Save(hive);
        return true;
      }
    }
    return false;
  }

 private:
  // The value is moved out of the loaded hive, not copied.
  std::optional<Value> Find(std::string_view name) {
    // Reloads the file for each lookup and takes the first value whose name matches, ignoring
    // ASCII case.
    std::lock_guard<std::mutex> lock(FileMutex());
    Hive hive;
    Load(hive);
    auto it = hive.find(key_);
    if (it == hive.end()) return std::nullopt;
    for (auto& [n, v] : it->second.values)
      if (EqualsIgnoreAsciiCase(n, name)) return std::move(v);
    return std::nullopt;
  }

  template <typename T>
  std::optional<T> Read(std::string_view name) {
    std::optional<Value> v = Find(name);
    if (!v) return std::nullopt;
    // Whatever is left in v is wiped, whether the type matches or not.
    ScopeExit wipe([&] { WipeValue(*v); });
    // A value of another type raises; a missing one already gave nullopt above.
    if (T* t = std::get_if<T>(&*v)) return std::move(*t);
    throw RegistryError("Invalid data type for '" + std::string(name) + "'");
  }

  void Write(std::string_view name, Value value) {
    // Checked before the lock, so a read-only key raises without touching the file.
    if (!writable_) throw RegistryError("Failed to set data for '" + std::string(name) + "'");
    std::lock_guard<std::mutex> lock(FileMutex());
    // The value copy is wiped on every exit, Save failures included.
    ScopeExit wipe([&] { WipeValue(value); });
    Hive hive;
    Load(hive);
    // Recreates the section if the file lost it since Open. Its path is reset to this key's
    // spelling, which Save writes in the header.
    Section& s = hive[key_];
    s.path = path_;
    // An existing name keeps its stored spelling and place; only its data is replaced.
    for (auto& [n, v] : s.values) {
      if (EqualsIgnoreAsciiCase(n, name)) {
        WipeValue(v);
        v = std::move(value);
        Save(hive);
        return;
      }
    }
    s.values.emplace_back(std::string(name), std::move(value));
    Save(hive);
  }

  std::string key_;
  std::string path_;
  bool writable_;
};

}  // namespace

// The key is checked only here; later operations load the file again without checking. A key that
// exists only as the parent of other sections still opens, and the view is ignored.
std::unique_ptr<RegistryKey> RegistryKey::Open(RegistryHive h, std::string_view path, bool writable,
                                               RegistryView) {
  const std::string key = SectionKey(h, path);
  {
    std::lock_guard<std::mutex> lock(FileMutex());
    Hive hive;
    Load(hive);
    if (!KeyExists(hive, key)) return nullptr;
  }
  return std::make_unique<FileRegistryKey>(key, NormalizePath(path), writable);
}

std::unique_ptr<RegistryKey> RegistryKey::Create(RegistryHive h, std::string_view path,
                                                 RegistryView) {
  // Without a file name nothing could be saved, so no key is given.
  if (FilePath().empty()) return nullptr;
  const std::string key = SectionKey(h, path);
  std::lock_guard<std::mutex> lock(FileMutex());
  Hive hive;
  Load(hive);
  // Writes the file only when neither the key nor any section below it exists yet. A save failure
  // gives nullptr instead of raising.
  if (!KeyExists(hive, key)) {
    hive[key].path = NormalizePath(path);
    try {
      Save(hive);
    } catch (const RegistryError&) {
      return nullptr;
    }
  }
  return std::make_unique<FileRegistryKey>(key, NormalizePath(path), true);
}

// Removes only the section whose key matches exactly; sections below it stay. Returns false when
// there is none; a save failure raises.
bool RegistryKey::DeleteKey(RegistryHive h, std::string_view path, RegistryView) {
  const std::string key = SectionKey(h, path);
  std::lock_guard<std::mutex> lock(FileMutex());
  Hive hive;
  Load(hive);
  auto it = hive.find(key);
  if (it == hive.end()) return false;
  // Values are wiped before erase frees them, because the Hive destructor no longer sees erased
  // sections.
  for (auto& value : it->second.values) WipeValue(value.second);
  hive.erase(it);
  Save(hive);
  return true;
}

}  // namespace vt
