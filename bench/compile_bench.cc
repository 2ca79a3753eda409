// The whole compile of the largest input that compiles, and of one half its
// size, each beside the least any compile of those bytes costs. Read each
// figure as a ratio against its peer of the same run:
//
//   CompileFloor/<n>     the strict read of the input's bytes, their SHA-256
//                        and the canonical re-encode of what was read.
//   CompileLargest/<n>   reading the same bytes and compiling them (goal:
//                        within 4 times CompileFloor; the full size about 2
//                        times the half).
//
// The input is generated here: n components (1024 at most), each with one
// build stage, owning its own directory with 16 changed files in it, and
// ordering dependencies from each component to the next few, as many as
// fit the catalog's size bound.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "bench/bench_main.h"
#include "delivery/compiler/compiler.h"
#include "delivery/compiler/plan.h"
#include "delivery/json/canonical.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "testsupport/compiler_fixture.h"

namespace morvak {
namespace {

namespace fixture = delivery::fixture;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

constexpr int kChangesEach = 16;

std::string componentName(int i) { return Sprintf("c%04d", i); }

// The catalog of n components, each depending on the next `fanout`.
delivery::Catalog largeCatalog(int n, int fanout) {
  delivery::CatalogSpec spec;
  delivery::ComponentSpec platform = fixture::buildComponent("platform", {"platform"}, "platform");
  platform.stages = {fixture::buildStage("publish")};
  platform.bump = "none";
  for (int i = 0; i + 1 < n; ++i) {
    delivery::ComponentSpec c = fixture::buildComponent(componentName(i), {componentName(i)});
    c.bump = "none";
    c.versionPolicy = "counter";
    c.initial = "1";
    spec.components.push_back(std::move(c));
  }
  spec.components.push_back(std::move(platform));
  for (int i = 0; i + 1 < n; ++i) {
    for (int k = 1; k <= fanout && i + k + 1 < n; ++k) {
      spec.dependencies.push_back(fixture::dependency(Sprintf("d%04d-%02d", i, k), componentName(i),
                                                      componentName(i + k), "order-only", "none"));
    }
  }
  return fixture::fragmentCatalog(std::move(spec));
}

delivery::Compiler compiler() {
  auto c = delivery::NewCompiler(fixture::kEngine, fixture::trustedRegistry(), fixture::compilerPolicy());
  if (!c) die(c.error().message());
  return *std::move(c);
}

// The canonical bytes of the input of n components.
std::string inputBytes(const delivery::Compiler& c, int n, int fanout) {
  const delivery::Catalog catalog = largeCatalog(n, fanout);
  delivery::CompileInput in = fixture::compileInput(catalog, catalog, c.PolicyID());
  for (int i = 0; i + 1 < n; ++i) {
    in.spec.prior.spec.coordinates.push_back({componentName(i), "3"});
    for (int j = 0; j < kChangesEach; ++j) in.spec.changes.push_back(fixture::change(Sprintf("%s/f%02d", componentName(i), j)));
  }
  auto bytes = delivery::canonicalJSON(in);
  if (!bytes) die(bytes.error().message());
  return *std::move(bytes);
}

constexpr int kLargest = 1024;

// The most dependencies per component with which the largest input still
// compiles (the catalog's size bound ends it).
int largestFanout() {
  static const int fanout = [] {
    const delivery::Compiler c = compiler();
    for (int f = 0;; ++f) {
      auto decoded = delivery::DecodeCompileInput(inputBytes(c, kLargest, f));
      auto compiled = decoded ? c.Compile(*decoded) : std::unexpected(decoded.error());
      if (compiled) continue;
      if (f == 0) die(compiled.error().message());
      std::fprintf(stderr, "fanout %d (one more: %s)\n", f - 1, compiled.error().message().c_str());
      return f - 1;
    }
  }();
  return fanout;
}

// The input of n components at the largest input's fanout.
const std::string& input(int n) {
  static std::map<int, std::string> inputs;
  auto [it, fresh] = inputs.try_emplace(n);
  if (fresh) {
    it->second = inputBytes(compiler(), n, largestFanout());
    std::fprintf(stderr, "%d components: %zu input bytes\n", n, it->second.size());
  }
  return it->second;
}

void CompileFloor(benchmark::State& state) {
  const std::string& bytes = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = delivery::DecodeCompileInput(bytes);
    if (!value) die(value.error().message());
    auto digest = Sha256Hex(bytes);
    auto again = delivery::canonicalJSON(*value);
    if (!again || *again != bytes) die("the re-encode differs");
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void CompileLargest(benchmark::State& state) {
  const std::string& bytes = input(static_cast<int>(state.range(0)));
  const delivery::Compiler c = compiler();
  for (auto _ : state) {
    auto value = delivery::DecodeCompileInput(bytes);
    if (!value) die(value.error().message());
    auto result = c.Compile(*value);
    if (!result) die(result.error().message());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(CompileFloor)->Arg(kLargest / 2)->Arg(kLargest)->Unit(benchmark::kMillisecond);
BENCHMARK(CompileLargest)->Arg(kLargest / 2)->Arg(kLargest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
