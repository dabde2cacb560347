// packetdump: shows a binary packet as readable JSON, or writes it back to
// bytes, for people who inspect traffic.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "packets/packet.h"
#include "packets/packet_json.h"
#include "packets/raw_packet.h"
#include "platform/error.h"

namespace {

// Printed by ParseArgs for -h or --help.
const char kUsage[] =
    "usage: packetdump [options] [FILE]\n"
    "Decodes one binary packet (a tagged value) and prints it as readable JSON\n"
    "with type words. Without FILE (or with \"-\") the packet is read as hex text\n"
    "from standard input; a FILE is read as raw bytes.\n"
    "\n"
    "options:\n"
    "  --hex          FILE holds hex text rather than raw bytes\n"
    "  --binary       standard input holds raw bytes rather than hex text\n"
    "  --reencode     write the decoded packet back to bytes, as hex\n"
    "  --no-minimize  with --reencode: keep integer kinds as decoded (no narrowing)\n"
    "  --compact      JSON without line breaks\n"
    "  --no-types     JSON without type words\n"
    "  --snappy       the input is a Snappy block (4-byte length first); decompress it\n"
    "  --zlib         the input is a zlib block (4-byte length first); decompress it\n"
    "  -h, --help     show this text\n";

struct Options {
  std::string file;
  bool hex_file = false;
  bool binary_stdin = false;
  bool reencode = false;
  // Passed to NewRawPacket when re-encoding; true lets integer kinds be narrowed.
  bool minimize = true;
  // False for --compact.
  bool readable = true;
  bool types = true;
  int compression = -1;  // TDataCompressionType, or -1
};

// A type of its own so that main can exit with 2 for a bad command line and with 1 for any other
// failure.
class UsageError : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
};

// Pairs hex digits into bytes and skips space, tab, CR, LF, comma, colon and hyphen. For example
// "0x1F, 0xA0" and "1F:A0" both give 1F A0. A pair may straddle a separator, so "1-F" gives 1F.
std::vector<uint8_t> ParseHex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "0x" prefix is skipped only at a byte boundary. In "10x", the '0' becomes the low digit of
    // 0x10, and the 'x' is then an invalid character.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && hi < 0) {
      ++i;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == '-')
      continue;
    else
      throw vt::RuntimeError(std::string("invalid hex text: unexpected character '") + c + "'");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  // A dangling high digit, as in "1F A", is refused rather than dropped.
  if (hi >= 0) throw vt::RuntimeError("invalid hex text: odd number of digits");
  return out;
}

// Upper-case pairs separated by single spaces, for example {0x1F, 0xA0} gives "1F A0"; ParseHex
// reads this form back.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Options may be given in any order. Of --snappy and --zlib, the last one wins, and --minimize
// undoes an earlier --no-minimize.
Options ParseArgs(int argc, char** argv) {
  Options o;
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--hex") {
      o.hex_file = true;
    } else if (a == "--binary") {
      o.binary_stdin = true;
    } else if (a == "--reencode") {
      o.reencode = true;
    } else if (a == "--no-minimize") {
      o.minimize = false;
    } else if (a == "--minimize") {
      o.minimize = true;
    } else if (a == "--compact") {
      o.readable = false;
    } else if (a == "--no-types") {
      o.types = false;
    } else if (a == "--snappy") {
      o.compression = vt::dcSnappy;
    } else if (a == "--zlib") {
      o.compression = vt::dcZLib;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a + " (see --help)");
    } else {
      if (have_file) throw UsageError("more than one input named (see --help)");
      o.file = a;
      have_file = true;
    }
  }
  return o;
}

// Standard input is hex text unless --binary is given, and a named file is raw bytes unless --hex
// is given. Each flag affects only its own source.
std::vector<uint8_t> ReadInput(const Options& o) {
  std::string data;
  if (o.file.empty() || o.file == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    data = ss.str();
    if (o.binary_stdin) return std::vector<uint8_t>(data.begin(), data.end());
    return ParseHex(data);
  }
  std::ifstream f(o.file, std::ios::binary);
  if (!f) throw vt::RuntimeError("cannot open " + o.file);
  data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (o.hex_file) return ParseHex(data);
  return std::vector<uint8_t>(data.begin(), data.end());
}

int Run(const Options& o) {
  const std::vector<uint8_t> bytes = ReadInput(o);
  // Caught here because an empty input, such as hex text of separators only, has no packet to
  // decode.
  if (bytes.empty()) throw vt::RuntimeError("no input bytes");
  vt::RefPtr<vt::IRawPacket> raw = vt::NewRawPacket(0, false);
  raw->PutBuff(bytes.data(), static_cast<int>(bytes.size()));
  // The bytes are written first and then read back from the start, so the raw packet is reset in
  // between.
  raw->Reset();
  // Decompression replaces the raw contents before any value is decoded.
  if (o.compression >= 0) raw->DecompressData(static_cast<vt::TDataCompressionType>(o.compression));

  vt::Variant value;
  raw->GetAsVar(value);
  // Trailing bytes after the first value only produce a warning, and the run still ends with 0.
  const int64_t left = raw->get_Size() - raw->Pos();
  if (left > 0)
    std::fprintf(stderr, "packetdump: warning: %lld bytes after the packet were not read\n",
                 static_cast<long long>(left));

  if (o.reencode) {
    // A fresh packet, so that Pos() after PutVar is exactly the number of bytes written.
    vt::RefPtr<vt::IRawPacket> out = vt::NewRawPacket(0, o.minimize);
    out->PutVar(value);
    std::cout << ToHex(out->RawData(), static_cast<size_t>(out->Pos())) << "\n";
    return 0;
  }
  // Null when the value is not a packet, for example a bare integer.
  vt::PacketPtr packet = vt::VarToPacket(value);
  if (!packet) {
    // A bare value: shown as the one value of an untyped packet.
    packet = vt::NewPacket();
    packet->Put(value);
  }
  std::cout << vt::PacketAsJSON(packet, o.readable, o.types) << "\n";
  return 0;
}

}  // namespace

// Exit codes are 0 on success, 2 for a usage error and 1 for any other exception, such as bad hex
// text or undecodable bytes.
int main(int argc, char** argv) {
  try {
    return Run(ParseArgs(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "packetdump: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "packetdump: %s\n", e.what());
    return 1;
  }
}
