// The genesis import against the signatures it is made of, in one program.
// Read the import's figure as a ratio against its peer of the same run:
//
//   ImportGenesis          a whole import of the test fixture's candidate
//                          (two observations, two artifacts) into a fresh
//                          local store over the in-memory file system,
//                          signed in-process as controller.
//   ImportGenesisInMemoryBackend
//                          the same import through the scripted backend,
//                          a plain map with no file system below it: the
//                          share of the local backend's calls.
//   TwoSignsFourVerifies   its signatures alone, made raw through OpenSSL on
//                          the same inputs: the two controller signatures
//                          it mints, and the verification of the two
//                          candidate attestations and of the two minted
//                          ones (goal: the import within 1.5 times).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "delivery/backend/local.h"
#include "delivery/ledger/genesis_import.h"
#include "platform/sha256.h"
#include "testsupport/genesis_fixture.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/scripted_backend.h"

namespace morvak {
namespace {

using delivery::fixture::GenesisWorld;
using delivery::fixture::SeedTrust;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

const GenesisWorld& world() {
  static const GenesisWorld w;
  return w;
}

void ImportGenesis(benchmark::State& state) {
  const GenesisWorld& w = world();
  for (auto _ : state) {
    testsupport::MemoryStoreFileSystem fs;
    fs.PutDir("/store");
    auto local = delivery::backend::OpenLocal(fs, "/store");
    if (!local) die(local.error().message());
    delivery::fixture::SeedSigner signer = w.trust.activeSigner();
    auto got = delivery::ImportGenesis(Context(), delivery::Store(**local), w.attestations, w.input(&signer));
    if (!got) die(got.error().message());
    benchmark::DoNotOptimize(got);
  }
}

void ImportGenesisInMemoryBackend(benchmark::State& state) {
  const GenesisWorld& w = world();
  for (auto _ : state) {
    testsupport::ScriptedBackend backend;
    delivery::fixture::SeedSigner signer = w.trust.activeSigner();
    auto got = delivery::ImportGenesis(Context(), delivery::Store(backend), w.attestations, w.input(&signer));
    if (!got) die(got.error().message());
    benchmark::DoNotOptimize(got);
  }
}

struct RawKey {
  EVP_PKEY* key;
  explicit RawKey(char seed) {
    const std::string raw = delivery::fixture::seed(seed);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                       raw.size());
    if (key == nullptr) die("no key");
  }
  ~RawKey() { EVP_PKEY_free(key); }
};

std::string sign(EVP_PKEY* key, const std::string& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    die("sign");
  }
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

bool verify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void TwoSignsFourVerifies(benchmark::State& state) {
  const GenesisWorld& w = world();
  const std::string& epoch = w.trust.active.epoch;
  // The inputs the import signs and verifies, made beforehand.
  const std::string controllerId =
      delivery::fixture::keyFromSeed(SeedTrust::activeSeed("controller"), "controller").keyId;
  const std::string snapshotInput =
      delivery::AttestationSigningInput({"StateSnapshot", std::string(64, 'a')}, "controller", epoch, controllerId, 1)
          .value();
  const std::string transitionInput =
      delivery::AttestationSigningInput({"StateTransition", std::string(64, 'b')}, "controller", epoch, controllerId,
                                        1)
          .value();
  std::vector<std::string> candidateInputs;
  std::vector<std::string> candidateSignatures;
  for (const delivery::Attestation& a : w.attestations) {
    candidateInputs.push_back(delivery::AttestationSigningInput(a.spec.payload, a.spec.role, a.spec.epoch,
                                                                a.spec.keyId, a.spec.controllerTerm)
                                  .value());
    candidateSignatures.push_back(*HexDecode(a.spec.signature));
  }
  const RawKey controller(SeedTrust::activeSeed("controller"));
  const RawKey planner(SeedTrust::activeSeed("planner"));
  const RawKey planSigner(SeedTrust::activeSeed("plan-signer"));
  for (auto _ : state) {
    bool ok = verify(planner.key, candidateInputs[0], candidateSignatures[0]) &&
              verify(planSigner.key, candidateInputs[1], candidateSignatures[1]);
    const std::string s1 = sign(controller.key, snapshotInput);
    ok = ok && verify(controller.key, snapshotInput, s1);
    const std::string s2 = sign(controller.key, transitionInput);
    ok = ok && verify(controller.key, transitionInput, s2);
    if (!ok) die("a raw signature did not verify");
    benchmark::DoNotOptimize(s2);
  }
}

BENCHMARK(ImportGenesis);
BENCHMARK(ImportGenesisInMemoryBackend);
BENCHMARK(TwoSignsFourVerifies);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
