// PacketToObject on packets read from arbitrary bytes: every property kind,
// nested objects, the three list kinds and an indexed list, under no view
// and under a named one. A refused packet is an EPacketConversionsException
// and leaves the lists as whole as before; whatever was stored converts back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "packets/object_adapter.h"
#include "packets/raw_packet.h"

namespace {

using namespace vt;

enum class Mode : int16_t { kOff, kOn };

struct Leaf {
  std::string name;
  int64_t n = 0;
  static void DescribePacketProperties(PropertyTable<Leaf>& t) {
    t.Prop("Name", &Leaf::name).View("v");
    t.Prop("N", &Leaf::n).MapName("num", "v");
  }
};

class LeafIndex : public TCommonIndexList<Leaf> {
 public:
  LeafIndex() : TCommonIndexList<Leaf>(true, NoLock{}) {}
};

struct Tree {
  bool flag = false;
  uint8_t byte = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  TDateTime when;
  Mode mode = Mode::kOff;
  std::string text;
  Variant any;
  PacketPtr doc;
  std::vector<int32_t> ints;
  std::vector<std::string> words;
  Leaf leaf;
  std::unique_ptr<Tree> child;  // made only at the top: filled in place
  std::vector<std::unique_ptr<Leaf>> owned;
  LeafIndex index;
  std::deque<Leaf> values;
  std::vector<std::unique_ptr<Tree>> subtrees;
  std::vector<int16_t> numbers;
  int NumberCount() const { return static_cast<int>(numbers.size()); }
  int16_t Number(int i) const { return numbers[static_cast<size_t>(i)]; }
  void AddNumber(int16_t v) { numbers.push_back(v); }

  static void DescribePacketProperties(PropertyTable<Tree>& t) {
    t.Prop("Flag", &Tree::flag).View("v");
    t.Prop("Byte", &Tree::byte).Default(7);
    t.Prop("I32", &Tree::i32).View("v");
    t.Prop("U64", &Tree::u64);
    t.Prop("D", &Tree::d);
    t.Prop("When", &Tree::when);
    t.Prop("Mode", &Tree::mode).View("v");
    t.Prop("Text", &Tree::text).OmitIfEmpty();
    t.Prop("Any", &Tree::any);
    t.Prop("Doc", &Tree::doc);
    t.Prop("Ints", &Tree::ints);
    t.Prop("Words", &Tree::words).View("v");
    t.Prop("Leaf", &Tree::leaf).View("v").Select("N", "n");
    t.Prop("Child", &Tree::child);
    t.Prop("Owned", &Tree::owned).MaxItems(50).View("v");
    t.Prop("Index", &Tree::index).MaxItems(50);
    t.Prop("Values", &Tree::values).MaxItems(50);
    t.Prop("Subtrees", &Tree::subtrees).MaxItems(8).View("v");
    t.Prop("NumberCount", &Tree::NumberCount);
    t.Indexed("Numbers", &Tree::Number)
        .List("NumberCount", "AddNumber", &Tree::AddNumber)
        .MaxItems(50)
        .View("v");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* view = (data[0] & 1) ? "v" : "";
  PacketPtr p;
  if (!ReadFuzzPacket(data + 1, size - 1, p)) return 0;
  Tree tree;
  tree.child = std::make_unique<Tree>();
  tree.owned.push_back(std::make_unique<Leaf>());
  try {
    PacketToObjectWithView(p, tree, {}, view);
  } catch (const EPacketConversionsException&) {
    // Lists are whole: what they held, or that and every item of the packet.
    if (tree.owned.empty() || !tree.owned[0]) __builtin_trap();
  }
  try {
    TRttiObjPropertyAdapter plain(tree);
    PacketToObject(p, plain);
  } catch (const EPacketConversionsException&) {
  }
  // What was stored goes out again.
  try {
    (void)ObjectToPacketWithView(tree, view);
  } catch (const EPacketConversionsException&) {
    // Only a tree nested past the limit, which the reader cannot deliver.
    __builtin_trap();
  }
  return 0;
}
