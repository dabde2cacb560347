#!/usr/bin/env bash
# tools/check-names.sh on small trees: a listed name passes; an unlisted
# prefixed type fails in every declaring form (class, struct, union, enum,
# forward declaration, template parameter, alias, typedef) and is named with
# file and line; uses, comments, literals, inheriting constructors, plain and
# all-capital names pass; build and third-party folders are not read. The
# tree's own list holds names only, sorted and unique.
. "$(dirname "$0")/check_test_lib.sh" check-names.sh
report_match=-xF

fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/tools" "$work/tree/packets"
  printf '%s\n' "# names the fixture publishes" EPacketError IPacket TPacket >"$work/tree/tools/described-names.txt"
  cat >"$work/tree/packets/packet.h" <<'EOF'
namespace vt {
class IPacket;
class TPacket : public IPacket {
 public:
  using IPacket::IPacket;
};
class EPacketError : public Exception {};
struct MemBlock {};
enum class Kind { kValue };
}  // namespace vt
EOF
}

fresh_tree
expect "listed names" 0

fresh_tree
cat >"$work/tree/packets/stream.h" <<'EOF'
namespace vt {
struct TScratchBlock {
  int size;
};
}  // namespace vt
EOF
expect "an invented name" 1 "packets/stream.h:2: TScratchBlock"

fresh_tree
mkdir -p "$work/tree/client/sub"
cat >"$work/tree/client/sub/forms.cc" <<'EOF'
class IRemoteLink;
class TInvokeNote final : public TPacket {};
union TWord { int i; };
enum TJsonVerb : int { jvGet };
enum class TSeekFrom { sfStart };
template <class TItem, typename... TRest>
struct [[nodiscard]] TMemo {};
using TPacketPrinter = std::string (*)(const TPacket&);
typedef unsigned int TCardinal;
typedef void (*TNotify)(TPacket*);
template <>
struct TTraits<int> {};
EOF
expect "every declaring form" 1 \
  "client/sub/forms.cc:1: IRemoteLink" "client/sub/forms.cc:2: TInvokeNote" \
  "client/sub/forms.cc:3: TWord" "client/sub/forms.cc:4: TJsonVerb" \
  "client/sub/forms.cc:5: TSeekFrom" "client/sub/forms.cc:6: TItem" "client/sub/forms.cc:6: TRest" \
  "client/sub/forms.cc:7: TMemo" "client/sub/forms.cc:8: TPacketPrinter" \
  "client/sub/forms.cc:9: TCardinal" "client/sub/forms.cc:10: TNotify" "client/sub/forms.cc:12: TTraits"

fresh_tree
cat >"$work/tree/packets/uses.cc" <<'EOF'
// class TOldName { was here };  using TOld = int;
/* struct TBlock {}; */
#define TIMEOUT_MS 10
const char* text = "class TQuoted {};";
const char* raw = R"(struct TRaw {};)";
class Timer : public TPacket {
 public:
  using TPacket::TPacket;
  TScratchBlock* block;                 // a use, declared elsewhere
  enum { TCP_NODELAY_ON = 1 };
};
struct IO {};
void F(TPacket* p, class Other* o);
EOF
mkdir -p "$work/tree/build/asan/gen" "$work/tree/third_party/lib"
printf '%s\n' 'class TGenerated {};' >"$work/tree/build/asan/gen/g.h"
printf '%s\n' 'class TForeign {};' >"$work/tree/third_party/lib/f.h"
expect "uses, comments, literals, build and third-party" 0

[ "$(grep -v '^#' "$src/tools/described-names.txt" | sort -u)" = "$(grep -v '^#' "$src/tools/described-names.txt")" ] ||
  { echo "FAIL tools/described-names.txt is not sorted and unique"; failures=$((failures + 1)); }
if grep -v '^#' "$src/tools/described-names.txt" | grep -qvE '^[TEI][A-Z][A-Za-z0-9_]*$'; then
  echo "FAIL tools/described-names.txt holds a line that is not a prefixed name"; failures=$((failures + 1))
fi

finish check-names
