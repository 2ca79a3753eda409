// The impact analysis at the policy ceilings: 1024 components, 8192
// dependencies and 16384 changed paths, with a propagation chain through
// 1023 components whose records are declared against the walk order, so each
// pass advances it by one component (about a thousand passes over the
// dependency union).
//
//   AnalyzeImpact  both catalog policy checks, the ownership and dependency
//                  unions, the path classification, the catalog and
//                  dependency diffs and the propagation to its fixed point.
//
// Before anything is timed the analysis must succeed, else the program
// aborts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_main.h"
#include "delivery/compiler/compiler.h"
#include "platform/allocator.h"
#include "testsupport/compiler_fixture.h"

namespace morvak {
namespace {

using namespace delivery;

constexpr int kComponents = 1024;
constexpr int kDependencies = 8192;
constexpr int kChanges = 16384;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "impact_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string name(const char* prefix, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix, n);
  return buf;
}

struct Fixture {
  Compiler compiler;
  Catalog catalog;
  CompileInput input;
};

const Fixture& fixtureAtCeilings() {
  static const Fixture f = [] {
    Fixture out;
    auto compiler = NewCompiler(fixture::kEngine, {}, fixture::compilerPolicy());
    if (!compiler) die(compiler.error().message());
    out.compiler = std::move(*compiler);

    Catalog c = fixture::compilerCatalog();
    c.spec.components = {c.spec.components[1]};  // platform, the snapshot's owner
    const int chained = kComponents - 1;
    for (int i = 0; i < chained; ++i) {
      c.spec.components.push_back(fixture::buildComponent(name("c", i), {"src/" + name("c", i)}));
    }
    // The chain c0 -> c1 -> ... with ids that fall as the chain goes on.
    int n = 0;
    for (int i = 0; i + 1 < chained; ++i, ++n) {
      c.spec.dependencies.push_back(
          fixture::dependency(name("p", chained - i), name("c", i), name("c", i + 1), "propagate", "patch"));
    }
    // Forward order-only records fill the union without making a cycle.
    for (int k = 2; n < kDependencies; ++k) {
      for (int i = 0; i + k < chained && n < kDependencies; ++i, ++n) {
        c.spec.dependencies.push_back(
            fixture::dependency(name("o", n), name("c", i), name("c", i + k), "order-only", "none"));
      }
    }
    out.catalog = canonicalCatalog(c);
    out.input = fixture::compileInput(out.catalog, out.catalog, out.compiler.policyID);
    for (int i = 0; i < kChanges; ++i) {
      // Every path under the chain's first component, so only propagation
      // reaches the others.
      out.input.spec.changes.push_back(fixture::change("src/" + name("c", 0) + "/" + name("f", i)));
    }
    auto probe = analyzeImpact(out.compiler, out.input, out.catalog, out.catalog);
    if (!probe) die(probe.error().message());
    if (probe->impact.size() != static_cast<std::size_t>(chained)) die("the chain did not reach every component");
    return out;
  }();
  return f;
}

void AnalyzeImpact(benchmark::State& state) {
  const Fixture& f = fixtureAtCeilings();
  for (auto _ : state) {
    auto a = analyzeImpact(f.compiler, f.input, f.catalog, f.catalog);
    benchmark::DoNotOptimize(a);
  }
}

BENCHMARK(AnalyzeImpact)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  morvak::fixtureAtCeilings();
  return morvak::bench::Main(argc, argv);
}
