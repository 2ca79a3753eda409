// morvak's SHA-256 against OpenSSL's own cost underneath, in one program, on
// the same input of 64 bytes (one record key's worth) and of 1 MiB. Read each
// morvak figure as a ratio against the raw figures of the same run:
//
//   MorvakSha256/N     morvak: Sha256, as every digest of the code takes it.
//   RawSha256Ctx/N     OpenSSL's low-level SHA256_Init/Update/Final on a
//                      SHA256_CTX on the stack: no EVP layer, no look-up, no
//                      allocation. The floor.
//   RawEvpReused/N     EVP with the algorithm fetched once and one context
//                      reused by this benchmark: the floor through EVP.
//   Sha256OneShot/N    the one-shot SHA256() of <openssl/sha.h>. Not a floor:
//                      OpenSSL 3 implements it with EVP_Q_digest, which
//                      fetches the algorithm and allocates a context per call.
//   EvpDigestEach/N    EVP_Digest with EVP_sha256(), which likewise looks the
//                      algorithm up and allocates a context on every call.
//
// The MB/s column (bytes_per_second) counts input bytes. Before anything is
// timed, all five must give the same digest of each input, or the program
// aborts.
// SHA256_Init and its siblings are deprecated in OpenSSL 3, and they are
// exactly the raw cost wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_main.h"
#include "platform/allocator.h"
#include "platform/sha256.h"

namespace morvak {
namespace {

constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 1 << 20;

// Bytes that look like nothing in particular, the same in every run.
const std::string& Input(std::size_t n) {
  static const std::string large = [] {
    std::string s(kLarge, '\0');
    std::uint32_t x = 0x9e3779b9u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  static const std::string small = large.substr(0, kSmall);
  return n == kSmall ? small : large;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void Fail(const char* what) {
  std::fprintf(stderr, "sha256_bench: %s\n", what);
  std::abort();
}

struct Evp {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Evp() {
    if (md == nullptr || ctx == nullptr) Fail("cannot set up EVP SHA-256");
  }
  ~Evp() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void Digest(const std::string& in, unsigned char* out) {
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, in.data(), in.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &len) != 1) {
      Fail("EVP digest failed");
    }
  }
};

void DigestRawCtx(const std::string& in, unsigned char* out) {
  SHA256_CTX c;
  if (SHA256_Init(&c) != 1 || SHA256_Update(&c, in.data(), in.size()) != 1 || SHA256_Final(out, &c) != 1) {
    Fail("SHA256_Init/Update/Final failed");
  }
}

void DigestEvpEach(const std::string& in, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr) != 1) Fail("EVP_Digest failed");
}

// All five agree on both inputs before any is timed.
void CheckAgreement() {
  Evp evp;
  for (std::size_t n : {kSmall, kLarge}) {
    const std::string& in = Input(n);
    const Sha256Digest ours = Sha256(in);
    unsigned char raw[SHA256_DIGEST_LENGTH], reused[SHA256_DIGEST_LENGTH], oneShot[SHA256_DIGEST_LENGTH],
        each[SHA256_DIGEST_LENGTH];
    DigestRawCtx(in, raw);
    evp.Digest(in, reused);
    if (SHA256(Bytes(in), in.size(), oneShot) == nullptr) Fail("SHA256 failed");
    DigestEvpEach(in, each);
    if (std::memcmp(ours.data(), raw, sizeof raw) != 0 || std::memcmp(reused, raw, sizeof raw) != 0 ||
        std::memcmp(oneShot, raw, sizeof raw) != 0 || std::memcmp(each, raw, sizeof raw) != 0) {
      Fail("the digests disagree");
    }
  }
}

void MorvakSha256(benchmark::State& state) {
  const std::string& in = Input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(morvak::Sha256(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void RawSha256Ctx(benchmark::State& state) {
  const std::string& in = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    DigestRawCtx(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void RawEvpReused(benchmark::State& state) {
  const std::string& in = Input(static_cast<std::size_t>(state.range(0)));
  Evp evp;
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    evp.Digest(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void Sha256OneShot(benchmark::State& state) {
  const std::string& in = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(Bytes(in), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void EvpDigestEach(benchmark::State& state) {
  const std::string& in = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    DigestEvpEach(in, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(MorvakSha256)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(RawSha256Ctx)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(RawEvpReused)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(Sha256OneShot)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(EvpDigestEach)->Arg(kSmall)->Arg(kLarge);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  morvak::CheckAgreement();
  return morvak::bench::Main(argc, argv);
}
