// Fuzzes the verifier over decoded bundles, records and attestations, the
// input's bytes mutated as they stand (fuzz/verifier_check.h has the input
// layout and the properties). Any change inside a document breaks its
// digests, so this mostly reaches the readers and the first identity
// checks; verifier_structured_fuzz reaches the trust rules behind them.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/verifier_check.h"
#include "testsupport/seeds.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morvak::fuzz::writeSeedsIfAsked(*argc, *argv, morvak::delivery::fixture::scenarioSeeds);
  // As in verifier_structured_fuzz: the entropic bookkeeping outweighs the run.
  morvak::fuzz::defaultFlags(argc, argv, {"-entropic=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvak::fuzz::checkScenario(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
