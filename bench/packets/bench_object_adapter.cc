// Objects to packets and back through the property tables, against the same
// packet filled and read by hand with the packet API, in the same run:
//   ObjectToPacket/vt    vs ObjectToPacket/peer   (hand-written AddProperty calls)
//   PacketToObject/vt    vs PacketToObject/peer   (hand-written GetPropValue calls)
// The object has 20 properties and a list of 1000 items of 5 properties.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "packets/object_adapter.h"
#include "packets/packet_json.h"

namespace {

using namespace vt;

// List element of Station. The property names here must be the same strings that
// ItemToPacketByHand and PacketToItemByHand use, or the JSON check in BM_ObjectToPacket_vt skips
// that run.
struct Item {
  int32_t id = 0;
  std::string name;
  double value = 0;
  bool enabled = false;
  int64_t total = 0;
  // Names each member to the adapter through a member pointer, so reading and writing go through
  // the same table and no per-field code is written.
  static void DescribePacketProperties(PropertyTable<Item>& t) {
    t.Prop("Id", &Item::id);
    t.Prop("Name", &Item::name);
    t.Prop("Value", &Item::value);
    t.Prop("Enabled", &Item::enabled);
    t.Prop("Total", &Item::total);
  }
};

// Twenty scalar properties plus the Items list. The strings, ints, bools, 64-bit values, doubles
// and the unsigned flags cover each member type the adapter has to convert.
struct Station {
  int32_t id = 0;
  std::string name, host, user, version, location, contact, description;
  int32_t port = 0, timeout = 0, retries = 0;
  bool use_ssl = false, active = false, monitored = false;
  int64_t uptime = 0, bytes_in = 0, bytes_out = 0;
  double load = 0, latency = 0;
  uint32_t flags = 0;
  // Owned through unique_ptr, so Station is move-only; MakeStation returns it by value and the
  // tests only read it through const references.
  std::vector<std::unique_ptr<Item>> items;

  static void DescribePacketProperties(PropertyTable<Station>& t) {
    t.Prop("Id", &Station::id);
    t.Prop("Name", &Station::name);
    t.Prop("Host", &Station::host);
    t.Prop("User", &Station::user);
    t.Prop("Version", &Station::version);
    t.Prop("Location", &Station::location);
    t.Prop("Contact", &Station::contact);
    t.Prop("Description", &Station::description);
    t.Prop("Port", &Station::port);
    t.Prop("Timeout", &Station::timeout);
    t.Prop("Retries", &Station::retries);
    t.Prop("UseSSL", &Station::use_ssl);
    t.Prop("Active", &Station::active);
    t.Prop("Monitored", &Station::monitored);
    t.Prop("Uptime", &Station::uptime);
    t.Prop("BytesIn", &Station::bytes_in);
    t.Prop("BytesOut", &Station::bytes_out);
    t.Prop("Load", &Station::load);
    t.Prop("Latency", &Station::latency);
    t.Prop("Flags", &Station::flags);
    // The one list property: each Item goes through its own table, which the hand-written peer
    // mirrors with one nested packet per item.
    t.Prop("Items", &Station::items);
  }
};

// Every scalar gets a value other than its default, so a property that the adapter drops or
// misreads changes the JSON and fails the equality check.
Station MakeStation() {
  Station s;
  s.id = 17;
  s.name = "edge-router-17";
  s.host = "monitor-01.example.local";
  s.user = "admin";
  s.version = "15.2.0.1874";
  s.location = "Rack 4, row B";
  s.contact = "noc@example.local";
  s.description = "Edge router of the second site";
  s.port = 12009;
  s.timeout = 30000;
  s.retries = 3;
  s.use_ssl = true;
  s.active = true;
  s.monitored = true;
  s.uptime = 987654321012;
  s.bytes_in = 123456789;
  s.bytes_out = 987654321;
  s.load = 0.73;
  s.latency = 12.5;
  s.flags = 0x8001;
  // Item values follow from the index. For i = 3: id 3, name "sensor-3", value 1.5, enabled false
  // (3 % 3 == 0), total 300000.
  for (int i = 0; i < 1000; ++i) {
    auto item = std::make_unique<Item>();
    item->id = i;
    item->name = "sensor-" + std::to_string(i);
    item->value = i * 0.5;
    item->enabled = (i % 3) != 0;
    item->total = int64_t{i} * 100000;
    s.items.push_back(std::move(item));
  }
  return s;
}

// --- The hand-written peer --------------------------------------------------

PacketPtr ItemToPacketByHand(const Item& item) {
  // One packet per item, with the same five names in the same order as Item's table.
  PacketPtr p = NewPacket();
  p->AddProperty("Id", item.id);
  p->AddProperty("Name", item.name);
  p->AddProperty("Value", item.value);
  p->AddProperty("Enabled", item.enabled);
  p->AddProperty("Total", item.total);
  return p;
}

PacketPtr StationToPacketByHand(const Station& s) {
  PacketPtr p = NewPacket();
  p->AddProperty("Id", s.id);
  p->AddProperty("Name", s.name);
  p->AddProperty("Host", s.host);
  p->AddProperty("User", s.user);
  p->AddProperty("Version", s.version);
  p->AddProperty("Location", s.location);
  p->AddProperty("Contact", s.contact);
  p->AddProperty("Description", s.description);
  p->AddProperty("Port", s.port);
  p->AddProperty("Timeout", s.timeout);
  p->AddProperty("Retries", s.retries);
  p->AddProperty("UseSSL", s.use_ssl);
  p->AddProperty("Active", s.active);
  p->AddProperty("Monitored", s.monitored);
  p->AddProperty("Uptime", s.uptime);
  p->AddProperty("BytesIn", s.bytes_in);
  p->AddProperty("BytesOut", s.bytes_out);
  p->AddProperty("Load", s.load);
  p->AddProperty("Latency", s.latency);
  p->AddProperty("Flags", s.flags);
  // The list is a packet of its own. Each item packet is stored in it as a variant, and the list
  // is then attached to the station as the single "Items" property.
  PacketPtr list = NewPacket();
  for (const auto& item : s.items) list->PutVar(ItemToPacketByHand(*item)->AsVariant());
  p->AddProperty("Items", list->AsVariant());
  return p;
}

// Each value is fetched by name and converted to the member's type.
void PacketToItemByHand(const PacketPtr& p, Item& item) {
  item.id = p->GetPropValue("Id").ToInt32();
  item.name = p->GetPropValue("Name").ToString();
  item.value = p->GetPropValue("Value").ToDouble();
  item.enabled = p->GetPropValue("Enabled").ToBool();
  item.total = p->GetPropValue("Total").ToInt64();
}

// Mirror of StationToPacketByHand. It reads every scalar by name and then rebuilds the items from
// the nested list.
void PacketToStationByHand(const PacketPtr& p, Station& s) {
  s.id = p->GetPropValue("Id").ToInt32();
  s.name = p->GetPropValue("Name").ToString();
  s.host = p->GetPropValue("Host").ToString();
  s.user = p->GetPropValue("User").ToString();
  s.version = p->GetPropValue("Version").ToString();
  s.location = p->GetPropValue("Location").ToString();
  s.contact = p->GetPropValue("Contact").ToString();
  s.description = p->GetPropValue("Description").ToString();
  s.port = p->GetPropValue("Port").ToInt32();
  s.timeout = p->GetPropValue("Timeout").ToInt32();
  s.retries = p->GetPropValue("Retries").ToInt32();
  s.use_ssl = p->GetPropValue("UseSSL").ToBool();
  s.active = p->GetPropValue("Active").ToBool();
  s.monitored = p->GetPropValue("Monitored").ToBool();
  s.uptime = p->GetPropValue("Uptime").ToInt64();
  s.bytes_in = p->GetPropValue("BytesIn").ToInt64();
  s.bytes_out = p->GetPropValue("BytesOut").ToInt64();
  s.load = p->GetPropValue("Load").ToDouble();
  s.latency = p->GetPropValue("Latency").ToDouble();
  s.flags = p->GetPropValue("Flags").ToUInt32();
  // When "Items" holds no array, Array() gives null and the items vector is left as it was.
  const Variant items = p->GetPropValue("Items");
  if (const VarArray* a = items.Array()) {
    // Reserves on top of the current size, because items are appended rather than replacing what s
    // already holds. The benchmark always passes an empty Station.
    s.items.reserve(s.items.size() + a->Count());
    for (size_t i = 0; i < a->Count(); ++i) {
      auto item = std::make_unique<Item>();
      // Each array element is turned back into a packet and filled by the item reader, one new
      // Item per element.
      PacketToItemByHand(VarToPacket(a->Items()[i]), *item);
      s.items.push_back(std::move(item));
    }
  }
}

// --- Runs -------------------------------------------------------------------

void BM_ObjectToPacket_vt(benchmark::State& state) {
  // The station is built once outside the timed loop, so only the conversion is measured.
  const Station s = MakeStation();
  // Both sides build the same document.
  if (PacketAsJSON(ObjectToPacketWithView(s, "")) != PacketAsJSON(StationToPacketByHand(s)))
    state.SkipWithError("the two packets differ");
  // A new packet is built on each iteration.
  for (auto _ : state) benchmark::DoNotOptimize(ObjectToPacketWithView(s, ""));
}
BENCHMARK(BM_ObjectToPacket_vt)->Name("ObjectToPacket/vt");

void BM_ObjectToPacket_peer(benchmark::State& state) {
  const Station s = MakeStation();
  for (auto _ : state) benchmark::DoNotOptimize(StationToPacketByHand(s));
}
BENCHMARK(BM_ObjectToPacket_peer)->Name("ObjectToPacket/peer");

void BM_PacketToObject_vt(benchmark::State& state) {
  // The source packet comes from the hand-written path. Both readers then parse exactly the same
  // bytes of structure.
  const PacketPtr p = StationToPacketByHand(MakeStation());
  for (auto _ : state) {
    // A fresh Station on each pass starts with no items, so every pass rebuilds all 1000.
    Station s;
    PacketToObjectWithView(p, s, {}, "");
    // Checks the size and the last item's name, so a reader that stops early or fills nothing is
    // reported instead of being timed as fast.
    if (s.items.size() != 1000 || s.items[999]->name != "sensor-999")
      state.SkipWithError("object not filled");
    benchmark::DoNotOptimize(s.items.data());
  }
}
BENCHMARK(BM_PacketToObject_vt)->Name("PacketToObject/vt");

void BM_PacketToObject_peer(benchmark::State& state) {
  const PacketPtr p = StationToPacketByHand(MakeStation());
  for (auto _ : state) {
    Station s;
    PacketToStationByHand(p, s);
    benchmark::DoNotOptimize(s.items.data());
  }
}
BENCHMARK(BM_PacketToObject_peer)->Name("PacketToObject/peer");

}  // namespace
