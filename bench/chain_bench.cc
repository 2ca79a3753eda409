// Proving a scope's chain of 10,000 generations (each a transition and a
// snapshot, each with one controller attestation) beside the signature
// checks it is made of, in one program on the same chain. Every figure is
// real time, the walk's threads included. Read each as a ratio against its
// peer of the same run:
//
//   Ed25519Verify20k        OpenSSL's Ed25519 verification of the chain's
//                           20,000 signing inputs on one core, each public
//                           key set up once as a caller holding its keys
//                           would: one core's floor, nothing else.
//   StateVerify10k/Local    Reconstruct with trust on a local store directory
//                           (the page cache warm after the first round),
//                           on a thread a core the process may run on (goal
//                           on 8 cores: within 0.8 times Ed25519Verify20k).
//   StateVerify10k/Memory   the same on the in-memory file system (goal on
//                           8 cores: within 0.35 times).
//   .../Local1, .../Memory1 the same walks on one thread (goals: within 1.5
//                           and 1.25 times).
//   StateInspect10k/...     Reconstruct without trust: what is not
//                           cryptography (goal on Memory1: within 0.15
//                           times).
//   PlanCheck10k/...        what `plan check` does once its inputs are
//                           read: ProvePrior of the chain's head as the
//                           compile input's prior (the walk from generation
//                           0 with trust, on a thread a core), then
//                           CompileAndCheck of the compiler's fixture change
//                           on it (the plan and the check signed in process
//                           and stored), on the directory and in memory
//                           (goal: within 1.2 times StateVerify10k of the
//                           same store plus CompileAndCheck); .../Local1,
//                           .../Memory1 the walk on one thread, beside
//                           StateVerify10k's.
//   CompileAndCheck, CompileOnly  that check alone, in memory, and its
//                           compile alone.
//   StateVerifyProcess      `morvak state verify` on the directory's store
//                           as a whole process, on a thread a core.
//   StateVerifyLarge40/...  Reconstruct with trust on a chain of 40
//                           generations whose snapshots carry 4,096 debt
//                           items of 480-byte descriptions (about 2.3 MB
//                           each), on the directory and in memory, on a
//                           thread a core, on two (2) and on one (1).
//                           Its CPU column is the whole process's (every
//                           thread's), and faults/gen the page faults a
//                           generation took. Goals on 8 cores: a thread a
//                           core within 0.75 times one thread's time and
//                           1.5 times its CPU; two no slower than one.
//
// The chain is committed once per run with the in-process signer; the
// directory lives under $TMPDIR (else /tmp), and its build skips the
// flushes to stable storage, which no read depends on.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_store.h"
#include "delivery/backend/local.h"
#include "delivery/compiler/compiler.h"
#include "delivery/ledger/compile_check.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/verifier.h"
#include "platform/ed25519.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"
#include "platform/subprocess.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/check_road_fixture.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/trust_fixture.h"

namespace morvak {
namespace {

namespace fixture = delivery::fixture;

constexpr int kGenerations = 10000;
constexpr int kLargeGenerations = 40;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The POSIX file system without the flushes, for building the chain fast.
class UnsyncedFile final : public StoreFile {
 public:
  explicit UnsyncedFile(std::unique_ptr<StoreFile> file) : file_(std::move(file)) {}
  Status SetMode(unsigned mode) override { return file_->SetMode(mode); }
  Status Write(std::string_view bytes) override { return file_->Write(bytes); }
  Status Sync() override { return {}; }
  Status Close() override { return file_->Close(); }

 private:
  std::unique_ptr<StoreFile> file_;
};

class UnsyncedFileSystem final : public StoreFileSystem {
 public:
  Result<std::string> WorkingDirectory() override { return fs_.WorkingDirectory(); }
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    MORVAK_ASSIGN_OR_RETURN(TempFile temp, fs_.CreateTemp(dir, prefix));
    temp.file = std::make_unique<UnsyncedFile>(std::move(temp.file));
    return temp;
  }
  Status MakeDirs(const std::string& path, unsigned mode) override { return fs_.MakeDirs(path, mode); }
  Status MakeDirectory(const std::string& path, unsigned mode) override { return fs_.MakeDirectory(path, mode); }
  Status LinkOnce(const std::string& from, const std::string& to) override { return fs_.LinkOnce(from, to); }
  Status Rename(const std::string& from, const std::string& to) override { return fs_.Rename(from, to); }
  Result<std::unique_ptr<StoreFile>> OpenDirectory(const std::string& path) override {
    MORVAK_ASSIGN_OR_RETURN(std::unique_ptr<StoreFile> dir, fs_.OpenDirectory(path));
    return std::unique_ptr<StoreFile>(std::make_unique<UnsyncedFile>(std::move(dir)));
  }
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override { return fs_.ListDirectory(path); }
  Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) override {
    return fs_.ListDirectoryBelow(base, rel);
  }
  Result<std::string> ReadFile(const std::string& path, std::size_t max) override { return fs_.ReadFile(path, max); }
  Status Remove(const std::string& path) override { return fs_.Remove(path); }

 private:
  PosixStoreFileSystem fs_;
};

void commitAll(const delivery::Store& store, const std::vector<fixture::ChainGeneration>& chain) {
  for (const fixture::ChainGeneration& g : chain) {
    auto committed = fixture::commitGeneration(store, g);
    if (!committed) die(committed.error().message());
    if (auto refused = committed->Refused(); !refused) die(refused.error().message());
  }
}

// One chain committed on a store directory, read through the POSIX file
// system, and in memory.
struct ChainStores {
  bench::LocalStore dir;
  testsupport::MemoryStoreFileSystem memoryFs;
  std::unique_ptr<delivery::backend::Local> memory;

  void commit(const std::vector<fixture::ChainGeneration>& chain) {
    {
      UnsyncedFileSystem unsynced;
      auto builder = delivery::backend::OpenLocal(unsynced, dir.root);
      if (!builder) die(builder.error().message());
      commitAll(delivery::Store(**builder), chain);
    }
    auto opened = delivery::backend::OpenLocal(memoryFs, "/store");
    if (!opened) die(opened.error().message());
    memory = *std::move(opened);
    commitAll(delivery::Store(*memory), chain);
    // The walks measure the walk, not the double's log of calls.
    memoryFs.KeepNoLog();
  }
};

delivery::Compiler newCompiler() {
  auto c = delivery::NewCompiler(fixture::kEngine, fixture::trustedRegistry(), fixture::compilerPolicy());
  if (!c) die(c.error().message());
  return *std::move(c);
}

struct Bench : ChainStores {
  fixture::SeedTrust trust{{"controller", "planner"}};
  delivery::Verifier verifier = delivery::NewVerifier(trust.bundle).value();
  std::vector<fixture::ChainGeneration> chain =
      fixture::chainOf(fixture::kChainScope, kGenerations, fixture::activeSigning(trust));
  delivery::Compiler compiler = newCompiler();
  // The compiler's fixture change, its prior the chain's head.
  delivery::CompileInput input = fixture::reviewedChange(compiler.PolicyID());
  // Each distinct public key set up once; one entry per signature.
  std::map<std::string, EVP_PKEY*> keys;
  std::vector<EVP_PKEY*> signingKeys;
  std::vector<std::string> messages, signatures;
  std::string trustFile;

  Bench() {
    input.spec.prior.spec.generation = kGenerations - 1;
    // A snapshot holds its coordinates in component order.
    input.spec.prior.spec.coordinates = {{"api", "1.0.0"}, {"web", "3"}};
    chain.back().snapshot = fixture::priorSnapshot(input);
    fixture::reseal(chain.back(), fixture::activeSigning(trust));
    input.spec.prior.spec.transition = chain.back().transitionId;
    for (const fixture::ChainGeneration& g : chain) {
      for (const delivery::Attestation* a : {&g.attestations.front(), &g.snapshotAttestations.front()}) {
        const std::string raw = *Ed25519PublicKeyFromSeed(fixture::seed(fixture::activeSigning(trust).seed));
        EVP_PKEY*& key = keys[raw];
        if (key == nullptr) {
          key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
          if (key == nullptr) die("setting up a public key");
        }
        signingKeys.push_back(key);
        messages.push_back(*delivery::AttestationSigningInput(a->spec.payload, a->spec.role, a->spec.epoch,
                                                              a->spec.keyId, a->spec.controllerTerm));
        signatures.push_back(*HexDecode(a->spec.signature));
      }
    }
    commit(chain);

    trustFile = std::filesystem::path(dir.root).parent_path() / "trust.json";
    const std::string bytes = delivery::EncodeRecord(&trust.bundle).value().bytes;
    std::FILE* f = std::fopen(trustFile.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      die("writing " + trustFile);
    }
  }
  ~Bench() {
    for (auto& [raw, key] : keys) EVP_PKEY_free(key);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The chain of large snapshots, on a directory and in memory.
struct LargeBench : ChainStores {
  fixture::SeedTrust trust{{"controller"}};
  delivery::Verifier verifier = delivery::NewVerifier(trust.bundle).value();

  LargeBench() {
    commit(fixture::largeChainOf(fixture::kChainScope, kLargeGenerations, 4096, 480, fixture::activeSigning(trust)));
  }
};

LargeBench& largeBench() {
  static LargeBench b;
  return b;
}

long pageFaults() {
  struct rusage usage {};
  (void)getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

void Ed25519Verify20k(benchmark::State& state) {
  const Bench& b = bench();
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  for (auto _ : state) {
    for (std::size_t i = 0; i < b.signatures.size(); ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, b.signingKeys[i]) == 1 &&
                      EVP_DigestVerify(ctx, bytes(b.signatures[i]), b.signatures[i].size(), bytes(b.messages[i]),
                                       b.messages[i].size()) == 1;
      EVP_MD_CTX_free(ctx);
      if (!ok) die("raw verification");
    }
  }
}

// threads as Reconstruct takes them: 0 is a thread a core.
void reconstruct(benchmark::State& state, delivery::backend::Backend& backend, bool trusted, int threads) {
  const delivery::Store store(backend);
  const delivery::Verifier* trust = trusted ? &bench().verifier : nullptr;
  for (auto _ : state) {
    auto head =
        delivery::Reconstruct(store, Context(), fixture::kChainScope, nullptr, trust, std::nullopt, 0, threads);
    if (!head || head->Generation != kGenerations - 1) die(head ? "short chain" : head.error().message());
    benchmark::DoNotOptimize(head);
  }
}

void StateVerify10kLocal(benchmark::State& state) { reconstruct(state, *bench().dir.local, true, 0); }
void StateVerify10kMemory(benchmark::State& state) {
  reconstruct(state, *bench().memory, true, 0);
}
void StateVerify10kLocal1(benchmark::State& state) { reconstruct(state, *bench().dir.local, true, 1); }
void StateVerify10kMemory1(benchmark::State& state) {
  reconstruct(state, *bench().memory, true, 1);
}
void StateInspect10kLocal(benchmark::State& state) { reconstruct(state, *bench().dir.local, false, 0); }
void StateInspect10kMemory(benchmark::State& state) {
  reconstruct(state, *bench().memory, false, 0);
}
void StateInspect10kLocal1(benchmark::State& state) { reconstruct(state, *bench().dir.local, false, 1); }
void StateInspect10kMemory1(benchmark::State& state) {
  reconstruct(state, *bench().memory, false, 1);
}

// prove: the prior proven first, as `plan check` proves it, on threads as
// Reconstruct takes them.
void planCheck(benchmark::State& state, delivery::backend::Backend& backend, bool prove, int threads = 0) {
  Bench& b = bench();
  fixture::SeedSigner signer = b.trust.activeSigner();
  const auto store = delivery::Store(backend).BindSigner(&signer, b.verifier);
  if (!store) die(store.error().message());
  const fixture::ChainGeneration& head = b.chain.back();
  for (auto _ : state) {
    if (prove) {
      auto prior =
          delivery::ProvePrior(*store, Context(), b.verifier, head.transitionId, head.snapshotId, head.snapshot, threads);
      if (!prior) die(prior.error().message());
      benchmark::DoNotOptimize(prior);
    }
    auto checked = delivery::CompileAndCheck(Context(), head.snapshotId, *store, signer, b.input, b.compiler);
    if (!checked || checked->status != "final") die(checked ? checked->status : checked.error().message());
    benchmark::DoNotOptimize(checked);
  }
}

void PlanCheck10kLocal(benchmark::State& state) { planCheck(state, *bench().dir.local, true); }
void PlanCheck10kMemory(benchmark::State& state) { planCheck(state, *bench().memory, true); }
void PlanCheck10kLocal1(benchmark::State& state) { planCheck(state, *bench().dir.local, true, 1); }
void PlanCheck10kMemory1(benchmark::State& state) { planCheck(state, *bench().memory, true, 1); }
void CompileAndCheck(benchmark::State& state) { planCheck(state, *bench().memory, false); }
void CompileOnly(benchmark::State& state) {
  const Bench& b = bench();
  for (auto _ : state) {
    auto result = b.compiler.Compile(b.input);
    if (!result) die(result.error().message());
    benchmark::DoNotOptimize(result);
  }
}

void largeReconstruct(benchmark::State& state, delivery::backend::Backend& backend, int threads) {
  const delivery::Store store(backend);
  const long faults = pageFaults();
  for (auto _ : state) {
    auto head = delivery::Reconstruct(store, Context(), fixture::kChainScope, nullptr, &largeBench().verifier,
                                      std::nullopt, 0, threads);
    if (!head || head->Generation != kLargeGenerations - 1) die(head ? "short chain" : head.error().message());
    benchmark::DoNotOptimize(head);
  }
  state.counters["faults/gen"] =
      benchmark::Counter(static_cast<double>(pageFaults() - faults) / kLargeGenerations,
                         benchmark::Counter::kAvgIterations);
}

void StateVerifyLargeLocal(benchmark::State& state) { largeReconstruct(state, *largeBench().dir.local, 0); }
void StateVerifyLargeLocal2(benchmark::State& state) { largeReconstruct(state, *largeBench().dir.local, 2); }
void StateVerifyLargeLocal1(benchmark::State& state) { largeReconstruct(state, *largeBench().dir.local, 1); }
void StateVerifyLargeMemory(benchmark::State& state) { largeReconstruct(state, *largeBench().memory, 0); }
void StateVerifyLargeMemory2(benchmark::State& state) { largeReconstruct(state, *largeBench().memory, 2); }
void StateVerifyLargeMemory1(benchmark::State& state) { largeReconstruct(state, *largeBench().memory, 1); }

void StateVerifyProcess(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = MORVAK_BINARY_VALUE;
  spec.args = {"state", "verify", "--store", bench().dir.root, "--trust", bench().trustFile, fixture::kChainScope};
  spec.env = std::vector<std::string>{};
  for (auto _ : state) {
    auto r = RunProcess(spec);
    if (!r || r->exit_status != 0) die("morvak state verify did not succeed");
    benchmark::DoNotOptimize(r->out.data());
  }
}

BENCHMARK(Ed25519Verify20k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateVerify10kLocal)->Name("StateVerify10k/Local")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateVerify10kMemory)->Name("StateVerify10k/Memory")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateVerify10kLocal1)->Name("StateVerify10k/Local1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateVerify10kMemory1)->Name("StateVerify10k/Memory1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateInspect10kLocal)->Name("StateInspect10k/Local")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateInspect10kMemory)->Name("StateInspect10k/Memory")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateInspect10kLocal1)->Name("StateInspect10k/Local1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateInspect10kMemory1)->Name("StateInspect10k/Memory1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlanCheck10kLocal)->Name("PlanCheck10k/Local")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlanCheck10kMemory)->Name("PlanCheck10k/Memory")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlanCheck10kLocal1)->Name("PlanCheck10k/Local1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlanCheck10kMemory1)->Name("PlanCheck10k/Memory1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CompileAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CompileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateVerifyProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
#define MORVAK_LARGE_CASE(fn, name) \
  BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()
MORVAK_LARGE_CASE(StateVerifyLargeLocal, "StateVerifyLarge40/Local");
MORVAK_LARGE_CASE(StateVerifyLargeLocal2, "StateVerifyLarge40/Local2");
MORVAK_LARGE_CASE(StateVerifyLargeLocal1, "StateVerifyLarge40/Local1");
MORVAK_LARGE_CASE(StateVerifyLargeMemory, "StateVerifyLarge40/Memory");
MORVAK_LARGE_CASE(StateVerifyLargeMemory2, "StateVerifyLarge40/Memory2");
MORVAK_LARGE_CASE(StateVerifyLargeMemory1, "StateVerifyLarge40/Memory1");
#undef MORVAK_LARGE_CASE

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
