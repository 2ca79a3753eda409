// The Markdown view of a plan at the stage ceiling (8192 stages over 1024
// components, each stage with a need, an effect, a predicate, a permission
// and on every eighth stage a final proof: about 8 MB of canonical JSON),
// beside the raw costs underneath it.
//
//   RenderCeiling/1048576  RenderMarkdown at the view ceiling. The view of
//                          8192 stages is past 1 MiB, so this writes up to
//                          1048576 bytes and then refuses.
//   RenderCeiling/64       the same plan with a 64-byte limit: refused in the
//                          header's first line.
//   RenderFits             RenderMarkdown of the longest prefix of those
//                          stages whose view fits in 1048576 bytes.
//   Identity/ceiling       what every render of the ceiling plan does before
//                          it writes a byte: the canonical size bound, then
//                          canonicalDigest to prove the identity.
//   Identity/fits          the same for the plan of RenderFits.
//   AppendView             std::string appends of RenderFits's finished view,
//                          line by line: the floor of writing the text.
//
// The identity is taken over the whole plan whatever the limit, so a render
// costs at least its Identity. Read Render minus Identity as the view's own
// cost: about nothing at 64 bytes, the writing of 1 MiB at 1048576, to set
// against AppendView. Before anything is timed both ceiling renders must
// refuse with the overflow message and RenderFits must succeed, else the
// program aborts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench/bench_main.h"
#include "delivery/compiler/plan.h"
#include "delivery/compiler/render.h"
#include "delivery/json/canonical.h"
#include "platform/allocator.h"

namespace morvak {
namespace {

using namespace delivery;

constexpr int kStages = 8192;
constexpr int kComponents = 1024;
constexpr std::int64_t kViewCeiling = 1048576;
constexpr std::int64_t kTiny = 64;

void Fail(const std::string& what) {
  std::fprintf(stderr, "render_bench: %s\n", what.c_str());
  std::abort();
}

std::string padded(int n, std::size_t width) {
  std::string digits = std::to_string(n);
  return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

std::string component(int n) { return "svc-" + padded(n, 4); }
std::string stageId(int n) { return component(n % kComponents) + "/s" + padded(n / kComponents, 2); }

ValueExpression literal(std::string type, std::string value) {
  return ValueExpression{"literal", std::move(type), std::move(value), "", ""};
}

PlanStage stageOf(int n) {
  PlanStage s;
  s.id = stageId(n);
  s.component = component(n % kComponents);
  s.action = "deploy";
  s.provider = "cloud";
  s.executor = "sha256:" + padded(n + 1, 8) + std::string(56, 'a');
  s.executorArtifact = RecordRef{"TrustedArtifact", padded(n + 1, 8) + std::string(56, 'b')};
  s.credentialClass = "deployer";
  s.needs = n < kComponents ? json::List<std::string>::Empty() : json::List<std::string>{stageId(n - kComponents)};
  s.inputs = json::List<InputBinding>::Empty();
  s.outputs = json::List<FieldPolicy>::Empty();
  s.locks = json::List<std::string>::Empty();
  s.permissions = {PermissionGrant{"b:" + s.id, {"read", "write"}}};
  s.effects = {EffectSpec{"update", "b:" + s.id, "roll out the *new* image_ref"}};
  s.predicates = {CheckSpec{"registry", "image", "img:" + s.id, "immutable",
                            ValueExpression{"output", "digest", "", s.id, "image"}}};
  // A final proof on every eighth stage keeps the plan under the record bound.
  s.postconditions = n % 8 == 0 ? json::List<CheckSpec>{CheckSpec{"cloud", "bucket", "b:" + s.id, "live-read",
                                                                   literal("string", "ready")}}
                                : json::List<CheckSpec>::Empty();
  s.resolvesDebt = json::List<std::string>::Empty();
  s.retryClass = "safe";
  s.timeoutSeconds = 600;
  return s;
}

Plan planOf(int stages) {
  Plan plan;
  plan.apiVersion = "morvak/v1alpha2";
  plan.kind = "DeliveryPlan";
  PlanSpec& p = plan.spec;
  p.subject = Subject{"acme/shop", "prod", "main", 42, std::string(40, 'b'), std::string(40, 'c'),
                      std::string(40, 'd'), std::string(40, 'e'), std::string(40, 'e')};
  p.engine = std::string(64, '1');
  p.baseCatalog = std::string(64, '2');
  p.headCatalog = std::string(64, '3');
  p.activePolicy = std::string(64, '4');
  p.priorState = std::string(64, '5');
  p.statePrecondition = StatePrecondition{std::string(40, 'b'), std::string(40, 'b'), "none", true};
  p.changes = json::List<Change>::Empty();
  p.impact = json::List<ComponentImpact>::Empty();
  p.coordinateProposals = json::List<CoordinateProposal>::Empty();
  p.debt = json::List<DebtDisposition>::Empty();
  p.stages = json::List<PlanStage>::Empty();
  BlastRadius& b = p.blastRadius;
  for (auto* l : {&b.components, &b.creates, &b.updates, &b.replacements, &b.destroys}) l->SetPresent();
  b.permissions = json::List<PermissionUse>::Empty();
  for (int c = 0; c < kComponents && c < stages; ++c) {
    p.impact.push_back(ComponentImpact{component(c), true, true, false, {"changed path services/" + component(c)}});
    p.coordinateProposals.push_back(CoordinateProposal{component(c), "semver", "minor", "1.2.3", "1.3.0", {"image"}});
    b.components.push_back(component(c));
  }
  for (int n = 0; n < stages; ++n) {
    p.stages.push_back(stageOf(n));
    b.updates.push_back("b:" + p.stages.back().id);
    b.permissions.push_back(PermissionUse{p.stages.back().id, "b:" + p.stages.back().id, {"read", "write"}});
  }
  b.stages = stages;
  b.allocations = static_cast<std::int64_t>(p.coordinateProposals.size());
  return plan;
}

struct Fixture {
  Plan ceiling;
  std::string ceilingIdentity;
  Plan fits;
  std::string fitsIdentity;
  std::string fitsView;
};

std::string identityOf(const Plan& plan) {
  auto d = canonicalDigest(plan);
  if (!d) Fail("cannot digest the plan: " + d.error().message());
  return d->identity;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    f.ceiling = planOf(kStages);
    f.ceilingIdentity = identityOf(f.ceiling);
    for (std::int64_t limit : {kViewCeiling, kTiny}) {
      auto view = RenderMarkdown(f.ceilingIdentity, limit, f.ceiling);
      const std::string want =
          "delivery plan view exceeds " + std::to_string(limit) + " bytes; refusing to truncate";
      if (view || view.error().message() != want) {
        Fail("the ceiling plan must overflow at " + std::to_string(limit) +
             (view ? std::string(" but fits") : ": " + view.error().message()));
      }
    }
    // The longest stage prefix whose view fits, by bisection.
    int lo = 0, hi = kStages;
    while (lo < hi) {
      const int mid = (lo + hi + 1) / 2;
      const Plan plan = planOf(mid);
      if (RenderMarkdown(identityOf(plan), kViewCeiling, plan)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    f.fits = planOf(lo);
    f.fitsIdentity = identityOf(f.fits);
    auto view = RenderMarkdown(f.fitsIdentity, kViewCeiling, f.fits);
    if (!view) Fail("the fitting plan must render: " + view.error().message());
    f.fitsView = std::move(*view);
    std::fprintf(stderr, "render_bench: ceiling plan %zu canonical bytes; %d stages fit in a %zu-byte view\n",
                 canonicalDigest(f.ceiling)->bytes.size(), lo, f.fitsView.size());
    return f;
  }();
  return f;
}

void RenderCeiling(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(RenderMarkdown(f.ceilingIdentity, state.range(0), f.ceiling));
}

void RenderFits(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(RenderMarkdown(f.fitsIdentity, kViewCeiling, f.fits));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.fitsView.size()));
}

// The checks RenderMarkdown makes before it writes.
void Identity(benchmark::State& state, bool ceiling) {
  const Fixture& f = fixture();
  const Plan& plan = ceiling ? f.ceiling : f.fits;
  for (auto _ : state) {
    benchmark::DoNotOptimize(canonicalJSONSize(plan, kHardLimits.maxPlanBytes));
    benchmark::DoNotOptimize(canonicalDigest(plan));
  }
}

void AppendView(benchmark::State& state) {
  const std::string& text = fixture().fitsView;
  for (auto _ : state) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at) + 1;
      out.append(text, at, end - at);
      at = end;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(RenderCeiling)->Arg(kViewCeiling)->Arg(kTiny)->Unit(benchmark::kMicrosecond);
BENCHMARK(RenderFits)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Identity, ceiling, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Identity, fits, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(AppendView)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  morvak::fixture();
  return morvak::bench::Main(argc, argv);
}
