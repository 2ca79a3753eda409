// The morvak program as a whole process, beside /bin/true on the same
// machine in the same run: what a user waits for is start-up, one verb and
// exit, and the /bin/true figure is the floor of starting any process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/allocator.h"
#include "platform/subprocess.h"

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

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
