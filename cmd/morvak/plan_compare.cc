/*
 * Decodes a compiled plan and a trust bundle, admits the observation answers one by one, then
 * pairs effects with observations by exact resource string. planCompare runs in a fixed order
 * (options, plan, bundle, observations, matching, output) and returns at the first failure, so an
 * answer is written only after every input has been accepted. admitted does the work for one
 * answer file, using the verifier built from the bundle. Matching sets flags inside the answer
 * itself, and the counts, the verdict and the exit code are all derived from those flags.
 */
#include "cmd/morvak/plan_compare.h"

#include <optional>
#include <string_view>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/compiler/plan.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "platform/format.h"

namespace morvak::cli {
namespace {

inline constexpr FileDecoder<delivery::ObserverAnswer> kObserverAnswerFile{
    delivery::kMaxObservationDocumentBytes, delivery::CheckObserverAnswerSize, delivery::DecodeObserverAnswer};

// The answer's observation, once its attestation verifies under verifier as
// an observer's; the refusal written otherwise.
std::optional<comparedObservation> admitted(const std::string& path, const delivery::Verifier& verifier, Output& err) {
  const auto file = readFile(path, err, kObserverAnswerFile);
  if (!file) return std::nullopt;
  const auto answer = kObserverAnswerFile.Decode(*file);
  if (!answer) {
    // The raw bytes go to misplacedDocument because decoding failed: a recognised document of
    // another kind is named ahead of the decode error, and otherwise the prefix is empty.
    refuse(err, "%sdecoding %s: %v", misplacedDocument(file->bytes, delivery::ObserverAnswer::kKind), path,
           answer.error());
    return std::nullopt;
  }
  // The identity is computed from the decoded observation, not taken from the attestation, so an
  // attestation made over another observation cannot match the payload below.
  const auto identity = delivery::RecordIdentityOf(answer->observation);
  if (!identity) {
    refuse(err, "identifying the observation in %s: %v", path, identity.error());
    return std::nullopt;
  }
  const delivery::RecordRef payload{std::string(delivery::Observation::kKind), *identity};
  // Kept mutable so that the role check can replace a success with its own failure; a failed
  // verification keeps its original cause.
  Status proven = verifier.VerifyAttestation(payload, answer->attestation);
  // A verifying signature in another role proves only that role's key
  // signed: an observation counts only as an observer's.
  if (proven && answer->attestation.spec.role != kObserverRole) {
    proven = Failf("the attestation is signed as %q, not as %q", answer->attestation.spec.role, kObserverRole);
  }
  if (!proven) {
    refuse(err, "the observation in %s does not verify: %v", path, proven.error());
    return std::nullopt;
  }
  const delivery::ObservationSpec& spec = answer->observation.spec;
  return comparedObservation{spec.observer, spec.resource, spec.check, false};
}

}  // namespace

int planCompare(Words words, Output& out, Output& err) {
  std::string planPath, bundlePath;
  repeatedFileFlag observationPaths;
  OptionSet set("plan compare");
  set.Text("plan", &planPath, "FILE", "the compiled plan to compare against");
  set.Text("bundle", &bundlePath, "FILE", "trust bundle every observation must verify against");
  set.Var("observation", &observationPaths, "FILE",
          "an observer answer file, as `observation observe` writes it (not the attestation alone that `observation attest` writes), repeatable");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (!positional->empty()) return verbUsage(err, "plan", "compare");
  // The pairs are checked in order and an empty value counts as missing, so with both absent the
  // plan is the one named.
  if (!requireFlags(err, {{"plan", planPath}, {"bundle", bundlePath}})) return kExitUsage;

  const auto planFile = readFile(planPath, err, kRecordFile);
  if (!planFile) return kExitRefused;
  const auto planRecord = kRecordFile.Decode(*planFile);
  if (!planRecord) {
    return refuse(err, "%sdecoding plan: %v", misplacedDocument(planFile->bytes, delivery::Plan::kKind),
                  planRecord.error());
  }
  // Decoding accepts records of other kinds too, so the kind needs its own check.
  const auto* plan = delivery::recordAs<delivery::Plan>(*planRecord);
  if (plan == nullptr) return refuse(err, "this is a %s, not a delivery plan", kindOf(*planRecord->record));

  const auto bundleFile = readFile(bundlePath, err, kRecordFile);
  if (!bundleFile) return kExitRefused;
  const auto bundleRecord = kRecordFile.Decode(*bundleFile);
  if (!bundleRecord) {
    return refuse(err, "%sdecoding trust bundle: %v",
                  misplacedDocument(bundleFile->bytes, delivery::TrustBundle::kKind), bundleRecord.error());
  }
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*bundleRecord);
  if (bundle == nullptr) return refuse(err, "expected a TrustBundle, got %s", kindOf(*bundleRecord->record));
  const auto verifier = delivery::NewVerifier(*bundle);
  if (!verifier) return refuse(err, "building verifier: %v", verifier.error());

  planCompareResult answer;
  answer.planIdentity = planRecord->identity;
  // One row per effect in stage order: a resource named in two stages gives two rows.
  for (const delivery::PlanStage& stage : plan->spec.stages) {
    for (const delivery::EffectSpec& effect : stage.effects) {
      answer.effects.push_back({stage.id, effect.kind, effect.resource, false});
    }
  }
  for (const std::string& path : observationPaths.values()) {
    auto observation = admitted(path, *verifier, err);
    if (!observation) return kExitRefused;
    answer.observations.push_back(*std::move(observation));
  }

  // No early exit from either loop: one observation may match several effects, and the reverse.
  // Effects on svc:a, svc:a and svc:b with one observation of svc:a leave one effect unmatched and
  // no observation unmatched.
  for (comparedEffect& effect : answer.effects) {
    for (comparedObservation& observation : answer.observations) {
      if (effect.resource != observation.resource) continue;
      effect.matched = true;
      observation.matched = true;
    }
  }
  for (const comparedEffect& effect : answer.effects) answer.unmatchedEffects += effect.matched ? 0 : 1;
  for (const comparedObservation& o : answer.observations) answer.unmatchedObservations += o.matched ? 0 : 1;
  // Unmatched effects do not count against the plan: three effects and no observations still give
  // "clean".
  answer.verdict = answer.unmatchedObservations == 0 ? "clean" : "outside-plan";

  // A failed write decides the exit code before the verdict does.
  const int written = emit(out, err, answer);
  if (written != kExitOk) return written;
  return answer.unmatchedObservations == 0 ? kExitOk : kExitRefused;
}

}  // namespace morvak::cli
