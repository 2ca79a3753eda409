// `record inspect` and `record verify`, run as the built program.
#include <gtest/gtest.h>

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

constexpr char kInspectUsage[] = "usage: morvak record inspect <record>\n";
constexpr char kVerifyUsage[] = "usage: morvak record verify <record> <bundle> <attestation>...\n";

// The text as a JSON string's content: canonical record bytes hold no
// control characters and none of "<", ">" or "&" here, only quotes.
std::string jsonText(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    // A quote or backslash gets a backslash in front, so {"a":1} becomes {\"a\":1}. Nothing else
    // is escaped, so a record holding a control character would not match the program's output.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A bundle of scope "prod" with a retained epoch (trust-root key `old`) and
// the active epoch after it (trust-root key `current` and planner key
// `planner`), and the files of the tests below.
struct TwoEpochs {
  // Declared first because members are initialised in declaration order: the signer keys below are
  // written into this directory, and it must outlive them on destruction.
  TempDir dir;
  SignerKey old = WriteSignerKey(dir, "old");
  SignerKey current = WriteSignerKey(dir, "current");
  SignerKey planner = WriteSignerKey(dir, "planner");
  delivery::TrustEpoch retained = delivery::fixture::epochOf("genesis", "retained", {TrustKeyOf(old, "trust-root")});
  // Built on the retained epoch's own identifier, which chains the two, so this member has to stay
  // below `retained`.
  delivery::TrustEpoch active = delivery::fixture::epochOf(
      retained.epoch, "active", {TrustKeyOf(current, "trust-root"), TrustKeyOf(planner, "planner")});
  std::string bundle;
  std::string bundleId;

  TwoEpochs() {
    const auto b = delivery::fixture::bundleOf({retained, active});
    auto encoded = delivery::EncodeRecord(&b);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
    bundle = encoded->bytes;
    // The identity is the SHA-256, in hex, of the canonical bytes, computed here apart from the
    // program so that the tests can compare its printed identity with an independent value.
    bundleId = Sha256Hex(bundle);
    dir.File("bundle.json", bundle);
  }
  std::string path(const std::string& rel) const { return dir.at(rel); }
  // The bundle's own attestation by key under epoch, as role, written to rel.
  std::string attestBundle(const std::string& rel, const SignerKey& key, const std::string& epoch,
                           const std::string& role, const std::string& identity = "") {
    // An empty identity means this bundle's own. Passing another one gives an attestation that is
    // properly signed but covers a different record, which is how the refusal tests reach the
    // verifier's coverage check.
    const delivery::RecordRef payload{"TrustBundle", identity.empty() ? bundleId : identity};
    // The key id is derived from the key and role together, through the same TrustKeyOf call that
    // put the key into the epoch, so the signature names a key the bundle lists.
    const auto a = SignThrough(key, epoch, TrustKeyOf(key, role).keyId, payload, role);
    dir.File(rel, *delivery::EncodeAttestation(a));
    return dir.at(rel);
  }
};

TEST(RecordInspect, KindIdentityAndCanonicalBytes) {
  TwoEpochs t;
  const MorvakRun r = RunMorvak({"record", "inspect", t.path("bundle.json")});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"kind\":\"TrustBundle\",\"identity\":\"" + t.bundleId + "\",\"canonical\":\"" +
                       jsonText(t.bundle) + "\"}\n");

  // No signature is looked at, and any kind inspects.
  auto transition = delivery::fixture::genesisTransition();
  t.dir.File("transition.json", delivery::EncodeRecord(&transition)->bytes);
  const MorvakRun tr = RunMorvak({"record", "inspect", t.path("transition.json")});
  EXPECT_EQ(tr.exit, 0) << tr.err;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // canonical bytes that follow are left unchecked for this kind.
  EXPECT_EQ(tr.out.rfind(std::string("{\"kind\":\"TrustTransition\",\"identity\":\"") +
                             delivery::fixture::kTransitionId + "\",",
                         0),
            0u)
      << tr.out;
}

// morvak run by bash, as script says ("$0" the program, "$1" on the args),
// with an empty environment.
MorvakRun RunByBash(const std::string& script, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "/bin/bash";
  // After -c and the script, bash takes the next argument as $0 and the rest from $1 on, so the
  // program's path must come directly after the script.
  spec.args = {"-c", script, MorvakPath()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{};
  return RunMorvakSpec(spec);
}

TEST(RecordInspect, APipeReadsAsTheFileItCarries) {
  TwoEpochs t;
  t.dir.Fifo("fifo");
  // The run on the plain file is the baseline: each piped run below must print exactly the same
  // answer.
  const MorvakRun file = RunMorvak({"record", "inspect", t.path("bundle.json")});
  ASSERT_EQ(file.exit, 0) << file.err;
  struct Case {
    const char* name;
    std::string script;
  };
  // Pipes cannot be sized or rewound, so these cases hold only if the program reads to the end of
  // input. In the last one cat runs in the background because opening a FIFO for writing blocks
  // until a reader opens it; in the foreground the script would never get to the program. Only
  // that script uses $2, though each is given it.
  const Case cases[] = {
      {"process substitution", R"(exec "$0" record inspect <(cat "$1"))"},
      {"standard input from a pipe", R"(cat "$1" | "$0" record inspect /dev/stdin)"},
      {"a FIFO its writer opens after", R"(cat "$1" > "$2" & exec "$0" record inspect "$2")"},
  };
  for (const Case& c : cases) {
    const MorvakRun r = RunByBash(c.script, {t.path("bundle.json"), t.path("fifo")});
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, file.out) << c.name;
  }
  // Empty, as a device that ends at once; a directory is still no file.
  ExpectRefusal(RunMorvak({"record", "inspect", "/dev/null"}), 1,
                "REFUSING: this is not an admissible record: ledger record size 0 is outside 1..8388608 bytes\n",
                "/dev/null");
  // A directory fails while being read, before decoding, so the refusal carries the system's
  // reason and not "not an admissible record".
  ExpectRefusal(RunMorvak({"record", "inspect", t.path("")}), 1,
                "REFUSING: reading " + t.path("") + ": open " + t.path("") + ": Is a directory\n", "directory");
}

TEST(RecordInspect, Refusals) {
  TwoEpochs t;
  // The two extra bytes fail at different stages. A trailing line feed is still valid JSON, so
  // decoding goes on to the canonical form check and stops there; a trailing "x" already breaks
  // the JSON.
  t.dir.File("appended.json", t.bundle + "\n");
  t.dir.File("appended-x.json", t.bundle + "x");
  // A wrong word count exits 2 with the usage text, while bad input exits 1 with a refusal. "-h"
  // is a single word, so it passes the count and is opened as a file name.
  const RefusalCase cases[] = {
      {"no word", {}, 2, kInspectUsage},
      {"two words", {"a", "b"}, 2, kInspectUsage},
      {"-h names a file", {"-h"}, 1, "REFUSING: reading -h: "},
      {"one byte appended, a line feed", {t.path("appended.json")}, 1,
       "REFUSING: this is not an admissible record: TrustBundle bytes are not the canonical form of their "
       "semantics\n"},
      {"one byte appended, not JSON", {t.path("appended-x.json")}, 1,
       "REFUSING: this is not an admissible record: decoding ledger record: "},
  };
  ExpectRefusals({"record", "inspect"}, cases);
}

// libcrypto is loaded at the first digest: one that cannot be loaded then
// is one refusal naming it, with nothing answered.
TEST(RecordInspect, ACryptographyLibraryThatCannotBeLoadedIsRefused) {
  TwoEpochs t;
  // The loader looks in LD_LIBRARY_PATH first, and finds no library there.
  t.dir.File("lib/libcrypto.so.3", "not a shared object");
  const MorvakRun r =
      RunMorvakWithEnv({"record", "inspect", t.path("bundle.json")}, {"LD_LIBRARY_PATH=" + t.path("lib")});
  ExpectRefusal(r, 1,
                "REFUSING: the cryptography library cannot be loaded: " + t.path("lib/libcrypto.so.3") +
                    ": file too short\n",
                "a library that is no shared object");
}

TEST(RecordVerify, ActiveAndRetainedEpochs) {
  TwoEpochs t;
  const std::string inActive = t.attestBundle("active.att", t.current, t.active.epoch, "trust-root");
  const std::string inRetained = t.attestBundle("retained.att", t.old, t.retained.epoch, "trust-root");
  // An extra role the kind does not require passes when it verifies.
  const std::string byPlanner = t.attestBundle("planner.att", t.planner, t.active.epoch, "planner");

  struct Case {
    std::string name;
    std::vector<std::string> attestations;
    std::int64_t roles;
  };
  // The last case gives three files by two keys, one of them repeated, and expects 3: repeats are
  // neither refused nor merged. The second signs only under the retained epoch, yet the output
  // must still name the active one.
  const Case cases[] = {
      {"active epoch", {inActive}, 1},
      {"retained epoch: the answer names the active one", {inRetained}, 1},
      {"both, counted as attestations", {inActive, inRetained}, 2},
      {"the same file twice, and a planner", {inActive, inActive, byPlanner}, 3},
  };
  for (const auto& c : cases) {
    // The bundle serves as both the record to prove and the trust to prove it by, so its own
    // epochs supply the keys that attest it.
    const MorvakRun r = RunMorvak(Words({{"record", "verify", t.path("bundle.json"), t.path("bundle.json")},
                                         c.attestations}));
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, "{\"kind\":\"TrustBundle\",\"identity\":\"" + t.bundleId + "\",\"epoch\":\"" + t.active.epoch +
                         "\",\"roles\":" + std::to_string(c.roles) + "}\n")
        << c.name;
  }
}

TEST(RecordVerify, Refusals) {
  TwoEpochs t;
  const std::string bundle = t.path("bundle.json");
  const std::string good = t.attestBundle("good.att", t.current, t.active.epoch, "trust-root");
  // As long as a SHA-256 in hex, so the attestation made with it still decodes and is refused only
  // when compared with the record's identity.
  const std::string otherRecord(64, 'e');
  const std::string elsewhere = t.attestBundle("elsewhere.att", t.current, t.active.epoch, "trust-root", otherRecord);
  const std::string byPlanner = t.attestBundle("planner.att", t.planner, t.active.epoch, "planner");
  t.dir.File("spaced.att", ReadFileOrDie(good) + "\n");
  auto transition = delivery::fixture::genesisTransition();
  t.dir.File("transition.json", delivery::EncodeRecord(&transition)->bytes);
  t.dir.File("garbage.json", "not json");

  // The cases follow the order of the checks: word count, record, bundle, attestations, then
  // verification. Those with two bad files pin that order: with absent.json and absent2.json the
  // refusal must name the first, and spaced.att must be refused without a word about the missing
  // file after it. The planner's attestation verifies but does not fill the trust-root role, so
  // that refusal is about the role and not the signature.
  const RefusalCase cases[] = {
      {"no attestation", {bundle, bundle}, 2, kVerifyUsage},
      {"no word", {}, 2, kVerifyUsage},
      {"record unreadable, read first", {t.path("absent.json"), t.path("absent2.json"), good}, 1,
       "REFUSING: reading " + t.path("absent.json") + ": "},
      {"record not admissible", {t.path("garbage.json"), bundle, good}, 1,
       "REFUSING: this is not an admissible record: decoding ledger record: "},
      {"bundle unreadable", {bundle, t.path("absent.json"), good}, 1, "REFUSING: reading " + t.path("absent.json") + ": "},
      {"bundle not admissible", {bundle, t.path("garbage.json"), good}, 1,
       "REFUSING: the trust bundle is not an admissible record: decoding ledger record: "},
      {"bundle of another kind", {bundle, t.path("transition.json"), good}, 1,
       "REFUSING: the trust bundle is a TrustTransition\n"},
      {"attestation not canonical, later files not read", {bundle, bundle, t.path("spaced.att"), t.path("absent.att")},
       1,
       "REFUSING: " + t.path("spaced.att") +
           " is not an admissible attestation: attestation bytes are not the canonical form of their semantics\n"},
      {"attestation over another record", {bundle, bundle, elsewhere}, 1,
       "REFUSING: this record is not attested: attestation 0: attestation covers TrustBundle/" + otherRecord +
           ", not TrustBundle/" + t.bundleId + "\n"},
      {"one bad attestation among good ones", {bundle, bundle, good, elsewhere}, 1,
       "REFUSING: this record is not attested: attestation 1: attestation covers TrustBundle/" + otherRecord +
           ", not TrustBundle/" + t.bundleId + "\n"},
      {"no attestation of the required role", {bundle, bundle, byPlanner}, 1,
       "REFUSING: this record is not attested: record TrustBundle/" + t.bundleId +
           " has no verified trust-root attestation\n"},
      {"2049 attestations: all read, then the limit", [&] {
         // One more than the limit of 2048. Since repeats of a good file are accepted, as the test
         // above shows, the count alone can cause this refusal.
         std::vector<std::string> words = {bundle, bundle};
         words.insert(words.end(), 2049, good);
         return words;
       }(),
       1, "REFUSING: this record is not attested: record TrustBundle carries 2049 attestations, limit 2048\n"},
  };
  ExpectRefusals({"record", "verify"}, cases);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
