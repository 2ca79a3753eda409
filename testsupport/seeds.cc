/*
 * Builds the seed records from the fixtures, signs them and turns them into the bytes that fuzz
 * targets start from. seedRecords is the root: recordSeeds encodes its records directly, while
 * seedScenarios adds a trust bundle and attestations to them, which scenarioSeeds and
 * attestationSeeds then encode. Nothing is cached, so each call builds its set anew. The names
 * given in seedRecords run through the derived sets as prefixes, so a rename there renames the
 * seeds made from it.
 */
#include "testsupport/seeds.h"

#include <cstddef>

#include "delivery/declarations/catalog.h"
#include "delivery/json/canonical.h"
#include "testsupport/admission_fixture.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/check_fixture.h"
#include "testsupport/plan_record_fixture.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/run_records_fixture.h"
#include "testsupport/state_chain_fixture.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery::fixture {

// A kind without a registry row gives an empty list, the same as a row without roles;
// seedScenarios would then sign nothing for that kind.
std::vector<std::string> requiredRoles(std::string_view kind) {
  const ledgerKind* row = findLedgerKind(kind);
  return row == nullptr ? std::vector<std::string>{} : std::vector<std::string>(row->roles.begin(), row->roles.end());
}

// Only the status varies between calls. The digests are one letter repeated to the full 64 digits,
// so they have the right form without being the hash of anything.
TrustedArtifact seedArtifact(std::string status) {
  TrustedArtifact a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "TrustedArtifact";
  a.spec.coordinate = "registry.example.com/morvak/runner";
  a.spec.digest = "sha256:" + std::string(64, 'a');
  a.spec.provenance = {"1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c", "acme/runner", "sha256:" + std::string(64, 'b'),
                       std::string(64, 'c')};
  a.spec.supportedSchemas = {"morvak/v1alpha2"};
  a.spec.status = std::move(status);
  return a;
}

// A name must begin with the slug of its record's kind, since the seeds' test derives the expected
// kind from it, and must be unique, since the seed sets are maps.
std::vector<std::pair<std::string, std::unique_ptr<Record>>> seedRecords() {
  const SeedTrust trust(requiredRoles(TrustTransition::kKind));
  std::vector<std::pair<std::string, std::unique_ptr<Record>>> out;
  // Taking the record by value as auto keeps its concrete type for make_unique and leaves the
  // caller's object intact, so rotation can still be copied after it was added.
  auto add = [&](std::string name, auto record) {
    out.emplace_back(std::move(name), std::make_unique<decltype(record)>(std::move(record)));
  };
  // This bundle holds the genesis epoch alone. It is a seed itself and also the bundle that the
  // rotation below starts from.
  const TrustBundle single = bundleOf({epochOf("genesis", "active", {keyFromSeed(1, "trust-root")})});
  add("trust-bundle", trust.bundle);
  add("trust-bundle-single", single);
  add("trust-transition-genesis", genesisTransition());
  TrustTransition rotation;
  rotation.apiVersion = "morvak/v1alpha2";
  rotation.kind = "TrustTransition";
  // The values are positional and run in pairs from old to new: the single bundle to the full one
  // by identity, then the retained epoch to the active one.
  rotation.spec = {kScope,
                   kTransitionId,
                   {"TrustBundle", RecordIdentityOf(single).value()},
                   {"TrustBundle", RecordIdentityOf(trust.bundle).value()},
                   trust.retained.epoch,
                   trust.active.epoch,
                   "scheduled-rotation",
                   "none"};
  add("trust-transition-rotation", rotation);
  // Differs from the rotation only in its reason and in the incident it names; the bundles and
  // epochs stay the same.
  TrustTransition compromise = rotation;
  compromise.spec.reason = "suspected-compromise";
  compromise.spec.incident = std::string(64, 'd');
  add("trust-transition-compromise", compromise);
  add("trusted-artifact-pinned", seedArtifact("pinned"));
  add("trusted-artifact-candidate", seedArtifact("candidate"));
  add("repository-catalog", baseCatalog());
  add("repository-catalog-rich", richCatalog());
  add("delivery-policy", policyFixture());
  add("delivery-plan", richPlan());
  add("delivery-plan-minimal", minimalPlan());
  add("delivery-plan-null-lists", nullListsPlan());
  add("state-snapshot-genesis", genesisSnapshot());
  add("state-snapshot-later", laterSnapshot());
  add("state-transition-genesis", genesisStateTransition());
  add("state-transition-admission", admissionTransition());
  add("checkpoint", chainCheckpoint());
  add("delivery-run", deliveryRunFixture());
  add("stage-ticket", stageTicketFixture());
  add("attempt-receipt", attemptReceiptFixture());
  add("stage-result", stageResultFixture());
  add("stage-acceptance", stageAcceptanceFixture());
  add("completion-receipt", completionReceiptFixture());
  add("release-manifest", releaseManifestFixture());
  add("genesis-candidate", genesisCandidateFixture());
  add("genesis", genesisFixture());
  add("observation", observationFixture());
  add("delivery-check", checkFixture("final"));
  add("delivery-check-refused", checkFixture("refused"));
  add("admission", effectfulAdmission());
  add("admission-no-effect", noEffectAdmission());
  add("settlement-applied", appliedSettlement());
  add("settlement-recovered", recoveredSettlement());
  // The verb becomes part of a seed name, so it may hold only the characters allowed in one.
  for (const std::string& verb : recoveryVerbs()) add("recovery-record-" + verb, recoveryRecord(verb));
  return out;
}

std::vector<std::pair<std::string, Scenario>> seedScenarios() {
  std::vector<std::pair<std::string, Scenario>> out;
  for (auto& [name, record] : seedRecords()) {
    const RecordRef ref = RefTo(*record).value();
    const std::vector<std::string> roles = requiredRoles(ref.kind);
    // The trust is made anew for each record from the roles its kind requires, so the bundle's
    // keys fit the attestations signed below.
    const SeedTrust trust(roles);
    std::vector<Attestation> active;
    std::vector<Attestation> retained;
    for (const std::string& role : roles) {
      // Each role signs the same reference twice, once per epoch, and each epoch has its own key
      // seed for the role.
      active.push_back(attest(ref, role, trust.active.epoch, SeedTrust::activeSeed(role), defaultTerm(role)));
      retained.push_back(attest(ref, role, trust.retained.epoch, SeedTrust::retainedSeed(role), defaultTerm(role)));
    }
    // This scenario takes a clone because the record itself is moved into the plain scenario at
    // the end of the loop body; moving it earlier would leave nothing to clone.
    out.emplace_back(name + "-retained", Scenario{trust.bundle, record->clone(), std::move(retained)});
    if (name == "trust-transition-genesis") {
      // A controller key joins the active epoch, signing with a term other
      // than the default; the observer signs too.
      std::vector<TrustKey> keys(trust.active.keys.begin(), trust.active.keys.end());
      keys.push_back(keyFromSeed(SeedTrust::activeSeed("controller"), "controller"));
      const TrustEpoch wider = epochOf(trust.retained.epoch, "active", std::move(keys));
      // The wider epoch stands in for trust.active in this bundle, so the signatures must name
      // wider.epoch. Only the controller's key was added; the observer's has to be among the
      // active keys already.
      std::vector<Attestation> extra;
      for (const std::string& role : roles) {
        extra.push_back(attest(ref, role, wider.epoch, SeedTrust::activeSeed(role), defaultTerm(role)));
      }
      extra.push_back(attest(ref, "controller", wider.epoch, SeedTrust::activeSeed("controller"), 7));
      extra.push_back(attest(ref, "observer", wider.epoch, SeedTrust::activeSeed("observer"), 0));
      out.emplace_back(name + "-extra-roles",
                       Scenario{bundleOf({trust.revoked, trust.retained, wider}), record->clone(), std::move(extra)});
    }
    out.emplace_back(name, Scenario{trust.bundle, std::move(record), std::move(active)});
  }
  return out;
}

// Readers go by position: document 0 is the bundle, 1 the record, and the attestations follow from
// 2. Line feeds stand only between documents, because one at the end would be split off as an
// extra empty document.
std::string scenarioDocument(const Scenario& s) {
  std::string out = EncodeRecord(&s.bundle).value().bytes;
  out += '\n';
  out += EncodeRecord(s.record.get()).value().bytes;
  for (const Attestation& a : s.attestations) {
    out += '\n';
    out += EncodeAttestation(a).value();
  }
  return out;
}

// The views point into text, which must outlive them. There is one document more than there are
// line feeds: for "{}\n" the second round starts at 3, the end of the text, and adds an empty
// view.
std::vector<std::string_view> splitDocuments(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

SeedSet recordSeeds() {
  SeedSet out;
  // emplace keeps the first of two equal names, so a record added under a name already in use
  // would drop out of the set without a word.
  for (const auto& [name, record] : seedRecords()) out.emplace(name, EncodeRecord(record.get()).value().bytes);
  return out;
}

SeedSet attestationSeeds() {
  SeedSet out;
  for (const auto& [name, s] : seedScenarios()) {
    for (std::size_t i = 0; i < s.attestations.size(); ++i) {
      // The position and the role tell apart the attestations of one scenario, as in
      // "checkpoint-retained-0-" followed by the role.
      out.emplace(name + "-" + std::to_string(i) + "-" + s.attestations[i].spec.role,
                  EncodeAttestation(s.attestations[i]).value());
    }
  }
  return out;
}

SeedSet scenarioSeeds() {
  SeedSet out;
  for (const auto& [name, s] : seedScenarios()) out.emplace(name, scenarioDocument(s));
  return out;
}

// Both seeds hold the same four values. The second is put together as plain text without escaping,
// so the values must hold no quote or backslash.
SeedSet provenanceSeeds() {
  const ArtifactProvenance p = seedArtifact("pinned").spec.provenance;
  return {
      {"canonical", canonicalJSON(p).value()},
      {"laid-out", "{\n  \"sourceCommit\": \"" + p.sourceCommit + "\",\n  \"sourceRepository\": \"" +
                       p.sourceRepository + "\",\n  \"builder\": \"" + p.builder +
                       "\",\n  \"buildConfigDigest\": \"" + p.buildConfigDigest + "\"\n}\n"},
  };
}

}  // namespace morvak::delivery::fixture
