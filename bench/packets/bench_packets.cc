// Packets against named peers, on the same data in the same run:
//   binary encode + decode            vs msgpack-cxx (pack / unpack of its object tree)
//   JSON text -> packet               vs RapidJSON's DOM parse alone
//   packet -> JSON text               vs RapidJSON's writer from its DOM
//   JSON objects of many members      vs RapidJSON's DOM parse, by pattern of
//                                        names: time per member stays flat
// Each pair has the same name with "/vt" and "/peer"; compare their times.
#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>
#include <msgpack.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"

namespace {

using namespace vt;

// ---------------------------------------------------------------------------
// A realistic message: a property list of 20 typed values with a nested list.

PacketPtr MakeMessage() {
  // Twenty top-level properties: nineteen scalars and the nested "Options" packet.
  PacketPtr p = NewPacket();
  auto props = p->GetProperties();
  // Add returns the property list, so the calls chain. Values wrapped in an explicit Variant fix
  // their width (uint16, int64, uint32, uint64, int8), so the encoder meets each integer size.
  // Bare literals take whatever type the Add overload picks.
  props->Add("RequestId", 4117)
      ->Add("Code", Variant(uint16_t{4101}))
      ->Add("User", "admin")
      ->Add("Host", "monitor-01.example.local")
      ->Add("Port", 12009)
      ->Add("UseSSL", false)
      ->Add("Version", "15.2.0.1874")
      ->Add("Uptime", Variant(int64_t{987654321012}))
      ->Add("Load", 0.73)
      ->Add("Ratio", 12.5)
      ->Add("Sensors", 1523)
      ->Add("Alarms", 3)
      ->Add("Status", "Running")
      ->Add("Flags", Variant(uint32_t{0x80000011u}))
      ->Add("Counter", Variant(uint64_t{0xFFFFFFFFFFFFull}))
      ->Add("Level", Variant(int8_t{-5}))
      ->Add("Enabled", true)
      ->Add("Message", "Connection established to the monitoring server")
      ->Add("Temperature", 21.375);
  // A second packet becomes the value of "Options", which gives the encoder one level of nesting.
  PacketPtr nested = NewPacket();
  nested->GetProperties()
      ->Add("Name", "probe")
      ->Add("Interval", 30000)
      ->Add("Timeout", 5000)
      ->Add("Retries", 3)
      ->Add("Target", "127.0.0.9");
  // The nested packet is stored as a variant property, the same way a list is attached in the
  // object adapter.
  props->Add("Options", nested->AsVariant());
  return p;
}

// Both encoders start from a fresh buffer of the same first size each time:
// msgpack's sbuffer takes 8 KB up front, so the raw packet does too (rather
// than walking the message once more for its exact size).
constexpr int64_t kSendBufferBytes = MSGPACK_SBUFFER_INIT_SIZE;

// The same names and values as MakeMessage. Every object, including copied strings and the
// key/value array, lives in zone z, so the caller must keep z alive for as long as the returned
// object is used.
msgpack::object MakeMsgpackObject(msgpack::zone& z) {
  std::vector<std::pair<std::string, msgpack::object>> nested_fields = {
      {"Name", msgpack::object("probe", z)},       {"Interval", msgpack::object(30000, z)},
      {"Timeout", msgpack::object(5000, z)},       {"Retries", msgpack::object(3, z)},
      {"Target", msgpack::object("127.0.0.9", z)},
  };
  // std::map orders keys, so the nested map packs as Interval, Name, Retries, Target, Timeout.
  // Only the top level keeps the packet's order.
  std::map<std::string, msgpack::object> nested(nested_fields.begin(), nested_fields.end());
  std::vector<std::pair<std::string, msgpack::object>> fields = {
      {"RequestId", msgpack::object(4117, z)},
      {"Code", msgpack::object(4101, z)},
      {"User", msgpack::object("admin", z)},
      {"Host", msgpack::object("monitor-01.example.local", z)},
      {"Port", msgpack::object(12009, z)},
      {"UseSSL", msgpack::object(false, z)},
      {"Version", msgpack::object("15.2.0.1874", z)},
      {"Uptime", msgpack::object(int64_t{987654321012}, z)},
      {"Load", msgpack::object(0.73, z)},
      {"Ratio", msgpack::object(12.5, z)},
      {"Sensors", msgpack::object(1523, z)},
      {"Alarms", msgpack::object(3, z)},
      {"Status", msgpack::object("Running", z)},
      {"Flags", msgpack::object(uint32_t{0x80000011u}, z)},
      {"Counter", msgpack::object(uint64_t{0xFFFFFFFFFFFFull}, z)},
      {"Level", msgpack::object(int8_t{-5}, z)},
      {"Enabled", msgpack::object(true, z)},
      {"Message", msgpack::object("Connection established to the monitoring server", z)},
      {"Temperature", msgpack::object(21.375, z)},
      {"Options", msgpack::object(nested, z)},
  };
  // A map keeps no order; the packet keeps its order, so the peer gets a
  // vector of pairs packed as a map.
  msgpack::object obj;
  // Builds the MAP object by hand. The size is set first, then an array of key/value slots is
  // allocated from the zone and filled in field order.
  obj.type = msgpack::type::MAP;
  obj.via.map.size = static_cast<uint32_t>(fields.size());
  obj.via.map.ptr = static_cast<msgpack::object_kv*>(
      z.allocate_align(sizeof(msgpack::object_kv) * fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    // The key string is copied into the zone, because fields and its strings are destroyed when
    // this function returns.
    obj.via.map.ptr[i].key = msgpack::object(fields[i].first, z);
    obj.via.map.ptr[i].val = fields[i].second;
  }
  return obj;
}

// A full round trip on each iteration: a fresh buffer, encode, then decode the same bytes back
// into a new packet.
void BM_BinaryEncodeDecode_vt(benchmark::State& state) {
  PacketPtr msg = MakeMessage();
  int64_t bytes = 0;
  for (auto _ : state) {
    RefPtr<IRawPacket> raw = NewRawPacket(kSendBufferBytes, true);
    raw->PutVar(PacketAsUnknown(msg.get()));
    // Pos is read before Reset, while it still marks the end of what PutVar wrote. It becomes the
    // message_bytes counter, taken from the last iteration.
    bytes = raw->Pos();
    // Rewinds the raw packet so that GetAsPacket reads from the first byte written.
    raw->Reset();
    PacketPtr back = raw->GetAsPacket();
    benchmark::DoNotOptimize(back);
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BinaryEncodeDecode_vt)->Name("BinaryEncodeDecode/vt");

// The peer side: a fresh sbuffer (8 KB up front) per iteration, then pack and unpack. The handle
// owns the unpacked tree and frees it at the end of each pass.
void BM_BinaryEncodeDecode_msgpack(benchmark::State& state) {
  msgpack::zone z;
  const msgpack::object obj = MakeMsgpackObject(z);
  int64_t bytes = 0;
  for (auto _ : state) {
    msgpack::sbuffer buf;
    msgpack::pack(buf, obj);
    bytes = static_cast<int64_t>(buf.size());
    msgpack::object_handle back = msgpack::unpack(buf.data(), buf.size());
    benchmark::DoNotOptimize(back.get());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BinaryEncodeDecode_msgpack)->Name("BinaryEncodeDecode/peer");

// Encode only. The raw packet is created and dropped on each iteration, just as the sbuffer is on
// the peer side.
void BM_BinaryEncode_vt(benchmark::State& state) {
  PacketPtr msg = MakeMessage();
  for (auto _ : state) {
    RefPtr<IRawPacket> raw = NewRawPacket(kSendBufferBytes, true);
    raw->PutVar(PacketAsUnknown(msg.get()));
    benchmark::DoNotOptimize(raw->RawData());
  }
}
BENCHMARK(BM_BinaryEncode_vt)->Name("BinaryEncode/vt");

void BM_BinaryEncode_msgpack(benchmark::State& state) {
  msgpack::zone z;
  const msgpack::object obj = MakeMsgpackObject(z);
  for (auto _ : state) {
    msgpack::sbuffer buf;
    msgpack::pack(buf, obj);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_BinaryEncode_msgpack)->Name("BinaryEncode/peer");

// Encoded once with no initial size. Every iteration only rewinds and decodes the same bytes, so
// allocation for encoding is outside the timing.
void BM_BinaryDecode_vt(benchmark::State& state) {
  PacketPtr msg = MakeMessage();
  RefPtr<IRawPacket> raw = NewRawPacket(0, true);
  raw->PutVar(PacketAsUnknown(msg.get()));
  for (auto _ : state) {
    raw->Reset();
    PacketPtr back = raw->GetAsPacket();
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_BinaryDecode_vt)->Name("BinaryDecode/vt");

// Packed once before the loop. Only msgpack::unpack is timed.
void BM_BinaryDecode_msgpack(benchmark::State& state) {
  msgpack::zone z;
  msgpack::sbuffer buf;
  msgpack::pack(buf, MakeMsgpackObject(z));
  for (auto _ : state) {
    msgpack::object_handle back = msgpack::unpack(buf.data(), buf.size());
    benchmark::DoNotOptimize(back.get());
  }
}
BENCHMARK(BM_BinaryDecode_msgpack)->Name("BinaryDecode/peer");

// ---------------------------------------------------------------------------
// JSON documents: a response of the kind the web application sends (records
// with numbers, text, flags and a nested object), and the message above.

std::string MakeRecordsJson(int records) {
  // One record per index. For i = 0: id 1000, name "Sensor 0 (ping)", device
  // "srv-0.example.local", status 0, active false, value "0.500000" (std::to_string prints six
  // decimals), warn 80. The message carries escaped quotes, so string unescaping is exercised too.
  std::string s = "{\"version\":\"9.1.2\",\"count\":" + std::to_string(records) + ",\"items\":[";
  for (int i = 0; i < records; ++i) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(1000 + i) + ",\"name\":\"Sensor " + std::to_string(i) +
         " (ping)\",\"device\":\"srv-" + std::to_string(i % 17) +
         ".example.local\",\"status\":" + std::to_string(i % 5) +
         ",\"active\":" + (i % 3 ? "true" : "false") +
         ",\"value\":" + std::to_string(i * 1.25 + 0.5) +
         ",\"message\":\"OK \\\"all\\\" good\",\"tags\":[\"net\",\"ping\",\"core\"]," +
         "\"limits\":{\"warn\":" + std::to_string(80 + i % 7) + ",\"error\":95.5,\"unit\":\"ms\"}}";
  }
  // Closes the items array and the outer object. Records are separated by the comma added before
  // each record except the first.
  s += "]}";
  return s;
}

const std::string& RecordsJson() {
  // Built once on first use and shared by the parse and write tests. Each of them measures the
  // same 200 records.
  static const std::string s = MakeRecordsJson(200);
  return s;
}

void BM_JsonParse_vt(benchmark::State& state) {
  const std::string& text = RecordsJson();
  for (auto _ : state) {
    PacketPtr p = PacketFromJSON(text);
    benchmark::DoNotOptimize(p);
  }
  // Bytes processed is the input size times the iterations, so both parsers report comparable
  // bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_vt)->Name("JsonToPacket/vt");

// Builds only RapidJSON's DOM. The packet side builds its own tree from the same text.
void BM_JsonParse_rapidjson(benchmark::State& state) {
  const std::string& text = RecordsJson();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse_rapidjson)->Name("JsonToPacket/peer");

void BM_JsonWrite_vt(benchmark::State& state) {
  // The packet is parsed from the records text once, so the writer serialises the same content the
  // parser benchmark reads.
  PacketPtr p = PacketFromJSON(RecordsJson());
  size_t n = 0;
  for (auto _ : state) {
    std::string s = PacketAsJSON(p, false, false);
    // The output size is kept from the last pass and scales the bytes-per-second figure. This
    // assumes that every pass writes the same length.
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JsonWrite_vt)->Name("PacketToJson/vt");

void BM_JsonWrite_rapidjson(benchmark::State& state) {
  rapidjson::Document d;
  // The peer writes from its own DOM of the same text, so both writers serialise equal content.
  d.Parse(RecordsJson().c_str());
  size_t n = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    std::string s(sb.GetString(), sb.GetSize());
    n = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JsonWrite_rapidjson)->Name("PacketToJson/peer");

void BM_MessageJsonParse_vt(benchmark::State& state) {
  // The message's JSON comes from the packet writer itself, so both parsers read text that the
  // packet side produced.
  const std::string text = PacketAsJSON(MakeMessage());
  for (auto _ : state) {
    PacketPtr p = PacketFromJSON(text);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_MessageJsonParse_vt)->Name("MessageJsonToPacket/vt");

void BM_MessageJsonParse_rapidjson(benchmark::State& state) {
  const std::string text = PacketAsJSON(MakeMessage());
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
}
BENCHMARK(BM_MessageJsonParse_rapidjson)->Name("MessageJsonToPacket/peer");

void BM_MessageJsonWrite_vt(benchmark::State& state) {
  PacketPtr p = MakeMessage();
  for (auto _ : state) {
    std::string s = PacketAsJSON(p, false, false);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MessageJsonWrite_vt)->Name("MessagePacketToJson/vt");

void BM_MessageJsonWrite_rapidjson(benchmark::State& state) {
  rapidjson::Document d;
  // RapidJSON parses the text the packet writer produced once. Only its writing is then timed.
  d.Parse(PacketAsJSON(MakeMessage()).c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    std::string s(sb.GetString(), sb.GetSize());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MessageJsonWrite_rapidjson)->Name("MessagePacketToJson/peer");

// ---------------------------------------------------------------------------
// One object of many members, by pattern of names: distinct names, a member
// named "" first (members then take the general property rules), and every
// name repeated in other letter case.

enum MemberPattern { kDistinct, kEmptyNameFirst, kRepeatedInOtherCase };

// Builds one object with members entries. With 3 members: distinct gives {"k0":0,"k1":1,"k2":2},
// empty_name_first gives {"":0,"k0":0,"k1":1,"k2":2}, and repeated_in_other_case gives
// {"k0":0,"K0":1,"k1":2}, with every odd index upper-casing the name of the even index before it.
std::string MembersJson(MemberPattern pattern, int64_t members) {
  std::string s = "{";
  if (pattern == kEmptyNameFirst) s += "\"\":0,";
  for (int64_t i = 0; i < members; ++i) {
    std::string name = "k" + std::to_string(pattern == kRepeatedInOtherCase ? i / 2 : i);
    if (pattern == kRepeatedInOtherCase && i % 2) name[0] = 'K';
    s += "\"" + name + "\":" + std::to_string(i % 100) + ",";
  }
  // Overwrites the trailing comma after the last member with the closing brace.
  s.back() = '}';
  return s;
}

void BM_JsonObjectMembers_vt(benchmark::State& state, MemberPattern pattern) {
  const std::string text = MembersJson(pattern, state.range(0));
  for (auto _ : state) {
    PacketPtr p = PacketFromJSON(text);
    benchmark::DoNotOptimize(p);
  }
  // Reports the member count as N, so the oN fit can show whether time per member stays flat as
  // the count grows.
  state.SetComplexityN(state.range(0));
}

void BM_JsonObjectMembers_rapidjson(benchmark::State& state, MemberPattern pattern) {
  const std::string text = MembersJson(pattern, state.range(0));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetComplexityN(state.range(0));
}

// Range with multiplier 10 runs 1000, 10000 and 100000 members. Name replaces the capture's
// default name with the /vt and /peer pair.
BENCHMARK_CAPTURE(BM_JsonObjectMembers_vt, distinct, kDistinct)
    ->Name("JsonObjectMembers/distinct/vt")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_JsonObjectMembers_rapidjson, distinct, kDistinct)
    ->Name("JsonObjectMembers/distinct/peer")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_JsonObjectMembers_vt, empty_name_first, kEmptyNameFirst)
    ->Name("JsonObjectMembers/empty_name_first/vt")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_JsonObjectMembers_rapidjson, empty_name_first, kEmptyNameFirst)
    ->Name("JsonObjectMembers/empty_name_first/peer")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_JsonObjectMembers_vt, repeated_in_other_case, kRepeatedInOtherCase)
    ->Name("JsonObjectMembers/repeated_in_other_case/vt")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_JsonObjectMembers_rapidjson, repeated_in_other_case, kRepeatedInOtherCase)
    ->Name("JsonObjectMembers/repeated_in_other_case/peer")
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity(benchmark::oN);

}  // namespace
