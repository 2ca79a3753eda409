/*
 * Decodes the present world from a document and judges a stored check against it.
 * DecodeCheckEnvironment bounds the size, parses, checks version and kind, then applies the
 * subject, state and observation rules before moving the parts out. LiveCheckStatus looks at the
 * plan's presence first, then calls IsStale, and falls back to the status stored in the check.
 * IsStale returns at the first difference, so later comparisons, and the work of deriving
 * identities for them, may not run.
 */
#include "delivery/ledger/check_status.h"

#include <unordered_set>

#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// The first eight characters (code points, so a cut never splits one) and
// the ellipsis, which is added even to a shorter text.
std::string shortened(std::string_view text) {
  std::size_t end = 0;
  int characters = 0;
  while (end < text.size()) {
    const auto byte = static_cast<unsigned char>(text[end]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop stops at
    // the ninth leading byte, so the tail of the eighth character is kept: with nine two-byte
    // characters the cut falls at byte 16.
    if ((byte & 0xC0) != 0x80) {
      if (characters == 8) break;
      ++characters;
    }
    ++end;
  }
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

std::string changedFrom(std::string_view what, std::string_view before, std::string_view now) {
  return std::string(what) + " changed from " + shortened(before) + " to " + shortened(now);
}

}  // namespace

Status CheckCheckEnvironmentSize(std::int64_t size) {
  return CheckDocumentBound("check environment", size, kMaxCheckEnvironmentBytes);
}

Result<CheckEnvironment> DecodeCheckEnvironment(std::string_view data) {
  // The size is tested before parsing, so an empty or oversized input never reaches the JSON
  // reader.
  MORVAK_TRY(CheckCheckEnvironmentSize(static_cast<std::int64_t>(data.size())));
  auto document = strictDecode<CheckEnvironmentDocument>(data);
  if (!document) return Failf("decoding check environment: %w", document.error());
  if (document->apiVersion != kSchemaVersion) {
    return refuseUnsupported("check environment apiVersion", document->apiVersion, kSchemaVersion);
  }
  if (document->kind != CheckEnvironmentDocument::kKind) {
    return refuseUnsupported("check environment kind", document->kind, CheckEnvironmentDocument::kKind);
  }
  CheckEnvironmentSpec& spec = document->spec;
  MORVAK_TRY(validateSubject(spec.subject));
  MORVAK_TRY(validateStateProjection(spec.state));
  // Null is refused here while an empty array passes; a missing member has already been refused by
  // the strict decoder.
  if (spec.observations.is_null()) return Failf("check environment observations must be an explicit array");
  for (std::size_t i = 0; i < spec.observations.size(); ++i) {
    // Encoding is used for its rule checks and the bytes are dropped. The index in the message
    // counts from zero, so a bad second element is reported as 1.
    if (auto encoded = EncodeRecord(&spec.observations[i]); !encoded) {
      return Failf("check environment observation %d is invalid: %w", i, encoded.error());
    }
  }
  return CheckEnvironment{std::move(spec.subject), std::move(spec.state), std::move(spec.observations)};
}

Staleness IsStale(std::string_view engine, const json::List<Observation>& observations, const DeliveryCheck& check,
                  const Subject& subject, const StateProjection& state, const Policy& policy) {
  const DeliveryCheckSpec& c = check.spec;
  const Subject& was = c.subject;
  auto stale = [](std::string reason) { return Staleness{true, std::move(reason)}; };

  if (c.schema != kSchemaVersion) {
    return stale("check schema " + c.schema + " is not the current " + std::string(kSchemaVersion));
  }
  if (c.engine != engine) return stale("planner engine changed");
  if (was.repository != subject.repository) return stale("subject repository changed");
  if (was.scope != subject.scope) return stale("subject scope changed");
  if (was.protectedRef != subject.protectedRef) return stale("subject protected ref changed");
  if (was.pullRequest != subject.pullRequest) {
    return stale(Sprintf("subject pull request changed from %d to %d", was.pullRequest, subject.pullRequest));
  }
  if (was.baseCommit != subject.baseCommit) return stale(changedFrom("base commit", was.baseCommit, subject.baseCommit));
  if (was.headCommit != subject.headCommit) return stale(changedFrom("head commit", was.headCommit, subject.headCommit));
  // The base tree follows from the base commit and is not compared.
  if (was.headTree != subject.headTree) return stale("head tree changed");
  if (was.resultTree != subject.resultTree) return stale("result tree changed");

  // Derived after the subject comparisons, so a policy that cannot be encoded is reported only
  // when those found no difference.
  auto policyIdentity = PolicyIdentity(policy);
  if (!policyIdentity) return stale("delivery policy identity cannot be derived: " + policyIdentity.error().message());
  if (c.policyRef.identity != *policyIdentity) return stale("delivery policy changed");

  const StateProjectionSpec& now = state.spec;
  if (c.activePolicy != now.activePolicy) return stale("state active policy changed");
  if (c.stateGeneration != now.generation) {
    return stale(Sprintf("state generation changed from %d to %d", c.stateGeneration, now.generation));
  }
  if (c.transition != now.transition) return stale("state transition changed");

  // A check without references skips the cost of identifying the observations.
  if (!c.observationRefs.empty()) {
    // A set makes repeats harmless and lets references be looked up without rescanning the
    // observations.
    std::unordered_set<std::string> atHand;
    atHand.reserve(observations.size());
    for (const Observation& o : observations) {
      // One that cannot be identified cannot be the one a reference names.
      if (auto identity = RecordIdentityOf(o)) atHand.insert(std::move(*identity));
    }
    // References are tried in the check's order and matched by identity alone; the kind is not
    // compared.
    for (const RecordRef& ref : c.observationRefs) {
      if (!atHand.contains(ref.identity)) {
        return stale("required observation " + shortened(ref.identity) + " is no longer present");
      }
    }
  }
  return {};
}

CheckStatus LiveCheckStatus(bool planPresent, std::string_view engine, const json::List<Observation>& observations,
                            const DeliveryCheck& check, const Subject& subject, const StateProjection& state,
                            const Policy& policy) {
  // Both conditions are needed: a refused check that does name a plan still depends on it and
  // becomes invalidated when it is absent.
  const bool namesNoPlan = check.spec.status == kCheckRefused && check.spec.planRef.identity == kNoPlan;
  if (!planPresent && !namesNoPlan) return CheckStatus(kCheckInvalidated);
  if (IsStale(engine, observations, check, subject, state, policy).stale) return CheckStatus(kCheckStale);
  return check.spec.status;
}

MORVAK_JSON_INSTANTIATE(CheckEnvironmentSpec, CheckEnvironmentDocument)

}  // namespace morvak::delivery
