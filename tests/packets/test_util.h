// Helpers shared by the packet tests.
#ifndef VT_TESTS_PACKETS_TEST_UTIL_H_
#define VT_TESTS_PACKETS_TEST_UTIL_H_

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packets/raw_packet.h"

namespace vt::testing_util {

// Each byte becomes two uppercase hex digits, with one space between bytes and none at the end, so
// {0x0A, 0xFF} gives "0A FF" and n == 0 gives "".
inline std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Any character that is not a hex digit is skipped, so spaced dumps from Hex read back. Digits
// pair up high then low ("0A FF" gives {0x0A, 0xFF}). A lone trailing digit is dropped.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The bytes written so far (up to the position).
inline std::vector<uint8_t> Written(const RefPtr<IRawPacket>& raw) {
  return std::vector<uint8_t>(raw->RawData(), raw->RawData() + raw->Pos());
}

inline std::string WrittenHex(const RefPtr<IRawPacket>& raw) {
  return Hex(raw->RawData(), static_cast<size_t>(raw->Pos()));
}

// Encodes one value.
inline std::string EncodeHex(const Variant& v, bool minimize = true) {
  // Only the bytes before the position after PutVar are returned. The minimize flag goes straight
  // to the packet.
  RefPtr<IRawPacket> raw = NewRawPacket(0, minimize);
  raw->PutVar(v);
  return WrittenHex(raw);
}

// A raw packet holding `bytes`, positioned at 0.
inline RefPtr<IRawPacket> RawOf(const std::vector<uint8_t>& bytes) {
  RefPtr<IRawPacket> raw = NewRawPacket(0, false);
  raw->PutBuff(bytes.data(), static_cast<int>(bytes.size()));
  // Writing leaves the position after the bytes, so this rewind is what lets reads start at byte
  // 0.
  raw->Reset();
  return raw;
}

inline Variant DecodeHex(std::string_view hex) {
  RefPtr<IRawPacket> raw = RawOf(FromHex(hex));
  Variant v;
  // Only the first encoded value is read. Any bytes after it are ignored.
  raw->GetAsVar(v);
  return v;
}

inline std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes exactly as stored, with no newline translation.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string TestData(const std::string& rel) {
  // VT_TESTDATA_DIR must be defined when this compiles. It is joined to rel with a single '/'.
  return std::string(VT_TESTDATA_DIR) + "/" + rel;
}

}  // namespace vt::testing_util

#endif  // VT_TESTS_PACKETS_TEST_UTIL_H_
