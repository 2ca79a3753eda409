// The worked example's whole road (examples/run.sh: trust, plans, genesis
// import, state verify, plan check, check status, in two scopes) as a user
// runs it, beside the custody signer runs it contains, started alone the
// same number of times in the same run: what is not a signature should be a
// small part of the road.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "platform/subprocess.h"

namespace morvak {
namespace {

// The signatures the road makes: trust attest and plan attest, then in each
// of its two scopes genesis attest twice, genesis import twice and plan
// check twice.
constexpr int kRoadSignatures = 14;

const std::string kExamples = MORVAK_EXAMPLES_DIR_VALUE;

// What the road runs with: the built program, and the PATH it finds bash,
// jq, openssl and the coreutils on (the example's signers are openssl).
std::vector<std::string> roadEnvironment() {
  const char* path = std::getenv("PATH");
  return {"MORVAK=" + std::string(MORVAK_BINARY_VALUE), "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin")};
}

void BM_WholeRoad(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {kExamples + "/run.sh"};
  spec.env = roadEnvironment();
  for (auto _ : state) {
    auto r = RunProcess(spec);
    if (!r || r->exit_status != 0) {
      state.SkipWithError("the worked example did not run to its end");
      return;
    }
    benchmark::DoNotOptimize(r->out.data());
  }
}
BENCHMARK(BM_WholeRoad)->Unit(benchmark::kMillisecond);

// The same number of signatures by the example's planner signer, on a
// signing input of a plan attestation's size.
void BM_RoadSignaturesAlone(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = kExamples + "/keys/sign-as-planner";
  spec.env = roadEnvironment();
  spec.stdin_data = std::string(512, 'a') + "\n";
  for (auto _ : state) {
    for (int i = 0; i < kRoadSignatures; ++i) {
      auto r = RunProcess(spec);
      if (!r || r->exit_status != 0) {
        state.SkipWithError("the example signer did not sign");
        return;
      }
      benchmark::DoNotOptimize(r->out.data());
    }
  }
}
BENCHMARK(BM_RoadSignaturesAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
