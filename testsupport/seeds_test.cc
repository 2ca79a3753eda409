/*
 * Holds the generated seeds to the real decoders and verifier, so that fuzzing starts from input
 * that gets past the first checks. Records and scenarios are decoded from their bytes, matched
 * with the kind their name promises and compared with the decoder table for coverage. The
 * remaining tests check that attestations and provenance decode, that names suit files, and how
 * documents are split.
 */
#include "testsupport/seeds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "delivery/records/verifier.h"
#include "platform/ed25519.h"
#include "platform/sha256.h"
#include "testsupport/messages.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery::fixture {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The decodable kinds, from the decoder table itself.
std::set<std::string> decodableKinds() {
  std::set<std::string> out;
  for (const ledgerKind& row : ledgerKinds()) {
    if (isDecodableKind(row.kind)) out.emplace(row.kind);
  }
  return out;
}

// The kind whose slug begins the seed's name ("trust-bundle-single" is a
// TrustBundle); seeds are named so, which keeps the longest slug match.
std::string kindOfName(const std::string& name) {
  std::string kind;
  std::size_t best = 0;
  for (const ledgerKind& row : ledgerKinds()) {
    const std::string slug(row.slug);
    // The hyphen stops a slug from matching the start of a longer word. With slugs "genesis" and
    // "genesis-candidate", the name "genesis-candidate" matches both and the longer one wins, in
    // whatever order the rows come. No match leaves the kind empty, which fails the caller's
    // comparison.
    if ((name == slug || name.starts_with(slug + "-")) && slug.size() > best) {
      best = slug.size();
      kind = row.kind;
    }
  }
  return kind;
}

TEST(FuzzSeeds, EveryDecodableKindHasRecordSeedsThatDecode) {
  std::set<std::string> covered;
  for (const auto& [name, bytes] : recordSeeds()) {
    auto decoded = DecodeRecord(bytes);
    ASSERT_TRUE(decoded) << name << ": " << messageOf(decoded);
    EXPECT_EQ(decoded->record->recordKind(), kindOfName(name)) << name;
    EXPECT_EQ(decoded->identity, Sha256Hex(bytes)) << name;
    covered.emplace(decoded->record->recordKind());
  }
  // A kind that becomes decodable without a record in seedRecords fails here, so the two have to
  // be extended together.
  EXPECT_EQ(covered, decodableKinds());
}

// Reads the scenarios as a verifier target would, from the joined text alone, so the layout
// written by scenarioDocument is tested along with the signatures.
TEST(FuzzSeeds, EveryScenarioVerifiesWithTheSeedKeys) {
  std::set<std::string> keyIds;
  // The role is left empty because only the key id is wanted; the lookup below relies on that id
  // following from the seed byte and not from the role.
  for (int b = kFirstKeySeed; b <= kLastKeySeed; ++b) keyIds.insert(keyFromSeed(static_cast<char>(b), "").keyId);
  std::set<std::string> covered;
  for (const auto& [name, document] : scenarioSeeds()) {
    const std::vector<std::string_view> docs = splitDocuments(document);
    // A bundle, a record and at least one attestation: a kind that requires no roles would fail
    // here.
    ASSERT_GE(docs.size(), 3u) << name;
    auto bundle = DecodeRecord(docs[0]);
    ASSERT_TRUE(bundle) << name << ": " << messageOf(bundle);
    const TrustBundle* trust = recordAs<TrustBundle>(*bundle);
    ASSERT_NE(trust, nullptr) << name;
    for (const TrustEpoch& epoch : trust->spec.epochs) {
      // A fixture key made from a seed byte outside the range fails here; the range constants in
      // seeds.h then have to cover it, since fuzz targets sign again from that range.
      for (const TrustKey& key : epoch.keys) EXPECT_TRUE(keyIds.contains(key.keyId)) << name << ": " << key.role;
    }
    auto verifier = NewVerifier(*trust);
    ASSERT_TRUE(verifier) << name << ": " << messageOf(verifier);

    auto record = DecodeRecord(docs[1]);
    ASSERT_TRUE(record) << name << ": " << messageOf(record);
    EXPECT_EQ(record->record->recordKind(), kindOfName(name)) << name;
    std::vector<Attestation> attestations;
    for (std::size_t i = 2; i < docs.size(); ++i) {
      auto a = DecodeAttestation(docs[i]);
      ASSERT_TRUE(a) << name << " attestation " << i - 2 << ": " << messageOf(a);
      attestations.push_back(*a);
    }
    auto proven = verifier->VerifyRecord(record->record.get(), attestations);
    // Comparing the message with an empty string prints the verifier's reason on failure and lets
    // the other scenarios run, so the identity is read only under the check below.
    EXPECT_EQ(messageOf(proven), "") << name;
    if (proven) {
      EXPECT_EQ(*proven, Sha256Hex(docs[1])) << name;
    }
    covered.emplace(record->record->recordKind());
  }
  EXPECT_EQ(covered, decodableKinds());
}

TEST(FuzzSeeds, AttestationAndProvenanceSeedsDecode) {
  const SeedSet attestations = attestationSeeds();
  EXPECT_FALSE(attestations.empty());
  for (const auto& [name, bytes] : attestations) {
    auto a = DecodeAttestation(bytes);
    EXPECT_TRUE(a) << name << ": " << messageOf(a);
  }
  // One provenance seed is laid out with white space: the decoder takes any
  // layout, and both read as the same provenance.
  const SeedSet provenance = provenanceSeeds();
  ASSERT_EQ(provenance.size(), 2u);
  auto canonical = DecodeArtifactProvenance(provenance.at("canonical"));
  auto laidOut = DecodeArtifactProvenance(provenance.at("laid-out"));
  ASSERT_TRUE(canonical) << messageOf(canonical);
  ASSERT_TRUE(laidOut) << messageOf(laidOut);
  EXPECT_EQ(*canonical, *laidOut);
  // Without this, two equal texts would pass the test and the decoder's tolerance of layout would
  // go untried.
  EXPECT_NE(provenance.at("canonical"), provenance.at("laid-out"));
}

TEST(FuzzSeeds, NamesAreFileNames) {
  for (const SeedSet& set : {recordSeeds(), attestationSeeds(), scenarioSeeds(), provenanceSeeds()}) {
    for (const auto& [name, bytes] : set) {
      EXPECT_FALSE(name.empty());
      // With no slash or dot allowed, a name stays a single path component. Roles and recovery
      // verbs end up in names too, so they are held to the same characters.
      EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << name;
      EXPECT_FALSE(bytes.empty()) << name;
    }
  }
}

// An empty text is still one empty document, and a line feed at the end adds another; empty
// documents are kept, so positions do not shift.
TEST(FuzzSeeds, SplitDocuments) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {""}},
      {"one", "{}", {"{}"}},
      {"two", "{}\n[]", {"{}", "[]"}},
      {"trailing line feed", "{}\n", {"{}", ""}},
      {"empty between", "a\n\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDocuments(c.text), c.want) << c.name;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::fixture
