// Valid records of the run and genesis kinds, each member filled, for the
// record tests and the fuzz seeds. Header-only and free of GoogleTest.
#pragma once

#include <string>
#include <string_view>

#include "delivery/ledger/genesis.h"
#include "delivery/ledger/runs.h"

namespace morvak::delivery::fixture {

// 64 hexadecimal characters: the pair repeated.
inline std::string digestOf(std::string_view pair) {
  // 32 rounds of a two-character pair give the 64 characters. The length of pair is not checked,
  // so a longer or shorter one gives a digest of another size.
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

// n distinct references of the kind in ascending order: identities are the
// numbers from 1, in decimal, zero-padded to 64 digits.
inline json::List<RecordRef> ascendingRefs(const std::string& kind, int n) {
  // The list starts from Empty(), so n of 0 or less returns a list without references.
  json::List<RecordRef> out = json::List<RecordRef>::Empty();
  for (int i = 1; i <= n; ++i) {
    const std::string digits = std::to_string(i);
    // For i = 12 the digits are "12" with 62 zeros before them. The fixed width makes text order
    // agree with numeric order: without it "10" would sort before "9".
    out.push_back({kind, std::string(64 - digits.size(), '0') + digits});
  }
  return out;
}

// Both values have 40 hexadecimal characters and differ only in the first one, so a test that
// confuses source and tree still sees two values.
inline const std::string kRunSource = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c";
inline const std::string kRunTree = "2f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c";

// Leaves v.secret as TypedValue sets it up; a caller that needs a secret fills it afterwards, as
// ticketInputs() does.
inline TypedValue runValue(std::string name, std::string type, std::string value) {
  TypedValue v;
  v.name = std::move(name);
  v.type = std::move(type);
  v.value = std::move(value);
  return v;
}

// An image digest and a token passed by reference.
inline json::List<TypedValue> ticketInputs() {
  // The value stays empty because the token is carried only as a reference, set on the next line.
  TypedValue token = runValue("token", "secret-ref", "");
  token.secret = SecretRef{"vault", "ci/deploy-token"};
  // stageTicketFixture() holds a literal digest of this list, so a change to a name, type, value
  // or secret here calls for a new inputDigest there.
  return {runValue("image", "digest", "sha256:" + digestOf("a7")), token};
}

// R must offer apiVersion, kind and a static kKind. The spec is left at its defaults, for the
// calling fixture to fill.
template <class R>
R withEnvelope() {
  R r;
  r.apiVersion = "morvak/v1alpha2";
  r.kind = std::string(R::kKind);
  return r;
}

inline DeliveryRun deliveryRunFixture() {
  auto r = withEnvelope<DeliveryRun>();
  // The values go in by position, here and in the other brace-filled specs below, so they must
  // follow the declared member order; two swapped digests would still compile.
  r.spec = {"prod", digestOf("a1"), digestOf("b2"), kRunSource, {"api/build", "api/deploy", "web/build"}};
  return r;
}

// inputDigest is the fixed digest of ticketInputs(), worked out once outside
// this code base.
inline StageTicket stageTicketFixture() {
  auto t = withEnvelope<StageTicket>();
  auto& s = t.spec;
  // The pair c3 recurs as the run in the stage result, acceptance and completion fixtures, and b2
  // is also the third value of deliveryRunFixture()'s spec. Change a shared pair in all of them to
  // keep the records in agreement.
  s.run = digestOf("c3");
  s.plan = digestOf("b2");
  s.stage = "api/deploy";
  s.operation = digestOf("d4");
  s.controllerTerm = digestOf("e5");
  s.attempt = 2;
  s.fence = 2;
  s.action = "deploy";
  s.provider = "kubernetes";
  // The same prefixed digest as the image input in ticketInputs(); the record digests around it
  // are bare hexadecimal.
  s.executor = "sha256:" + digestOf("a7");
  s.executorArtifact = {"TrustedArtifact", digestOf("f6")};
  s.credentialClass = "deployer";
  s.sourceTree = kRunTree;
  s.inputs = ticketInputs();
  s.inputDigest = "188eebba6c26349b3c080f146f1e6a0eb1751658d9d6c04e4b0ed2ae108b5eec";
  s.permissions = {PermissionGrant{"kubernetes/prod/api", {"apply", "get"}}};
  s.effectEnvelope = digestOf("28");
  s.predicates = {RecordRef{"DeliveryCheck", digestOf("17")}};
  s.timeoutSeconds = 900;
  return t;
}

inline AttemptReceipt attemptReceiptFixture() {
  auto r = withEnvelope<AttemptReceipt>();
  // The run c3, the stage "api/deploy" and the number 2 repeat the ticket's values, so the receipt
  // can be read as the answer to that ticket's second attempt.
  r.spec = {digestOf("39"),
            digestOf("c3"),
            "api/deploy",
            2,
            "kubernetes",
            digestOf("4a"),
            "changed",
            {runValue("revision", "string", "r42")},
            {ExternalID{"kubernetes", "prod/api/rollout-7"}},
            {RecordRef{"Observation", digestOf("5b")}},
            "rollout completed"};
  return r;
}

inline StageResult stageResultFixture() {
  auto r = withEnvelope<StageResult>();
  r.spec = {digestOf("c3"),
            digestOf("b2"),
            "api/deploy",
            digestOf("4a"),
            "changed",
            {runValue("revision", "string", "r42")},
            {RecordRef{"AttemptReceipt", digestOf("6c")}},
            {RecordRef{"Observation", digestOf("5b")}}};
  return r;
}

inline StageAcceptance stageAcceptanceFixture() {
  auto r = withEnvelope<StageAcceptance>();
  r.spec = {digestOf("c3"), digestOf("b2"), "api/deploy", digestOf("4a"), digestOf("7d")};
  return r;
}

inline CompletionReceipt completionReceiptFixture() {
  auto r = withEnvelope<CompletionReceipt>();
  r.spec = {digestOf("c3"),
            digestOf("b2"),
            {RecordRef{"StageAcceptance", digestOf("8e")}},
            {RecordRef{"Observation", digestOf("5b")}},
            {RecordRef{"ReleaseManifest", digestOf("9f")}}};
  return r;
}

inline ReleaseManifest releaseManifestFixture() {
  auto r = withEnvelope<ReleaseManifest>();
  // Both artifacts name "api/build" as their first part and differ in the second, "image" and
  // "sbom", which keeps their identities distinct.
  r.spec = {"api",
            "1.4.0",
            digestOf("a1"),
            digestOf("b2"),
            kRunTree,
            {ArtifactID{{"api/build", "image"}, "oci-image", "sha256:" + digestOf("a7")},
             ArtifactID{{"api/build", "sbom"}, "spdx", "sha256:" + digestOf("b8")}},
            {RecordRef{"Observation", digestOf("5b")}, RecordRef{"StageAcceptance", digestOf("8e")}}};
  return r;
}

inline GenesisCandidate genesisCandidateFixture() {
  auto c = withEnvelope<GenesisCandidate>();
  c.spec = {"prod",
            {"RepositoryCatalog", digestOf("11")},
            {"DeliveryPolicy", digestOf("22")},
            kRunSource,
            {"TrustBundle", digestOf("33")},
            {RecordRef{"TrustedArtifact", digestOf("44")}, RecordRef{"TrustedArtifact", digestOf("55")}},
            {RecordRef{"Observation", digestOf("66")}},
            {CoordinateCursor{"api", "1.4.0"}},
            {DebtItem{"d1", "api", "source", "pending review"}}};
  return c;
}

inline Genesis genesisFixture() {
  auto g = withEnvelope<Genesis>();
  // These digests are repeated pairs, not hashes of other fixtures: 77 is not the digest of what
  // genesisCandidateFixture() returns.
  g.spec = {"prod",
            {"GenesisCandidate", digestOf("77")},
            {"StateTransition", digestOf("88")},
            {"Checkpoint", digestOf("99")}};
  return g;
}

}  // namespace morvak::delivery::fixture
