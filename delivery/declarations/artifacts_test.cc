/*
 * Checks trusted artifacts from the single record up to the registry: the record's encoding and
 * field rules, the decoding and comparison of provenance documents, the executor lookup and the
 * building of the registry from attested artifacts. Most tables start from a canonical value,
 * change one thing and compare the whole refusal message, with an empty string standing for
 * success. The expected identities are fixed hashes of canonical bytes, so the helpers that build
 * artifacts and the identity constants have to change together. The registry tests share a fixture
 * whose verifier knows one active epoch with two keys, and they attest those same fixed identities
 * with it.
 */
#include "delivery/declarations/artifacts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/records/record.h"
#include "delivery/records/verifier.h"
#include "platform/format.h"
#include "testsupport/messages.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;


// Repeats the pair 32 times, which gives the 64 hex characters of a SHA-256 digest: "a7" becomes
// a7a7 and so on. The pair itself is not checked, so a case can pass "C1" to get a digest of the
// right length that is refused for its upper case alone.
std::string hex2(std::string_view pair) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

using testsupport::kZeros;
// 40 lowercase hex characters, the length of a SHA-1 Git object ID. Cases are cut from it: "2" +
// substr(1) is another well-formed ID, substr(1) alone is one character short, and the letter at
// index 1 can be raised to upper case.
const std::string kCommit = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c";

// Identities and bytes below were worked out with a throwaway python3 script
// (json.dumps with sorted keys and compact separators, then hashlib.sha256).
const std::string kCanonicalBytes =
    R"({"apiVersion":"morvak/v1alpha2","kind":"TrustedArtifact","spec":{"coordinate":"registry.example.com/morvak/runner",)"
    R"("digest":"sha256:a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7",)"
    R"("provenance":{"buildConfigDigest":"c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1",)"
    R"("builder":"sha256:b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0",)"
    R"("sourceCommit":"1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c","sourceRepository":"acme/runner"},)"
    R"("status":"pinned","supportedSchemas":["morvak/v1alpha2"]}})";
// The canonical artifact (digest a7..).
const std::string kIdA = "3442a64c5f6427b6f32324d2614ba4e3ad1bcb8c00a301b41a4a6a7729452f61";
// The canonical artifact with digest d2...
const std::string kIdD = "4d7429f382b89d72d0b5d2ba51c653329c1f3b4112c26beb480e5083bf42f200";
// The canonical artifact with sourceCommit 2f2e... (same digest a7..).
const std::string kIdA2 = "4741f72e2cba4b1f35e9e4cf31a5bdc13384be403ff44e2857c1e219e8d757e9";
// The canonical artifact with status "candidate".
const std::string kIdCandidate = "31b66151adaec7ae3ecfc8fb1110a054b0323b478b300bc15aba01f34714487f";

// Filled by position, so the values must follow the order in which ArtifactProvenance declares its
// fields. The builder carries the sha256: prefix while the build config digest is bare hex;
// swapping the two forms breaks the field rules.
ArtifactProvenance canonicalProvenance() {
  return {kCommit, "acme/runner", "sha256:" + hex2("b0"), hex2("c1")};
}

// Returned by value, so a case can change its copy freely. The values must spell out
// kCanonicalBytes exactly: an edit here makes kIdA stale, and with it kIdD, kIdA2 and
// kIdCandidate, which are hashes of variants of this same artifact.
TrustedArtifact canonicalArtifact() {
  TrustedArtifact a;
  a.apiVersion = "morvak/v1alpha2";
  a.kind = "TrustedArtifact";
  a.spec.coordinate = "registry.example.com/morvak/runner";
  a.spec.digest = "sha256:" + hex2("a7");
  a.spec.provenance = canonicalProvenance();
  a.spec.supportedSchemas = {"morvak/v1alpha2"};
  a.spec.status = "pinned";
  return a;
}

// Compares with literal bytes and a literal hash, not just with the decoder's view. An encoder and
// a decoder that drifted together would still agree with each other, but no longer with
// kCanonicalBytes, and stored identities would stop matching.
TEST(TrustedArtifactRecord, RoundTripsThroughTheCodec) {
  const TrustedArtifact artifact = canonicalArtifact();
  auto encoded = EncodeRecord(&artifact);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(encoded->bytes, kCanonicalBytes);
  EXPECT_EQ(encoded->identity, kIdA);

  auto decoded = DecodeRecord(encoded->bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->identity, kIdA);
  const TrustedArtifact* back = recordAs<TrustedArtifact>(*decoded);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, artifact);
}

// Most rows break one rule. The order is proven by the rows that break two at once: "envelope
// first" has a bad kind and an empty digest, and "schemas 65" has too many entries that are also
// unsupported. A new rule placed ahead of these would change which message comes out.
TEST(TrustedArtifactRecord, ValidationRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(TrustedArtifact&)> mutate;
    // The complete message, empty when the record is valid. A digest without its prefix is quoted
    // whole, but once the prefix has been accepted only the hex is quoted: "sha256:" followed by
    // zeros is reported as the zeros alone.
    std::string want;
  };
  const std::string q = "\"";
  const std::vector<Case> cases = {
      {"canonical", [](TrustedArtifact&) {}, ""},
      {"candidate", [](TrustedArtifact& a) { a.spec.status = "candidate"; }, ""},
      {"revoked", [](TrustedArtifact& a) { a.spec.status = "revoked"; }, ""},
      {"apiVersion", [](TrustedArtifact& a) { a.apiVersion = "morvak/v1alpha1"; },
       "TrustedArtifact apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](TrustedArtifact& a) { a.kind = "TrustBundle"; },
       "record kind \"TrustBundle\" is not \"TrustedArtifact\""},
      // The envelope is checked before any member of spec.
      {"envelope first",
       [](TrustedArtifact& a) {
         // Differs from the right kind by the case of one letter, so the row also shows that kinds
         // are compared exactly.
         a.kind = "Trustedartifact";
         a.spec.digest = "";
       },
       "record kind \"Trustedartifact\" is not \"TrustedArtifact\""},
      {"coordinate tagged", [](TrustedArtifact& a) { a.spec.coordinate = "registry.example.com/morvak/runner:1.0"; },
       "trusted artifact coordinate \"registry.example.com/morvak/runner:1.0\" is not a tagless registry repository"},
      {"digest bare", [](TrustedArtifact& a) { a.spec.digest = hex2("a7"); },
       "trusted artifact digest " + q + hex2("a7") + q + " is not an immutable sha256: artifact digest"},
      {"digest zeros", [&](TrustedArtifact& a) { a.spec.digest = "sha256:" + kZeros; },
       "trusted artifact digest " + q + kZeros + q + " is not a full nonzero lowercase SHA-256 digest"},
      {"sourceCommit", [](TrustedArtifact& a) { a.spec.provenance.sourceCommit = kCommit.substr(1); },
       "trusted artifact provenance sourceCommit " + q + kCommit.substr(1) + q +
           " is not a full nonzero lowercase Git object ID"},
      {"sourceRepository", [](TrustedArtifact& a) { a.spec.provenance.sourceRepository = "Acme/runner"; },
       "trusted artifact provenance sourceRepository \"Acme/runner\" is not canonical lowercase <owner>/<name>"},
      {"builder", [](TrustedArtifact& a) { a.spec.provenance.builder = hex2("b0"); },
       "trusted artifact provenance builder " + q + hex2("b0") + q + " is not an immutable SHA-256 digest"},
      {"buildConfigDigest", [](TrustedArtifact& a) { a.spec.provenance.buildConfigDigest = hex2("C1"); },
       "trusted artifact provenance buildConfigDigest " + q + hex2("C1") + q +
           " is not a full nonzero lowercase SHA-256 digest"},
      {"schemas null", [](TrustedArtifact& a) { a.spec.supportedSchemas.SetNull(); },
       "trusted artifact supportedSchemas must be an explicit array"},
      {"schemas empty", [](TrustedArtifact& a) { a.spec.supportedSchemas = json::List<std::string>::Empty(); },
       "trusted artifact supportedSchemas has 0 entries, want 1..64"},
      // The count is refused before any (here unsupported) entry is read.
      {"schemas 65",
       [](TrustedArtifact& a) { a.spec.supportedSchemas = json::List<std::string>(std::vector<std::string>(65, "x")); },
       "trusted artifact supportedSchemas has 65 entries, want 1..64"},
      {"schemas repeat", [](TrustedArtifact& a) { a.spec.supportedSchemas = {"morvak/v1alpha2", "morvak/v1alpha2"}; },
       "trusted artifact supportedSchemas repeats \"morvak/v1alpha2\""},
      {"schema unsupported", [](TrustedArtifact& a) { a.spec.supportedSchemas = {"morvak/v1alpha2", "morvak/v1"}; },
       "trusted artifact supportedSchemas[1] \"morvak/v1\" is not a supported schema version"},
      {"status", [](TrustedArtifact& a) { a.spec.status = "retired"; },
       "trusted artifact status \"retired\" is not one of candidate, pinned, revoked"},
  };
  // Each row gets a fresh artifact, so one row's change cannot reach the next. EXPECT lets the
  // remaining rows run after a failure, and the name tells which row it was.
  for (const auto& c : cases) {
    TrustedArtifact a = canonicalArtifact();
    c.mutate(a);
    EXPECT_EQ(messageOf(a.validateRecord()), c.want) << c.name;
  }
}

// Joins the text by hand so that a test can also write documents that break the format. The extra
// text lands between the last value and the closing brace, so it has to bring its own leading
// comma, as in ,"apiVersion":"morvak/v1alpha2".
std::string provenanceDocument(std::string_view builder, std::string_view extra = "") {
  return R"({"sourceCommit":")" + kCommit + R"(","sourceRepository":"acme/runner","builder":")" + std::string(builder) +
         R"(","buildConfigDigest":")" + hex2("c1") + "\"" + std::string(extra) + "}";
}

// Covers the size rule, the strict reader and the field rules. The oversized input is 1048577
// spaces, one byte over the limit: it holds no JSON at all, yet the message is about size, so the
// size is judged before any parsing. The same goes for the empty input.
TEST(ArtifactProvenanceDocument, Decoding) {
  const std::string builder = "sha256:" + hex2("b0");
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"compact", provenanceDocument(builder), ""},
      {"spaced and reordered",
       "{\n  \"buildConfigDigest\" : \"" + hex2("c1") + "\",\n\t\"builder\": \"" + builder +
           "\",\r\n  \"sourceRepository\": \"acme/runner\", \"sourceCommit\": \"" + kCommit + "\"\n}\n",
       ""},
      {"empty", "", "artifact provenance size 0 is outside 1..1048576 bytes"},
      {"too large", std::string(1048577, ' '), "artifact provenance size 1048577 is outside 1..1048576 bytes"},
      {"extra member", provenanceDocument(builder, R"(,"apiVersion":"morvak/v1alpha2")"),
       "decoding artifact provenance: unknown JSON field \"apiVersion\" at $"},
      {"missing member",
       R"({"sourceCommit":")" + kCommit + R"(","sourceRepository":"acme/runner","builder":")" + builder + "\"}",
       "decoding artifact provenance: missing JSON field \"buildConfigDigest\" at $"},
      {"two documents", provenanceDocument(builder) + "{}",
       "decoding artifact provenance: JSON document contains more than one value"},
      // A field rule's message comes through unchanged.
      {"builder upper case", provenanceDocument("sha256:" + hex2("B0")),
       "trusted artifact provenance builder \"" + hex2("B0") + "\" is not a full nonzero lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    auto got = DecodeArtifactProvenance(c.data);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    // Both accepted layouts must decode to the same value, since neither spacing nor member order
    // carries meaning. Testing got as well keeps a row that wrongly failed from being
    // dereferenced, because the EXPECT above does not leave the loop.
    if (c.want.empty() && got) {
      EXPECT_EQ(*got, canonicalProvenance()) << c.name;
    }
  }
}

// Separates two kinds of refusal. A well-formed value that differs gives the one mismatch message,
// which does not say which field differed. A value that breaks a field rule is refused with that
// rule's message, after the prefix "supplied provenance is not admissible".
TEST(ArtifactProvenanceDocument, ComparisonWithThePinnedProvenance) {
  const std::string mismatch = "supplied provenance does not match the pinned artifact's provenance";
  struct Case {
    std::string name;
    std::function<void(ArtifactProvenance&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"equal", [](ArtifactProvenance&) {}, ""},
      {"sourceCommit", [](ArtifactProvenance& p) { p.sourceCommit = "2" + kCommit.substr(1); }, mismatch},
      {"sourceRepository", [](ArtifactProvenance& p) { p.sourceRepository = "acme/builder"; }, mismatch},
      {"builder", [](ArtifactProvenance& p) { p.builder = "sha256:" + hex2("b1"); }, mismatch},
      {"buildConfigDigest", [](ArtifactProvenance& p) { p.buildConfigDigest = hex2("c2"); }, mismatch},
      // One upper-case letter is not the same provenance spelled otherwise: it is refused outright.
      {"case of one letter", [](ArtifactProvenance& p) { p.sourceCommit[1] = 'F'; },
       "supplied provenance is not admissible: trusted artifact provenance sourceCommit \"1F2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c\""
       " is not a full nonzero lowercase Git object ID"},
  };
  const TrustedArtifact artifact = canonicalArtifact();
  for (const auto& c : cases) {
    ArtifactProvenance supplied = canonicalProvenance();
    c.mutate(supplied);
    EXPECT_EQ(messageOf(VerifyArtifactProvenance(supplied, artifact)), c.want) << c.name;
  }

  // Only the provenance is compared: the artifact's own state is not judged.
  TrustedArtifact revoked = canonicalArtifact();
  // These two changes leave the provenance alone, so success below means that neither the status
  // nor the coordinate had a say.
  revoked.spec.status = "revoked";
  revoked.spec.coordinate = "not a coordinate";
  EXPECT_TRUE(VerifyArtifactProvenance(canonicalProvenance(), revoked));
}

// A reference has to be well formed before it is looked up: the bare digest and the zeros are
// refused for their form, though neither is in the map either. Only a well-formed reference that
// is absent gets the "not anchored" message, and an empty registry gives that same message.
TEST(ExecutorPin, Lookups) {
  const RecordRef ref{"TrustedArtifact", kIdA};
  // The key is the digest with its sha256: prefix, the same spelling as spec.digest and as the
  // executor reference passed to the lookup.
  const TrustedArtifactRegistry registry = {{"sha256:" + hex2("a7"), ref}};
  const std::string unanchored = " is not anchored by the active policy's trusted artifact registry";
  struct Case {
    std::string name;
    // Points at one of the two local maps, which must therefore outlive the table.
    const TrustedArtifactRegistry* registry;
    std::string executor;
    std::string want;
  };
  const TrustedArtifactRegistry empty;
  const std::vector<Case> cases = {
      {"anchored", &registry, "sha256:" + hex2("a7"), ""},
      {"bare digest", &registry, hex2("a7"),
       "executor reference \"" + hex2("a7") + "\" is not an immutable SHA-256 digest"},
      {"zeros", &registry, "sha256:" + kZeros,
       "executor reference \"" + kZeros + "\" is not a full nonzero lowercase SHA-256 digest"},
      {"missing", &registry, "sha256:" + hex2("d2"), "executor reference sha256:" + hex2("d2") + unanchored},
      {"empty registry", &empty, "sha256:" + hex2("a7"), "executor reference sha256:" + hex2("a7") + unanchored},
  };
  for (const auto& c : cases) {
    auto got = VerifyExecutorPin(*c.registry, c.executor);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    if (c.want.empty() && got) {
      EXPECT_EQ(*got, ref) << c.name;
    }
  }
}

// Changes only the fields that the identity constants vary. variant("d2", "pinned") has identity
// kIdD, variant("a7", "candidate") has kIdCandidate, and a7 pinned with a commit starting with 2
// has kIdA2. Another combination has no constant here, so its identity would have to be worked out
// first.
TrustedArtifact variant(std::string_view digestPair, std::string_view status, std::string commit = kCommit) {
  TrustedArtifact a = canonicalArtifact();
  a.spec.digest = "sha256:" + hex2(digestPair);
  a.spec.status = std::string(status);
  a.spec.provenance.sourceCommit = std::move(commit);
  return a;
}

// A policy whose only concern here is the artifacts it anchors.
Policy anchorsOf(std::vector<std::string> identities) {
  Policy policy;
  json::List<RecordRef>& anchors = policy.spec.trustedArtifacts;
  // A default-constructed list is null, not empty. Setting it explicitly makes anchorsOf({}) a
  // policy that anchors nothing rather than one whose list is absent.
  anchors = json::List<RecordRef>::Empty();
  // Keeps the argument order, which becomes the policy's order and so decides which anchor a
  // refusal names first.
  for (auto& id : identities) anchors.push_back({"TrustedArtifact", std::move(id)});
  return policy;
}

RecordRef artifactRef(const std::string& identity) { return {"TrustedArtifact", identity}; }

// Seeds 0x21 (publisher) and 0x22 (artifact-signer) are the one active epoch.
struct TrustedArtifactRegistryBuild : ::testing::Test {
  // Must stay declared ahead of verifier: members are initialized in declaration order, and the
  // verifier's bundle is built from this epoch.
  TrustEpoch epoch =
      fixture::epochOf("genesis", "active", {fixture::keyFromSeed(0x21, "publisher"),
                                             fixture::keyFromSeed(0x22, "artifact-signer")});
  Verifier verifier = NewVerifier(fixture::bundleOf({epoch})).value();

  // The role and the seed have to stay paired as the epoch above lists them. The verifier looks at
  // which role a key was given, so signing as publisher with seed 0x22 would not count as a
  // publisher attestation.
  Attestation publisher(const std::string& identity) const {
    return fixture::attest(artifactRef(identity), "publisher", epoch.epoch, 0x21);
  }
  Attestation artifactSigner(const std::string& identity) const {
    return fixture::attest(artifactRef(identity), "artifact-signer", epoch.epoch, 0x22);
  }
  // The publisher's comes first. The refusal for misfiled attestations names "attestation 0",
  // which is this first one.
  std::vector<Attestation> attestationsFor(const std::string& identity) const {
    return {publisher(identity), artifactSigner(identity)};
  }
};

// A trusted artifact is proven only with both a publisher and an
// artifact-signer attestation.
using TrustedArtifactVerification = TrustedArtifactRegistryBuild;
// Goes to the verifier directly, without a registry in between. Both roles are needed, in either
// order, and a second publisher attestation does not stand in for the artifact-signer. When both
// are missing, the message names the publisher, so that role is reported first.
TEST_F(TrustedArtifactVerification, NeedsPublisherAndArtifactSigner) {
  const TrustedArtifact artifact = canonicalArtifact();
  const std::string noPublisher = "record TrustedArtifact/" + kIdA + " has no verified publisher attestation";
  const std::string noSigner = "record TrustedArtifact/" + kIdA + " has no verified artifact-signer attestation";
  struct Case {
    std::string name;
    std::vector<Attestation> attestations;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, noPublisher},
      {"publisher alone", {publisher(kIdA)}, noSigner},
      {"artifact-signer alone", {artifactSigner(kIdA)}, noPublisher},
      {"publisher twice", {publisher(kIdA), publisher(kIdA)}, noSigner},
      {"both, artifact-signer first", {artifactSigner(kIdA), publisher(kIdA)}, ""},
      {"both, publisher first", attestationsFor(kIdA), ""},
  };
  for (const auto& c : cases) {
    auto got = verifier.VerifyRecord(&artifact, c.attestations);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
    // A proven record yields its identity, which must be the fixed hash and not merely some
    // non-empty value.
    if (got) {
      EXPECT_EQ(*got, kIdA) << c.name;
    }
  }
}

TEST_F(TrustedArtifactRegistryBuild, MapsEveryPinnedAnchor) {
  // Supplied out of anchor order: lookups go by identity.
  const json::List<TrustedArtifact> artifacts = {variant("d2", "pinned"), canonicalArtifact()};
  // Filed under the identity, not the digest: two artifacts may share a digest and still need
  // their own attestations.
  const AttestationsByIdentity attestations = {{kIdA, attestationsFor(kIdA)}, {kIdD, attestationsFor(kIdD)}};
  auto registry = BuildTrustedArtifactRegistry(verifier, artifacts, &attestations, anchorsOf({kIdA, kIdD}));
  ASSERT_TRUE(registry) << registry.error().message();
  const TrustedArtifactRegistry want = {
      {"sha256:" + hex2("a7"), {"TrustedArtifact", kIdA}},
      {"sha256:" + hex2("d2"), {"TrustedArtifact", kIdD}},
  };
  // Compares the whole map, so a surplus entry fails the test as much as a missing one.
  EXPECT_EQ(*registry, want);

  // No anchors and two empty inputs: an empty registry.
  const AttestationsByIdentity none;
  // Here both inputs are present but empty, which is accepted. Their null forms are refused, as
  // the first two rows of Refusals show.
  auto empty = BuildTrustedArtifactRegistry(verifier, json::List<TrustedArtifact>::Empty(), &none, anchorsOf({}));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

// Each row supplies what the earlier checks need, so that the check it is named for is the one
// that refuses. A new row should do the same, or it will pass through the wrong message or fail on
// an unrelated one.
TEST_F(TrustedArtifactRegistryBuild, Refusals) {
  // Holds attestations for the unwanted variants too. Without those for kIdCandidate and kIdA2,
  // the "candidate" and "digest twice" rows would stop at the missing attestation and never reach
  // the status or the digest check.
  const AttestationsByIdentity all = {{kIdA, attestationsFor(kIdA)},
                                      {kIdD, attestationsFor(kIdD)},
                                      {kIdA2, attestationsFor(kIdA2)},
                                      {kIdCandidate, attestationsFor(kIdCandidate)}};
  const AttestationsByIdentity none;
  const AttestationsByIdentity publisherOnly = {{kIdA, {publisher(kIdA)}}};
  // The publisher's key claiming the artifact-signer role.
  const AttestationsByIdentity wrongRole = {
      {kIdA,
       {publisher(kIdA), fixture::attest(artifactRef(kIdA), "artifact-signer", epoch.epoch, 0x21,
                                         fixture::keyFromSeed(0x21, "publisher").keyId)}}};
  // Attestations of another artifact filed under this one's identity.
  const AttestationsByIdentity misfiled = {{kIdA, attestationsFor(kIdD)}};

  // The builder's own part of the message; what follows it in the rows is the verifier's text.
  const std::string notAttested = "anchored trusted artifact " + kIdA + " is not attested: ";
  struct Case {
    std::string name;
    json::List<TrustedArtifact> artifacts;
    // A pointer, so that a row can pass null, which differs from an empty map.
    const AttestationsByIdentity* attestations;
    Policy anchors;
    std::string want;
  };
  // In "digest twice" the artifact with identity kIdA2 is supplied first, yet the message names
  // kIdA first: the walk follows the anchors, {kIdA, kIdA2}, not the supplied list. In "invalid
  // artifact" the status is refused although the record's identity is not the anchored one, so the
  // field rules come before the matching of anchors.
  const std::vector<Case> cases = {
      {"null artifacts", json::List<TrustedArtifact>(), &none, anchorsOf({}),
       "trusted artifact registry inputs must be explicit"},
      {"null attestations", json::List<TrustedArtifact>::Empty(), nullptr, anchorsOf({}),
       "trusted artifact registry inputs must be explicit"},
      {"count", {canonicalArtifact()}, &all, anchorsOf({kIdA, kIdD}),
       "trusted artifact registry needs exactly 2 resolved records, got 1"},
      {"invalid artifact", {variant("a7", "retired")}, &all, anchorsOf({kIdA}),
       "trusted artifact status \"retired\" is not one of candidate, pinned, revoked"},
      // A repeated artifact fills the count but leaves an anchor unresolved.
      {"unresolved", {canonicalArtifact(), canonicalArtifact()}, &all, anchorsOf({kIdA, kIdD}),
       "policy anchors trusted artifact " + kIdD + ", which was not resolved"},
      {"not attested", {canonicalArtifact()}, &none, anchorsOf({kIdA}),
       notAttested + "record TrustedArtifact/" + kIdA + " has no verified publisher attestation"},
      {"publisher only", {canonicalArtifact()}, &publisherOnly, anchorsOf({kIdA}),
       notAttested + "record TrustedArtifact/" + kIdA + " has no verified artifact-signer attestation"},
      {"wrong role", {canonicalArtifact()}, &wrongRole, anchorsOf({kIdA}),
       notAttested + "attestation 1: attestation signer \"artifact-signer\" is unknown for epoch " + epoch.epoch +
           ": key " + fixture::keyFromSeed(0x21, "publisher").keyId +
           " is the epoch's publisher key, not its artifact-signer key"},
      {"another artifact's attestations", {canonicalArtifact()}, &misfiled, anchorsOf({kIdA}),
       notAttested + "attestation 0: attestation covers TrustedArtifact/" + kIdD + ", not TrustedArtifact/" + kIdA},
      // Attested, so the status is what refuses it.
      {"candidate", {variant("a7", "candidate")}, &all, anchorsOf({kIdCandidate}),
       "anchored trusted artifact " + kIdCandidate + " has status \"candidate\", not pinned"},
      {"digest twice", {variant("a7", "pinned", "2" + kCommit.substr(1)), canonicalArtifact()}, &all,
       anchorsOf({kIdA, kIdA2}),
       "executor digest sha256:" + hex2("a7") + " is anchored by both " + kIdA + " and " + kIdA2},
  };
  for (const auto& c : cases) {
    auto got = BuildTrustedArtifactRegistry(verifier, c.artifacts, c.attestations, c.anchors);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
  }

  // The verifier's refusal is carried as the cause.
  auto bare = BuildTrustedArtifactRegistry(verifier, {canonicalArtifact()}, &none, anchorsOf({kIdA}));
  ASSERT_FALSE(bare);
  // An ASSERT, since the cause is dereferenced next.
  ASSERT_NE(bare.error().cause(), nullptr);
  // The same text already ends the outer message. This checks that it can also be reached as a
  // separate error, which flattening the two into one string would lose.
  EXPECT_EQ(bare.error().cause()->message(),
            "record TrustedArtifact/" + kIdA + " has no verified publisher attestation");
}

// Runs the two-artifact input of MapsEveryPinnedAnchor through the entry point that takes
// identities, and expects the same map. The rows after it check what that entry point asks of the
// identities themselves.
TEST_F(TrustedArtifactRegistryBuild, IdentifiedArtifactsMapAsTheEncodedOnes) {
  const json::List<TrustedArtifact> artifacts = {variant("d2", "pinned"), canonicalArtifact()};
  const AttestationsByIdentity attestations = {{kIdA, attestationsFor(kIdA)}, {kIdD, attestationsFor(kIdD)}};
  const Policy policy = anchorsOf({kIdA, kIdD});
  // The identities run parallel to the artifacts: the d2 variant is first in the list, so kIdD is
  // first here. The policy's order, kIdA then kIdD, plays no part in that pairing.
  auto registry = BuildIdentifiedTrustedArtifactRegistry(verifier, artifacts, {kIdD, kIdA}, &attestations, policy);
  ASSERT_TRUE(registry) << registry.error().message();
  const TrustedArtifactRegistry want = {
      {"sha256:" + hex2("a7"), {"TrustedArtifact", kIdA}},
      {"sha256:" + hex2("d2"), {"TrustedArtifact", kIdD}},
  };
  EXPECT_EQ(*registry, want);

  struct Case {
    std::string name;
    std::vector<std::string> identities;
    std::string want;
  };
  // Both rows keep the artifacts, attestations and policy of the successful call, so the
  // identities alone cause the refusal. The first gives one identity for two records; the second
  // has the right count, so it passes that check and fails later, on the anchor kIdD.
  const std::vector<Case> cases = {
      {"one identity short", {kIdD},
       "trusted artifact registry needs one identity for each of its 2 records, got 1"},
      // The identities are taken as given: the same one twice leaves an anchor
      // unresolved.
      {"same identity twice", {kIdA, kIdA}, "policy anchors trusted artifact " + kIdD + ", which was not resolved"},
  };
  for (const auto& c : cases) {
    auto got = BuildIdentifiedTrustedArtifactRegistry(verifier, artifacts, c.identities, &attestations, policy);
    EXPECT_EQ(messageOf(got), c.want) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
