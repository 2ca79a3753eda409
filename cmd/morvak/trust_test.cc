// `trust build` and `trust attest`, run as the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "platform/sha256.h"
#include "testsupport/morvak_program.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

// The seeded role keys are the same in every run, so with the scope "prod" the draft's bytes, its
// identity and its epoch are fixed too. The tests compare against these constants, and a change to
// the seeds, the scope or the record encoding moves the epoch, the draft identity or both.
constexpr const char* kEpoch = kSeededEpoch;
constexpr const char* kDraftIdentity = kSeededDraftIdentity;
constexpr const char* kTrustRootKeyId = kSeededTrustRootKeyId;
constexpr const char* kPlannerKeyId = kSeededPlannerKeyId;

// Compared as the whole of standard error, line end included, so a changed option or placeholder
// in the verb's usage text has to be changed here as well.
constexpr char kBuildUsage[] =
    "usage: morvak trust build --pubkey ROLE=HEXFILE (repeatable) --scope SCOPE [--previous-epoch DIGEST]\n";
constexpr char kAttestUsage[] =
    "usage: morvak trust attest [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <bundle-draft>\n";

// The lists are joined in order behind the two verb words, so args[0] is "trust" and args[1] is
// the verb's name; the last test labels its failures with args[1].
std::vector<std::string> build(std::vector<std::string> rest) { return Words({{"trust", "build"}, rest}); }
std::vector<std::string> attest(std::vector<std::string> rest) { return Words({{"trust", "attest"}, rest}); }

// Four command lines that give the same 14 keys and scope must give the same bytes. This holds
// because trustBuild sorts the keys by key id before encoding, so neither the order of the options
// nor that of the roles reaches the draft.
TEST(TrustBuild, DraftDoesNotDependOnOptionOrder) {
  TempDir dir;
  const RoleKeys keys(dir, /*seeded=*/true);
  std::vector<std::string> reversed = AllSignerRoles();
  std::reverse(reversed.begin(), reversed.end());
  std::vector<std::string> rotated = AllSignerRoles();
  // Starting at the sixth role gives an order that is neither the usual one nor its reverse.
  std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
  // The planner's key again, padded with white space, in a file whose name
  // holds "=": the path is everything after the first "=".
  dir.File("planner=padded.pub", " \t" + keys.of("planner").publicKeyHex + "\n\n");
  // The words alternate between the flag and its value, so the value of role i is at index 2 * i +
  // 1: the planner, first in role order, is at 1 and the controller at 3. The index edits in the
  // other tests count on this.
  std::vector<std::string> padded = keys.pubkeyWords();
  padded[1] = "planner=" + dir.at("planner=padded.pub");

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"role order", build(Words({keys.pubkeyWords(), {"--scope", "prod"}}))},
      {"reversed, scope first, one dash", build(Words({{"-scope", "prod"}, keys.pubkeyWords(reversed)}))},
      {"rotated, values after =", [&] {
         // Here two "=" do different work: in "--pubkey=observer=FILE" the first ends the option
         // name, and pubkeyFlags::Set splits the remaining "observer=FILE" at its own first one.
         // Giving --previous-epoch=genesis spells out the default and must change nothing.
         std::vector<std::string> words = {"--scope=prod", "--previous-epoch=genesis"};
         for (const auto& role : rotated) words.push_back("--pubkey=" + role + "=" + keys.of(role).publicKeyPath);
         return build(words);
       }()},
      {"padded key file", build(Words({padded, {"--scope", "prod"}}))},
  };
  // Holds the first output as the reference for the later runs, and is decoded once the loop is
  // done.
  std::string first;
  for (const auto& c : cases) {
    const MorvakRun r = RunMorvak(c.args);
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    // The size is checked beside the digest because a digest mismatch alone doesn't say whether
    // bytes were added, lost or only changed.
    EXPECT_EQ(r.out.size(), 3012u) << c.name;
    EXPECT_EQ(Sha256Hex(r.out), kDraftIdentity) << c.name;
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first) << c.name;
  }

  // The members a reader relies on, read back through the record codec.
  const auto decoded = delivery::DecodeRecord(first);
  // Fatal, since the lines below dereference the result; the null check and the epoch count after
  // it are fatal for the same reason.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // The identity the codec reports equals the SHA-256 of the bytes checked in the loop, which is
  // why the tests can work out a record's identity with Sha256Hex alone.
  EXPECT_EQ(decoded->identity, kDraftIdentity);
  const auto* bundle = delivery::recordAs<delivery::TrustBundle>(*decoded);
  ASSERT_NE(bundle, nullptr);
  ASSERT_EQ(bundle->spec.epochs.size(), 1u);
  const auto& epoch = bundle->spec.epochs[0];
  EXPECT_EQ(epoch.epoch, kEpoch);
  EXPECT_EQ(epoch.previousEpoch, "genesis");
  EXPECT_EQ(epoch.status, "active");
  ASSERT_EQ(epoch.keys.size(), 14u);
  for (const auto& key : epoch.keys) {
    // Looked up by role, not by position, because the keys are in key id order. This shows that
    // each key kept its own role through the sort.
    EXPECT_EQ(key.publicKey, keys.of(key.role).publicKeyHex) << key.role;
    EXPECT_EQ(key.algorithm, "ed25519") << key.role;
  }
  EXPECT_TRUE(std::is_sorted(epoch.keys.begin(), epoch.keys.end(),
                             [](const auto& a, const auto& b) { return a.keyId < b.keyId; }));
}

// Each case has one fault, save the last, which has two to fix which is reported first. Wrong
// usage exits 2 and a refused input exits 1.
TEST(TrustBuild, Refusals) {
  TempDir dir;
  const RoleKeys keys(dir, /*seeded=*/true);
  // A public key is 64 hexadecimal digits for 32 bytes. Dropping one digit leaves 63, which can't
  // be decoded; dropping two leaves 62, a valid 31 bytes; adding "00" makes 66, or 33 bytes. The
  // last two therefore pass the hex decoding and are refused by KeyIdentity.
  dir.File("not-hex.pub", "zz\n");
  dir.File("odd.pub", keys.of("planner").publicKeyHex.substr(1) + "\n");
  dir.File("short.pub", keys.of("planner").publicKeyHex.substr(2) + "\n");
  dir.File("long.pub", keys.of("planner").publicKeyHex + "00\n");
  std::string upper = keys.of("planner").publicKeyHex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A key whose digits held no letter would be the same in upper case, and the upper-case case
  // below would then test nothing.
  ASSERT_NE(upper, keys.of("planner").publicKeyHex);
  dir.File("upper.pub", upper + "\n");
  // A well-formed key under a role that isn't one of the 14, so only the role's name can be the
  // reason for a refusal.
  const SignerKey janitor = WriteSignerKey(dir, "janitor");

  // All 14 roles with the planner's file replaced.
  const auto withPlanner = [&](const std::string& path) {
    std::vector<std::string> words = keys.pubkeyWords();
    // Replaces only the planner's value, at index 1, so the other 13 keys stay good and the
    // message can only be about this file.
    words[1] = "planner=" + path;
    return build(Words({words, {"--scope", "prod"}}));
  };
  // Leaves out the dropped roles and then adds the extra words, so a case can keep the number of
  // keys at 14 while a required role is missing.
  const auto without = [&](std::vector<std::string> dropped, std::vector<std::string> extra) {
    std::vector<std::string> roles;
    for (const auto& role : AllSignerRoles()) {
      if (std::find(dropped.begin(), dropped.end(), role) == dropped.end()) roles.push_back(role);
    }
    return build(Words({keys.pubkeyWords(roles), extra, {"--scope", "prod"}}));
  };
  const std::vector<std::string> all = keys.pubkeyWords();
  const std::string janitorWords = "janitor=" + janitor.publicKeyPath;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    // Compared in full in the first table, but only as a prefix in the second.
    std::string err;  // the whole of standard error
  };
  // The cases run in the order of trustBuild's checks. The repeated planner names a file that
  // doesn't exist: reading it first would give a reading error in place of the repeat. With
  // "controller" and "trust-transition" both missing, the controller is named because it comes
  // earlier in kBundleRoles. Thirteen roles and a janitor make 14 keys, yet are refused, since the
  // check goes by name and not by count.
  const Case cases[] = {
      {"a positional word", build(Words({all, {"--scope", "prod", "extra"}})), 2, kBuildUsage},
      {"no scope", build(all), 2, "usage: --scope is required\n"},
      {"empty scope", build(Words({all, {"--scope="}})), 2, "usage: --scope is required\n"},
      {"no key", build({"--scope", "prod"}), 2, "usage: at least one --pubkey ROLE=HEXFILE is required\n"},
      {"previous epoch other than genesis", build(Words({all, {"--scope", "prod", "--previous-epoch", kEpoch}})), 1,
       "REFUSING: trust build only assembles a genesis-shaped bundle today; --previous-epoch must be \"genesis\"\n"},
      {"a repeated role, its file not read", build(Words({all, {"--pubkey", "planner=" + dir.at("absent.pub"), "--scope", "prod"}})),
       1, "REFUSING: role \"planner\" was named by more than one --pubkey\n"},
      {"not hexadecimal", withPlanner(dir.at("not-hex.pub")), 1,
       "REFUSING: " + dir.at("not-hex.pub") + " does not hold hex: invalid byte 'z' at offset 0\n"},
      {"odd number of digits", withPlanner(dir.at("odd.pub")), 1,
       "REFUSING: " + dir.at("odd.pub") + " does not hold hex: odd length 63\n"},
      {"a short key", withPlanner(dir.at("short.pub")), 1,
       "REFUSING: " + dir.at("short.pub") + " (role planner): public key is 31 bytes, want 32\n"},
      {"a long key", withPlanner(dir.at("long.pub")), 1,
       "REFUSING: " + dir.at("long.pub") + " (role planner): public key is 33 bytes, want 32\n"},
      {"missing roles, the first in role order reported", without({"trust-transition", "controller"}, {}), 1,
       "REFUSING: a genesis trust bundle must provision every signer role; missing --pubkey for role \"controller\"\n"},
      {"13 roles and one outside the table", without({"trust-transition"}, {"--pubkey", janitorWords}), 1,
       "REFUSING: a genesis trust bundle must provision every signer role; missing --pubkey for role "
       "\"trust-transition\"\n"},
      {"a scope that is no identifier", build(Words({all, {"--scope", "two words"}})), 1,
       "REFUSING: deriving the epoch identity: epoch scope \"two words\" is not a canonical identifier\n"},
      {"one key file for two roles", [&] {
         std::vector<std::string> words = keys.pubkeyWords();
         // The planner's file now serves two roles, so two flags share one key id. Deriving the
         // epoch fails on the repeated id, and trustBuild turns that into the roles and files
         // behind it, listed in the order the flags were given.
         words[3] = "controller=" + keys.of("planner").publicKeyPath;
         return build(Words({words, {"--scope", "prod"}}));
       }(),
       1,
       "REFUSING: roles \"planner\" (" + keys.of("planner").publicKeyPath + ") and \"controller\" (" +
           keys.of("planner").publicKeyPath +
           ") are given one public key, and each role needs a key of its own: deriving the epoch identity: epoch "
           "keyIds repeats " + kPlannerKeyId + "\n"},
      {"a key repeated and a scope that is no identifier: the scope first", [&] {
         std::vector<std::string> words = keys.pubkeyWords();
         words[3] = "controller=" + keys.of("planner").publicKeyPath;
         // Both faults are present, but the epoch derivation stops at the scope. trustBuild checks
         // the scope again before it blames the keys, so the message doesn't name two roles when
         // the scope is what failed.
         return build(Words({words, {"--scope", "two words"}}));
       }(),
       1, "REFUSING: deriving the epoch identity: epoch scope \"two words\" is not a canonical identifier\n"},
  };
  for (const auto& c : cases) {
    const MorvakRun r = RunMorvak(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // A refusal leaves standard output empty, so a draft redirected to a file never holds part of
    // a bundle.
    EXPECT_EQ(r.out, "") << c.name;
  }

  // The bundle's own rules, met only at encoding: their messages are the
  // record's, after the verb's context.
  const Case encoding[] = {
      {"upper-case hexadecimal", withPlanner(dir.at("upper.pub")), 1, "REFUSING: encoding the trust bundle draft: "},
      {"all 14 and one role outside the table", build(Words({all, {"--pubkey", janitorWords, "--scope", "prod"}})), 1,
       "REFUSING: encoding the trust bundle draft: "},
      {"an unreadable key file", withPlanner(dir.at("absent.pub")), 1,
       "REFUSING: reading " + dir.at("absent.pub") + ": "},
  };
  // Upper-case hex decodes and has a key id, and all 14 roles plus a janitor satisfy the role
  // check, so both get as far as EncodeRecord. The unreadable file fails much earlier; it is here
  // because the end of its message comes from the system.
  for (const auto& c : encoding) {
    const MorvakRun r = RunMorvak(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. The line count
    // after it shows that the unchecked rest is still a single line.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// The three values cover each way Set refuses: no "=", nothing before it and nothing after it.
// These are option errors, so the exit code is 2 and not the 1 of a refused key file.
TEST(TrustBuild, BadPubkeyValuesAreParseFailures) {
  TempDir dir;
  const RoleKeys keys(dir, /*seeded=*/true);
  for (const std::string& value :
       std::vector<std::string>{"planner", "=" + keys.of("planner").publicKeyPath, "planner="}) {
    // The bad value follows 14 good ones, so one malformed occurrence is enough to fail the parse
    // even when the rest would make a full bundle.
    const MorvakRun r = RunMorvak(build(Words({keys.pubkeyWords(), {"--pubkey", value, "--scope", "prod"}})));
    EXPECT_EQ(r.exit, 2) << value;
    // Searched for and not compared whole, because the option listing is printed with it.
    EXPECT_NE(r.err.find("expected ROLE=HEXFILE, got \"" + value + "\""), std::string::npos) << value << ": " << r.err;
    EXPECT_NE(r.err.find("trust build"), std::string::npos) << value << ": the listing is headed by the set";
    EXPECT_EQ(r.out, "") << value;
  }
}

// The files of an attested genesis bundle: the seeded role keys, the draft
// that trust build makes of them.
struct GenesisDraft {
  // Must stay the first member: keys and draftPath are initialized from dir, and members are built
  // in the order they are declared. It is also destroyed last.
  TempDir dir;
  RoleKeys keys{dir, /*seeded=*/true};
  std::string draftPath = dir.at("draft.json");
  std::string draft;

  // Runs the real `trust build`, so the attest tests start from what a user would have. The check
  // is not fatal because a fatal one can't be used in a constructor; after a failed build the
  // draft may be empty and the test goes on.
  GenesisDraft() {
    const MorvakRun r = RunMorvak(build(Words({keys.pubkeyWords(), {"--scope", "prod"}})));
    EXPECT_EQ(r.exit, 0) << r.err;
    draft = r.out;
    dir.File("draft.json", draft);
  }
  // The defaults are the right key id and epoch, so a caller changes only what its case is about.
  // No --bundle is passed, so trustAttest builds its verifier from the genesis draft itself.
  std::vector<std::string> attestWith(const std::string& signer, std::string keyId = kTrustRootKeyId,
                                      std::string epoch = kEpoch) const {
    return attest({"--epoch", epoch, "--key-id", keyId, "--signer", signer, draftPath});
  }
};

TEST(TrustAttest, UserRoadThroughRecordVerify) {
  GenesisDraft g;
  const MorvakRun r = RunMorvak(g.attestWith(g.keys.of("trust-root").signerPath));
  // Fatal because everything below reads the attestation in r.out.
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto attestation = delivery::DecodeAttestation(r.out);  // exact canonical bytes, no line end
  ASSERT_TRUE(attestation.has_value()) << attestation.error().message();
  EXPECT_EQ(attestation->spec.payload.kind, "TrustBundle");
  // The attestation names the draft by its digest, which ties the signature to these exact bytes.
  EXPECT_EQ(attestation->spec.payload.identity, kDraftIdentity);
  EXPECT_EQ(attestation->spec.role, "trust-root");
  EXPECT_EQ(attestation->spec.epoch, kEpoch);
  EXPECT_EQ(attestation->spec.keyId, kTrustRootKeyId);
  EXPECT_EQ(attestation->spec.controllerTerm, 0);
  g.dir.File("draft.att", r.out);

  // The draft is given twice, as the record to verify and as the bundle that vouches for it: a
  // genesis bundle is attested by its own trust root.
  const MorvakRun v = RunMorvak({"record", "verify", g.draftPath, g.draftPath, g.dir.at("draft.att")});
  EXPECT_EQ(v.exit, 0) << v.err;
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out, std::string("{\"kind\":\"TrustBundle\",\"identity\":\"") + kDraftIdentity + "\",\"epoch\":\"" +
                       kEpoch + "\",\"roles\":1}\n");

  // One byte of the signature changed, the document still canonical.
  std::string flipped = r.out;
  // The searched text is 13 characters long, so this is the index of the signature's first digit.
  const auto at = flipped.find("\"signature\":\"") + 13;
  // A "0" becomes "1" and everything else becomes "0", so the digit always changes, while the
  // value stays lower-case hex of the same length. That lets the document decode and makes the
  // signature check the one that fails.
  flipped[at] = flipped[at] == '0' ? '1' : '0';
  g.dir.File("flipped.att", flipped);
  const MorvakRun f = RunMorvak({"record", "verify", g.draftPath, g.draftPath, g.dir.at("flipped.att")});
  EXPECT_EQ(f.exit, 1);
  EXPECT_EQ(f.err, std::string("REFUSING: this record is not attested: attestation 0: attestation signature for "
                               "TrustBundle/") +
                       kDraftIdentity + " does not verify\n");
  EXPECT_EQ(f.out, "");
}

// The key id is taken from the decoded bytes, not from the hex text. Both results are dereferenced
// unchecked, so the key must hold valid hex of a full 32-byte public key.
delivery::TrustKey trustKeyOf(const SignerKey& key, const std::string& role) {
  return {*delivery::KeyIdentity(*HexDecode(key.publicKeyHex)), role, "ed25519", key.publicKeyHex};
}

// keys with role's key replaced by key.
std::vector<delivery::TrustKey> keysWith(const json::List<delivery::TrustKey>& keys, const std::string& role,
                                         const SignerKey& key) {
  // A role that isn't in the list leaves the copy unchanged. The new key takes the old one's place
  // though its id differs, so the result may be out of key id order; epochOver sorts it again.
  std::vector<delivery::TrustKey> out;
  for (const auto& k : keys) out.push_back(k.role == role ? trustKeyOf(key, role) : k);
  return out;
}

// An epoch of scope following previous over keys (in any order).
delivery::TrustEpoch epochOver(const std::string& scope, const std::string& previous,
                               std::vector<delivery::TrustKey> keys, const std::string& status = "active") {
  // The same order trustBuild gives its keys before encoding.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.keyId < b.keyId; });
  std::vector<std::string> ids;
  for (const auto& k : keys) ids.push_back(k.keyId);
  // The digest is derived from the scope, the previous epoch and the key ids only. Neither the
  // status nor the roles go into it, which is what lets the tests change either one and still have
  // the same epoch.
  return {*delivery::EpochIdentity(scope, previous, ids), previous, status,
          json::List<delivery::TrustKey>(std::move(keys))};
}

// Takes a copy, so the caller's epoch keeps its own status. The epoch digest needs no new
// derivation, as the status is not part of it.
delivery::TrustEpoch withStatus(delivery::TrustEpoch epoch, const std::string& status) {
  epoch.status = status;
  return epoch;
}

// The canonical bytes of a bundle of scope over epochs (in any order).
std::string bundleOf(const std::string& scope, std::vector<delivery::TrustEpoch> epochs) {
  // Sorted by digest, so an epoch's place in the list says nothing about its age; only the status
  // and previousEpoch tell which is current and what it follows.
  std::sort(epochs.begin(), epochs.end(), [](const auto& a, const auto& b) { return a.epoch < b.epoch; });
  delivery::TrustBundle b;
  // Written out and not taken from the library's constant, so a change of the schema version shows
  // up here.
  b.apiVersion = "morvak/v1alpha2";
  b.kind = "TrustBundle";
  b.spec.scope = scope;
  b.spec.epochs = json::List<delivery::TrustEpoch>(std::move(epochs));
  auto encoded = delivery::EncodeRecord(&b);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
  // A failed encoding is recorded as a test failure and gives an empty string, so the caller goes
  // on with an empty draft.
  return encoded ? encoded->bytes : "";
}

// A one-epoch bundle of scope over the trust-root key, following previous.
std::string bundleBytes(const std::string& scope, const std::string& previous, const SignerKey& trustRoot) {
  // One key is enough for a bundle that follows another: the demand for all 14 roles is
  // trustBuild's own and not a rule of the record encoding.
  return bundleOf(scope, {epochOver(scope, previous, {trustKeyOf(trustRoot, "trust-root")})});
}

// The one epoch of a genesis bundle's bytes.
delivery::TrustEpoch genesisEpoch(const std::string& bytes) {
  // The epoch is returned by value, since the decoded record it comes from ends with this
  // function. The bytes must decode to a TrustBundle with at least one epoch.
  const auto decoded = delivery::DecodeRecord(bytes);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  return delivery::recordAs<delivery::TrustBundle>(*decoded)->spec.epochs[0];
}

TEST(TrustAttest, RotationUnderThePreviousBundle) {
  GenesisDraft g;
  // The next epoch's draft, made elsewhere: the genesis epoch retained and
  // a new one over one trust-root key, of the seed of 32 "Z"; the key's
  // identity and the epoch's worked out outside this code base.
  const SignerKey next = WriteSignerKey(g.dir, "next-trust-root", std::string(32, 'Z'));
  // Fixed text and not a call to KeyIdentity or EpochIdentity, so an error in either derivation
  // can't cancel itself out in the comparison.
  const std::string nextKeyId = "251f93a9f458cba672b1003fd8fd2e4e280ba62681f92dc85b83173489bdd0fb";
  const std::string nextEpoch = "5848e2cc83c7d514da633a36ba2f91637077e7b310543681afff5ee3e48b9e9f";
  const std::string rotation = bundleOf(
      "prod", {withStatus(genesisEpoch(g.draft), "retained"), epochOver("prod", kEpoch, {trustKeyOf(next, "trust-root")})});
  g.dir.File("rotation.json", rotation);
  // Worked out from the bytes alone, to be matched with the identity that `record verify` prints
  // at the end.
  const std::string rotationId = Sha256Hex(rotation);

  // The draft holds two epochs, so it isn't genesis-shaped, and without --bundle there is no
  // earlier trust to check the signer against.
  const MorvakRun noBundle = RunMorvak(attest({"--epoch", kEpoch, "--key-id", kTrustRootKeyId, "--signer",
                                               g.keys.of("trust-root").signerPath, g.dir.at("rotation.json")}));
  EXPECT_EQ(noBundle.exit, 1);
  EXPECT_EQ(noBundle.err,
            "REFUSING: --bundle naming the previous, still-canonical trust bundle is required to attest a rotation\n");
  EXPECT_EQ(noBundle.out, "");

  // The new epoch's own trust root cannot vouch for it: the refusal says
  // which trust root signs.
  const RefusalCase ownRoot[] = {
      {"the draft's own trust-root key",
       {"--bundle", g.draftPath, "--epoch", nextEpoch, "--key-id", nextKeyId, "--signer", next.signerPath,
        g.dir.at("rotation.json")},
       1,
       "REFUSING: key " + nextKeyId +
           " is not an active trust-root signer in the trust bundle: it is the trust-root key of the draft's own "
           "active epoch " +
           nextEpoch +
           "; a rotated draft is attested by the trust root it rotates from, the trust-root key of the active epoch " +
           kEpoch + " of the bundle given with --bundle\n"},
      {"the previous trust root under the draft's own epoch",
       {"--bundle", g.draftPath, "--epoch", nextEpoch, "--key-id", kTrustRootKeyId, "--signer",
        g.keys.of("trust-root").signerPath, g.dir.at("rotation.json")},
       1,
       "REFUSING: epoch " + nextEpoch + " is not the trust bundle's active epoch " + kEpoch +
           ": it is the draft's own new epoch, and a rotated draft is attested under the active epoch of the bundle "
           "given with --bundle\n"},
  };
  // trustAttest checks the key before the epoch. The first case has both from the draft's new
  // epoch and is refused for the key; the second has the right key, so it gets past that check and
  // is refused for the epoch.
  ExpectRefusals({"trust", "attest"}, ownRoot);

  // The accepted form: the new draft is signed with the old trust-root key under the old epoch.
  const MorvakRun r = RunMorvak(attest({"--bundle", g.draftPath, "--epoch", kEpoch, "--key-id", kTrustRootKeyId,
                                        "--signer", g.keys.of("trust-root").signerPath, g.dir.at("rotation.json")}));
  ASSERT_EQ(r.exit, 0) << r.err;
  g.dir.File("rotation.att", r.out);
  // The second path is the bundle that was current before the rotation, because the new one can't
  // vouch for itself.
  const MorvakRun v = RunMorvak({"record", "verify", g.dir.at("rotation.json"), g.draftPath, g.dir.at("rotation.att")});
  EXPECT_EQ(v.exit, 0) << v.err;
  // The epoch printed is the one the signature was made under, not the new epoch that the draft
  // brings in.
  EXPECT_EQ(v.out, "{\"kind\":\"TrustBundle\",\"identity\":\"" + rotationId + "\",\"epoch\":\"" + kEpoch +
                       "\",\"roles\":1}\n");
}

TEST(TrustAttest, Refusals) {
  GenesisDraft g;
  const std::string trustRootSigner = g.keys.of("trust-root").signerPath;
  // Reads all its input before failing, so the refusal comes from the exit code and not from a
  // broken pipe. Its error line is quoted in the message with the line end escaped, hence the
  // "\\n" before the real one.
  const std::string failing = WriteScript(g.dir, "failing-signer", "cat >/dev/null; echo 'no key here' >&2; exit 3");
  // A valid record of another kind, so it decodes and is refused only for its kind, both as the
  // draft and as the bundle.
  auto transition = delivery::fixture::genesisTransition();
  g.dir.File("transition.json", delivery::EncodeRecord(&transition)->bytes);
  g.dir.File("not-a-record.json", "{}");
  // Has the form of a digest, so the signer is built and the refusal comes from the comparison
  // with the active epoch. The "abc" case fails earlier, while the signer is being built.
  const std::string other(64, 'a');

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // The cases follow trustAttest's order: usage, draft, signer settings, bundle, key, epoch,
  // signing, and the check of the new attestation. The "abc" case names an absent bundle to show
  // that the signer settings are checked before it is opened. In the last case the planner's
  // program signs under the trust root's key id, so a signature is made but doesn't verify and
  // nothing is written.
  const Case cases[] = {
      {"no draft", attest({"--epoch", kEpoch, "--key-id", kTrustRootKeyId, "--signer", trustRootSigner}), 2,
       kAttestUsage},
      {"two drafts", Words({g.attestWith(trustRootSigner), {g.draftPath}}), 2, kAttestUsage},
      {"no epoch, nor key id", attest({"--signer", trustRootSigner, g.draftPath}), 2, "usage: --epoch is required\n"},
      {"no key id", attest({"--epoch", kEpoch, "--signer", trustRootSigner, g.draftPath}), 2,
       "usage: --key-id is required\n"},
      {"empty signer", attest({"--epoch", kEpoch, "--key-id", kTrustRootKeyId, "--signer=", g.draftPath}), 2,
       "usage: --signer is required\n"},
      {"draft not a record", attest({"--epoch", kEpoch, "--key-id", kTrustRootKeyId, "--signer", trustRootSigner,
                                     g.dir.at("not-a-record.json")}),
       1,
       "REFUSING: decoding trust bundle draft: ledger record apiVersion \"\" is unsupported (accepted: "
       "morvak/v1alpha2)\n"},
      {"draft of another kind", attest({"--epoch", kEpoch, "--key-id", kTrustRootKeyId, "--signer", trustRootSigner,
                                        g.dir.at("transition.json")}),
       1, "REFUSING: expected a TrustBundle, got TrustTransition\n"},
      {"epoch not a digest, before the bundle is read",
       attest({"--bundle", g.dir.at("absent.json"), "--epoch", "abc", "--key-id", kTrustRootKeyId, "--signer",
               trustRootSigner, g.draftPath}),
       1, "REFUSING: building signer: signer epoch \"abc\" is not a full nonzero lowercase SHA-256 digest\n"},
      {"bundle of another kind", attest({"--bundle", g.dir.at("transition.json"), "--epoch", kEpoch, "--key-id",
                                         kTrustRootKeyId, "--signer", trustRootSigner, g.draftPath}),
       1, "REFUSING: expected a TrustBundle, got TrustTransition\n"},
      {"the planner's key", g.attestWith(g.keys.of("planner").signerPath, kPlannerKeyId), 1,
       std::string("REFUSING: key ") + kPlannerKeyId +
           " is not an active trust-root signer in the trust bundle: it is the active epoch's planner key\n"},
      {"an epoch that is not the active one", g.attestWith(trustRootSigner, kTrustRootKeyId, other), 1,
       "REFUSING: epoch " + other + " is not the trust bundle's active epoch " + kEpoch + "\n"},
      {"the custody signer fails", g.attestWith(failing), 1,
       "REFUSING: signing trust bundle: custody subprocess: subprocess exited 3: no key here\\n\n"},
      {"the custody signer holds another key", g.attestWith(g.keys.of("planner").signerPath), 1,
       std::string("REFUSING: the minted attestation does not verify: attestation signature for TrustBundle/") +
           kDraftIdentity + " does not verify\n"},
  };
  for (const auto& c : cases) {
    const MorvakRun r = RunMorvak(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// A draft that is not a genesis is attested only as a rotation of the
// bundle given with --bundle; each one that is not is refused naming what
// differs, before the custody signer is started.
TEST(TrustAttest, ARotatedDraftFollowsItsBundle) {
  GenesisDraft g;
  const std::string scope = "prod";
  // Taken from the built draft and not made again, so its digest is kEpoch and its keys are the
  // seeded ones.
  const delivery::TrustEpoch e0 = genesisEpoch(g.draft);
  // Each key has a seed of one repeated letter, so key ids and epoch digests are the same in every
  // run.
  const SignerKey planner1 = WriteSignerKey(g.dir, "planner-1", std::string(32, 'P'));
  const SignerKey controller1 = WriteSignerKey(g.dir, "controller-1", std::string(32, 'C'));
  const SignerKey controller2 = WriteSignerKey(g.dir, "controller-2", std::string(32, 'D'));
  const SignerKey planner2 = WriteSignerKey(g.dir, "planner-2", std::string(32, 'Q'));
  const SignerKey observer1 = WriteSignerKey(g.dir, "observer-1", std::string(32, 'O'));
  // A scheduled rotation: a new planner key, the others copied, e0 kept.
  const auto e1 = epochOver(scope, e0.epoch, keysWith(e0.keys, "planner", planner1));
  // Also used below as the --bundle of the next rotation, with e1 as its active epoch.
  g.dir.File("scheduled.json", bundleOf(scope, {withStatus(e0, "retained"), e1}));
  // A leak of e0's controller key: e0 revoked.
  const auto e1leak = epochOver(scope, e0.epoch, keysWith(e0.keys, "controller", controller1));
  g.dir.File("leaked.json", bundleOf(scope, {withStatus(e0, "revoked"), e1leak}));
  // The epochs that follow those two.
  const auto e2 = epochOver(scope, e1.epoch, keysWith(e1.keys, "controller", controller2));
  // Replaces the planner key, which only e1 holds, whereas e2 replaces the controller key, which
  // e0 and e1 share. The leak cases turn on that difference.
  const auto e2planner = epochOver(scope, e1.epoch, keysWith(e1.keys, "planner", planner2));
  const auto e2leak = epochOver(scope, e1leak.epoch, keysWith(e1leak.keys, "observer", observer1));
  // Has e1's keys apart from the controller but names e0 as its predecessor, so it is well formed
  // and wrong only in skipping the active epoch.
  const auto e2fork = epochOver(scope, e0.epoch, keysWith(e1.keys, "controller", controller2));
  // A second epoch that follows e0. It is revoked so that e1 stays the only active epoch and the
  // refusal is about the number of new epochs.
  const auto e1other = epochOver(scope, e0.epoch, keysWith(e0.keys, "observer", observer1), "revoked");
  // e0 with its planner and controller keys' roles swapped: the same epoch.
  auto swapped = withStatus(e0, "retained");
  // Only the roles change places. The key ids stay, so the epoch digest is still e0's and the
  // difference shows only when the two key lists are compared.
  for (auto& k : swapped.keys) {
    if (k.role == "planner" || k.role == "controller") k.role = k.role == "planner" ? "controller" : "planner";
  }
  const std::string plannerId = *delivery::KeyIdentity(*HexDecode(g.keys.of("planner").publicKeyHex));
  const std::string controllerId = *delivery::KeyIdentity(*HexDecode(g.keys.of("controller").publicKeyHex));
  // Both swapped keys differ, and the one reported is the first in key id order, that is the
  // smaller digest. Working it out here keeps the expected message right whichever key that is.
  const std::string firstSwapped = std::min(plannerId, controllerId);
  const std::string roleThere = firstSwapped == plannerId ? "planner" : "controller";
  const std::string roleHere = firstSwapped == plannerId ? "controller" : "planner";

  const std::string marker = g.dir.at("signer-ran");
  // Leaves the marker file and then becomes the real trust-root signer through exec, so the
  // refused cases can show it never started and the attested ones still get a good signature.
  const std::string probe =
      WriteScript(g.dir, "probe-signer", "touch " + ShellQuote(marker) + "; exec " +
                                             ShellQuote(g.keys.of("trust-root").signerPath));
  struct Case {
    std::string name;
    std::string bundle;  // file in g.dir
    // Passed as --epoch, so it must be the active epoch of the bundle file and not the draft's new
    // one.
    std::string epoch;   // its active epoch
    std::string draft;
    std::string err;
  };
  const std::string forward =
      ": a status only moves forward, from active to retained or revoked and from retained to revoked\n";
  // The trust-root key is copied into each of the bundle files, so the signer is right in every
  // case and only the draft is wrong. In the last case e1 is revoked and e2 drops the shared
  // controller key, but e0 is only retained and still holds it, so the leaked key would go on
  // verifying.
  const Case cases[] = {
      {"another scope", "draft.json", kEpoch, bundleBytes("staging", kEpoch, g.keys.of("trust-root")),
       "REFUSING: the draft is of scope \"staging\", not of the scope \"prod\" of the bundle it follows\n"},
      {"an epoch of the bundle missing", "draft.json", kEpoch, bundleOf(scope, {e1}),
       "REFUSING: the draft does not hold epoch " + e0.epoch +
           " of the bundle it follows: a rotation keeps every epoch\n"},
      {"an epoch of the bundle with other keys", "draft.json", kEpoch, bundleOf(scope, {swapped, e1}),
       "REFUSING: epoch " + e0.epoch + " gives key " + firstSwapped + " the role \"" + roleHere +
           "\" in the draft and \"" + roleThere + "\" in the bundle it follows: a rotation keeps every epoch's keys\n"},
      {"a revoked epoch made active again", "leaked.json", e1leak.epoch,
       bundleOf(scope, {withStatus(e0, "active"), withStatus(e1leak, "revoked")}),
       "REFUSING: epoch " + e0.epoch + " is revoked in the bundle it follows and active in the draft" + forward},
      {"a revoked epoch made retained again", "leaked.json", e1leak.epoch,
       bundleOf(scope, {withStatus(e0, "retained"), withStatus(e1leak, "retained"), e2leak}),
       "REFUSING: epoch " + e0.epoch + " is revoked in the bundle it follows and retained in the draft" + forward},
      {"two new epochs", "draft.json", kEpoch, bundleOf(scope, {withStatus(e0, "retained"), e1, e1other}),
       "REFUSING: the draft adds 2 epochs to the bundle it follows, want exactly one, the new active epoch\n"},
      {"a new epoch following a retained one", "scheduled.json", e1.epoch,
       bundleOf(scope, {withStatus(e0, "retained"), withStatus(e1, "retained"), e2fork}),
       "REFUSING: the draft's new epoch " + e2fork.epoch + " follows epoch " + e0.epoch +
           ", not the active epoch " + e1.epoch + " of the bundle it follows\n"},
      {"a copied key of a newly revoked epoch still in a retained one", "scheduled.json", e1.epoch,
       bundleOf(scope, {withStatus(e0, "retained"), withStatus(e1, "revoked"), e2}),
       "REFUSING: key " + controllerId + " of revoked epoch " + e1.epoch + " still verifies through retained epoch " +
           e0.epoch + ": revoke every epoch that holds a leaked key\n"},
  };
  for (const Case& c : cases) {
    g.dir.File("case.json", c.draft);
    const MorvakRun r = RunMorvak(attest({"--bundle", g.dir.at(c.bundle), "--epoch", c.epoch, "--key-id",
                                          kTrustRootKeyId, "--signer", probe, g.dir.at("case.json")}));
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The marker is not removed between cases, so once the signer has run, each later case fails
    // too. These cases must come before the attested ones, which do start it.
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name << ": the signer ran";
  }

  // What follows the bundle is attested: a scheduled rotation, a leak of
  // the copied controller key (every epoch holding it revoked), and a leak
  // of the planner key only the epoch that was active holds, whose other
  // keys the new epoch copies.
  const Case attested[] = {
      {"scheduled", "draft.json", kEpoch, bundleOf(scope, {withStatus(e0, "retained"), e1}), ""},
      {"the copied controller key leaked", "scheduled.json", e1.epoch,
       bundleOf(scope, {withStatus(e0, "revoked"), withStatus(e1, "revoked"), e2}), ""},
      {"the new planner key leaked", "scheduled.json", e1.epoch,
       bundleOf(scope, {withStatus(e0, "retained"), withStatus(e1, "revoked"), e2planner}), ""},
  };
  // In the last case e0 may stay retained: the dropped planner key is in e1 alone, and the keys e1
  // shares with e0 are carried on by e2planner, so they don't count as leaked. In the case before
  // it the dropped controller key is in both, so both are revoked.
  for (const Case& c : attested) {
    g.dir.File("case.json", c.draft);
    const MorvakRun r = RunMorvak(attest({"--bundle", g.dir.at(c.bundle), "--epoch", c.epoch, "--key-id",
                                          kTrustRootKeyId, "--signer", probe, g.dir.at("case.json")}));
    ASSERT_EQ(r.exit, 0) << c.name << ": " << r.err;
    g.dir.File("case.att", r.out);
    // Verified against the bundle the draft follows, so the expected output names that bundle's
    // active epoch.
    const MorvakRun v =
        RunMorvak({"record", "verify", g.dir.at("case.json"), g.dir.at(c.bundle), g.dir.at("case.att")});
    EXPECT_EQ(v.out, "{\"kind\":\"TrustBundle\",\"identity\":\"" + Sha256Hex(c.draft) + "\",\"epoch\":\"" + c.epoch +
                         "\",\"roles\":1}\n")
        << c.name << ": " << v.err;
  }
}

// The custody signer inherits the whole environment of the process and is
// started once for the one signature.
TEST(TrustAttest, SignerGetsTheWholeEnvironmentOncePerSignature) {
  GenesisDraft g;
  const std::string log = g.dir.at("signer.log");
  // Both writes append, so a second start would leave a second "call" line in the log. The exec
  // hands over to the real signer, so the run still ends in a valid attestation.
  const std::string probe = WriteScript(
      g.dir, "probe-signer",
      "echo call >> " + ShellQuote(log) + "; env >> " + ShellQuote(log) + "; exec " +
          ShellQuote(g.keys.of("trust-root").signerPath));
  // The value holds a space, to show that it arrives unsplit.
  const MorvakRun r = RunMorvakWithEnv(g.attestWith(probe), {"MORVAK_PROBE=whole environment", "LANG=C"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string seen = ReadFileOrDie(log);
  std::size_t calls = 0;
  // Counts each "call" that ends a line. An environment value ending in that word would be counted
  // as well, so the variables passed above must not.
  for (std::size_t at = seen.find("call\n"); at != std::string::npos; at = seen.find("call\n", at + 1)) ++calls;
  EXPECT_EQ(calls, 1u) << seen;
  // The line end is part of the search, so a value that was cut short or had something added would
  // not match.
  EXPECT_NE(seen.find("MORVAK_PROBE=whole environment\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("LANG=C\n"), std::string::npos) << seen;
}

// Both verbs write exact bytes; a standard output that cannot be written is
// reported without the refusal prefix, and the exit code is 1.
TEST(TrustVerbs, AnswerThatCannotBeWritten) {
  // The draft is built with a working standard output first, so the attest case below has a good
  // file to sign and can fail only when it writes its answer.
  GenesisDraft g;
  const std::vector<std::vector<std::string>> cases = {
      build(Words({g.keys.pubkeyWords(), {"--scope", "prod"}})), g.attestWith(g.keys.of("trust-root").signerPath)};
  for (const auto& args : cases) {
    const MorvakRun r = RunMorvakWithClosedStdout(args);
    // The same exit code as a refusal, so only the text tells the two apart: a refusal starts with
    // "REFUSING: " and this message does not.
    EXPECT_EQ(r.exit, 1) << args[1];
    EXPECT_EQ(r.err, "writing the answer: write /dev/stdout: Bad file descriptor\n") << args[1];
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
