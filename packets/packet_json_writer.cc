// The JSON writer: walks the packet tree and writes the text directly.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "packets/packet_json.h"
#include "packets/spare_slot.h"
#include "platform/money_format.h"
#include "platform/text.h"

namespace vt {
namespace {

// Rows of kind, tag, format string and flag; getVarInfo hands out these rows by index and
// kRowFormats must list their formats in the same order, so a row can only be added or moved
// together with both.
const TVarConversionInfo kTypeTable[] = {
    {kVarOleStr, "string", "%s", false},
    {kVarUString, "string", "%s", false},
    {kVarString, "string", "%s", false},
    {kVarBoolean, "boolean", "%b", false},
    {kVarWord, "word", "%d", false},
    {kVarShortInt, "shortint", "%d", false},
    {kVarLongWord, "longword", "%d", false},
    {kVarSmallint, "smallint", "%d", false},
    {kVarInteger, "integer", "%d", false},
    {kVarDate, "date", "dt", false},
    {kVarSingle, "single", "%g", false},
    {kVarDouble, "double", "%g", false},
    {kVarCurrency, "currency", "%m", false},
    {kVarByte, "byte", "%d", false},
    {kVarInt64, "int64", "%d", false},
    {kVarUInt64, "uInt64", "%d", false},
    {kVarNull, "null", "", false},
    // Extension kinds of the value type; packets never hold them.
    {0x10F, "string", "%s", false},
    {0x110, "double", "%g", false},
    {0x111, "double", "%g", false},
};

// The 80-byte buffer holds the fixed text plus at most four hex digits of a 16-bit kind, so the
// message is never cut short.
[[noreturn]] void ThrowInvalidKind(uint16_t kind) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Invalid variant type for JSON conversion: $%X", kind);
  throw Exception(buf);
}

}  // namespace

// Each case returns the row at the same index as its entry in kTypeTable; any other kind yields
// nullptr, which WriteValue turns into an exception for arrays and into a ToString fallback for
// scalars.
const TVarConversionInfo* TCustomConverter::getVarInfo(uint16_t vtyp) {
  switch (vtyp) {
    case kVarOleStr:
      return &kTypeTable[0];
    case kVarUString:
      return &kTypeTable[1];
    case kVarString:
      return &kTypeTable[2];
    case kVarBoolean:
      return &kTypeTable[3];
    case kVarWord:
      return &kTypeTable[4];
    case kVarShortInt:
      return &kTypeTable[5];
    case kVarLongWord:
      return &kTypeTable[6];
    case kVarSmallint:
      return &kTypeTable[7];
    case kVarInteger:
      return &kTypeTable[8];
    case kVarDate:
      return &kTypeTable[9];
    case kVarSingle:
      return &kTypeTable[10];
    case kVarDouble:
      return &kTypeTable[11];
    case kVarCurrency:
      return &kTypeTable[12];
    case kVarByte:
      return &kTypeTable[13];
    case kVarInt64:
      return &kTypeTable[14];
    case kVarUInt64:
      return &kTypeTable[15];
    case kVarNull:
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

// ---------------------------------------------------------------------------
// Writer

namespace {
// One output buffer waits between conversions for the next one (any thread).
SpareSlot<TJSONConverter::OutputBuffer> g_spare_output;
// Buffers that grew past 1 MiB are not kept for reuse; they are freed with their Output.
constexpr size_t kMaxSpareBytes = size_t{1} << 20;
}  // namespace

// Takes the waiting buffer if another conversion left one, else starts a fresh one; the three
// cursors always point into buffer_->bytes.
TJSONConverter::Output::Output() : buffer_(g_spare_output.Take()) {
  if (!buffer_) buffer_ = std::make_unique<OutputBuffer>();
  begin_ = pos_ = buffer_->bytes.get();
  end_ = begin_ + buffer_->capacity;
}

// Hands the buffer back for the next conversion when it is at most kMaxSpareBytes; a larger one is
// freed here by the unique_ptr.
TJSONConverter::Output::~Output() {
  if (buffer_->capacity <= kMaxSpareBytes) g_spare_output.Give(std::move(buffer_));
}

// Doubles the capacity (from 256 when it is zero) until the used bytes plus n fit; for example
// capacity 256, 200 used, n = 400 gives 512, still below 600, so 1024. The used bytes are copied
// and pos_ keeps its offset, so pointers taken before the call are no longer valid.
void TJSONConverter::Output::Grow(size_t n) {
  const size_t size = Size();
  size_t want = buffer_->capacity ? buffer_->capacity * 2 : 256;
  while (want < size + n) want *= 2;
  std::unique_ptr<char[]> fresh(new char[want]);
  if (size) std::memcpy(fresh.get(), begin_, size);
  buffer_->bytes = std::move(fresh);
  buffer_->capacity = want;
  begin_ = buffer_->bytes.get();
  pos_ = begin_ + size;
  end_ = begin_ + want;
}

// The newline and spaces string is rebuilt only when the level changes, so runs of siblings at one
// level reuse it; level 3 gives CR, LF and three spaces. Compact output and levels of zero or less
// write nothing.
void TJSONConverter::WriteIndent(int n) {
  if (!readable_ || n <= 0) return;
  if (n != last_indent_level_) {
    last_indent_ = "\r\n";
    last_indent_.append(static_cast<size_t>(n), ' ');
    last_indent_level_ = n;
  }
  out_.Put(last_indent_);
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
  // Indexed by any byte value; bytes of 0x80 and above stay false, so WriteQuotedUtf8 copies UTF-8
  // sequences as they are.
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscapes;

// The c < 0x80 test keeps a UTF-16 unit from indexing past the 256-entry table.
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

#if !defined(__SSE2__)
// Word-at-a-time tests: a lane below 0x20, or equal to '"' or '\\'.
constexpr uint64_t kLanes16Low = 0x0001000100010001ull;
constexpr uint64_t kLanes16High = 0x8000800080008000ull;
constexpr uint64_t kLanes8Low = 0x0101010101010101ull;
constexpr uint64_t kLanes8High = 0x8080808080808080ull;

// Four 16-bit units in one word; after the first test every lane is below 0x80, which the
// subtraction tricks below depend on.
inline bool PlainAscii16(uint64_t w) {
  if (w & 0xFF80FF80FF80FF80ull) return false;  // a lane of 0x80 or above
  // Subtracting 0x20 from each lane sets a lane's top bit only when it was below 0x20; a borrow
  // into a higher lane can only follow a lane that already matched, so the result is nonzero
  // exactly when some lane matches.
  const uint64_t below_space = (w - 0x20 * kLanes16Low) & ~w & kLanes16High;
  // XOR turns a lane equal to the quote or backslash into zero, and subtracting one from each lane
  // then finds zero lanes the same way.
  const uint64_t q = w ^ ('"' * kLanes16Low), b = w ^ ('\\' * kLanes16Low);
  const uint64_t quote = (q - kLanes16Low) & ~q & kLanes16High;
  const uint64_t slash = (b - kLanes16Low) & ~b & kLanes16High;
  return (below_space | quote | slash) == 0;
}

// The same tests as PlainAscii16 on eight byte lanes; the first test again bounds every lane below
// 0x80.
inline bool PlainBytes(uint64_t w) {
  // Bytes of 0x80 and above (UTF-8 sequences, to be checked) end the run.
  if (w & kLanes8High) return false;
  const uint64_t below_space = (w - 0x20 * kLanes8Low) & ~w & kLanes8High;
  const uint64_t q = w ^ ('"' * kLanes8Low), b = w ^ ('\\' * kLanes8Low);
  const uint64_t quote = (q - kLanes8Low) & ~q & kLanes8High;
  const uint64_t slash = (b - kLanes8Low) & ~b & kLanes8High;
  return (below_space | quote | slash) == 0;
}
#endif

#if defined(__SSE2__)
// Sixteen-byte steps for the same tests: the number of leading units (or
// bytes) copied that need no escape and, for UTF-16, are ASCII.
inline size_t CopyPlainAscii16(const char16_t* src, size_t n, char* dst) {
  // The count returned is a multiple of eight, and only whole blocks of eight plain units are
  // written to dst; the caller finishes the tail unit by unit.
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
    // The mask has two bits per 16-bit lane, so 0xFFFF means all eight lanes are ASCII and need no
    // escape. Lanes of 0x8000 and above also test as below the space in the signed compare, but
    // the ascii mask has already rejected them.
    if (_mm_movemask_epi8(_mm_andnot_si128(esc, ascii)) != 0xFFFF) break;
    // Every lane is below 0x80 here, so the unsigned saturating pack keeps each value exactly, and
    // the low eight bytes hold the eight characters.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(a, a));
  }
  return i;
}

// Copies whole 16-byte blocks only; the count is a multiple of 16.
inline size_t CopyPlainBytes(const char* src, size_t n, char* dst) {
  size_t i = 0;
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // Unsigned a <= 0x1F: the maximum with 0x1F is 0x1F itself. Bytes of
    // 0x80 and above (UTF-8 sequences, to be checked) end the run too.
    const __m128i esc =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(a, below_space), below_space),
                     _mm_or_si128(_mm_cmpeq_epi8(a, quote), _mm_cmpeq_epi8(a, slash)));
    // The second movemask collects the top bit of every byte, so any byte of 0x80 or above stops
    // the run along with bytes that need an escape.
    if ((_mm_movemask_epi8(esc) | _mm_movemask_epi8(a)) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
  }
  return i;
}
#else
// Four units per step from an 8-byte load; the block stops at the first word with any unit that is
// non-ASCII or needs an escape.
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

// Eight bytes per step; a block that passes is copied unchanged.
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

void TJSONConverter::WriteQuoted(std::u16string_view text) {
  const size_t n = text.size();
  // Worst case: six bytes per unit (\u escapes), three for other units.
  char* p = out_.Reserve(n * 6 + 2);
  *p++ = '"';
  // Runs of plain ASCII go in blocks; the rest unit by unit.
  size_t i = CopyPlainAscii16(text.data(), n, p);
  // Up to i every unit was plain ASCII and is already in place as one byte.
  p += i;
  while (i < n) {
    // The non-ASCII branch does not advance i; the loop relies on EncodeUtf16CodePoint, which
    // receives i, to move past the unit or surrogate pair it encodes.
    const unsigned c = text[i];
    if (c >= 0x80) {
      p = reinterpret_cast<char*>(EncodeUtf16CodePoint(text, i, reinterpret_cast<uint8_t*>(p)));
    } else {
      // ASCII units become one byte or an escape, and each takes exactly one step of i.
      p = NeedsEscape(c) ? PutEscape(p, c) : (*p = static_cast<char>(c), p + 1);
      ++i;
    }
  }
  *p++ = '"';
  // Commit marks where the text ends, since the reservation was sized for the worst case.
  out_.Commit(p);
}

void TJSONConverter::WriteQuotedUtf8(std::string_view text) {
  // The starting size lets the whole quoted string be undone if the bytes turn out not to be
  // UTF-8.
  const size_t start = out_.Size();
  char* p = out_.Reserve(text.size() * 6 + 2);
  *p++ = '"';
  const size_t n = text.size();
  // The block copy stops before the first byte of 0x80 or above, so every byte before i is ASCII
  // and need not be included in high.
  size_t i = CopyPlainBytes(text.data(), n, p);
  p += i;
  // Names are mostly shorter than a block: byte by byte from here.
  unsigned high = 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // OR-ing every tail byte tells, without a second pass, whether any byte of 0x80 or above
    // appeared and the text needs validating.
    high |= c;
    // The table is false for bytes of 0x80 and above, so they are copied raw for now.
    if (kEscapes.needs[c])
      p = PutEscape(p, c);
    else
      *p++ = static_cast<char>(c);
  }
  *p++ = '"';
  out_.Commit(p);
  // Names and 8-bit strings hold whatever bytes arrived; text that is not
  // UTF-8 is written repaired (U+FFFD), as UTF-16 strings are, so that the
  // output always reads back.
  if ((high & 0x80) && !IsValidUtf8(text)) {
    // Drops the opening quote and everything written after it, then writes the text again through
    // the UTF-16 path.
    out_.Truncate(start);
    WriteQuoted(Utf8ToUtf16(text));
  }
}

namespace {

// How a type-table row's value is written; kOther makes WriteFormatted throw.
enum class Fmt { kText, kBool, kInt, kUInt, kMoney, kFloat, kDate, kNull, kOther };

// Reads the row's format string: empty means null, "dt" means date, and only two-character strings
// starting with '%' map to a value format. "%d" serves both signed and unsigned rows, so the tag
// "uInt64" picks the unsigned writer.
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
// Checks the counts only; keeping the order in line with kTypeTable stays up to the maintainer.
static_assert(std::size(kRowFormats) == std::size(kTypeTable));

// A row from kTypeTable uses its precomputed format; any other row is parsed from its format
// string.
Fmt FormatOf(const TVarConversionInfo& row) {
  const ptrdiff_t i = &row - kTypeTable;
  if (i >= 0 && static_cast<size_t>(i) < std::size(kTypeTable)) return kRowFormats[i];
  return FormatOfRow(row);
}

}  // namespace

// JSON has no literal for NaN or infinity, so they are written as null.
void TJSONConverter::WriteFloat(double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out_.Put("null");
    return;
  }
  char* p = out_.Reserve(48);
  size_t n = FormatFloatGeneralTo(p, d, 15);
  // 15 significant digits read back to the same text for ordinary values; only magnitudes near the
  // top of the range need the check below.
  if (std::fabs(d) >= 1e308) {
    // Next to the largest double, 15 digits may round past it, and the text
    // would read back as infinity: those values get all 17 digits.
    double back = 0;
    // For example the largest double at 15 digits reads 1.79769313486232e308, which lies above it,
    // so from_chars fails with out of range and all 17 digits are written instead.
    if (std::from_chars(p, p + n, back).ec != std::errc()) n = FormatFloatGeneralTo(p, d, 17);
  }
  out_.Commit(p + n);
}

// With types on, each value is wrapped as {"tag":value} using the row's tag; a format error is
// thrown before anything is written.
void TJSONConverter::WriteFormatted(const Variant& v, const TVarConversionInfo& row) {
  const Fmt fmt = FormatOf(row);
  if (fmt == Fmt::kNull) {  // the Null row: never wrapped
    out_.Put("null");
    return;
  }
  if (fmt == Fmt::kOther) throw Exception("Invalid Format");
  if (with_types_) {
    out_.Put("{\"");
    out_.Put(row.tag);
    out_.Put("\":");
  }
  switch (fmt) {
    case Fmt::kText:
      // 8-bit strings take the UTF-8 path with its repair, wide strings go directly, and other
      // kinds are first turned into text.
      if (v.Type() == kVarString)
        WriteQuotedUtf8(v.AnsiView());
      else if (v.Type() == kVarOleStr || v.Type() == kVarUString)
        WriteQuoted(v.WideView());
      else
        WriteQuotedUtf8(v.ToString());
      break;
    case Fmt::kBool:
      out_.Put(v.ToBool() ? std::string_view("true") : std::string_view("false"));
      break;
    case Fmt::kInt: {
      char* p = out_.Reserve(24);
      // 24 bytes cover any 64-bit integer, which takes at most 20 characters.
      out_.Commit(std::to_chars(p, p + 24, v.ToInt64()).ptr);
      break;
    }
    case Fmt::kUInt: {
      char* p = out_.Reserve(24);
      out_.Commit(std::to_chars(p, p + 24, v.ToUInt64()).ptr);
      break;
    }
    case Fmt::kMoney:
      out_.Put('"');
      // Currency goes out as a quoted string rather than a JSON number.
      out_.Put(FormatMoney(v.ToCurrencyScaled()));
      out_.Put('"');
      break;
    case Fmt::kFloat:
      WriteFloat(v.ToDouble());
      break;
    case Fmt::kDate: {
      const double d = v.ToDouble();
      // Zero and negative dates skip formatting and are written as null.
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
  if (with_types_) out_.Put('}');
}

namespace {

// The packet a value is written as, without taking references: the value
// itself holds it. An Unknown without object and an array of values that
// forms a property list get a packet made for them, kept in `made`.
IPacket* PacketToWrite(const Variant& v, PacketPtr& made) {
  // Anything `made` points to must outlive the writing of the returned packet, which is why
  // callers declare `made` next to the call. A Packet-kind value without a packet returns nullptr.
  const uint16_t t = v.Type();
  if (t == kVarUnknown || t == kVarPacket) {
    if (IPacket* p = PacketOfValue(v)) return p;
    if (t == kVarUnknown && !v.Intf()) {
      made = NewPacket();
      return made.get();
    }
    return nullptr;
  }
  if (t == (kVarArray | kVarVariant)) {
    if (TryVarAsPacket(v, made)) return made.get();
  }
  return nullptr;
}

// Marks elements that WritePacket wraps in braces, since a typed packet writes a bare "name":value
// pair.
bool HoldsTypedPacket(const Variant& v) {
  IPacket* p = PacketOfValue(v);
  return p && !PacketObject(p)->TypeName().empty();
}

}  // namespace

// Returns false without writing anything for other kinds or when types are on, so callers can fall
// back to the general path, and WritePacket can rely on this to truncate.
bool TJSONConverter::WriteCommonScalar(const Variant& v) {
  if (with_types_) return false;
  // The common kinds straight away; the type table gives the same text.
  {
    const uint16_t t = v.Type();
    switch (t) {
      case kVarUString:
      case kVarOleStr:
        WriteQuoted(v.WideView());
        return true;
      case kVarInt64:
      case kVarInteger: {
        char* p = out_.Reserve(24);
        out_.Commit(
            std::to_chars(p, p + 24, t == kVarInt64 ? v.RawI64() : int64_t{v.RawI32()}).ptr);
        return true;
      }
      case kVarDouble:
        WriteFloat(v.RawDouble());
        return true;
      case kVarBoolean:
        out_.Put(v.RawBool() ? std::string_view("true") : std::string_view("false"));
        return true;
      case kVarNull:
        out_.Put("null");
        return true;
      case kVarSmallint:
      case kVarShortInt:
      case kVarByte:
      case kVarWord:
      case kVarLongWord: {
        char* p = out_.Reserve(24);
        out_.Commit(std::to_chars(p, p + 24, v.ToInt64()).ptr);
        return true;
      }
      case kVarUInt64: {
        char* p = out_.Reserve(24);
        out_.Commit(std::to_chars(p, p + 24, v.RawU64()).ptr);
        return true;
      }
      default:
        return false;
    }
  }
}

// The kinds are tried in a fixed order: common scalars, arrays of values, typed arrays, packets,
// Empty, the type table, and finally the ToString text.
void TJSONConverter::WriteValue(const Variant& v0, int level) {
  const Variant& v = v0.Deref();
  const uint16_t t = v.Type();
  if (WriteCommonScalar(v)) return;
  if (t == (kVarArray | kVarVariant)) {
    const VarArray* a = v.Array();
    // The nesting guard is held for the whole loop; its second argument says whether the array has
    // any elements.
    const NestingLevel nesting(depth_, a->Count() > 0);
    out_.Put('[');
    for (size_t i = 0; i < a->Count(); ++i) {
      if (i) out_.Put(',');
      const Variant& e = a->Items()[i];
      // A fresh `made` for each element keeps a packet built from that element alive while it is
      // written.
      PacketPtr made;
      if (IPacket* p = PacketToWrite(e, made))
        WritePacket(p, level + 1, true);
      else
        WriteValue(e, level + 1);
    }
    out_.Put(']');
    return;
  }
  if (t & kVarArray) {
    const VarArray* a = v.Array();
    // An array whose element kind has no table row throws, naming the array's own kind.
    const TVarConversionInfo* row = a ? getVarInfo(a->ElemType()) : nullptr;
    if (!row) ThrowInvalidKind(t);
    // The elements read back as values inside an array of values.
    const NestingLevel nesting(depth_, a->Count() > 0);
    out_.Put('[');
    for (size_t i = 0; i < a->Count(); ++i) {
      if (i) out_.Put(',');
      // When ElemSize is zero the items are stored as values; otherwise each element is fetched
      // through Get.
      if (a->ElemSize() == 0)
        WriteFormatted(a->Items()[i], *row);
      else
        WriteFormatted(a->Get(i), *row);
    }
    out_.Put(']');
    return;
  }
  if (t == kVarUnknown || t == kVarPacket) {
    PacketPtr made;
    if (IPacket* p = PacketToWrite(v, made)) {
      WritePacket(p, level + 1, false);
      return;
    }
  }
  // Empty becomes null.
  if (t == kVarEmpty) {
    out_.Put("null");
    return;
  }
  if (const TVarConversionInfo* row = getVarInfo(t)) {
    WriteFormatted(v, *row);
    return;
  }
  // The fallback text is written as it is, without quotes or escapes; a failed conversion is
  // reported as an invalid kind.
  std::string text;
  try {
    text = v.ToString();
  } catch (const Exception&) {
    ThrowInvalidKind(t);
  }
  out_.Put(text);
}

// A typed packet with at most one item becomes "name":value; longer ones become "name":{...} for a
// property list or "name":[...] otherwise. Braces go around the pair at the top level or when the
// caller forces them.
void TJSONConverter::WritePacket(IPacket* p, int level, bool force_braces) {
  TReadablePacket* o = PacketObject(p);
  o->ResetCursor();
  const std::string_view name = o->TypeName();
  const TVariantArray& items = o->Items();
  const size_t k = items.size();
  const NestingLevel nesting(depth_, k > 0);
  const bool typed = !name.empty();

  if (typed && k <= 1) {
    const bool wrap = force_braces || level == 0;
    if (wrap) out_.Put('{');
    // The mark is taken after the opening brace, so dropping an empty value below keeps the braces
    // balanced.
    const size_t prefix = out_.Size();
    WriteIndent(level + 2);
    WriteQuotedUtf8(name);
    out_.Put(':');
    const size_t value_start = out_.Size();
    // A typed packet without items gives "name":[].
    if (k == 0) {
      out_.Put("[]");
    } else {
      const Variant& v = items[0];
      PacketPtr made;
      const uint16_t vt = v.DerefType();
      IPacket* c =
          (vt == kVarUnknown || vt == kVarPacket) ? PacketToWrite(v.Deref(), made) : nullptr;
      if (!c) {
        WriteValue(v, level + 2);
      } else {
        TReadablePacket* co = PacketObject(c);
        // A child with a type name gets braces, an untyped child with more than one item gets
        // brackets, and any other child gets neither.
        const char open = !co->TypeName().empty() ? '{' : (co->Items().size() > 1 ? '[' : '\0');
        if (open) out_.Put(open);
        WritePacket(c, level + 2, false);
        if (open) out_.Put(open == '{' ? '}' : ']');
      }
    }
    // If the value wrote no text, the indent, name and colon are removed, leaving for example {}
    // for a wrapped packet.
    if (out_.Size() == value_start) out_.Truncate(prefix);
    if (wrap) out_.Put('}');
    return;
  }

  // A property list is written as an object and anything else as an array.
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
    // An empty untyped packet inside another writes {}; at the top level it writes [].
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
      // The fast path runs only when the two levels the general path would add stay within
      // kMaxPacketNesting.
      if (c->Items().size() == 1 && depth_ + 2 <= kMaxPacketNesting) {
        const size_t mark = out_.Size();
        // Resets the child's cursor as WritePacket does before reading its items.
        c->ResetCursor();
        WriteIndent(level + 3);
        WriteQuotedUtf8(c->TypeName());
        out_.Put(':');
        // WriteCommonScalar writes nothing when it returns false, so truncating to the mark
        // removes exactly the indent, name and colon.
        if (WriteCommonScalar(c->Items()[0])) continue;
        out_.Truncate(mark);
      }
      WriteValue(v, level);
      continue;
    }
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

// Clearing the output lets one converter serve several calls; a null packet gives an empty string.
std::string TJSONConverter::Convert(const PacketPtr& data) {
  out_.Truncate(0);
  if (data) WritePacket(data.get(), 0, false);
  return out_.Text();
}

std::string TJSONConverter::ToJSON(const PacketPtr& data, bool readable, bool with_types) {
  // The constructor takes with_types first and readable second, the reverse of this function's
  // parameters.
  TJSONConverter c(with_types, readable);
  return c.Convert(data);
}

// ---------------------------------------------------------------------------
// TPacketConversions: writing

std::string TPacketConversions::PacketAsJSON(const PacketPtr& data, bool readable,
                                             bool with_types) {
  // A null packet has no position to save.
  if (!data) return TJSONConverter::ToJSON(data, readable, with_types);
  // Writing resets the cursors of the packets it walks, so the caller's position is restored
  // whether the conversion succeeds or throws.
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

std::string TPacketConversions::SaveConfigDataAsJSON(const PacketPtr& data,
                                                     std::string_view version_tag,
                                                     std::string_view data_tag,
                                                     double data_version) {
  // Builds a two-property document holding the version number and the data, written compactly
  // without types.
  PacketPtr doc = NewPacket();
  doc->AddProperty(version_tag, Variant(data_version));
  doc->AddProperty(data_tag, data ? PacketAsValue(data.get()) : Variant());
  return PacketAsJSON(doc, false, false);
}

// The packets' text form.
std::string PacketTextAsJson(IPacket* packet) {
  // Compact output without type wrappers.
  return TPacketConversions::PacketAsJSON(PacketPtr(packet), false, false);
}

}  // namespace vt
