// Connection cipher throughput against OpenSSL's AES-256-CFB8 (also one block
// operation per byte) on the same 16 KiB buffers, and the cost of one key
// agreement against the cipher library's own modular exponentiation.
// After the run, the ratios to the yardsticks are printed.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transport/diffie_hellman.h"
#include "transport/encryption.h"

namespace vt {
namespace {

// Both the connection ciphers and the OpenSSL yardstick work on buffers of this size, so their
// bytes-per-second figures compare directly.
constexpr size_t kBufferSize = 16 * 1024;

// The fixed seed gives every benchmark the same bytes in every run.
std::vector<uint8_t> Buffer() {
  std::vector<uint8_t> data(kBufferSize);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// Runs one TEncryption cipher over the whole buffer in place, so each iteration works on the
// previous one's output; the key is set before timing. The bytes-processed total becomes the
// bytes_per_second counter that RatioReporter divides.
void Encipher(benchmark::State& state, TEncryptionType type, bool decipher) {
  TEncryption enc;
  enc.SetEncryption(type);
  enc.SetKey("benchmark secret");
  std::vector<uint8_t> data = Buffer();
  for (auto _ : state) {
    if (decipher) {
      enc.Decrypt(data.data(), data.size());
    } else {
      enc.Encrypt(data.data(), data.size());
    }
    // These keep the in-place writes counted as used, so the call cannot be dropped.
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_Encrypt_AES(benchmark::State& state) { Encipher(state, encAES, false); }
void BM_Encrypt_3DES(benchmark::State& state) { Encipher(state, enc3Des, false); }
void BM_Encrypt_TEA(benchmark::State& state) { Encipher(state, encTea, false); }
void BM_Decrypt_AES(benchmark::State& state) { Encipher(state, encAES, true); }
void BM_Decrypt_3DES(benchmark::State& state) { Encipher(state, enc3Des, true); }
void BM_Decrypt_TEA(benchmark::State& state) { Encipher(state, encTea, true); }

// Same shape as Encipher: one context made outside the timed loop, the buffer changed in place,
// and bytes per second reported for RatioReporter.
void OpenSslCfb8(benchmark::State& state, bool decipher) {
  unsigned char key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = 0xFF;
  std::vector<uint8_t> data = Buffer();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = EVP_aes_256_cfb8();
  for (auto _ : state) {
    // Like our Encrypt: every buffer starts again from the key and the IV.
    int out_len = 0;
    if (decipher) {
      EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
      EVP_DecryptUpdate(ctx, data.data(), &out_len, data.data(), static_cast<int>(data.size()));
    } else {
      EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
      EVP_EncryptUpdate(ctx, data.data(), &out_len, data.data(), static_cast<int>(data.size()));
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_OpenSSL_Encrypt_AES256_CFB8(benchmark::State& state) { OpenSslCfb8(state, false); }
void BM_OpenSSL_Decrypt_AES256_CFB8(benchmark::State& state) { OpenSslCfb8(state, true); }

// RatioReporter finds results by these function names; a renamed benchmark loses its ratio line.
BENCHMARK(BM_OpenSSL_Encrypt_AES256_CFB8);
BENCHMARK(BM_Encrypt_AES);
BENCHMARK(BM_Encrypt_3DES);
BENCHMARK(BM_Encrypt_TEA);
BENCHMARK(BM_OpenSSL_Decrypt_AES256_CFB8);
BENCHMARK(BM_Decrypt_AES);
BENCHMARK(BM_Decrypt_3DES);
BENCHMARK(BM_Decrypt_TEA);

// One side of an agreement: new key maker (draws N), half key, full key from
// the peer's half key.
void BM_KeyAgreement(benchmark::State& state) {
  // The peer's half key is made once, outside timing, so only this side's work is measured.
  TDiffieHelmanKeyMaker peer;
  TLargeNumber peer_half;
  peer.GetHalfKey(peer_half);
  for (auto _ : state) {
    TDiffieHelmanKeyMaker maker;
    TLargeNumber half;
    maker.GetHalfKey(half);
    std::string key = maker.GetFullKey(peer_half);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_KeyAgreement)->Unit(benchmark::kMicrosecond);

// The same two exponentiations (152-bit exponent, 995-bit modulus) with the
// cipher library's big numbers.
void BM_LibgcryptMpi_KeyAgreement(benchmark::State& state) {
  TDiffieHelmanKeyMaker maker;  // also starts the library
  // Rebuilds a TGInt by shifting 31 bits and adding the next limb, from the last limb to the
  // first, so Limbs() is read as base-2^31 digits, least significant first.
  auto to_mpi = [](const TGInt& x) {
    gcry_mpi_t m = gcry_mpi_new(0);
    for (size_t i = x.Limbs().size(); i-- > 0;) {
      gcry_mpi_mul_2exp(m, m, 31);
      gcry_mpi_add_ui(m, m, x.Limbs()[i]);
    }
    return m;
  };
  // gcry_mpi_powm(half, a, n, b) computes a^n mod b, so A() is the base and B() the modulus.
  gcry_mpi_t a = to_mpi(maker.A()), b = to_mpi(maker.B());
  TLargeNumber peer_half;
  maker.GetHalfKey(peer_half);
  gcry_mpi_t other = to_mpi(peer_half.Number());
  gcry_mpi_t half = gcry_mpi_new(0), full = gcry_mpi_new(0), n = gcry_mpi_new(152);
  for (auto _ : state) {
    // A fresh exponent each iteration, as each new key maker draws N; setting bit 151 keeps it
    // exactly 152 bits long.
    gcry_mpi_randomize(n, 152, GCRY_STRONG_RANDOM);
    gcry_mpi_set_bit(n, 151);
    gcry_mpi_powm(half, a, n, b);
    gcry_mpi_powm(full, other, n, b);
    benchmark::DoNotOptimize(full);
  }
  for (gcry_mpi_t m : {a, b, other, half, full, n}) gcry_mpi_release(m);
}
BENCHMARK(BM_LibgcryptMpi_KeyAgreement)->Unit(benchmark::kMicrosecond);

// Prints each result's ratio to its yardstick after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores one result per plain iteration run, skipping aggregates and failed runs, before the
  // usual table prints. Rate is 0 without a bytes counter, as in the key agreement runs, which are
  // compared by time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("bytes_per_second");
      double rate = it != run.counters.end() ? it->second.value : 0;
      results_[run.benchmark_name()] = {rate, run.GetAdjustedRealTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after every benchmark: the base class finishes its table first.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* name, const char* peer, bool by_rate) {
      auto a = results_.find(name), b = results_.find(peer);
      // Pairs with a filtered-out or failed run print no line.
      if (a == results_.end() || b == results_.end()) return;
      // Both forms read above 1 as faster: 50 MB/s against 100 MB/s gives 0.50x; 200 us against a
      // 100 us yardstick gives 0.50x. Both key agreements use microseconds, so their times share a
      // unit.
      double r = by_rate ? a->second.rate / b->second.rate : b->second.time / a->second.time;
      std::printf("%-30s %6.2fx %s\n", name, r, peer);
    };
    std::printf("\nSpeed relative to the yardstick in this run (above 1 = faster):\n");
    for (const char* name : {"BM_Encrypt_AES", "BM_Encrypt_3DES", "BM_Encrypt_TEA"}) {
      ratio(name, "BM_OpenSSL_Encrypt_AES256_CFB8", true);
    }
    for (const char* name : {"BM_Decrypt_AES", "BM_Decrypt_3DES", "BM_Decrypt_TEA"}) {
      ratio(name, "BM_OpenSSL_Decrypt_AES256_CFB8", true);
    }
    ratio("BM_KeyAgreement", "BM_LibgcryptMpi_KeyAgreement", false);
  }

 private:
  struct Result {
    double rate;
    double time;
  };
  std::map<std::string, Result> results_;
};

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Any argument the library did not consume ends the program with 1 before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vt::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
