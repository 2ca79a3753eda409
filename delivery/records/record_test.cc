/*
 * Pins the record codec, the reference checks and the kind table to literal bytes, identities and
 * messages. Two trust records are each written twice, as text and as a struct, and the round trips
 * tie both forms to a fixed identity. The refusal tables mostly compare whole messages, so they
 * fix the order of the checks as well as the wording. The fixtures build on each other: the
 * bundle's text contains the epoch and the key, and the transition's text contains the bundle's
 * identity.
 */
#include "delivery/records/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

// The kinds this program decodes: the records' own (its start-up hands the
// codec no others).
const std::string kDecodedHere = " (accepted: TrustBundle, TrustTransition)";

using testsupport::messageOf;
using testsupport::replaced;

// One epoch of scope prod holding the RFC 8032 test-1 key as planner. Key
// id, epoch and identities were worked out apart from this code.
constexpr char kPlannerPublicKey[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kPlannerKeyId[] = "38d864e0dd2cad51edf443fe9e9d15778aff87d52043f3b90e755a5491f7815b";
// Stands in both the bundle's and the transition's text, so a new value changes the identities of
// both records.
constexpr char kPlannerEpoch[] = "b7c5c42e20b9769cd646e223690307d3cd70e1032b889eef037312ad15c96a31";

// The canonical form: no blanks, and the members of each object in ascending order of name. A key
// therefore reads algorithm, keyId, publicKey, role here, while smallBundle gives the same four
// values in the struct's own order.
const std::string kBundleBytes =
    std::string(R"({"apiVersion":"morvak/v1alpha2","kind":"TrustBundle","spec":{"epochs":[{"epoch":")") +
    kPlannerEpoch + R"(","keys":[{"algorithm":"ed25519","keyId":")" + kPlannerKeyId + R"(","publicKey":")" +
    kPlannerPublicKey + R"(","role":"planner"}],"previousEpoch":"genesis","status":"active"}],"scope":"prod"}})";
// The SHA-256 of kBundleBytes in hex. A change to the bundle's text needs a new value here, and
// through kTransitionBytes a new kTransitionIdentity too.
constexpr char kBundleIdentity[] = "bc83642f5f485c83f14bb0e0859255b1cb762a9013000735910d004979c96ab7";

// The first transition of a scope: with no bundle before it, the previous bundle's identity is the
// word none, and the previous epoch and transition are the word genesis.
const std::string kTransitionBytes =
    std::string(R"({"apiVersion":"morvak/v1alpha2","kind":"TrustTransition","spec":{"incident":"none",)") +
    R"("newBundle":{"identity":")" + kBundleIdentity + R"(","kind":"TrustBundle"},"newEpoch":")" + kPlannerEpoch +
    R"(","previousBundle":{"identity":"none","kind":"TrustBundle"},"previousEpoch":"genesis",)" +
    R"("previousTransition":"genesis","reason":"genesis","scope":"prod"}})";
constexpr char kTransitionIdentity[] = "a2422d28bc88fb2c49e3420d61f817222803b539032a43398366c79a33ac40ac";

// Two well-formed digests for the reference tests. The first sorts below the second, so a pair can
// be put in either order, and neither is all zeros, which the digest rule refuses.
const std::string kDigestA = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kDigestF = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// The struct form of kBundleBytes. It is returned by value, so a test can spoil its own copy, as
// EncodeRefusals does with the scope.
TrustBundle smallBundle() {
  TrustBundle b;
  b.apiVersion = "morvak/v1alpha2";
  b.kind = "TrustBundle";
  b.spec.scope = "prod";
  b.spec.epochs = json::List<TrustEpoch>{
      TrustEpoch{kPlannerEpoch, "genesis", "active",
                 json::List<TrustKey>{TrustKey{kPlannerKeyId, "planner", "ed25519", kPlannerPublicKey}}},
  };
  return b;
}

// The struct form of kTransitionBytes. The values are positional: the three genesis texts fill
// previousEpoch, previousTransition and reason, which hold the same word in the JSON.
TrustTransition genesisTransition() {
  TrustTransition t;
  t.apiVersion = "morvak/v1alpha2";
  t.kind = "TrustTransition";
  t.spec = TrustTransitionSpec{
      "prod",
      "genesis",
      RecordRef{"TrustBundle", "none"},
      RecordRef{"TrustBundle", kBundleIdentity},
      "genesis",
      kPlannerEpoch,
      "genesis",
      "none",
  };
  return t;
}


// Success gives the empty text. No row of DecodeRefusals expects that, so an input that decodes
// after all shows up as a mismatch.
std::string decodeMessage(std::string_view bytes) {
  auto d = DecodeRecord(bytes);
  return d ? std::string() : d.error().message();
}

// Record types the codec has no row or no room for.
struct UnregisteredRecord final : RecordOf<UnregisteredRecord> {
  // A kind without a registry row. encodeRecord refuses it before it calls validateRecord or looks
  // at the size.
  static constexpr std::string_view kKind = "Attestation";
  std::string apiVersion = "morvak/v1alpha2";
  std::string kind = "Attestation";
  std::string spec;
  Status validateRecord() const override { return {}; }
  MORVAK_JSON_RECORD(UnregisteredRecord)
};

struct HugePatch final : RecordOf<HugePatch> {
  // A registered kind, so this record gets past the kind check. Its validateRecord accepts
  // everything, which leaves the size count as the first step that can refuse it.
  static constexpr std::string_view kKind = "WritebackPatch";
  std::string apiVersion = "morvak/v1alpha2";
  std::string kind = "WritebackPatch";
  // The spec text alone is as long as the record bound of 8388608 bytes, so its quotes and the
  // other members take the canonical form over it.
  std::string spec = std::string(8388608, 'x');
  Status validateRecord() const override { return {}; }
  MORVAK_JSON_RECORD(HugePatch)
};

TEST(RecordCodec, TrustBundleRoundTrip) {
  const TrustBundle bundle = smallBundle();
  auto encoded = EncodeRecord(&bundle);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(encoded->bytes, kBundleBytes);
  EXPECT_EQ(encoded->identity, kBundleIdentity);
  // Ties the literal identity to the bytes: it is the plain SHA-256 of the whole canonical text,
  // with nothing put in front.
  EXPECT_EQ(encoded->identity, Sha256Hex(encoded->bytes));
  EXPECT_TRUE(encoded->bytes.starts_with(R"({"apiVersion":"morvak/v1alpha2","kind":"TrustBundle",)"));

  auto decoded = DecodeRecord(encoded->bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->identity, kBundleIdentity);
  // The pointer is borrowed from decoded, which owns the record, so decoded must stay alive while
  // back is in use.
  const TrustBundle* back = recordAs<TrustBundle>(*decoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, bundle);
  // recordAs rests on dynamic_cast, so asking for the wrong record type gives null and not an
  // error.
  EXPECT_EQ(recordAs<TrustTransition>(*decoded), nullptr);
  // Encoding what was decoded must give the first bytes again, which closes the circle from struct
  // to text to struct to text.
  EXPECT_EQ(EncodeRecord(back)->bytes, kBundleBytes);

  EXPECT_EQ(RefTo(bundle).value(), (RecordRef{"TrustBundle", kBundleIdentity}));
  EXPECT_EQ(RecordIdentityOf(bundle).value(), kBundleIdentity);
}

TEST(RecordCodec, TrustTransitionRoundTrip) {
  const TrustTransition transition = genesisTransition();
  auto encoded = EncodeRecord(&transition);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(encoded->bytes, kTransitionBytes);
  EXPECT_EQ(encoded->identity, kTransitionIdentity);
  EXPECT_EQ(encoded->identity, Sha256Hex(encoded->bytes));
  EXPECT_TRUE(encoded->bytes.starts_with(R"({"apiVersion":"morvak/v1alpha2","kind":"TrustTransition",)"));

  // Reads the literal text and not the encoder's output, so this half does not depend on the
  // encoding above being right.
  auto decoded = DecodeRecord(kTransitionBytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->identity, kTransitionIdentity);
  const TrustTransition* back = recordAs<TrustTransition>(*decoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, transition);
  EXPECT_EQ(EncodeRecord(back)->bytes, kTransitionBytes);
  EXPECT_EQ(RefTo(transition).value(), (RecordRef{"TrustTransition", kTransitionIdentity}));
}

TEST(RecordCodec, DecodeRefusals) {
  // Shared by the rows whose text reads as a valid record but is not written in its canonical
  // form.
  const std::string notCanonical = "TrustBundle bytes are not the canonical form of their semantics";
  // Runs from the spec member to the end of the text, closing brace included, so a row can put
  // another opening in front and still have a complete object.
  const std::string spec = kBundleBytes.substr(kBundleBytes.find(R"("spec":)"));
  const std::size_t keysAt = kBundleBytes.find(R"([{"algorithm")");
  // The search finds the closing bracket of the keys array, and adding 1 steps past it. The range
  // from keysAt to here is thus the whole array, which nullKeys replaces with null.
  const std::size_t keysEnd = kBundleBytes.find(R"(],"previousEpoch")") + 1;
  const std::string nullKeys = kBundleBytes.substr(0, keysAt) + "null" + kBundleBytes.substr(keysEnd);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The form of a message shows how far an input got. Size, apiVersion and kind refusals speak of
  // the ledger record, a decoder's refusal starts with decoding and the kind, and a broken rule of
  // the record comes without a prefix. The canonical comparison is last, so the rows that expect
  // notCanonical have passed everything before it.
  const std::vector<Case> cases = {
      {"empty", "", "ledger record size 0 is outside 1..8388608 bytes"},
      {"too long", std::string(8388609, ' '), "ledger record size 8388609 is outside 1..8388608 bytes"},
      // The record padded with trailing blanks: at the bound it passes the
      // size check and the document checks, and only the canonical
      // comparison refuses it; one byte more and the size check does.
      {"padded to the bound", kBundleBytes + std::string(8388608 - kBundleBytes.size(), ' '), notCanonical},
      {"padded past the bound", kBundleBytes + std::string(8388609 - kBundleBytes.size(), ' '),
       "ledger record size 8388609 is outside 1..8388608 bytes"},
      {"array", "[]", "ledger record is not a JSON object"},
      {"no apiVersion", R"({"kind":"TrustBundle",)" + spec,
       "ledger record apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"apiVersion not a string", R"({"apiVersion":2,"kind":"TrustBundle",)" + spec,
       "ledger record apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)"},
      {"old apiVersion", replaced(kBundleBytes, "v1alpha2", "v1alpha1"),
       "ledger record apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      // The apiVersion is judged before the kind.
      {"apiVersion and kind both wrong",
       replaced(replaced(kBundleBytes, "v1alpha2", "v1alpha1"), "TrustBundle", "Attestation"),
       "ledger record apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"no kind", R"({"apiVersion":"morvak/v1alpha2",)" + spec,
       "ledger record kind \"\" is unsupported" + kDecodedHere},
      {"kind not a string", R"({"apiVersion":"morvak/v1alpha2","kind":["TrustBundle"],)" + spec,
       "ledger record kind \"\" is unsupported" + kDecodedHere},
      {"writeback patch", replaced(kBundleBytes, "TrustBundle", "WritebackPatch"),
       "ledger record kind \"WritebackPatch\" is unsupported" + kDecodedHere},
      // The kind picks the decoder: a bundle's spec under the transition's
      // kind reaches the transition's decoder.
      {"transition", replaced(kBundleBytes, "TrustBundle", "TrustTransition"),
       "decoding TrustTransition: missing JSON field \"incident\" at $.spec"},
      {"kind without a decoder", replaced(kBundleBytes, "TrustBundle", "WritebackPatch"),
       "ledger record kind \"WritebackPatch\" is unsupported" + kDecodedHere},
      {"unknown kind", replaced(kBundleBytes, "TrustBundle", "Attestation"),
       "ledger record kind \"Attestation\" is unsupported" + kDecodedHere},
      {"blank after the first brace", replaced(kBundleBytes, "{", "{ "), notCanonical},
      {"member missing", replaced(kBundleBytes, R"(,"scope":"prod")", ""),
       "decoding TrustBundle: missing JSON field \"scope\" at $.spec"},
      {"member undeclared", replaced(kBundleBytes, R"("scope":"prod")", R"("scope":"prod","zone":"a")"),
       "decoding TrustBundle: unknown JSON field \"zone\" at $.spec"},
      {"member of the wrong type", replaced(kBundleBytes, R"("scope":"prod")", R"("scope":7)"),
       "decoding TrustBundle: JSON value at $.spec.scope must be a string"},
      {"members reordered",
       replaced(kBundleBytes, R"("apiVersion":"morvak/v1alpha2","kind":"TrustBundle")",
                R"("kind":"TrustBundle","apiVersion":"morvak/v1alpha2")"),
       notCanonical},
      {"trailing line feed", kBundleBytes + "\n", notCanonical},
      {"another escape", replaced(kBundleBytes, R"("prod")", R"("pro\u0064")"), notCanonical},
      // Valid JSON and every member there, one rule broken: the record's own
      // message, not wrapped.
      {"broken rule", replaced(kBundleBytes, R"("active")", R"("expired")"),
       "trust bundle epochs[0].status \"expired\" is not one of active, retained, revoked"},
      {"null list", R"({"apiVersion":"morvak/v1alpha2","kind":"TrustBundle","spec":{"epochs":null,"scope":"prod"}})",
       "trust bundle epochs must be an explicit array"},
      {"null keys", nullKeys, "trust bundle epochs[0].keys must be an explicit array"},
      {"transition rule", replaced(kTransitionBytes, R"("incident":"none")", R"("incident":"nothing")"),
       "trust transition incident \"nothing\" is not a full nonzero lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeMessage(c.bytes), c.want) << c.name;
  }
  // Only the start is compared, since the rest is the wording of the JSON checks. One input is an
  // unfinished object, the other a complete record with a second object after it.
  EXPECT_TRUE(decodeMessage("{").starts_with("decoding ledger record: "));
  EXPECT_TRUE(decodeMessage(kBundleBytes + "{}").starts_with("decoding ledger record: "));
}

TEST(RecordCodec, EncodeRefusals) {
  EXPECT_EQ(EncodeRecord(nullptr).error().message(), "ledger record is absent");

  const UnregisteredRecord unregistered;
  // The accepted list here differs from kDecodedHere: encoding is judged by the whole registry,
  // decoding by the decoder table.
  EXPECT_EQ(EncodeRecord(&unregistered).error().message(),
            "ledger record kind \"Attestation\" is unsupported" + testsupport::kAcceptedRecordKinds);

  const HugePatch huge;
  // The wording shows that the count refused the record. The check on finished bytes would have
  // said how many bytes there are and what the limit is.
  EXPECT_TRUE(EncodeRecord(&huge).error().message().starts_with("WritebackPatch exceeds its semantic record bound: "));

  TrustBundle invalid = smallBundle();
  // One capital letter breaks the identifier rule. RefTo and RecordIdentityOf both go through
  // EncodeRecord, so all three must give the same message, unchanged.
  invalid.spec.scope = "Prod";
  const std::string want = "trust bundle scope \"Prod\" is not a canonical identifier";
  EXPECT_EQ(EncodeRecord(&invalid).error().message(), want);
  EXPECT_EQ(RefTo(invalid).error().message(), want);
  EXPECT_EQ(RecordIdentityOf(invalid).error().message(), want);
}

TEST(RecordRefs, SingleReference) {
  // WritebackPatch has no decoder in this program and is still a valid kind for a reference,
  // because validateRecordRef asks the registry.
  EXPECT_EQ(messageOf(validateRecordRef("ref", "WritebackPatch", kDigestA)), "");
  EXPECT_EQ(messageOf(validateRecordRef("ref", "TrustBundle", kDigestA)), "");
  EXPECT_EQ(messageOf(validateRecordRef("ref", "Attestation", kDigestA)),
            "ref.kind \"Attestation\" is unsupported" + testsupport::kAcceptedRecordKinds);
  // The kind is good, so the identity check is reached. The word none, which the transition above
  // carries as its previous bundle's identity, is refused by this function.
  EXPECT_EQ(messageOf(validateRecordRef("ref", "Admission", "none")),
            "ref.identity \"none\" is not a full nonzero lowercase SHA-256 digest");
}

TEST(RecordRefs, Lists) {
  using Refs = json::List<RecordRef>;
  struct Case {
    std::string name;
    Refs refs;
    std::int64_t limit;
    std::string want;
  };
  // The number at the end of an order refusal is the index of the entry that does not sort above
  // the one before it, so a bad pair at the front is reported at 1. The limit is inclusive: two
  // references pass at limit 2, three do not.
  const std::vector<Case> cases = {
      {"empty", Refs::Empty(), 0, ""},
      {"null", Refs(), 8, "refs must be an explicit array"},
      // Kind first: the higher identity may come first.
      {"by kind first", Refs{{"Admission", kDigestF}, {"StageResult", kDigestA}}, 8, ""},
      // The NUL between kind and identity sorts a kind before its extensions.
      {"kind prefix", Refs{{"Genesis", kDigestF}, {"GenesisCandidate", kDigestA}}, 8, ""},
      {"equal", Refs{{"Admission", kDigestA}, {"Admission", kDigestA}}, 8,
       "refs is not in strictly ascending canonical order at 1"},
      {"identity descending", Refs{{"Admission", kDigestF}, {"Admission", kDigestA}}, 8,
       "refs is not in strictly ascending canonical order at 1"},
      {"kind descending", Refs{{"StageResult", kDigestA}, {"Admission", kDigestA}}, 8,
       "refs is not in strictly ascending canonical order at 1"},
      // The count is judged before any entry.
      {"over the limit", Refs{{"x", "y"}, {"x", "y"}, {"x", "y"}}, 2, "refs has 3 references, limit 2"},
      {"at the limit", Refs{{"Admission", kDigestA}, {"StageResult", kDigestA}}, 2, ""},
      {"bad kind", Refs{{"Admission", kDigestA}, {"Nope", kDigestA}}, 8,
       "refs[1].kind \"Nope\" is unsupported" + testsupport::kAcceptedRecordKinds},
      {"bad identity", Refs{{"Admission", "ABC"}}, 8,
       "refs[0].identity \"ABC\" is not a full nonzero lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validateRecordRefs("refs", c.refs, c.limit)), c.want) << c.name;
  }
}

TEST(RecordRefs, AllowedKinds) {
  // requireRefKinds looks at the kinds alone, so one digest can serve all three entries.
  const json::List<RecordRef> refs{{"Admission", kDigestA}, {"StageResult", kDigestA}, {"TrustBundle", kDigestA}};
  EXPECT_EQ(messageOf(requireRefKinds("refs", refs, {"Admission", "StageResult", "TrustBundle"})), "");
  // Admission is found although it stands second in the allowed list, so the first refusal is at
  // index 1. The message lists the allowed kinds in the caller's order, unsorted.
  EXPECT_EQ(messageOf(requireRefKinds("refs", refs, {"TrustBundle", "Admission"})),
            "refs[1].kind \"StageResult\" is not one of TrustBundle, Admission");
  // A null list passes here, although validateRecordRefs refuses one. A caller that needs an
  // explicit array has to call that function too.
  EXPECT_EQ(messageOf(requireRefKinds("refs", json::List<RecordRef>(), {"Admission"})), "");
  EXPECT_EQ(messageOf(requireRefKinds("refs", json::List<RecordRef>::Empty(), {})), "");
}

TEST(KindRegistry, RowsInOrder) {
  struct Row {
    std::string kind;
    std::string slug;
    std::vector<std::string_view> roles;
  };
  // Written out a second time so that a change to a kind, a slug, a role or the order has to be
  // made on purpose in both places. The order can be seen from outside, as refusal messages list
  // the kinds in it.
  const std::vector<Row> want = {
      {"RepositoryCatalog", "repository-catalog", {"planner"}},
      {"DeliveryPolicy", "delivery-policy", {"trust-root"}},
      {"DeliveryPlan", "delivery-plan", {"planner", "plan-signer"}},
      {"WritebackPatch", "writeback-patch", {"planner"}},
      {"StateSnapshot", "state-snapshot", {"controller"}},
      {"StateTransition", "state-transition", {"controller"}},
      {"Admission", "admission", {"controller"}},
      {"Settlement", "settlement", {"controller"}},
      {"Checkpoint", "checkpoint", {"checkpointer"}},
      {"RecoveryRecord", "recovery-record", {"controller", "operator", "recovery-operator"}},
      {"Observation", "observation", {"observer"}},
      {"DeliveryRun", "delivery-run", {"controller"}},
      {"StageTicket", "stage-ticket", {"controller"}},
      {"AttemptReceipt", "attempt-receipt", {"provider"}},
      {"StageResult", "stage-result", {"controller"}},
      {"StageAcceptance", "stage-acceptance", {"controller"}},
      {"CompletionReceipt", "completion-receipt", {"controller"}},
      {"ReleaseManifest", "release-manifest", {"controller"}},
      {"TrustBundle", "trust-bundle", {"trust-root"}},
      {"TrustTransition", "trust-transition", {"trust-root", "trust-transition"}},
      {"TrustedArtifact", "trusted-artifact", {"publisher", "artifact-signer"}},
      {"GenesisCandidate", "genesis-candidate", {"planner", "plan-signer"}},
      {"Genesis", "genesis", {"controller", "trust-root"}},
      {"DeliveryCheck", "delivery-check", {"planner"}},
  };
  const auto& rows = ledgerKinds();
  // Stops the test on a mismatch, because the loop below uses the positions of rows to index want.
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].kind, want[i].kind) << i;
    EXPECT_EQ(rows[i].slug, want[i].slug) << want[i].kind;
    EXPECT_EQ(rows[i].roles, want[i].roles) << want[i].kind;
    // Compares addresses, so the lookup must return the registry's own row and not an equal copy.
    // It would also catch a kind listed twice, since the later row would be looked up as the
    // earlier one.
    EXPECT_EQ(findLedgerKind(want[i].kind), &rows[i]) << want[i].kind;
  }
  EXPECT_EQ(findLedgerKind("Attestation"), nullptr);
  EXPECT_EQ(findLedgerKind(""), nullptr);
  EXPECT_TRUE(isDecodableKind("TrustBundle"));
  EXPECT_TRUE(isDecodableKind("TrustTransition"));
  // Having a registry row does not make a kind decodable: this one is registered but has no
  // decoder here.
  EXPECT_FALSE(isDecodableKind("WritebackPatch"));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
