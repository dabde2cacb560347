// Helpers shared by the crypto tests: hex, the answer-file reader and an
// in-memory stream.
#ifndef VT_TESTS_CRYPTO_TEST_UTIL_H_
#define VT_TESTS_CRYPTO_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/byte_stream.h"

namespace vt::test {

// Turns each pair of hex digits into one byte, so "0aff" gives the two bytes 0x0a and 0xff; an odd
// length throws invalid_argument before any byte is produced.
inline std::string Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lowercase digits per byte, high nibble first, so the byte 0xA7 becomes "a7"; a length
// of zero gives an empty string.
inline std::string Hex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// One line of an answer file: an optional leading word, then name=value.
struct Record {
  std::string kind;  // the leading word without '=', or empty
  std::map<std::string, std::string> fields;
  // The 1-based number of the line in the file, counting skipped lines, so error messages point at
  // the real line.
  int line = 0;
  // Unlike std::map's own operator[], a missing name throws out_of_range naming the field and the
  // line instead of inserting an empty value.
  const std::string& operator[](const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end())
      throw std::out_of_range("field " + name + " missing on line " + std::to_string(line));
    return it->second;
  }
  bool has(const std::string& name) const { return fields.count(name) != 0; }
};

// Strips a trailing CR so CRLF files parse the same, and skips empty lines and lines starting with
// '#'. A word without '=' becomes kind, the last such word winning; other words split at the first
// '=', so "k=a=b" stores "a=b" under k, and a repeated name keeps its last value. A line of only
// spaces still yields a record with no kind and no fields.
inline std::vector<Record> ReadRecords(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Record> records;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Record r;
    r.line = number;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      if (eq == std::string::npos) {
        r.kind = word;
      } else {
        r.fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
    }
    records.push_back(std::move(r));
  }
  return records;
}

// VT_TESTDATA_DIR here and VT_CRYPTO_TEST_DATA below must be defined when compiling, or these
// helpers do not build.
inline std::string SharedCryptoData(const std::string& name) {
  return std::string(VT_TESTDATA_DIR) + "/crypto/" + name;
}
inline std::string OwnData(const std::string& name) {
  return std::string(VT_CRYPTO_TEST_DATA) + "/" + name;
}

// A stream over a byte string that hands out at most `chunk` bytes per read,
// like a socket receiving a message in pieces; writes are collected.
class MemoryStream : public ByteStream {
 public:
  // The default chunk of 1 << 30 leaves each read limited in practice only by count and the bytes
  // left.
  explicit MemoryStream(std::string data = {}, int32_t chunk = 1 << 30)
      : data_(std::move(data)), chunk_(chunk) {}

  // Returns the smallest of count, bytes left and chunk: with 10 bytes, chunk 4 and count 100,
  // successive reads return 4, 4, 2, then 0 at the end; every call counts in reads(), including
  // those that return 0.
  int32_t Read(void* buffer, int32_t count) override {
    ++reads_;
    int32_t n = static_cast<int32_t>(std::min<size_t>(
        {static_cast<size_t>(count), data_.size() - pos_, static_cast<size_t>(chunk_)}));
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return n;
  }
  // Always accepts the whole buffer and appends it to written().
  int32_t Write(const void* buffer, int32_t count) override {
    ++writes_;
    written_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }

  const std::string& written() const { return written_; }
  size_t position() const { return pos_; }
  int reads() const { return reads_; }
  int writes() const { return writes_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int32_t chunk_;
  std::string written_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace vt::test

#endif  // VT_TESTS_CRYPTO_TEST_UTIL_H_
