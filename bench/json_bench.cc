// Strict read plus canonical encode of an 8 MiB document of records: many
// small objects and strings. Reports bytes per second; asserts nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "delivery/canonical.h"
#include "delivery/record.h"

namespace morvak::delivery {
namespace {

struct BenchItem {
  std::string name;
  RecordRef ref;
  std::int64_t generation = 0;
  bool active = false;
  json::List<std::string> tags;
  MORVAK_JSON(BenchItem, name, ref, generation, active, tags)
};

struct BenchDoc {
  std::string apiVersion;
  json::List<BenchItem> items;
  MORVAK_JSON(BenchDoc, apiVersion, items)
};

std::string makeDocument(std::size_t target) {
  BenchDoc doc;
  doc.apiVersion = "morvak/v1alpha2";
  doc.items.SetPresent();
  std::size_t approx = 0;
  for (std::int64_t i = 0; approx < target; ++i) {
    BenchItem it;
    it.name = "component-" + std::to_string(i) + "/stage \xc3\xa9\"q\"";
    it.ref = {"DeliveryPlan", std::string(60, 'a') + std::to_string(1000 + i % 9000)};
    it.generation = i;
    it.active = i % 2 == 0;
    it.tags = {"alpha", "beta-" + std::to_string(i % 7), "gamma"};
    approx += 200;
    doc.items.push_back(std::move(it));
  }
  return *canonicalJSON(doc);
}

void BM_StrictReadCanonicalEncode(benchmark::State& state) {
  const std::string input = makeDocument(8 << 20);
  for (auto _ : state) {
    auto doc = strictDecode<BenchDoc>(input);
    auto bytes = canonicalJSON(*doc);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_StrictReadCanonicalEncode)->Unit(benchmark::kMillisecond);

void BM_ValidateDocument(benchmark::State& state) {
  const std::string input = makeDocument(8 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(validateCanonicalJSON(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ValidateDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak::delivery
