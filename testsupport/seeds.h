// Fuzz seeds made from the trust fixture: canonical records of every
// decodable kind, the attestations that prove them, provenance documents,
// and scenarios (a bundle, a record and its attestations together). The fuzz
// targets write them out when they are run, so the seeds follow the record
// types instead of going stale as files. Header-only and free of
// GoogleTest, like the fixture.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/artifacts.h"
#include "delivery/attest.h"
#include "delivery/canonical.h"
#include "delivery/catalog.h"
#include "delivery/record.h"
#include "delivery/trust.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/plan_record_fixture.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/run_records_fixture.h"
#include "testsupport/state_chain_fixture.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery::fixture {

// Every key of the seeds comes from one of these seed bytes, so a fuzz
// target can sign again with whichever of them a mutated bundle names.
inline constexpr int kFirstKeySeed = 1;
inline constexpr int kLastKeySeed = 29;

// Seed name (a file name) -> bytes.
using SeedSet = std::map<std::string, std::string>;

// The roles the registry requires for the kind.
inline std::vector<std::string> requiredRoles(std::string_view kind) {
  const ledgerKind* row = findLedgerKind(kind);
  return row == nullptr ? std::vector<std::string>{} : std::vector<std::string>(row->roles.begin(), row->roles.end());
}

inline TrustedArtifact seedArtifact(std::string status) {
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

// One record of each shape the seeds cover, by name; every decodable kind
// has at least one (a test holds the set to the decoder table).
inline std::vector<std::pair<std::string, std::unique_ptr<Record>>> seedRecords() {
  const SeedTrust trust(requiredRoles(TrustTransition::kKind));
  std::vector<std::pair<std::string, std::unique_ptr<Record>>> out;
  auto add = [&](std::string name, auto record) {
    out.emplace_back(std::move(name), std::make_unique<decltype(record)>(std::move(record)));
  };
  const TrustBundle single = bundleOf({epochOf("genesis", "active", {keyFromSeed(1, "trust-root")})});
  add("trust-bundle", trust.bundle);
  add("trust-bundle-single", single);
  add("trust-transition-genesis", genesisTransition());
  TrustTransition rotation;
  rotation.apiVersion = "morvak/v1alpha2";
  rotation.kind = "TrustTransition";
  rotation.spec = {kScope,
                   kTransitionId,
                   {"TrustBundle", RecordIdentityOf(single).value()},
                   {"TrustBundle", RecordIdentityOf(trust.bundle).value()},
                   trust.retained.epoch,
                   trust.active.epoch,
                   "scheduled-rotation",
                   "none"};
  add("trust-transition-rotation", rotation);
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
  return out;
}

// A record with the trust material that proves it.
struct Scenario {
  TrustBundle bundle;
  std::unique_ptr<Record> record;
  std::vector<Attestation> attestations;
};

// Each seed record attested in the active epoch by every role its kind
// requires, the same in the retained epoch, and one with extra roles.
inline std::vector<std::pair<std::string, Scenario>> seedScenarios() {
  std::vector<std::pair<std::string, Scenario>> out;
  for (auto& [name, record] : seedRecords()) {
    const RecordRef ref = RefTo(*record).value();
    const std::vector<std::string> roles = requiredRoles(ref.kind);
    const SeedTrust trust(roles);
    std::vector<Attestation> active;
    std::vector<Attestation> retained;
    for (const std::string& role : roles) {
      active.push_back(attest(ref, role, trust.active.epoch, SeedTrust::activeSeed(role), defaultTerm(role)));
      retained.push_back(attest(ref, role, trust.retained.epoch, SeedTrust::retainedSeed(role), defaultTerm(role)));
    }
    out.emplace_back(name + "-retained", Scenario{trust.bundle, record->clone(), std::move(retained)});
    if (name == "trust-transition-genesis") {
      // A controller key joins the active epoch, signing with a term other
      // than the default; the observer signs too.
      std::vector<TrustKey> keys(trust.active.keys.begin(), trust.active.keys.end());
      keys.push_back(keyFromSeed(SeedTrust::activeSeed("controller"), "controller"));
      const TrustEpoch wider = epochOf(trust.retained.epoch, "active", std::move(keys));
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

// A scenario as the verifier targets read it: the canonical bytes of the
// bundle, the record and each attestation, one document a line (canonical
// JSON holds no raw line feed).
inline std::string scenarioDocument(const Scenario& s) {
  std::string out = EncodeRecord(&s.bundle).value().bytes;
  out += '\n';
  out += EncodeRecord(s.record.get()).value().bytes;
  for (const Attestation& a : s.attestations) {
    out += '\n';
    out += EncodeAttestation(a).value();
  }
  return out;
}

// The documents of a scenario document, in order.
inline std::vector<std::string_view> splitDocuments(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

inline SeedSet recordSeeds() {
  SeedSet out;
  for (const auto& [name, record] : seedRecords()) out.emplace(name, EncodeRecord(record.get()).value().bytes);
  return out;
}

inline SeedSet attestationSeeds() {
  SeedSet out;
  for (const auto& [name, s] : seedScenarios()) {
    for (std::size_t i = 0; i < s.attestations.size(); ++i) {
      out.emplace(name + "-" + std::to_string(i) + "-" + s.attestations[i].spec.role,
                  EncodeAttestation(s.attestations[i]).value());
    }
  }
  return out;
}

inline SeedSet scenarioSeeds() {
  SeedSet out;
  for (const auto& [name, s] : seedScenarios()) out.emplace(name, scenarioDocument(s));
  return out;
}

// The seed artifact's provenance in canonical bytes and laid out by hand,
// members in declaration order, as a build tool might write it.
inline SeedSet provenanceSeeds() {
  const ArtifactProvenance p = seedArtifact("pinned").spec.provenance;
  return {
      {"canonical", canonicalJSON(p).value()},
      {"laid-out", "{\n  \"sourceCommit\": \"" + p.sourceCommit + "\",\n  \"sourceRepository\": \"" +
                       p.sourceRepository + "\",\n  \"builder\": \"" + p.builder +
                       "\",\n  \"buildConfigDigest\": \"" + p.buildConfigDigest + "\"\n}\n"},
  };
}

}  // namespace morvak::delivery::fixture
