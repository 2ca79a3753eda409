// The advisory check and the artifact resolution it needs, each beside its
// peer in the same program and on the same input. Read each figure as a
// ratio against its peer of the same run:
//
//   CompileOnly        Compile of the compiler's end-to-end fixture change.
//   CompileAndCheck    the same compile, then the plan and the check each
//                      attested by the in-process signer, proven and stored
//                      (four convergent writes on a local store, which after
//                      the first round already holds the bytes) (goal:
//                      within 1.3 times CompileOnly).
//   CompileAndSignatures  the same compile, then only the Ed25519 work a
//                      check cannot do without: two signatures (plan and
//                      check, by a key derived once, as the in-process
//                      signer holds it) and their two verifications. The
//                      floor under CompileAndCheck: at the fixture's size
//                      the signatures cost several compiles, so read
//                      CompileAndCheck against this one too.
//   RawVerify2048      Ed25519 verification of 2048 attestations' signing
//                      inputs, nothing else.
//   Resolve1024        ResolveTrustedArtifactRegistry of a policy anchoring
//                      1024 artifacts, each with its publisher and
//                      artifact-signer attestation (those 2048) on a local
//                      store (goal: within 1.25 times RawVerify2048).
//
// The store lives under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_store.h"
#include "delivery/backend/local.h"
#include "delivery/ledger/compile_check.h"
#include "delivery/ledger/resolve.h"
#include "delivery/records/trust.h"
#include "platform/ed25519.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "testsupport/check_road_fixture.h"
#include "testsupport/trust_fixture.h"

namespace morvak {
namespace {

namespace fixture = delivery::fixture;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Bench {
  bench::LocalStore store;
  std::unique_ptr<delivery::backend::Local>& local = store.local;
  fixture::SeedTrust trust{{"planner", "publisher", "artifact-signer"}};
  delivery::Verifier verifier = delivery::NewVerifier(trust.bundle).value();
};

Bench& bench() {
  static Bench b;
  return b;
}

delivery::Compiler compiler() {
  auto c = delivery::NewCompiler(fixture::kEngine, fixture::trustedRegistry(), fixture::compilerPolicy());
  if (!c) die(c.error().message());
  return *std::move(c);
}

void CompileOnly(benchmark::State& state) {
  const delivery::Compiler c = compiler();
  const delivery::CompileInput in = fixture::reviewedChange(c.PolicyID());
  for (auto _ : state) {
    auto result = c.Compile(in);
    if (!result) die(result.error().message());
    benchmark::DoNotOptimize(result);
  }
}

void CompileAndCheck(benchmark::State& state) {
  const delivery::Compiler c = compiler();
  const delivery::CompileInput in = fixture::reviewedChange(c.PolicyID());
  fixture::SeedSigner signer = bench().trust.activeSigner();
  const auto store = delivery::Store(*bench().local).BindSigner(&signer, bench().verifier);
  if (!store) die(store.error().message());
  const std::string snapshot(64, '5');
  for (auto _ : state) {
    auto checked = delivery::CompileAndCheck(Context(), snapshot, *store, signer, in, c);
    if (!checked || checked->status != "final") die(checked ? checked->status : checked.error().message());
    benchmark::DoNotOptimize(checked);
  }
}

void CompileAndSignatures(benchmark::State& state) {
  const delivery::Compiler c = compiler();
  const delivery::CompileInput in = fixture::reviewedChange(c.PolicyID());
  const char seed = fixture::SeedTrust::activeSeed("planner");
  const auto key = Ed25519SeedKey::FromSeed(fixture::seed(seed));
  if (!key) die("no key from the planner's seed");
  const std::string epoch = bench().trust.active.epoch;
  const std::string keyId = Sha256Hex(key->PublicKey());
  std::vector<std::string> messages;
  for (const char* kind : {"DeliveryPlan", "DeliveryCheck"}) {
    const delivery::RecordRef ref{kind, std::string(64, '7')};
    messages.push_back(*delivery::AttestationSigningInput(ref, "planner", epoch, keyId, 0));
  }
  for (auto _ : state) {
    auto result = c.Compile(in);
    if (!result) die(result.error().message());
    for (const std::string& m : messages) {
      const std::optional<std::string> signature = key->Sign(m);
      if (!signature || !Ed25519Verify(key->PublicKey(), m, *signature)) die("signature");
    }
    benchmark::DoNotOptimize(result);
  }
}

constexpr int kAnchors = 1024;

// 1024 pinned artifacts of distinct executors, published with their two
// attestations, and the policy anchoring them.
struct Anchored {
  delivery::Policy policy;
  std::vector<std::string> publicKeys, messages, signatures;

  Anchored() {
    fixture::SeedSigner signer = bench().trust.activeSigner();
    const delivery::Store store(*bench().local);
    std::vector<delivery::TrustedArtifact> artifacts;
    for (int i = 0; i < kAnchors; ++i) {
      artifacts.push_back(fixture::executorArtifact("sha256:" + Sha256Hex(Sprintf("executor %d", i))));
      if (auto ok = fixture::publishArtifact(store, artifacts.back(), signer); !ok) die(ok.error().message());
      const delivery::RecordRef ref = fixture::refOf(artifacts.back());
      for (const char* role : {"publisher", "artifact-signer"}) {
        const delivery::Attestation a = signer.Sign(ref, role).value();
        const char seed = fixture::SeedTrust::activeSeed(role);
        publicKeys.push_back(*Ed25519PublicKeyFromSeed(fixture::seed(seed)));
        messages.push_back(*delivery::AttestationSigningInput(ref, role, a.spec.epoch, a.spec.keyId, 0));
        signatures.push_back(*HexDecode(a.spec.signature));
      }
    }
    policy = fixture::anchoringPolicy(artifacts);
  }
};

const Anchored& anchored() {
  static const Anchored a;
  return a;
}

void RawVerify2048(benchmark::State& state) {
  const Anchored& a = anchored();
  for (auto _ : state) {
    for (std::size_t i = 0; i < a.signatures.size(); ++i) {
      if (!Ed25519Verify(a.publicKeys[i], a.messages[i], a.signatures[i])) die("raw verification");
    }
  }
}

void Resolve1024(benchmark::State& state) {
  const Anchored& a = anchored();
  const delivery::Store store(*bench().local);
  for (auto _ : state) {
    auto registry = delivery::ResolveTrustedArtifactRegistry(store, Context(), a.policy, bench().verifier);
    if (!registry || registry->size() != kAnchors) die(registry ? "short registry" : registry.error().message());
    benchmark::DoNotOptimize(registry);
  }
}

BENCHMARK(CompileOnly);
BENCHMARK(CompileAndCheck);
BENCHMARK(CompileAndSignatures);
BENCHMARK(RawVerify2048)->Unit(benchmark::kMillisecond);
BENCHMARK(Resolve1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
