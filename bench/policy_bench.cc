// The cost of the policy rules beside the cost of reading the document, on
// valid policies just under the 1048576-byte document bound: 256 observers,
// 3000 (/3000) or 300 (/300) prefixes in each of the no-effect, authority and
// materializer lists, and as many actions as fit, each action with typed
// inputs and outputs, permissions and effect templates that reach an
// observer.
//
//   ReadOnly           strictDecode<Policy>: the strict reader alone.
//   DecodeAndValidate  DecodePolicy: the size rule, the same read, then
//                      validatePolicy.
//   ValidateOnly       validatePolicy over the value already read.
//
// The rules are linear in the document; ValidateOnly should stay at or below
// ReadOnly. The MB/s column counts document bytes. Before anything is timed
// the document must decode and validate, else the program aborts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench/bench_main.h"
#include "delivery/declarations/policy.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "platform/allocator.h"

namespace morvak {
namespace {

using delivery::ActionPolicy;
using delivery::EffectProof;
using delivery::FieldPolicy;
using delivery::ObserverPolicy;
using delivery::Policy;

constexpr int kObservers = 256;

// n in decimal, zero-padded to width digits, so every entry of a list
// encodes to one length.
std::string padded(int n, std::size_t width) {
  std::string digits = std::to_string(n);
  return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

std::string executor(int n) { return "sha256:" + padded(n + 1, 8) + std::string(56, 'a'); }
std::string observerId(int n) { return "observer-" + padded(n, 3); }

FieldPolicy field(std::string name, std::string type, std::string binding, std::string role, bool fixed,
                  std::int64_t maxBytes = 0, std::int64_t maxItems = 0, std::int64_t maxItemBytes = 0) {
  return {std::move(name), std::move(type), std::move(binding), std::move(role), fixed, fixed, false,
          maxBytes,        maxItems,        maxItemBytes};
}

ActionPolicy action(int n) {
  const std::string observer = observerId(n % kObservers);
  ActionPolicy a;
  a.id = "action-" + padded(n, 5);
  a.componentTypes = {"service", "job"};
  a.provider = "provider";
  a.executor = executor(n);
  a.credentialClass = "deployer";
  a.inputs = {field("source", "git-object", "subject-head", "source", true),
              field("image", "digest", "plan", "artifact", true),
              field("token", "secret-ref", "plan", "secret-reference", true, 256),
              field("version", "semver", "coordinate", "coordinate", true),
              field("note", "string", "plan", "value", false, 1024)};
  a.outputs = {field("release", "digest", "provider", "evidence", true),
               field("notes", "string-list", "provider", "value", false, 4096, 16, 256)};
  a.permissions = {{"kube:cluster-" + padded(n, 5), {"update", "get"}}, {"kube:shared", {"get"}}};
  a.effectKinds = {"update", "create"};
  const delivery::ProofExpectation image{"input", "digest", "", "image"};
  a.effectPredicates = {EffectProof{"update", observer, "manifest", image}};
  a.effectProofs = {EffectProof{"update", observer, "manifest", image},
                    EffectProof{"create", observer, "status", {"literal", "string", "success", ""}}};
  a.resourcePrefixes = {"kube:cluster-" + padded(n, 5), "kube:shared"};
  a.secretPrefixes = {"vault:deploy"};
  a.lockPrefixes = {"lock:cluster-" + padded(n, 5)};
  a.observerIds = {observer};
  a.retryClass = "standard";
  a.timeoutSeconds = 600;
  return a;
}

Policy policyWith(int prefixes, int actions) {
  Policy p;
  p.apiVersion = "morvak/v1alpha2";
  p.kind = "DeliveryPolicy";
  auto& s = p.spec;
  s.catalogPath = ".morvak/catalog";
  s.unknownChanges = "refuse";
  s.noEffectPrefixes = json::List<std::string>::Empty();
  s.authorityPrefixes = json::List<delivery::AuthorityPrefix>::Empty();
  s.materializerPaths = json::List<std::string>::Empty();
  // Descending, so the sorted copy of the authority prefixes has work to do.
  for (int i = prefixes - 1; i >= 0; --i) {
    s.noEffectPrefixes.push_back("docs/area-" + padded(i, 5));
    s.authorityPrefixes.push_back({"authority/area-" + padded(i, 5), "policy", "platform"});
    s.materializerPaths.push_back("generated/area-" + padded(i, 5));
  }
  s.policySnapshot = {"platform", "publish", "policy"};
  s.actions = json::List<ActionPolicy>::Empty();
  for (int i = 0; i < actions; ++i) s.actions.push_back(action(i));
  s.observers = json::List<ObserverPolicy>::Empty();
  for (int i = 0; i < kObservers; ++i) {
    s.observers.push_back({observerId(i),
                           executor(100000 + i),
                           {{"manifest", "digest", "immutable"},
                            {"status", "string", "live-read"},
                            {"tag", "string", "live-read"},
                            {"branch", "git-object", "live-read"}},
                           {"oci:registry-" + padded(i, 3), "forge:repo-" + padded(i, 3)}});
  }
  s.versionPolicies = {{"semver", "semver"}, {"counter", "counter"}};
  s.bootstrapGroups = {{"core", {"db", "api"}}};
  s.trustedArtifacts = json::List<delivery::RecordRef>::Empty();
  s.limits = delivery::kHardLimits;
  return p;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "policy_bench: %s\n", what.c_str());
  std::abort();
}

std::size_t encodedSize(const Policy& p) {
  auto bytes = delivery::canonicalJSON(p);
  if (!bytes) die(bytes.error().message());
  return bytes->size();
}

// The largest document of this shape within the bound, with prefixes
// entries in each prefix list. Actions all encode to one length, so two
// sizes give the rest.
std::string makeDocument(int prefixes) {
  const std::size_t one = encodedSize(policyWith(prefixes, 1));
  const std::size_t each = encodedSize(policyWith(prefixes, 2)) - one;
  const int actions = 1 + static_cast<int>((delivery::kMaxPolicyBytes - one) / each);
  auto text = delivery::canonicalJSON(policyWith(prefixes, actions));
  if (!text) die(text.error().message());
  if (auto decoded = delivery::DecodePolicy(*text); !decoded) die(decoded.error().message());
  std::fprintf(stderr, "policy document /%d: %zu bytes, %d actions, %d prefixes in each of three lists\n", prefixes,
               text->size(), actions, prefixes);
  return *text;
}

// Prefix-heavy (3000 per list) and action-heavy (300 per list).
constexpr int kManyPrefixes = 3000;
constexpr int kFewPrefixes = 300;

const std::string& document(int prefixes) {
  static const std::string many = makeDocument(kManyPrefixes);
  static const std::string few = makeDocument(kFewPrefixes);
  return prefixes == kManyPrefixes ? many : few;
}

void ReadOnly(benchmark::State& state) {
  const std::string& bytes = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto p = delivery::strictDecode<Policy>(bytes);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void DecodeAndValidate(benchmark::State& state) {
  const std::string& bytes = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto p = delivery::DecodePolicy(bytes);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void ValidateOnly(benchmark::State& state) {
  const std::string& bytes = document(static_cast<int>(state.range(0)));
  auto p = delivery::strictDecode<Policy>(bytes);
  if (!p) die(p.error().message());
  for (auto _ : state) {
    auto valid = delivery::validatePolicy(*p);
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(ReadOnly)->Arg(kManyPrefixes)->Arg(kFewPrefixes)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeAndValidate)->Arg(kManyPrefixes)->Arg(kFewPrefixes)->Unit(benchmark::kMillisecond);
BENCHMARK(ValidateOnly)->Arg(kManyPrefixes)->Arg(kFewPrefixes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvak

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  morvak::document(morvak::kManyPrefixes);
  return morvak::bench::Main(argc, argv);
}
