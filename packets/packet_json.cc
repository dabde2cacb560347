/*
 * Converts packets to and from JSON text. Writing walks a packet tree through TJSONConverter:
 * WritePacket chooses braces or brackets by whether a packet is typed, a property list or a plain
 * list; WriteValue dispatches on a value's kind; WriteFormatted writes by the type table's rows.
 * All of them append to an Output buffer. Reading runs rapidjson's in-situ SAX reader over a copy
 * of the text, and JsonMapper turns its events into packets. Both directions keep one scratch
 * buffer in a global atomic slot that a call takes at its start and parks at its end, so calls
 * running at the same time each get their own.
 */
#include "packets/packet_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/date_time.h"
#include "platform/money_format.h"
#include "platform/text.h"
#include "platform/time_zone.h"

// Lets rapidjson accept std::string arguments; it must be defined before rapidjson's headers are
// included.
#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace vt {
namespace {

// One row per value kind the writer can format: the kind, the tag written when types are on, the
// format code, and a flag. getVarInfo and kRowFormats both index this table by position, so the
// rows must keep this order.
const TVarConversionInfo kTypeTable[] = {
    {varOleStr, "string", "%s", false},
    {varUString, "string", "%s", false},
    {varString, "string", "%s", false},
    {varBoolean, "boolean", "%b", false},
    {varWord, "word", "%d", false},
    {varShortInt, "shortint", "%d", false},
    {varLongWord, "longword", "%d", false},
    {varSmallint, "smallint", "%d", false},
    {varInteger, "integer", "%d", false},
    {varDate, "date", "dt", false},
    {varSingle, "single", "%g", false},
    {varDouble, "double", "%g", false},
    {varCurrency, "currency", "%m", false},
    {varByte, "byte", "%d", false},
    {varInt64, "int64", "%d", false},
    {varUInt64, "uInt64", "%d", false},
    {varNull, "null", "", false},
    // Extension kinds of the value type; packets never hold them.
    {0x10F, "string", "%s", false},
    {0x110, "double", "%g", false},
    {0x111, "double", "%g", false},
};

// Date-times of years 1 to 9999, the range ISO text is written for.
constexpr double kMinIsoDate = -693593.0;
constexpr double kMaxIsoDate = 2958466.0;

// Raises the error for a value kind that has no JSON form; the message shows the kind in hex.
[[noreturn]] void ThrowInvalidKind(uint16_t kind) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Invalid variant type for JSON conversion: $%X", kind);
  throw Exception(buf);
}

// Message that PacketFromJSON throws for text that fails the UTF-8 check or the parse.
const char kInvalidJson[] = "Invalid JSON string.";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days in month m (1..12) of year y, with February at 29 in Gregorian leap years; callers check
// that m is in range first.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Reads exactly count decimal digits starting at i and advances i past them. Returns false if the
// text ends or a non-digit comes first. For "0930" with count 2, out is 9 and i moves on by two.
bool ReadDigits(std::string_view s, size_t& i, int count, int& out) {
  out = 0;
  for (int k = 0; k < count; ++k) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
    out = out * 10 + (s[i++] - '0');
  }
  return true;
}

// Decimal exponent of a number's text, roughly; decides the direction of an
// overflow that the parser reports.
bool NumberTextIsHuge(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  long long e10 = 0;
  bool any_nonzero = false;
  int int_digits = 0;
  while (i < t.size() && IsDigit(t[i])) {
    if (t[i] != '0' || int_digits > 0) {
      ++int_digits;
      any_nonzero = true;
    }
    ++i;
  }
  // With integer digits, the exponent is their count less one, leading zeros not counted: "123" is
  // 1.23e2, so e10 is 2.
  if (int_digits > 0) {
    e10 = int_digits - 1;
  } else {
    // Without integer digits, the zeros after the point set the exponent: "0.001" is 1e-3, and its
    // two zeros give e10 = -3.
    long long zeros = 0;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && t[i] == '0') {
        ++zeros;
        ++i;
      }
      if (i < t.size() && IsDigit(t[i])) any_nonzero = true;
    }
    e10 = -(zeros + 1);
  }
  // A mantissa of all zeros, such as "0.000e999", is zero whatever its exponent.
  if (!any_nonzero) return false;
  while (i < t.size() && (IsDigit(t[i]) || t[i] == '.')) ++i;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    long long exp = 0;
    while (i < t.size() && IsDigit(t[i])) {
      // Digits past this bound are still consumed but no longer added, so exp cannot overflow;
      // such an exponent is already far outside a double's range.
      if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    e10 += neg ? -exp : exp;
  }
  // For "123e400", e10 is 2 + 400 = 402, an overflow. For "0.001e-400" it is -403, an underflow.
  return e10 > 0;
}

// Reads a JSON number as a double. std::from_chars reports a value out of range as an error rather
// than a result. Overflow then becomes a signed infinity and underflow a signed zero, the
// direction chosen by NumberTextIsHuge and the sign by a leading minus.
double ParseJsonDouble(std::string_view t) {
  double d = 0;
  const char* b = t.data();
  const char* e = b + t.size();
  const auto r = std::from_chars(b, e, d, std::chars_format::general);
  if (r.ec == std::errc()) return d;
  const bool neg = !t.empty() && t[0] == '-';
  if (NumberTextIsHuge(t)) return neg ? -HUGE_VAL : HUGE_VAL;
  return neg ? -0.0 : 0.0;
}

// Keeps integers exact where possible. Text without '.', 'e' or 'E' becomes int64 if it fits,
// otherwise uint64, otherwise double. "-9223372036854775809" fits neither integer type and becomes
// a double.
Variant MapNumber(std::string_view t) {
  for (const char c : t) {
    if (c == '.' || c == 'e' || c == 'E') return Variant(ParseJsonDouble(t));
  }
  int64_t i = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), i);
  // The whole text must be consumed; a partial parse falls through to the next try.
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Variant(i);
  uint64_t u = 0;
  auto r2 = std::from_chars(t.data(), t.data() + t.size(), u);
  if (r2.ec == std::errc() && r2.ptr == t.data() + t.size()) return Variant(u);
  return Variant(ParseJsonDouble(t));
}

// Appends `x` the way PutValues does: arrays and untyped packets are spread
// into their elements, Empty adds nothing, anything else is one value. A
// packet that only `x` holds gives its values up instead of copying them.
void AppendSpread(TVariantArray& out, Variant&& x) {
  // An array of values has its elements copied out one by one; the array itself stays in x.
  if (x.Type() == (varArray | varVariant)) {
    const VarArray* a = x.Array();
    out.reserve(out.size() + a->Count());
    for (size_t i = 0; i < a->Count(); ++i) out.push_back(a->Items()[i]);
    return;
  }
  if (IPacket* p = PacketOfValue(x)) {
    TReadablePacket* o = PacketObject(p);
    if (o->TypeName().empty()) {
      TVariantArray& src = o->Storage();
      // When x is the only holder, nothing else can see the packet, so its values are moved out
      // and its storage is left empty.
      if (o->RefCount() == 1) {
        out.reserve(out.size() + src.size());
        for (Variant& v : src) out.push_back(std::move(v));
        src.clear();
      } else {
        for (const Variant& v : src) out.push_back(v);
      }
      return;
    }
  }
  if (!x.IsEmpty()) out.push_back(std::move(x));
}

// A new property packet for a member, as TPropertyPacket(name, x, true) makes it.
TPropertyPacket* NewMemberProperty(std::string_view name, Variant&& x) {
  // An array of values stays whole as the property's single value, so a JSON array member keeps
  // its shape. Any other value is spread as AppendSpread does.
  auto* prop = new TPropertyPacket(name);
  if (x.Type() == (varArray | varVariant))
    prop->Storage().push_back(std::move(x));
  else
    AppendSpread(prop->Storage(), std::move(x));
  return prop;
}

// Builds packets from the parser's events: objects and arrays on a stack of
// frames, each mapped when it ends. Frames keep their buffers for reuse; keys
// point into the parsed text, which the parser unescapes in place.
class JsonMapper {
 public:
  // State of one open object or array: its keys (objects only) and its member values, in order.
  // keys[i] pairs with values[i].
  struct Frame {
    std::vector<std::string_view> keys;
    TVariantArray values;
  };
  // Frames kept by the thread from one document to the next.
  explicit JsonMapper(std::vector<Frame>& frames) : frames_(frames) {
    // Frames may still hold leftovers from a parse that threw. Clearing them here starts each
    // document empty while keeping their capacity.
    for (Frame& f : frames_) {
      f.keys.clear();
      f.values.clear();
    }
  }
  // Releases the values now, so no packet outlives the parse inside the cached frames. Buffers
  // grown past 4096 entries are dropped, so one large document does not keep its memory.
  ~JsonMapper() {
    for (Frame& f : frames_) {
      f.values.clear();
      if (f.values.capacity() > 4096) f.values = TVariantArray();
      if (f.keys.capacity() > 4096) f.keys = std::vector<std::string_view>();
    }
  }
  // Moves the finished root out; it holds the result only after a successful parse.
  Variant TakeRoot() { return std::move(root_); }

  // Rewrites, in place, each three-byte sequence that starts with 0xED followed by a byte of 0xA0
  // or above. After a rewrite the index skips two more bytes, so the scan never starts inside the
  // replacement. The length stays three bytes, so later bytes keep their offsets.
  static void ReplaceSurrogates(char* s, size_t n) {
    for (size_t i = 0; i + 2 < n; ++i) {
      if (static_cast<unsigned char>(s[i]) == 0xED &&
          static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
        s[i] = static_cast<char>(0xEF);
        s[i + 1] = static_cast<char>(0xBF);
        s[i + 2] = static_cast<char>(0xBD);
        i += 2;
      }
    }
  }

  // Each scalar event adds one value to the innermost open frame, or sets the root at depth 0. Int
  // and Uint widen to int64, so unsigned 32-bit values keep their value.
  bool Null() { return Add(Variant::Null()); }
  bool Bool(bool b) { return Add(Variant(b)); }
  bool Int(int i) { return Add(Variant(int64_t{i})); }
  bool Uint(unsigned u) { return Add(Variant(int64_t{u})); }
  bool Int64(int64_t i) { return Add(Variant(i)); }
  bool Uint64(uint64_t u) { return Add(Variant(u)); }
  bool Double(double d) { return Add(Variant(d)); }
  // With kParseNumbersAsStringsFlag the reader passes each number to this handler as text, and
  // MapNumber picks an integer or a double for it.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(MapNumber(std::string_view(s, n)));
  }
  // A string shaped like an ISO date-time becomes a date value; any other string stays text. t
  // points into the parsed copy.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view t(s, n);
    if (IsJsonDateText(t))
      return Add(Variant::FromDate(TCustomConverter::FixedISOStrToDateTime(t)));
    return Add(Variant(t));
  }
  bool StartObject() { return Push(true); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // The text was checked as UTF-8, but a "\u" escape of a lone low
    // surrogate reaches a key as its three-byte encoding, which is not UTF-8.
    // It becomes U+FFFD, as it does in string values, where the key stands
    // (same length; the parsed copy is ours).
    if (n >= 3 && std::memchr(s, 0xED, n)) ReplaceSurrogates(const_cast<char*>(s), n);
    // Keys arrive only inside an object, so depth_ is at least one here. The view stays valid as
    // long as the scratch text lives.
    frames_[depth_ - 1].keys.emplace_back(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    // Pops the frame and maps it, then clears it before adding the result to the parent, so a
    // later sibling at the same depth reuses an empty frame.
    Frame& f = frames_[--depth_];
    Variant v = MapObject(f);
    f.keys.clear();
    f.values.clear();
    return Add(std::move(v));
  }
  bool StartArray() { return Push(false); }
  bool EndArray(rapidjson::SizeType) {
    Frame& f = frames_[--depth_];
    // Builds an array of variants the size of the collected values and moves each one in; an empty
    // JSON array gives an array of zero elements.
    Variant a = Variant::MakeArray(varVariant, f.values.size());
    if (!f.values.empty()) {
      Variant* items = a.MutableArray()->Items();
      for (size_t i = 0; i < f.values.size(); ++i) items[i] = std::move(f.values[i]);
    }
    f.values.clear();
    return Add(std::move(a));
  }

 private:
  // Opens a level and refuses any level beyond kMaxPacketNesting. A false return stops the reader
  // with an error, which PacketFromJSON turns into an exception. A new frame is created only when
  // the depth reaches the number of frames kept so far.
  bool Push(bool) {
    if (depth_ >= static_cast<size_t>(kMaxPacketNesting)) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    ++depth_;
    return true;
  }

  // A value goes to the innermost open frame; at depth 0 it is the document root. The function
  // returns true, so adding a value never stops the reader.
  bool Add(Variant&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    frames_[depth_ - 1].values.push_back(std::move(v));
    return true;
  }

  // Maps an object's members to a packet. One member makes a packet typed by that key and holding
  // the member's value. Any other member count, zero included, makes an untyped packet whose
  // members become its properties.
  static Variant MapObject(Frame& f) {
    const size_t n = f.values.size();
    if (n == 1) {
      auto* p = new TPacket(f.keys[0]);
      Variant result = TReadablePacket::AdoptAsValue(p);
      Variant& x = f.values[0];
      if (x.Type() == (varArray | varVariant)) {
        // An empty array member leaves the typed packet with no values; a non-empty array stays
        // whole as its single value.
        if (x.Array()->Count() >= 1) p->Storage().push_back(std::move(x));
      } else {
        AppendSpread(p->Storage(), std::move(x));
      }
      return result;
    }
    auto* p = new TPacket();
    Variant result = TReadablePacket::AdoptAsValue(p);
    bool any_empty_key = false;
    for (const std::string_view& k : f.keys) any_empty_key |= k.empty();
    if (any_empty_key) {
      // A member named "" makes an untyped property that later lookups see
      // through; the general rule handles that.
      for (size_t i = 0; i < n; ++i) p->DoPutProperty(f.keys[i], f.values[i], {prRetainArray});
      return result;
    }
    // Every member is a typed property: a later member whose name equals an
    // earlier one (ignoring case) replaces its values.
    TVariantArray& out = p->Storage();
    out.reserve(n);
    std::unordered_map<std::string, IPacket*> seen;
    // For up to 24 members, duplicates are found by comparing against the earlier keys. Above
    // that, a map of lower-cased names avoids the quadratic scan.
    const bool use_map = n > 24;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view k = f.keys[i];
      IPacket* existing = nullptr;
      std::string folded;
      if (use_map) {
        folded = AsciiLower(k);
        auto it = seen.find(folded);
        if (it != seen.end()) existing = it->second;
      } else {
        // For an equal earlier key the property already exists in out, under its first spelling;
        // find_if locates it by type name.
        for (size_t j = 0; j < i && !existing; ++j) {
          if (packet_detail::SameText(f.keys[j], k)) {
            existing = PacketOfValue(*std::find_if(out.begin(), out.end(), [&](const Variant& v) {
              return packet_detail::SameText(PacketObject(PacketOfValue(v))->TypeName(), k);
            }));
          }
        }
      }
      // A repeated key empties the earlier property and gives it the new value. The last value
      // wins, while the property keeps its first position and its first spelling.
      if (existing) {
        existing->Clear();
        AppendSpread(PacketObject(existing)->Storage(), std::move(f.values[i]));
        continue;
      }
      TPropertyPacket* prop = NewMemberProperty(k, std::move(f.values[i]));
      // The map keeps a plain pointer to the property; the storage entry is what holds it.
      out.push_back(TReadablePacket::AdoptAsUnknown(prop));
      if (use_map) seen.emplace(std::move(folded), prop);
    }
    return result;
  }

  std::vector<Frame>& frames_;
  size_t depth_ = 0;
  Variant root_;
};

// What a parse needs besides the result, kept for the next parse (any thread).
struct ParseScratch {
  // Copy of the text being parsed; the reader unescapes strings inside it in place.
  std::string text;
  std::vector<JsonMapper::Frame> frames;
};
// At most one scratch is parked at a time. A parse takes it by exchange, so no two threads share
// it; a parse running at the same time makes its own.
std::atomic<ParseScratch*> g_parse_scratch{nullptr};
// A scratch whose text buffer is over 1 MiB is freed rather than parked.
constexpr size_t kMaxKeptText = size_t{1} << 20;
struct ParseScratchOwner {
  // Frees the parked scratch at program exit.
  ~ParseScratchOwner() { delete g_parse_scratch.exchange(nullptr); }
} g_parse_scratch_owner;

}  // namespace

// ---------------------------------------------------------------------------
// Dates

bool IsJsonDateText(std::string_view s) {
  // ^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(([+-]\d\d:\d\d)|Z)?$, ignoring case
  if (s.size() < 19 || !IsDigit(s[0])) return false;
  // Shape of the first 19 characters: 'd' stands for a digit, 'T' matches either case, and every
  // other character must match exactly.
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    const char want = kShape[i];
    const char c = s[i];
    if (want == 'd') {
      if (!IsDigit(c)) return false;
    } else if (want == 'T') {
      if (c != 'T' && c != 't') return false;
    } else if (c != want) {
      return false;
    }
  }
  size_t i = 19;
  // An optional fraction must have at least one digit; a '.' with nothing after it is rejected.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i == s.size()) return true;
  // After the seconds or the fraction, the text may end, end with a single 'Z', or end with an
  // offset of exactly six characters: sign, two digits, ':', two digits.
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] == '+' || s[i] == '-') {
    return i + 6 == s.size() && IsDigit(s[i + 1]) && IsDigit(s[i + 2]) && s[i + 3] == ':' &&
           IsDigit(s[i + 4]) && IsDigit(s[i + 5]);
  }
  return false;
}

// Returns the type-table row for a value kind, or null when the kind has none. Each case returns
// the row at that kind's position in kTypeTable.
const TVarConversionInfo* TCustomConverter::getVarInfo(uint16_t vtyp) {
  switch (vtyp) {
    case varOleStr:
      return &kTypeTable[0];
    case varUString:
      return &kTypeTable[1];
    case varString:
      return &kTypeTable[2];
    case varBoolean:
      return &kTypeTable[3];
    case varWord:
      return &kTypeTable[4];
    case varShortInt:
      return &kTypeTable[5];
    case varLongWord:
      return &kTypeTable[6];
    case varSmallint:
      return &kTypeTable[7];
    case varInteger:
      return &kTypeTable[8];
    case varDate:
      return &kTypeTable[9];
    case varSingle:
      return &kTypeTable[10];
    case varDouble:
      return &kTypeTable[11];
    case varCurrency:
      return &kTypeTable[12];
    case varByte:
      return &kTypeTable[13];
    case varInt64:
      return &kTypeTable[14];
    case varUInt64:
      return &kTypeTable[15];
    case varNull:
      return &kTypeTable[16];
    case 0x10F:
      return &kTypeTable[17];
    case 0x110:
      return &kTypeTable[18];
    case 0x111:
      return &kTypeTable[19];
    default:
      return nullptr;
  }
}

// Writes a date-time as ISO text in UTC with milliseconds. A value with a whole-day part gets both
// date and time, and empty text when no year from 1 to 9999 fits. A value whose whole part is zero
// gets only the time of day. WriteFormatted calls this only for values above zero.
std::string TCustomConverter::FixedDateTimeToISOStr(double value) {
  const auto writable = [](double v) {
    const double linear = DateTimeToLinear(v);
    return linear >= kMinIsoDate && linear < kMaxIsoDate;
  };
  // A value that does not convert, or converts to no year 1..9999, is written by its date.
  double utc;
  // If the local-to-UTC conversion fails or leaves the year range, only the truncated date part is
  // used, so the time of day is lost.
  if (!TryLocalToUtc(value, utc) || !writable(utc)) utc = std::trunc(value);
  char buf[64];
  if (std::trunc(value) != 0) {
    // Even after that fallback the value may lie outside years 1 to 9999; the empty result makes
    // WriteFormatted write null.
    if (!writable(utc)) return std::string();
    const CivilTime c = DecodeDateTime(utc);
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, c.millisecond);
  } else {
    // A non-finite value is written as midnight.
    if (!std::isfinite(utc)) utc = 0;
    const CivilTime c = DecodeDateTime(utc);
    std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d.%.3dZ", c.hour, c.minute, c.second,
                  c.millisecond);
  }
  return buf;
}

// Reads ISO date-time text into a local date-time. Returns 0 for any text it does not accept:
// shorter than nine characters, a bad date or time field, or unknown trailing characters. A date
// alone means midnight UTC. An offset is subtracted to reach UTC, and UtcToLocal converts the
// result.
double TCustomConverter::FixedISOStrToDateTime(std::string_view text) {
  if (text.size() < 9) return 0;
  std::string prefixed;
  // Time-only text, which has a ':' but no '-', gets a fixed day prefixed, so "12:30:00Z" is read
  // as that time on the prefixed day.
  if (text.find(':') != std::string_view::npos && text.find('-') == std::string_view::npos) {
    prefixed = "1899-12-30T";
    prefixed.append(text);
    text = prefixed;
  }
  size_t i = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  if (!ReadDigits(text, i, 4, y) || i >= text.size() || text[i++] != '-' ||
      !ReadDigits(text, i, 2, mo) || i >= text.size() || text[i++] != '-' ||
      !ReadDigits(text, i, 2, d)) {
    return 0;
  }
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return 0;
  double offset_minutes = 0;
  if (i < text.size()) {
    const char sep = text[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') return 0;
    if (!ReadDigits(text, i, 2, h) || i >= text.size() || text[i++] != ':' ||
        !ReadDigits(text, i, 2, mi))
      return 0;
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (!ReadDigits(text, i, 2, sec)) return 0;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        const size_t start = i;
        // Fraction digits are worth 100, 10 and 1 ms; any further digits are read but ignored.
        // ".5" gives 500 ms and ".1234" gives 123. A ',' is accepted in place of the '.'.
        int scale = 100;
        while (i < text.size() && IsDigit(text[i])) {
          if (scale > 0) ms += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return 0;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return 0;
    if (i < text.size()) {
      const char z = text[i];
      if (z == 'Z' || z == 'z') {
        ++i;
      } else if (z == '+' || z == '-') {
        ++i;
        int oh, om = 0;
        if (!ReadDigits(text, i, 2, oh)) return 0;
        // The ':' and the minutes of an offset are optional: "+02", "+0200" and "+02:00" all give
        // 120 minutes.
        if (i < text.size() && text[i] == ':') ++i;
        if (i < text.size() && !ReadDigits(text, i, 2, om)) return 0;
        if (oh > 23 || om > 59) return 0;
        // A minus offset counts as negative. "10:00:00+02:00" gives 120 minutes, which puts the
        // linear time at 08:00 UTC.
        offset_minutes = (z == '-' ? -1 : 1) * (oh * 60 + om);
      } else {
        return 0;
      }
    }
    // Anything left after the zone makes the whole text invalid.
    if (i != text.size()) return 0;
  }
  CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  const double days = EncodeDateTime(c);
  // Whole days plus the day fraction of the time minus the offset. For 10:00 at +02:00 that is
  // (600 - 120) × 60 = 28800 seconds, or 28800 / 86400 = 1/3 of a day.
  const double linear =
      days + ((h * 60.0 + mi - offset_minutes) * 60.0 + sec + ms / 1000.0) / 86400.0;
  return UtcToLocal(LinearToDateTime(linear));
}

// ---------------------------------------------------------------------------
// Writer

namespace {
// One output buffer waits between conversions for the next one (any thread).
struct SpareOutput {
  // Start and capacity end of a parked buffer; its used length is not kept.
  char* begin;
  char* end;
};
// At most one buffer is parked. Output takes it by exchange and returns it by compare-exchange.
std::atomic<SpareOutput*> g_spare_output{nullptr};
// A buffer larger than 1 MiB is freed instead of parked.
constexpr size_t kMaxSpareBytes = size_t{1} << 20;
struct SpareOutputOwner {
  ~SpareOutputOwner() {
    if (SpareOutput* s = g_spare_output.exchange(nullptr)) {
      delete[] s->begin;
      delete s;
    }
  }
} g_spare_output_owner;
}  // namespace

// Starts with the parked buffer, emptied, if there is one; otherwise there is no buffer until the
// first Grow.
TJSONConverter::Output::Output() {
  if (SpareOutput* s = g_spare_output.exchange(nullptr, std::memory_order_acquire)) {
    begin_ = pos_ = s->begin;
    end_ = s->end;
    delete s;
  }
}

// Parks the buffer if it is small enough and the slot is free. If another Output parked one first,
// or the holder cannot be allocated, this buffer is freed.
TJSONConverter::Output::~Output() {
  if (begin_ && static_cast<size_t>(end_ - begin_) <= kMaxSpareBytes) {
    auto* s = new (std::nothrow) SpareOutput{begin_, end_};
    SpareOutput* expected = nullptr;
    if (s && g_spare_output.compare_exchange_strong(expected, s, std::memory_order_release)) return;
    delete s;
  }
  delete[] begin_;
}

// Makes room for n more bytes. The capacity doubles, starting at 256, until it holds the used
// bytes plus n: from empty with n = 300, 256 doubles to 512. The used bytes are copied over and
// both pointers are moved to the new buffer.
void TJSONConverter::Output::Grow(size_t n) {
  const size_t size = Size();
  size_t cap = static_cast<size_t>(end_ - begin_);
  size_t want = cap ? cap * 2 : 256;
  while (want < size + n) want *= 2;
  char* fresh = new char[want];
  if (size) std::memcpy(fresh, begin_, size);
  delete[] begin_;
  begin_ = fresh;
  pos_ = fresh + size;
  end_ = fresh + want;
}

// Writes a line break and n spaces, in readable mode only. The text for the last level used is
// cached and rebuilt only when the level changes.
void TJSONConverter::WriteIndent(int n) {
  if (!FReadable || n <= 0) return;
  if (n != last_indent_level_) {
    LastIndent = "\r\n";
    LastIndent.append(static_cast<size_t>(n), ' ');
    last_indent_level_ = n;
  }
  out_.Put(LastIndent);
}

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Escape for a character below 0x80: 0 when it is written as it is.
inline const char* ShortEscape(unsigned c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case 8:
      return "\\b";
    case 9:
      return "\\t";
    case 10:
      return "\\n";
    case 12:
      return "\\f";
    case 13:
      return "\\r";
    default:
      return nullptr;
  }
}

// Bytes and ASCII units written with an escape: controls, '"' and '\\'.
struct EscapeTable {
  // Set for controls below 0x20, '"' and '\\'; clear for every other byte, including those of 0x80
  // and above.
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscapes;

// UTF-16 units of 0x80 and above are never escaped; they are encoded instead.
inline bool NeedsEscape(unsigned c) { return c < 0x80 && kEscapes.needs[c]; }

inline char* PutEscape(char* p, unsigned c) {
  if (const char* e = ShortEscape(c)) {
    p[0] = e[0];
    p[1] = e[1];
    return p + 2;
  }
  p[0] = '\\';
  p[1] = 'u';
  p[2] = '0';
  p[3] = '0';
  p[4] = kHexDigits[c >> 4];
  p[5] = kHexDigits[c & 15];
  return p + 6;
}

// Word-at-a-time tests: a lane below 0x20, or equal to '"' or '\\'.
constexpr uint64_t kLanes16Low = 0x0001000100010001ull;
// Lane constants: a one in the lowest bit or in the top bit of each 16-bit or 8-bit lane.
constexpr uint64_t kLanes16High = 0x8000800080008000ull;
constexpr uint64_t kLanes8Low = 0x0101010101010101ull;
constexpr uint64_t kLanes8High = 0x8080808080808080ull;

// Tests four UTF-16 units packed in one word. After the first check every lane is below 0x80, so
// subtracting c borrows into a lane's top bit only when that lane is below c. XOR with '"' or '\\'
// turns a match into a zero lane, and zero minus one sets the top bit. Borrows can flag lanes
// above a real hit but never appear without one, so the yes/no result is exact.
inline bool PlainAscii16(uint64_t w) {
  if (w & 0xFF80FF80FF80FF80ull) return false;  // a lane of 0x80 or above
  const uint64_t below_space = (w - 0x20 * kLanes16Low) & ~w & kLanes16High;
  const uint64_t q = w ^ ('"' * kLanes16Low), b = w ^ ('\\' * kLanes16Low);
  const uint64_t quote = (q - kLanes16Low) & ~q & kLanes16High;
  const uint64_t slash = (b - kLanes16Low) & ~b & kLanes16High;
  return (below_space | quote | slash) == 0;
}

// The same tests on eight bytes. Below-space works on the low seven bits and masks out bytes with
// the top bit set. A flag here only ends the block copy early; the per-byte loop handles whatever
// follows.
inline bool PlainBytes(uint64_t w) {
  // Bytes of 0x80 and above are UTF-8 sequences: copied as they are.
  const uint64_t high = w & kLanes8High;
  const uint64_t low7 = w & ~kLanes8High;
  const uint64_t below_space = (low7 - 0x20 * kLanes8Low) & ~low7 & kLanes8High & ~high;
  const uint64_t q = w ^ ('"' * kLanes8Low), b = w ^ ('\\' * kLanes8Low);
  const uint64_t quote = (q - kLanes8Low) & ~q & kLanes8High;
  const uint64_t slash = (b - kLanes8Low) & ~b & kLanes8High;
  return (below_space | quote | slash) == 0;
}

#if defined(__SSE2__)
// Sixteen-byte steps for the same tests: the number of leading units (or
// bytes) copied that need no escape and, for UTF-16, are ASCII.
inline size_t CopyPlainAscii16(const char16_t* src, size_t n, char* dst) {
  size_t i = 0;
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i space = _mm_set1_epi16(0x20);
  const __m128i quote = _mm_set1_epi16('"');
  const __m128i slash = _mm_set1_epi16('\\');
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // All ones in the lanes below 0x80; of those, the ones needing an escape
    // compare the same signed or unsigned.
    const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(a, high), _mm_setzero_si128());
    const __m128i esc =
        _mm_or_si128(_mm_cmplt_epi16(a, space),
                     _mm_or_si128(_mm_cmpeq_epi16(a, quote), _mm_cmpeq_epi16(a, slash)));
    // Stops at the first block that holds a non-ASCII unit or one needing an escape, and
    // WriteQuoted's unit loop takes over there. packus narrows the eight lanes to bytes, which is
    // exact because all of them are below 0x80, and storel writes those eight bytes.
    if (_mm_movemask_epi8(_mm_andnot_si128(esc, ascii)) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, a));
  }
  return i;
}

// Sixteen bytes per step. Bytes of 0x80 and above pass unchanged; only controls, '"' and '\\' stop
// the copy.
inline size_t CopyPlainBytes(const char* src, size_t n, char* dst) {
  size_t i = 0;
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // Unsigned a <= 0x1F: the maximum with 0x1F is 0x1F itself.
    const __m128i esc =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(a, below_space), below_space),
                     _mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, slash)));
    if (_mm_movemask_epi8(esc) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
  }
  return i;
}
#else
// Four units per step from one 64-bit load, stopping at the first word that fails PlainAscii16.
inline size_t CopyPlainAscii16(const char16_t* src, size_t n, char* dst) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    if (!PlainAscii16(w)) break;
    dst[i] = static_cast<char>(w);
    dst[i + 1] = static_cast<char>(w >> 16);
    dst[i + 2] = static_cast<char>(w >> 32);
    dst[i + 3] = static_cast<char>(w >> 48);
  }
  return i;
}

// Eight bytes per step, stopping at the first word that fails PlainBytes.
inline size_t CopyPlainBytes(const char* src, size_t n, char* dst) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    if (!PlainBytes(w)) break;
    std::memcpy(dst + i, &w, 8);
  }
  return i;
}
#endif

}  // namespace

// Writes UTF-16 text as a quoted UTF-8 string. A lone surrogate becomes U+FFFD, and a valid pair
// becomes one four-byte sequence: D83D DE00 gives U+1F600.
void TJSONConverter::WriteQuoted(std::u16string_view text) {
  const size_t n = text.size();
  // Worst case: six bytes per unit (\u escapes), three for other units.
  char* p = out_.Reserve(n * 6 + 2);
  *p++ = '"';
  // Runs of plain ASCII go in blocks; the rest unit by unit.
  size_t i = CopyPlainAscii16(text.data(), n, p);
  p += i;
  for (; i < n; ++i) {
    uint32_t c = text[i];
    if (c < 0x80) {
      if (NeedsEscape(c))
        p = PutEscape(p, c);
      else
        *p++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        // Pair to code point: 0x10000 + (high - 0xD800) × 1024 + (low - 0xDC00).
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
        ++i;
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
        continue;
      }
      c = 0xFFFD;
    }
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  *p++ = '"';
  // Commit sets the end of the written text to p, leaving the unused tail of the reservation out.
  out_.Commit(p);
}

// Writes bytes as a quoted string. Bytes from 0x80 up are copied unchanged, so the output is valid
// UTF-8 only if the input already is.
void TJSONConverter::WriteQuotedUtf8(std::string_view text) {
  char* p = out_.Reserve(text.size() * 6 + 2);
  *p++ = '"';
  const size_t n = text.size();
  size_t i = CopyPlainBytes(text.data(), n, p);
  p += i;
  // Names are mostly shorter than a block: byte by byte from here.
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kEscapes.needs[c])
      p = PutEscape(p, c);
    else
      *p++ = static_cast<char>(c);
  }
  *p++ = '"';
  out_.Commit(p);
}

namespace {

enum class Fmt { kText, kBool, kInt, kUInt, kMoney, kFloat, kDate, kNull, kOther };

// Classifies a row by its format string: empty means null, "dt" means date, and a two-character
// %-code picks the kind. %d rows tagged "uInt64" are unsigned.
Fmt FormatOfRow(const TVarConversionInfo& row) {
  const char* f = row.fmt;
  if (f[0] == '\0') return Fmt::kNull;
  if (f[0] == 'd' && f[1] == 't' && f[2] == '\0') return Fmt::kDate;
  if (f[0] != '%' || f[2] != '\0') return Fmt::kOther;
  switch (f[1]) {
    case 's':
      return Fmt::kText;
    case 'b':
      return Fmt::kBool;
    case 'd':
      return std::strcmp(row.tag, "uInt64") == 0 ? Fmt::kUInt : Fmt::kInt;
    case 'm':
      return Fmt::kMoney;
    case 'g':
      return Fmt::kFloat;
    default:
      return Fmt::kOther;
  }
}

// The format of each row of the type table, in the table's order.
constexpr Fmt kRowFormats[] = {Fmt::kText,  Fmt::kText,  Fmt::kText,  Fmt::kBool,  Fmt::kInt,
                               Fmt::kInt,   Fmt::kInt,   Fmt::kInt,   Fmt::kInt,   Fmt::kDate,
                               Fmt::kFloat, Fmt::kFloat, Fmt::kMoney, Fmt::kInt,   Fmt::kInt,
                               Fmt::kUInt,  Fmt::kNull,  Fmt::kText,  Fmt::kFloat, Fmt::kFloat};
// The precomputed list must be as long as the table, and each entry must equal FormatOfRow of the
// row at the same position.
static_assert(std::size(kRowFormats) == std::size(kTypeTable));

// Rows of kTypeTable take the precomputed format by their index; any other row has its format
// string parsed.
Fmt FormatOf(const TVarConversionInfo& row) {
  const ptrdiff_t i = &row - kTypeTable;
  if (i >= 0 && static_cast<size_t>(i) < std::size(kTypeTable)) return kRowFormats[i];
  return FormatOfRow(row);
}

}  // namespace

// Writes one value in the form its row sets, wrapped as {"tag":value} when types are on. A row
// with an unknown format throws.
void TJSONConverter::WriteFormatted(const Variant& v, const TVarConversionInfo& row) {
  const Fmt fmt = FormatOf(row);
  if (fmt == Fmt::kNull) {  // the Null row: never wrapped
    out_.Put("null");
    return;
  }
  if (fmt == Fmt::kOther) throw Exception("Invalid Format");
  if (FWithTypes) {
    out_.Put("{\"");
    out_.Put(row.tag);
    out_.Put("\":");
  }
  switch (fmt) {
    case Fmt::kText:
      // Narrow strings are written as their bytes and wide strings are encoded; any other kind
      // goes through its string form.
      if (v.Type() == varString)
        WriteQuotedUtf8(v.AnsiView());
      else if (v.Type() == varOleStr || v.Type() == varUString)
        WriteQuoted(v.WideView());
      else
        WriteQuotedUtf8(v.ToString());
      break;
    case Fmt::kBool:
      out_.Put(v.ToBool() ? std::string_view("true") : std::string_view("false"));
      break;
    case Fmt::kInt: {
      char* p = out_.Reserve(24);
      out_.Commit(std::to_chars(p, p + 24, v.ToInt64()).ptr);
      break;
    }
    case Fmt::kUInt: {
      char* p = out_.Reserve(24);
      out_.Commit(std::to_chars(p, p + 24, v.ToUInt64()).ptr);
      break;
    }
    case Fmt::kMoney:
      // Currency is written as quoted text, from FormatMoney of the scaled value.
      out_.Put('"');
      out_.Put(FormatMoney(v.ToCurrencyScaled()));
      out_.Put('"');
      break;
    case Fmt::kFloat: {
      const double d = v.ToDouble();
      // JSON has no NaN or infinity, so these are written as null.
      if (std::isnan(d) || std::isinf(d)) {
        out_.Put("null");
      } else {
        char* p = out_.Reserve(40);
        // Written with fifteen significant digits.
        out_.Commit(p + FormatFloatGeneralTo(p, d, 15));
      }
      break;
    }
    case Fmt::kDate: {
      const double d = v.ToDouble();
      // Only positive date-times are converted; zero and negative values are written as null.
      const std::string iso = d > 0 ? FixedDateTimeToISOStr(d) : std::string();
      if (iso.empty()) {
        out_.Put("null");  // not after 1899-12-30, or beyond the year 9999
      } else {
        out_.Put('"');
        out_.Put(iso);
        out_.Put('"');
      }
      break;
    }
    default:
      break;
  }
  if (FWithTypes) out_.Put('}');
}

namespace {

// The packet a value is written as, without taking references: the value
// itself holds it. An Unknown without object and an array of values that
// forms a property list get a packet made for them, kept in `made`.
IPacket* PacketToWrite(const Variant& v, PacketPtr& made) {
  // Returns null for a value that is not a packet. made keeps alive a packet that the value itself
  // does not hold.
  const uint16_t t = v.Type();
  if (t == varUnknown || t == varPacket) {
    if (IPacket* p = PacketOfValue(v)) return p;
    if (t == varUnknown && !v.Intf()) {
      made = NewPacket();
      return made.get();
    }
    return nullptr;
  }
  if (t == (varArray | varVariant)) {
    if (TryVarAsPacket(v, made)) return made.get();
  }
  return nullptr;
}

// True when the value holds a packet with a type name; WritePacket wraps such list items in
// braces.
bool HoldsTypedPacket(const Variant& v) {
  IPacket* p = PacketOfValue(v);
  return p && !PacketObject(p)->TypeName().empty();
}

}  // namespace

// Writes the most common scalar kinds directly and returns true. A false return means nothing was
// written and the general path takes over. With types on it always declines, so WriteFormatted can
// add the type wrapper.
bool TJSONConverter::WriteCommonScalar(const Variant& v) {
  if (FWithTypes) return false;
  // The common kinds straight away; the type table gives the same text.
  {
    const uint16_t t = v.Type();
    switch (t) {
      case varUString:
      case varOleStr:
        WriteQuoted(v.WideView());
        return true;
      case varInt64:
      case varInteger: {
        char* p = out_.Reserve(24);
        // Integer is read as its 32-bit value and widened.
        out_.Commit(std::to_chars(p, p + 24, t == varInt64 ? v.RawI64() : int64_t{v.RawI32()}).ptr);
        return true;
      }
      case varDouble: {
        const double d = v.RawDouble();
        if (std::isnan(d) || std::isinf(d)) {
          out_.Put("null");
        } else {
          char* p = out_.Reserve(40);
          out_.Commit(p + FormatFloatGeneralTo(p, d, 15));
        }
        return true;
      }
      case varBoolean:
        out_.Put(v.RawBool() ? std::string_view("true") : std::string_view("false"));
        return true;
      case varNull:
        out_.Put("null");
        return true;
      case varSmallint:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord: {
        char* p = out_.Reserve(24);
        out_.Commit(std::to_chars(p, p + 24, v.ToInt64()).ptr);
        return true;
      }
      case varUInt64: {
        char* p = out_.Reserve(24);
        out_.Commit(std::to_chars(p, p + 24, v.RawU64()).ptr);
        return true;
      }
      default:
        return false;
    }
  }
}

void TJSONConverter::WriteValue(const Variant& v0, int level) {
  // References are followed first, and dispatch is on the kind of the target.
  const Variant& v = v0.Deref();
  const uint16_t t = v.Type();
  if (WriteCommonScalar(v)) return;
  if (t == (varArray | varVariant)) {
    const VarArray* a = v.Array();
    out_.Put('[');
    // Elements that are packets are written with forced braces, so a typed one appears as an
    // object.
    for (size_t i = 0; i < a->Count(); ++i) {
      if (i) out_.Put(',');
      const Variant& e = a->Items()[i];
      PacketPtr made;
      if (IPacket* p = PacketToWrite(e, made))
        WritePacket(p, level + 1, true);
      else
        WriteValue(e, level + 1);
    }
    out_.Put(']');
    return;
  }
  // Arrays of a fixed element kind use that kind's row for every element; a kind without a row
  // throws.
  if (t & varArray) {
    const VarArray* a = v.Array();
    const TVarConversionInfo* row = a ? getVarInfo(a->ElemType()) : nullptr;
    if (!row) ThrowInvalidKind(t);
    out_.Put('[');
    for (size_t i = 0; i < a->Count(); ++i) {
      if (i) out_.Put(',');
      // ElemSize 0 marks elements stored as values; other elements are read through Get.
      if (a->ElemSize() == 0)
        WriteFormatted(a->Items()[i], *row);
      else
        WriteFormatted(a->Get(i), *row);
    }
    out_.Put(']');
    return;
  }
  if (t == varUnknown || t == varPacket) {
    PacketPtr made;
    if (IPacket* p = PacketToWrite(v, made)) {
      WritePacket(p, level + 1, false);
      return;
    }
  }
  // Empty is written as null.
  if (t == varEmpty) {
    out_.Put("null");
    return;
  }
  if (const TVarConversionInfo* row = getVarInfo(t)) {
    WriteFormatted(v, *row);
    return;
  }
  // Last resort: the value's string form, written unquoted. A kind that cannot convert raises the
  // invalid-kind error.
  std::string text;
  try {
    text = v.ToString();
  } catch (const Exception&) {
    ThrowInvalidKind(t);
  }
  out_.Put(text);
}

// Writes a packet at a nesting level; force_braces or level 0 wraps a typed packet in an object. A
// typed packet with at most one value is written as "name":value. Otherwise property lists become
// objects and other lists become arrays, and typed ones wrap these as "name":{…} or "name":[…].
void TJSONConverter::WritePacket(IPacket* p, int level, bool force_braces) {
  // Bounds the writer's recursion depth; each nesting step raises the level by one or two.
  if (level > kMaxPacketNesting * 16) throw Exception("Packet nesting too deep to write");
  TReadablePacket* o = PacketObject(p);
  // Resets the packet's cursor before its items are read; PacketAsJSON puts the top packet's
  // position back afterwards.
  o->ResetCursor();
  const std::string_view name = o->TypeName();
  const TVariantArray& items = o->Items();
  const size_t k = items.size();
  const bool typed = !name.empty();

  if (typed && k <= 1) {
    const bool wrap = force_braces || level == 0;
    if (wrap) out_.Put('{');
    // prefix marks where the indent and name start, so they can be removed if the value writes
    // nothing.
    const size_t prefix = out_.Size();
    WriteIndent(level + 2);
    WriteQuotedUtf8(name);
    out_.Put(':');
    const size_t value_start = out_.Size();
    // A typed packet without values writes an empty array.
    if (k == 0) {
      out_.Put("[]");
    } else {
      const Variant& v = items[0];
      PacketPtr made;
      const uint16_t vt = v.DerefType();
      IPacket* c = (vt == varUnknown || vt == varPacket) ? PacketToWrite(v.Deref(), made) : nullptr;
      if (!c) {
        WriteValue(v, level + 2);
      } else {
        TReadablePacket* co = PacketObject(c);
        // Delimiters added here for a nested packet: braces for a typed child, square brackets for
        // an untyped child with several values, none otherwise.
        const char open = !co->TypeName().empty() ? '{' : (co->Items().size() > 1 ? '[' : '\0');
        if (open) out_.Put(open);
        WritePacket(c, level + 2, false);
        if (open) out_.Put(open == '{' ? '}' : ']');
      }
    }
    // If nothing followed the colon, the indent and name are taken back, leaving only the braces,
    // if any.
    if (out_.Size() == value_start) out_.Truncate(prefix);
    if (wrap) out_.Put('}');
    return;
  }

  // When PropertyListTest holds, the items are written as members of an object.
  const bool pl = o->PropertyListTest();
  bool wrap_outer = false;
  char close = '\0';
  if (typed) {
    wrap_outer = force_braces || level == 0;
    if (wrap_outer) out_.Put('{');
    WriteIndent(level + 2);
    WriteQuotedUtf8(name);
    out_.Put(':');
    out_.Put(pl ? '{' : '[');
    close = pl ? '}' : ']';
  } else if (pl) {
    out_.Put('{');
    close = '}';
  } else if (k != 1) {
    if (k == 0 && level > 0) {
      out_.Put("{}");
      return;
    }
    out_.Put('[');
    close = ']';
  }
  for (size_t i = 0; i < k; ++i) {
    if (i) out_.Put(',');
    const Variant& v = items[i];
    if (pl) {
      // A property with one plain value, the bulk of most documents: written
      // here as the general path would ("name":value).
      TReadablePacket* c = PacketObject(PacketOfValue(v));
      // Fast path: indent, name and colon, then the scalar. If the scalar is not a common kind,
      // the text from mark on is dropped and the general path writes the whole member.
      if (c->Items().size() == 1) {
        const size_t mark = out_.Size();
        c->ResetCursor();
        WriteIndent(level + 3);
        WriteQuotedUtf8(c->TypeName());
        out_.Put(':');
        if (WriteCommonScalar(c->Items()[0])) continue;
        out_.Truncate(mark);
      }
      WriteValue(v, level);
      continue;
    }
    // A typed packet in a list is wrapped as an object; a single untyped item is put in an array
    // of its own.
    if (HoldsTypedPacket(v)) {
      out_.Put('{');
      WriteValue(v, level);
      out_.Put('}');
    } else if (k == 1) {
      out_.Put('[');
      WriteValue(v, level);
      out_.Put(']');
    } else {
      WriteValue(v, level);
    }
  }
  if (close) out_.Put(close);
  if (wrap_outer) out_.Put('}');
}

// Reuses out_ from an empty state; a null packet gives empty text.
std::string TJSONConverter::Convert(const PacketPtr& data) {
  out_.Truncate(0);
  if (data) WritePacket(data.get(), 0, false);
  return out_.Text();
}

// The constructor takes with_types before readable.
std::string TJSONConverter::ToJSON(const PacketPtr& data, bool readable, bool with_types) {
  TJSONConverter c(with_types, readable);
  return c.Convert(data);
}

// ---------------------------------------------------------------------------
// TPacketConversions

std::string TPacketConversions::PacketAsJSON(const PacketPtr& data, bool readable,
                                             bool with_types) {
  // A null packet has no position to keep.
  if (!data) return TJSONConverter::ToJSON(data, readable, with_types);
  // Writing resets cursors, so the caller's position is put back both on success and on a throw.
  const int pos = data->Pos();
  try {
    std::string s = TJSONConverter::ToJSON(data, readable, with_types);
    data->SetPos(pos);
    return s;
  } catch (...) {
    data->SetPos(pos);
    throw;
  }
}

PacketPtr TPacketConversions::PacketFromJSON(std::string_view json) {
  // Empty text gives an empty packet rather than an error.
  if (json.empty()) return NewPacket();
  // Parsed in place in a copy: strings and keys are unescaped where they
  // stand and read from there.
  // The copy of the text and the frames are kept for the next document.
  std::unique_ptr<ParseScratch> scratch(
      g_parse_scratch.exchange(nullptr, std::memory_order_acquire));
  // When the slot is empty, this parse makes its own scratch.
  if (!scratch) scratch = std::make_unique<ParseScratch>();
  // On every exit the scratch goes back to the slot if its text buffer is at most 1 MiB and no
  // other parse has parked one; otherwise the unique_ptr frees it.
  struct GiveBack {
    std::unique_ptr<ParseScratch>& s;
    ~GiveBack() {
      if (s->text.capacity() > kMaxKeptText) return;
      ParseScratch* expected = nullptr;
      if (g_parse_scratch.compare_exchange_strong(expected, s.get(), std::memory_order_release))
        s.release();
    }
  } give_back{scratch};
  std::string& text = scratch->text;
  // The reader writes into this copy, so json itself is never changed.
  text.assign(json.data(), json.size());
  // The mapper clears the frames it is given and trims them when it is destroyed.
  JsonMapper mapper(scratch->frames);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream ss(text.data());
  // Recursive descent is bounded: the mapper refuses to open a level beyond
  // kMaxPacketNesting, which stops the parser at once.
  // The text's encoding is checked once, up front, rather than by the
  // parser byte by byte inside strings (bytes outside strings must be ASCII
  // anyway).
  if (!IsValidUtf8(json)) throw Exception(kInvalidJson);
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  // The stream takes a NUL byte for the end of the text: all of it must be read.
  if (!reader.Parse<kFlags>(ss, mapper) || ss.Tell() != json.size()) throw Exception(kInvalidJson);
  // The root value, whatever its kind, becomes the result through VarToPacket.
  return VarToPacket(mapper.TakeRoot());
}

// Any exception, not only one for invalid text, yields def.
PacketPtr TPacketConversions::TryPacketFromJSON(std::string_view json, const PacketPtr& def) {
  try {
    return PacketFromJSON(json);
  } catch (...) {
    return def;
  }
}

// Writes an untyped packet with two properties: the version number under version_tag and the data
// under data_tag. A null data is stored as an Empty value.
std::string TPacketConversions::SaveConfigDataAsJSON(const PacketPtr& data,
                                                     std::string_view version_tag,
                                                     std::string_view data_tag,
                                                     double data_version) {
  PacketPtr doc = NewPacket();
  doc->AddProperty(version_tag, Variant(data_version));
  doc->AddProperty(data_tag, data ? PacketAsValue(data.get()) : Variant());
  return PacketAsJSON(doc, false, false);
}

// Returns null when the text parses to nothing, has no version_tag property, or has a version that
// does not convert to a number or is below min_data_version. Otherwise it returns the data_tag
// value as a packet. Invalid text throws from PacketFromJSON.
PacketPtr TPacketConversions::LoadConfigDataFromJSON(std::string_view json,
                                                     std::string_view version_tag,
                                                     std::string_view data_tag,
                                                     double min_data_version) {
  PacketPtr doc = PacketFromJSON(json);
  if (!doc) return nullptr;
  Variant version;
  if (!doc->GetProperty(version_tag, Variant(0), version)) return nullptr;
  try {
    if (version.ToDouble() < min_data_version) return nullptr;
  } catch (const Exception&) {
    return nullptr;
  }
  return VarToPacket(doc->GetPropValue(data_tag));
}

// The packets' text form.
std::string PacketTextAsJson(IPacket* packet) {
  // Compact JSON of the packet, without type tags.
  return TPacketConversions::PacketAsJSON(PacketPtr(packet), false, false);
}

}  // namespace vt
