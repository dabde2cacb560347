// The JSON reader: RapidJSON's events mapped onto packets as they arrive.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packets/packet_json.h"
#include "packets/spare_slot.h"
#include "platform/scope_exit.h"
#include "platform/text.h"

#define RAPIDJSON_HAS_STDSTRING 1
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace vt {
namespace {

const char kInvalidJson[] = "Invalid JSON string.";

// Decimal exponent of a number's text, roughly; decides the direction of an
// overflow that the parser reports.
bool NumberTextIsHuge(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  long long e10 = 0;
  bool any_nonzero = false;
  int int_digits = 0;
  while (i < t.size() && IsAsciiDigit(t[i])) {
    if (t[i] != '0' || int_digits > 0) {
      ++int_digits;
      any_nonzero = true;
    }
    ++i;
  }
  if (int_digits > 0) {
    e10 = int_digits - 1;
  } else {
    long long zeros = 0;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && t[i] == '0') {
        ++zeros;
        ++i;
      }
      if (i < t.size() && IsAsciiDigit(t[i])) any_nonzero = true;
    }
    e10 = -(zeros + 1);
  }
  if (!any_nonzero) return false;
  while (i < t.size() && (IsAsciiDigit(t[i]) || t[i] == '.')) ++i;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    long long exp = 0;
    while (i < t.size() && IsAsciiDigit(t[i])) {
      if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    e10 += neg ? -exp : exp;
  }
  return e10 > 0;
}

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

Variant MapNumber(std::string_view t) {
  for (const char c : t) {
    if (c == '.' || c == 'e' || c == 'E') return Variant(ParseJsonDouble(t));
  }
  int64_t i = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), i);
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
  if (x.Type() == (kVarArray | kVarVariant)) {
    const VarArray* a = x.Array();
    out.reserve(out.size() + a->Count());
    for (size_t i = 0; i < a->Count(); ++i) out.push_back(a->Items()[i]);
    return;
  }
  if (IPacket* p = PacketOfValue(x)) {
    TReadablePacket* o = PacketObject(p);
    if (o->TypeName().empty()) {
      TVariantArray& src = o->Storage();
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
  auto* prop = new TPropertyPacket(name);
  if (x.Type() == (kVarArray | kVarVariant))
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
  struct Frame {
    std::vector<std::string_view> keys;
    TVariantArray values;
  };
  // Frames kept by the thread from one document to the next.
  explicit JsonMapper(std::vector<Frame>& frames) : frames_(frames) {
    for (Frame& f : frames_) {
      f.keys.clear();
      f.values.clear();
    }
  }
  ~JsonMapper() {
    for (Frame& f : frames_) {
      f.values.clear();
      if (f.values.capacity() > 4096) f.values = TVariantArray();
      if (f.keys.capacity() > 4096) f.keys = std::vector<std::string_view>();
    }
  }
  Variant TakeRoot() { return std::move(root_); }
  // The deepest the text went, in objects and arrays.
  size_t MaxDepth() const { return max_depth_; }

  // Text deeper than this cannot make a packet within kMaxPacketNesting (and
  // the writer emits at most two text levels per packet level).
  static constexpr size_t kMaxTextNesting = 2 * kMaxPacketNesting + 2;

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

  bool Null() { return Add(Variant::Null()); }
  bool Bool(bool b) { return Add(Variant(b)); }
  bool Int(int i) { return Add(Variant(int64_t{i})); }
  bool Uint(unsigned u) { return Add(Variant(int64_t{u})); }
  bool Int64(int64_t i) { return Add(Variant(i)); }
  bool Uint64(uint64_t u) { return Add(Variant(u)); }
  bool Double(double d) { return Add(Variant(d)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Add(MapNumber(std::string_view(s, n)));
  }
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
    frames_[depth_ - 1].keys.emplace_back(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    Frame& f = frames_[--depth_];
    Variant v = MapObject(f);
    f.keys.clear();
    f.values.clear();
    return Add(std::move(v));
  }
  bool StartArray() { return Push(false); }
  bool EndArray(rapidjson::SizeType) {
    Frame& f = frames_[--depth_];
    Variant a = Variant::MakeArray(kVarVariant, f.values.size());
    if (!f.values.empty()) {
      Variant* items = a.MutableArray()->Items();
      for (size_t i = 0; i < f.values.size(); ++i) items[i] = std::move(f.values[i]);
    }
    f.values.clear();
    return Add(std::move(a));
  }

 private:
  bool Push(bool) {
    if (depth_ >= kMaxTextNesting) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    if (++depth_ > max_depth_) max_depth_ = depth_;
    return true;
  }

  bool Add(Variant&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    frames_[depth_ - 1].values.push_back(std::move(v));
    return true;
  }

  static Variant MapObject(Frame& f) {
    const size_t n = f.values.size();
    if (n == 1) {
      auto* p = new TPacket(f.keys[0]);
      Variant result = TReadablePacket::AdoptAsValue(p);
      Variant& x = f.values[0];
      if (x.Type() == (kVarArray | kVarVariant)) {
        if (x.Array()->Count() >= 1) p->Storage().push_back(std::move(x));
      } else {
        AppendSpread(p->Storage(), std::move(x));
      }
      return result;
    }
    // Each member is set as PutProperty(name, value, [prRetainArray]) sets
    // it, a later member whose name equals an earlier one (ignoring case)
    // replacing its values, but with the lookup kept in an index rather
    // than a search of all members so far. Each value added answers to one
    // name from then on: a typed property to its own; an untyped one (a
    // member named "") holding exactly one packet to that packet's name,
    // the packet being what the lookup finds; anything else to none.
    auto* p = new TPacket();
    Variant result = TReadablePacket::AdoptAsValue(p);
    TVariantArray& out = p->Storage();
    out.reserve(n);
    NameIndex index(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string_view k = f.keys[i];
      if (IPacket* existing = index.Find(k)) {
        existing->Clear();
        AppendSpread(PacketObject(existing)->Storage(), std::move(f.values[i]));
        continue;
      }
      TPropertyPacket* prop = NewMemberProperty(k, std::move(f.values[i]));
      out.push_back(TReadablePacket::AdoptAsUnknown(prop));
      if (!k.empty()) {
        index.Add(k, prop);
      } else if (prop->Items().size() == 1) {
        if (IPacket* inner = PacketOfValue(prop->Items()[0]))
          index.Add(PacketObject(inner)->TypeName(), inner);
      }
    }
    return result;
  }

  // Names of an object's properties so far, ignoring ASCII case; the first
  // value added under a name is the one found. A few members (most objects)
  // are searched in turn without allocating, many through a hash table.
  class NameIndex {
   public:
    explicit NameIndex(size_t members) : hashed_(members > kListed) {}
    IPacket* Find(std::string_view name) const {
      if (hashed_) {
        auto it = map_.find(AsciiLower(name));
        return it == map_.end() ? nullptr : it->second;
      }
      for (size_t i = 0; i < listed_; ++i) {
        if (EqualsIgnoreAsciiCase(list_[i].first, name)) return list_[i].second;
      }
      return nullptr;
    }
    void Add(std::string_view name, IPacket* target) {
      if (hashed_)
        map_.emplace(AsciiLower(name), target);
      else
        list_[listed_++] = {name, target};  // at most one entry per member
    }

   private:
    static constexpr size_t kListed = 24;
    bool hashed_;
    size_t listed_ = 0;
    std::pair<std::string_view, IPacket*> list_[kListed];
    std::unordered_map<std::string, IPacket*> map_;
  };

  std::vector<Frame>& frames_;
  size_t depth_ = 0;
  size_t max_depth_ = 0;
  Variant root_;
};

// What a parse needs besides the result, kept for the next parse (any thread).
struct ParseScratch {
  std::string text;
  std::vector<JsonMapper::Frame> frames;
};
SpareSlot<ParseScratch> g_spare_scratch;
constexpr size_t kMaxKeptText = size_t{1} << 20;

// Whether `v`, counted as one level, holds values more than `levels` levels
// deep, as the binary reader counts them.
bool NestsDeeperThan(const Variant& v, int levels) {
  if (levels < 1) return true;
  if (IPacket* p = PacketOfValue(v)) {
    for (const Variant& c : PacketObject(p)->Items()) {
      if (NestsDeeperThan(c, levels - 1)) return true;
    }
    return false;
  }
  if (v.Type() == (kVarArray | kVarVariant) || v.Type() == (kVarArray | kVarOleStr)) {
    const VarArray* a = v.Array();
    for (size_t i = 0; i < a->Count(); ++i) {
      if (NestsDeeperThan(a->Items()[i], levels - 1)) return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TPacketConversions: reading

PacketPtr TPacketConversions::PacketFromJSON(std::string_view json) {
  if (json.empty()) return NewPacket();
  // Parsed in place in a copy: strings and keys are unescaped where they
  // stand and read from there.
  // The copy of the text and the frames are kept for the next document.
  std::unique_ptr<ParseScratch> scratch = g_spare_scratch.Take();
  if (!scratch) scratch = std::make_unique<ParseScratch>();
  ScopeExit give_back([&scratch] {
    if (scratch->text.capacity() <= kMaxKeptText) g_spare_scratch.Give(std::move(scratch));
  });
  std::string& text = scratch->text;
  text.assign(json.data(), json.size());
  JsonMapper mapper(scratch->frames);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream ss(text.data());
  // Recursive descent is bounded: the mapper refuses to open a level beyond
  // kMaxTextNesting, which stops the parser at once.
  // The text's encoding is checked once, up front, rather than by the
  // parser byte by byte inside strings (bytes outside strings must be ASCII
  // anyway).
  if (!IsValidUtf8(json)) throw Exception(kInvalidJson);
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  // The stream takes a NUL byte for the end of the text: all of it must be read.
  if (!reader.Parse<kFlags>(ss, mapper) || ss.Tell() != json.size()) throw Exception(kInvalidJson);
  PacketPtr result = VarToPacket(mapper.TakeRoot());
  // An object or array makes at most two packet levels (an object of
  // several members is a packet of properties) and a scalar one, so only
  // deep text can make a packet deeper than the binary form carries.
  if (result && 2 * mapper.MaxDepth() + 1 > static_cast<size_t>(kMaxPacketNesting) &&
      NestsDeeperThan(PacketAsValue(result.get()), kMaxPacketNesting)) {
    throw Exception(kInvalidJson);
  }
  return result;
}

PacketPtr TPacketConversions::TryPacketFromJSON(std::string_view json, const PacketPtr& def) {
  try {
    return PacketFromJSON(json);
  } catch (...) {
    return def;
  }
}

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

}  // namespace vt
