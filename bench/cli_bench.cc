// The morvak program as a whole process, beside /bin/true on the same
// machine in the same run: what a user waits for is start-up, one verb and
// exit, and the /bin/true figure is the floor of starting any process.
// `plan verify` reads the worked example's docs-only plan, compiled here
// first.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "delivery/compiler/derive.h"
#include "delivery/compiler/plan.h"
#include "delivery/declarations/policy.h"
#include "platform/named_file.h"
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
  return rc;
}
