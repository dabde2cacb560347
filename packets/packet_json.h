// The JSON form of packets. The writer walks the packet tree and emits text
// directly; the reader parses with RapidJSON (numbers taken by their text)
// and maps the parsed tree onto packets: typed children become object
// members, a typed packet with one value a one-member object, and back.
//
// Contract on text from outside: PacketFromJSON never crashes on any input;
// text that is not JSON, invalid UTF-8, and text whose packet would nest
// deeper than kMaxPacketNesting (the limit of the binary form, so that every
// packet read here writes and reads back as binary) fail with
// "Invalid JSON string.". The writer refuses packets nested deeper than that
// limit ("Packet nesting too deep to write"); names and 8-bit strings that
// are not UTF-8 are written with U+FFFD, so the text always parses.
//
// Thread safety: conversions keep no shared state and may run on several
// threads at once on different packets.
#ifndef VT_PACKETS_PACKET_JSON_H_
#define VT_PACKETS_PACKET_JSON_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/lib/variant.h"
#include "packets/packet.h"

namespace vt {

// A row of the type table: kind code, type word, format code.
struct TVarConversionInfo {
  uint16_t vtyp;
  const char* tag;
  const char* fmt;
  bool table;
};

class TCustomConverter {
 public:
  explicit TCustomConverter(bool readable) : readable_(readable) {}

  // The type-table row of a kind, or null.
  static const TVarConversionInfo* getVarInfo(uint16_t vtyp);
  // A local date-time as ISO 8601 text in UTC with milliseconds
  // ("2024-01-31T10:00:00.000Z"), or a pure time of day as "hh:mm:ss.zzzZ";
  // "" for a date-time outside the years 1 to 9999.
  static std::string FixedDateTimeToISOStr(double value);
  // ISO 8601 text (UTC unless it names an offset) as a local date-time;
  // 0 when it does not read.
  static double FixedISOStrToDateTime(std::string_view text);

 protected:
  std::string last_indent_;
  bool readable_;
};

class TJSONConverter : public TCustomConverter {
 public:
  TJSONConverter(bool with_types, bool readable)
      : TCustomConverter(readable), with_types_(with_types) {}

  // The packet written at level 0 without forced braces.
  std::string Convert(const PacketPtr& data);
  static std::string ToJSON(const PacketPtr& data, bool readable, bool with_types);

  // The memory behind the text, passed on from one conversion to the next.
  struct OutputBuffer {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
  };

 private:
  // The text being written: a plain growable buffer written through a
  // pointer (no per-character bookkeeping).
  class Output {
   public:
    Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();
    char* Reserve(size_t n) {
      if (static_cast<size_t>(end_ - pos_) < n) Grow(n);
      return pos_;
    }
    void Commit(char* p) { pos_ = p; }
    void Put(char c) {
      if (pos_ == end_) Grow(1);
      *pos_++ = c;
    }
    void Put(std::string_view s) {
      char* p = Reserve(s.size());
      std::memcpy(p, s.data(), s.size());
      pos_ = p + s.size();
    }
    size_t Size() const { return static_cast<size_t>(pos_ - begin_); }
    void Truncate(size_t n) { pos_ = begin_ + n; }
    std::string Text() const { return std::string(begin_, Size()); }

   private:
    void Grow(size_t n);
    std::unique_ptr<OutputBuffer> buffer_;
    char* begin_ = nullptr;
    char* pos_ = nullptr;
    char* end_ = nullptr;
  };

  void WritePacket(IPacket* p, int level, bool force_braces);
  void WriteValue(const Variant& v, int level);
  // Strings, Int64/Integer, Double, Boolean and Null without type words;
  // false (nothing written) for other kinds.
  bool WriteCommonScalar(const Variant& v);
  void WriteFormatted(const Variant& v, const TVarConversionInfo& row);
  // "%g": at most 15 significant digits, null for NaN and infinities.
  void WriteFloat(double d);
  void WriteIndent(int n);
  void WriteQuoted(std::u16string_view text);
  void WriteQuotedUtf8(std::string_view text);

  // The depth of the packet or array being written (the outermost is 1),
  // counted as the binary form counts it.
  class NestingLevel {
   public:
    // Throws when the container, or the values it has, lie deeper than
    // kMaxPacketNesting: what the readers refuse is not written.
    NestingLevel(int& depth, bool has_values) : depth_(depth) {
      if (++depth_ + (has_values ? 1 : 0) > kMaxPacketNesting) {
        --depth_;
        throw Exception("Packet nesting too deep to write");
      }
    }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    ~NestingLevel() { --depth_; }

   private:
    int& depth_;
  };

  bool with_types_;
  int depth_ = 0;
  Output out_;
  int last_indent_level_ = -1;
};

class TPacketConversions {
 public:
  // The packet's JSON text (UTF-8); its cursor is kept.
  static std::string PacketAsJSON(const PacketPtr& data, bool readable = false,
                                  bool with_types = false);
  // An empty text gives an empty packet; a top-level scalar gives null.
  static PacketPtr PacketFromJSON(std::string_view json);
  // PacketFromJSON, or `def` when it fails.
  static PacketPtr TryPacketFromJSON(std::string_view json, const PacketPtr& def);
  static PacketPtr AsPacket(const Variant& v) { return VarToPacket(v); }
  // {version_tag: version, data_tag: data} as compact JSON.
  static std::string SaveConfigDataAsJSON(const PacketPtr& data, std::string_view version_tag,
                                          std::string_view data_tag, double data_version);
  // The data of such a document, or null when the version is missing or
  // below `min_data_version` or the data is absent.
  static PacketPtr LoadConfigDataFromJSON(std::string_view json, std::string_view version_tag,
                                          std::string_view data_tag, double min_data_version);
};

inline std::string PacketAsJSON(const PacketPtr& data, bool readable = false,
                                bool with_types = false) {
  return TPacketConversions::PacketAsJSON(data, readable, with_types);
}
inline PacketPtr PacketFromJSON(std::string_view json) {
  return TPacketConversions::PacketFromJSON(json);
}
inline PacketPtr TryPacketFromJSON(std::string_view json, const PacketPtr& def) {
  return TPacketConversions::TryPacketFromJSON(json, def);
}

// The packets' text form (AsString): compact JSON without type words.
std::string PacketTextAsJson(IPacket* packet);

// Whether text reads as an ISO 8601 date-time in the form the reader turns
// into dates (full date and time, optional fraction and zone).
bool IsJsonDateText(std::string_view text);

}  // namespace vt

#endif  // VT_PACKETS_PACKET_JSON_H_
