// `morvak observation observe` as a whole process, reading a branch head
// from the scripted server and signing it through the real-key custody
// signer, beside one run of that signer program alone on a signing input of
// the same size and of `morvak version` in the same run: what observe takes
// beyond the two is what the verb itself adds to its one signature (the
// read, the bundle, the encoding, starting the signer).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "platform/subprocess.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak {
namespace {

using delivery::fixture::SeedTrust;

struct World {
  testsupport::TempDir dir;
  SeedTrust trust{{"observer"}};
  testsupport::SignerKey key = testsupport::WriteSignerKey(
      dir, "observer", delivery::fixture::seed(SeedTrust::activeSeed("observer")));
  std::string keyId = delivery::fixture::keyFromSeed(SeedTrust::activeSeed("observer"), "observer").keyId;
  testsupport::ScriptedHTTPServer forge{testsupport::ScriptedAnswer::Json(
      200, R"({"name":"main","commit":{"id":")" + std::string(40, 'a') + R"(","message":"m"}})")};

  World() { dir.File("bundle.json", delivery::EncodeRecord(&trust.bundle)->bytes); }
};

World& world() {
  static World w;
  return w;
}

void runEach(benchmark::State& state, const ProcessSpec& spec) {
  for (auto _ : state) {
    auto r = RunProcess(spec);
    if (!r || r->exit_status != 0) {
      state.SkipWithError((spec.program + " did not run as expected: " + (r ? r->err : r.error().message())).c_str());
      return;
    }
    benchmark::DoNotOptimize(r->out.data());
  }
}

void BM_KeySignerAlone(benchmark::State& state) {
  World& w = world();
  const auto input = delivery::AttestationSigningInput({"Observation", std::string(64, 'c')}, "observer",
                                                       w.trust.active.epoch, w.keyId, 0);
  ProcessSpec spec;
  spec.program = w.key.signerPath;
  spec.env = std::vector<std::string>{};
  spec.stdin_data = HexEncode(*input) + "\n";
  runEach(state, spec);
}
BENCHMARK(BM_KeySignerAlone)->Unit(benchmark::kMillisecond);

// The program's own start-up and exit, which every verb pays once.
void BM_MorvakVersion(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = MORVAK_BINARY_VALUE;
  spec.args = {"version"};
  spec.env = std::vector<std::string>{};
  runEach(state, spec);
}
BENCHMARK(BM_MorvakVersion)->Unit(benchmark::kMillisecond);

void BM_ObservationObserve(benchmark::State& state) {
  World& w = world();
  ProcessSpec spec;
  spec.program = MORVAK_BINARY_VALUE;
  spec.args = {"observation", "observe", "--kind", "forgejo", "--observer", "forge", "--api-base",
               w.forge.base() + "/api/v1", "--token-env", "FORGE_TOKEN", "--bundle", w.dir.at("bundle.json"),
               "--epoch", w.trust.active.epoch, "--key-id", w.keyId, "--signer", w.key.signerPath,
               "branch-head", "acme/shop", "main"};
  spec.env = std::vector<std::string>{"FORGE_TOKEN=tok"};
  runEach(state, spec);
}
BENCHMARK(BM_ObservationObserve)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) { return morvak::bench::Main(argc, argv); }
