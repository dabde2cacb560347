// The registry stand-in for Linux: see registry.h for the file layout.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <variant>

#include "platform/registry.h"
#include "platform/text.h"

namespace vt {
namespace {

using Value = std::variant<std::string, uint32_t, std::vector<uint8_t>>;

struct Section {
  std::string path;  // as written, without the hive
  std::vector<std::pair<std::string, Value>> values;
};

// Keyed by lower-case "HIVE\path".
using Hive = std::map<std::string, Section>;

std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

std::string FilePath() {
  const char* p = getenv("VT_REGISTRY_FILE");
  return p ? p : "";
}

const char* HiveName(RegistryHive h) {
  return h == RegistryHive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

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
  return AsciiLower(std::string(HiveName(h)) + "\\" + NormalizePath(path));
}

std::string Unquote(std::string_view s, size_t& i) {
  std::string out;
  ++i;  // opening quote
  while (i < s.size() && s[i] != '"') {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i++];
  }
  ++i;
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Hive Load() {
  Hive hive;
  const std::string file = FilePath();
  if (file.empty()) return hive;
  std::ifstream in(file);
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t end = line.rfind(']');
      const std::string full =
          NormalizePath(line.substr(1, end == std::string::npos ? std::string::npos : end - 1));
      const size_t slash = full.find('\\');
      std::string hive_name = full.substr(0, slash);
      if (hive_name == "HKLM") hive_name = "HKEY_LOCAL_MACHINE";
      if (hive_name == "HKCU") hive_name = "HKEY_CURRENT_USER";
      const std::string rest = slash == std::string::npos ? "" : full.substr(slash + 1);
      const std::string key = AsciiLower(hive_name + "\\" + rest);
      current = &hive[key];
      current->path = rest;
      continue;
    }
    if (!current || line[0] != '"') continue;
    size_t i = 0;
    const std::string name = Unquote(line, i);
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    const std::string_view rest = std::string_view(line).substr(i);
    Value v;
    if (!rest.empty() && rest[0] == '"') {
      size_t j = i;
      v = Unquote(line, j);
    } else if (rest.substr(0, 6) == "dword:") {
      v = static_cast<uint32_t>(strtoul(std::string(rest.substr(6)).c_str(), nullptr, 16));
    } else if (rest.substr(0, 4) == "hex:") {
      std::vector<uint8_t> bytes;
      std::stringstream ss{std::string(rest.substr(4))};
      std::string item;
      while (std::getline(ss, item, ','))
        if (!item.empty())
          bytes.push_back(static_cast<uint8_t>(strtoul(item.c_str(), nullptr, 16)));
      v = std::move(bytes);
    } else {
      continue;
    }
    current->values.emplace_back(name, std::move(v));
  }
  return hive;
}

void Save(const Hive& hive) {
  const std::string file = FilePath();
  if (file.empty()) throw RegistryError("No registry file (VT_REGISTRY_FILE is not set)");
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [key, section] : hive) {
      const std::string hive_name = key.substr(0, key.find('\\'));
      out << "[" << (hive_name == "hkey_local_machine" ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER")
          << "\\" << section.path << "]\n";
      for (const auto& [name, value] : section.values) {
        out << Quote(name) << "=";
        if (auto* s = std::get_if<std::string>(&value)) {
          out << Quote(*s);
        } else if (auto* d = std::get_if<uint32_t>(&value)) {
          char buf[16];
          snprintf(buf, sizeof buf, "dword:%08x", *d);
          out << buf;
        } else {
          out << "hex:";
          const auto& b = std::get<std::vector<uint8_t>>(value);
          for (size_t k = 0; k < b.size(); ++k) {
            char buf[4];
            snprintf(buf, sizeof buf, "%02x", b[k]);
            out << (k ? "," : "") << buf;
          }
        }
        out << "\n";
      }
      out << "\n";
    }
    if (!out) throw RegistryError("Cannot write the registry file");
  }
  if (rename(tmp.c_str(), file.c_str()) != 0)
    throw RegistryError("Cannot replace the registry file");
}

bool KeyExists(const Hive& hive, const std::string& key) {
  if (hive.count(key)) return true;
  auto it = hive.lower_bound(key + "\\");
  return it != hive.end() && it->first.compare(0, key.size() + 1, key + "\\") == 0;
}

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

  bool DeleteValue(std::string_view name) override {
    std::lock_guard<std::mutex> lock(FileMutex());
    Hive hive = Load();
    auto it = hive.find(key_);
    if (it == hive.end()) return false;
    auto& values = it->second.values;
    for (auto v = values.begin(); v != values.end(); ++v) {
      if (EqualsIgnoreAsciiCase(v->first, name)) {
        values.erase(v);
        Save(hive);
        return true;
      }
    }
    return false;
  }

 private:
  std::optional<Value> Find(std::string_view name) {
    std::lock_guard<std::mutex> lock(FileMutex());
    const Hive hive = Load();
    auto it = hive.find(key_);
    if (it == hive.end()) return std::nullopt;
    for (const auto& [n, v] : it->second.values)
      if (EqualsIgnoreAsciiCase(n, name)) return v;
    return std::nullopt;
  }

  template <typename T>
  std::optional<T> Read(std::string_view name) {
    std::optional<Value> v = Find(name);
    if (!v) return std::nullopt;
    if (const T* t = std::get_if<T>(&*v)) return *t;
    throw RegistryError("Invalid data type for '" + std::string(name) + "'");
  }

  void Write(std::string_view name, Value value) {
    if (!writable_) throw RegistryError("Failed to set data for '" + std::string(name) + "'");
    std::lock_guard<std::mutex> lock(FileMutex());
    Hive hive = Load();
    Section& s = hive[key_];
    s.path = path_;
    for (auto& [n, v] : s.values) {
      if (EqualsIgnoreAsciiCase(n, name)) {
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

std::unique_ptr<RegistryKey> RegistryKey::Open(RegistryHive h, std::string_view path, bool writable,
                                               RegistryView) {
  const std::string key = SectionKey(h, path);
  {
    std::lock_guard<std::mutex> lock(FileMutex());
    if (!KeyExists(Load(), key)) return nullptr;
  }
  return std::make_unique<FileRegistryKey>(key, NormalizePath(path), writable);
}

std::unique_ptr<RegistryKey> RegistryKey::Create(RegistryHive h, std::string_view path,
                                                 RegistryView) {
  if (FilePath().empty()) return nullptr;
  const std::string key = SectionKey(h, path);
  std::lock_guard<std::mutex> lock(FileMutex());
  Hive hive = Load();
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

bool RegistryKey::DeleteKey(RegistryHive h, std::string_view path, RegistryView) {
  const std::string key = SectionKey(h, path);
  std::lock_guard<std::mutex> lock(FileMutex());
  Hive hive = Load();
  if (!hive.erase(key)) return false;
  Save(hive);
  return true;
}

}  // namespace vt
