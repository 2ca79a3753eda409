// The morvak program as a whole process, beside /bin/true on the same
// machine in the same run: what a user waits for is start-up, one verb and
// exit, and the /bin/true figure is the floor of starting any process
// (goal for `version` and `record verify`: within 2 times it).
// `plan verify` reads the worked example's docs-only plan, compiled here
// first; `record verify` proves the worked example's genesis trust bundle
// by its trust-root attestation, both made here first as examples/run.sh
// makes them (trust build, then trust attest with the example signer).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_main.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/strict.h"
#include "delivery/records/trust.h"
#include "platform/named_file.h"
#include "platform/subprocess.h"
#include "testsupport/trust_files.h"

namespace morvak {
namespace {

void runOnce(benchmark::State& state, const std::string& program, const std::vector<std::string>& args,
             int wantExit) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = std::vector<std::string>{};
  for (auto _ : state) {
    auto r = RunProcess(spec);
    if (!r || r->exit_status != wantExit) {
      state.SkipWithError((program + " did not run as expected").c_str());
      return;
    }
    benchmark::DoNotOptimize(r->out.data());
  }
}

void BM_TrueProcess(benchmark::State& state) { runOnce(state, "/bin/true", {}, 0); }
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond);

void BM_MorvakVersion(benchmark::State& state) { runOnce(state, MORVAK_BINARY_VALUE, {"version"}, 0); }
BENCHMARK(BM_MorvakVersion)->Unit(benchmark::kMillisecond);

// The small plan's file, written once; "" when it cannot be made.
const std::string& smallPlan() {
  static const std::string path = [] {
    const std::string examples = MORVAK_EXAMPLES_DIR_VALUE;
    auto read = [](const std::string& path) {
      auto file = ReadNamedFile(path, std::size_t{1} << 24);
      return file ? std::move(file->bytes) : std::string();
    };
    auto policy = delivery::DecodePolicy(read(examples + "/operator/policy.json"));
    auto input = delivery::DecodeCompileInput(read(examples + "/changes/docs-only.json"));
    if (!policy || !input) return std::string();
    auto compiler = delivery::NewCompiler(std::string(64, 'a'), {}, *policy);
    if (!compiler) return std::string();
    auto result = compiler->Compile(*input);
    if (!result) return std::string();
    std::string file = "/tmp/morvak-cli-bench-plan-" + std::to_string(::getpid()) + ".json";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return std::string();
    const bool ok = std::fwrite(result->canonical.data(), 1, result->canonical.size(), f) == result->canonical.size();
    if (std::fclose(f) != 0 || !ok) return std::string();
    return file;
  }();
  return path;
}

// The example's trust bundle and its trust-root attestation, written once;
// empty paths when they cannot be made.
struct ExampleBundle {
  std::string bundle;
  std::string attestation;
};

const ExampleBundle& exampleBundle() {
  static const ExampleBundle made = []() -> ExampleBundle {
    const std::string examples = MORVAK_EXAMPLES_DIR_VALUE;
    auto run = [](std::vector<std::string> args, std::vector<std::string> env) -> std::optional<std::string> {
      ProcessSpec spec;
      spec.program = MORVAK_BINARY_VALUE;
      spec.args = std::move(args);
      spec.env = std::move(env);
      auto r = RunProcess(spec);
      if (!r || r->exit_status != 0) return std::nullopt;
      return std::move(r->out);
    };
    auto write = [](const std::string& path, const std::string& bytes) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) return false;
      const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      return std::fclose(f) == 0 && ok;
    };
    std::vector<std::string> build = {"trust", "build", "--scope", "shop.prod"};
    for (const std::string& role : testsupport::AllSignerRoles()) {
      build.push_back("--pubkey");
      build.push_back(role + "=" + examples + "/keys/" + role + ".pub");
    }
    const auto draft = run(build, {});
    if (!draft) return {};
    auto bundle = delivery::strictDecode<delivery::TrustBundle>(*draft);
    if (!bundle || bundle->spec.epochs.size() != 1) return {};
    std::string keyId;
    for (const auto& k : bundle->spec.epochs[0].keys) {
      if (k.role == "trust-root") keyId = k.keyId;
    }
    const std::string stem = "/tmp/morvak-cli-bench-bundle-" + std::to_string(::getpid());
    ExampleBundle out{stem + ".json", stem + ".attestation.json"};
    if (!write(out.bundle, *draft)) return {};
    const auto attested = run({"trust", "attest", "--epoch", bundle->spec.epochs[0].epoch, "--key-id", keyId,
                               "--signer", examples + "/keys/sign-as-trust-root", out.bundle},
                              {"MORVAK_KEY_SIGNER=" + std::string(MORVAK_KEY_SIGNER_VALUE)});
    if (!attested || !write(out.attestation, *attested)) {
      std::remove(out.bundle.c_str());
      return {};
    }
    return out;
  }();
  return made;
}

void BM_MorvakRecordVerify(benchmark::State& state) {
  const ExampleBundle& b = exampleBundle();
  if (b.bundle.empty()) {
    state.SkipWithError("the example trust bundle could not be made");
    return;
  }
  runOnce(state, MORVAK_BINARY_VALUE, {"record", "verify", b.bundle, b.bundle, b.attestation}, 0);
}
BENCHMARK(BM_MorvakRecordVerify)->Unit(benchmark::kMillisecond);

void BM_MorvakPlanVerify(benchmark::State& state) {
  if (smallPlan().empty()) {
    state.SkipWithError("the example plan could not be compiled");
    return;
  }
  runOnce(state, MORVAK_BINARY_VALUE, {"plan", "verify", smallPlan()}, 0);
}
BENCHMARK(BM_MorvakPlanVerify)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  const int rc = morvak::bench::Main(argc, argv);
  if (!morvak::smallPlan().empty()) std::remove(morvak::smallPlan().c_str());
  for (const std::string& made : {morvak::exampleBundle().bundle, morvak::exampleBundle().attestation}) {
    if (!made.empty()) std::remove(made.c_str());
  }
  return rc;
}
