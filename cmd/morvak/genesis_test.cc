// `genesis plan` and `genesis attest`, run as the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/compiler/compiler.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/project.h"
#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "platform/sha256.h"
#include "platform/store_filesystem.h"
#include "testsupport/catalog_fixture.h"
#include "testsupport/check_fixture.h"
#include "testsupport/check_road_fixture.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/morvak_program.h"
#include "testsupport/policy_fixture.h"
#include "testsupport/seeds.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/trust_files.h"
#include "testsupport/trust_fixture.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

// Runs the built morvak program against input files in a temporary directory and compares exit
// code, standard output and standard error with expected text. GenesisFiles writes the inputs and
// spells out the candidate bytes expected from them, and AttestFiles adds planned candidates for
// the attest tests. Refusal tests change an input at a time and, where the compiler gives the
// reason, ask the compiler or plan compile for the same words. The longer tests take a candidate
// through attest by both roles, import and then plan check, an order they need because each step
// reads what the one before wrote.
constexpr const char* kBundleIdentity = kSeededDraftIdentity;
constexpr const char* kEpoch = kSeededEpoch;
constexpr const char* kPlannerKeyId = kSeededPlannerKeyId;
constexpr const char* kPlanSignerKeyId = kSeededPlanSignerKeyId;
// Forty lowercase hex digits, the full length of a Git commit ID. The refusal table passes just
// its first six, 1f2e3d, and expects that to be turned down.
constexpr char kSource[] = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c";

// Compared with the program's standard error, so a change of option, spacing or line end in the
// program must be made here too. It is the answer to a stray positional word; a missing option
// gets a one-line message of its own instead.
constexpr char kPlanUsage[] =
    "usage: morvak genesis plan --catalog FILE --policy FILE --trust-bundle FILE --source COMMIT --scope SCOPE "
    "[--observations DIR] [--artifacts DIR] [--cursors FILE] [--debt FILE]\n";
// The answer when attest is given no candidate or more than one. The candidate is its one
// positional argument, after the options.
constexpr char kAttestUsage[] =
    "usage: morvak genesis attest --role planner|plan-signer --bundle FILE --catalog FILE --policy FILE --epoch "
    "DIGEST --key-id DIGEST --signer CMD <candidate>\n";

// One refused run: standard error whole, or its start when it ends before
// another part's cause.
struct Refusal {
  std::string name;
  std::vector<std::string> args;
  // In the tables below, 2 stands for a mistake in the command line and 1 for a well-formed
  // command whose inputs are refused.
  int exit;
  // A text ending in a newline is the complete message. One ending in a colon and a space, such as
  // "REFUSING: reading <path>: ", stops where the system's or the decoder's own wording starts, so
  // the tests do not depend on that wording.
  std::string err;
};

// The verb ends up as the second word of the result, and the last test uses args[1] to name the
// command that failed. Further words can still be appended to the result with Words.
std::vector<std::string> plan(std::vector<std::string> rest) { return Words({{"genesis", "plan"}, rest}); }
std::vector<std::string> attest(std::vector<std::string> rest) { return Words({{"genesis", "attest"}, rest}); }

// Takes the record by value because EncodeRecord is handed a pointer to it: whatever the call does
// to that record, the caller's own stays as it was.
template <class T>
std::string encoded(T record) {
  auto e = delivery::EncodeRecord(&record);
  // EXPECT and not ASSERT, because a fatal assertion can stand only in a function returning void.
  // A failed encoding is therefore recorded, and the empty string returned below lets the test run
  // on to further failures.
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? e->bytes : "";
}

// The digit is repeated 64 times to fill the evidence field, so observation('1') and
// observation('2') differ in that field alone. That is enough to give them different bytes and so
// different identities, which a candidate's strictly ascending list needs.
delivery::Observation observation(char evidence) {
  auto o = delivery::fixture::observationFixture();
  o.spec.evidence = std::string(64, evidence);
  return o;
}

// The reviewed inputs of one scope's genesis on disk: the catalog, the
// policy, the trust build draft of the seeded role keys, two observations
// and two artifacts in seed directories (the same records under other names
// in a second pair of directories, with a subdirectory each), a cursor for
// each component of the catalog, and debt in ascending id order. The
// catalog passes every check its policy makes of a base catalog.
struct GenesisFiles {
  // Must stay the first member: members are initialised in order of declaration, and the keys and
  // the paths below are all made from this directory.
  TempDir dir;
  // Seeded keys come out the same on each run, so trust build yields the same bundle each time.
  // The fixed bundle identity, epoch and key ids at the top hold only for these keys.
  RoleKeys keys{dir, /*seeded=*/true};
  std::string catalog = dir.at("catalog.json");
  std::string policy = dir.at("policy.json");
  std::string bundle = dir.at("bundle.json");
  std::string cursors = dir.at("cursors.json");
  std::string debt = dir.at("debt.json");

  // Writes the files in order of need: the bundle can be built once the keys exist, and the rest
  // stands alone. A constructor cannot use ASSERT, so a failed trust build is recorded and the
  // test goes on with whatever was printed.
  GenesisFiles() {
    dir.File("catalog.json", encoded(delivery::fixture::compilerCatalog()));
    // In canonical order, as a genesis policy must be.
    dir.File("policy.json", encoded(delivery::canonicalPolicy(delivery::fixture::compilerPolicy())));
    const MorvakRun r = RunMorvak(Words({{"trust", "build"}, keys.pubkeyWords(), {"--scope", "prod"}}));
    EXPECT_EQ(r.exit, 0) << r.err;
    // Stored byte for byte as printed. A record's identity is the SHA-256 of its bytes, so even an
    // added line end would make this another file than the one kBundleIdentity names.
    dir.File("bundle.json", r.out);
    const std::string obsA = encoded(observation('1')), obsB = encoded(observation('2'));
    const std::string artA = encoded(delivery::fixture::seedArtifact("pinned"));
    const std::string artB = encoded(delivery::fixture::seedArtifact("candidate"));
    dir.File("obs/a.json", obsA);
    dir.File("obs/b.json", obsB);
    dir.File("art/a.json", artA);
    dir.File("art/b.json", artB);
    // The names here put observation b ahead of a, while in obs they put a ahead of b. Whichever
    // of the two has the lower identity, one of the directories lists them out of identity order,
    // so equal candidates show that the program sorts and does not keep the order of names.
    dir.File("obs2/0-b", obsB);
    dir.File("obs2/1-a", obsA);
    // An empty object is refused wherever a record is expected. A plan over obs2 that succeeds
    // therefore shows that the subdirectory was passed over and not searched.
    dir.File("obs2/sub/not-a-record", "{}");
    dir.File("art2/0", artB);
    dir.File("art2/z", artA);
    dir.Dir("art2/empty");
    // The words after the closing bracket are not JSON, so reading this file succeeds only because
    // decoding ends with the first value. The catalog is held to more: there a single extra
    // newline is refused.
    dir.File("cursors.json",
             R"([{"component":"api","value":"1.4.2"},{"component":"platform","value":"1.0.0"},)"
             R"({"component":"web","value":"2"}] and the rest is not read)");
    // Leading blanks, a final newline and members in the order id, component, kind, description.
    // The candidate must show none of this: it holds the same items with members in the order
    // component, description, id, kind.
    dir.File("debt.json",
             R"(  [{"id":"d1","component":"api","kind":"policy","description":"review the owners"},)"
             R"({"id":"d2","component":"web","kind":"source","description":"pin the base image"}])"
             "\n");
  }
  // Leaves the cursors out, so with this catalog the result is refused sooner or later. Scope and
  // source are parameters so that a test can spoil one of them and keep the rest valid.
  std::vector<std::string> required(std::string scope = "prod", std::string source = kSource) const {
    return {"--catalog", catalog, "--policy", policy, "--trust-bundle", bundle, "--source", source, "--scope", scope};
  }
  // The least a catalog with components plans from: the required options
  // and the cursors.
  std::vector<std::string> minimal(std::string scope = "prod") const {
    return Words({required(std::move(scope)), {"--cursors", cursors}});
  }
  // The candidate of scope prod written out by hand, members in canonical
  // order, from the identities of the files written: with the seed records
  // and debt, or (minimal) empty seed arrays. Worked out when the test runs,
  // so a fixture change moves it with the files.
  std::string candidate(bool minimal) const {
    // Turns files into the candidate's reference list. Hashing the raw file gives the record
    // identity because the files hold canonical bytes. Only the names in obs and art are used,
    // which also serves obs2 and art2, since those hold the same records.
    const auto refs = [&](std::vector<std::string> files, const char* kind) {
      std::vector<std::string> ids;
      for (const std::string& f : files) ids.push_back(Sha256Hex(ReadFileOrDie(dir.at(f))));
      // References stand in ascending order of their hex identity, not of file name. The program
      // refuses a list that is not strictly ascending, so the expected text has to be sorted the
      // same way.
      std::ranges::sort(ids);
      std::string out;
      for (const std::string& id : ids) {
        // Puts a comma before each entry but the first: for identities 1a and 2b the text grows
        // from nothing to the entry for 1a, then to that entry, a comma and the entry for 2b.
        out += std::string(out.empty() ? "" : ",") + R"({"identity":")" + id + R"(","kind":")" + kind + R"("})";
      }
      return "[" + out + "]";
    };
    // The members run in alphabetical order, from artifacts to trustBundle, with no blanks, as the
    // canonical encoding has them. Scope, source, cursors, debt and bundle identity are fixed
    // text, so a change to the files that set them must be repeated here.
    return R"({"apiVersion":"morvak/v1alpha2","kind":"GenesisCandidate","spec":{"artifacts":)" +
           (minimal ? "[]" : refs({"art/a.json", "art/b.json"}, "TrustedArtifact")) + R"(,"catalog":{"identity":")" +
           Sha256Hex(ReadFileOrDie(catalog)) + R"(","kind":"RepositoryCatalog"},)" +
           R"("cursors":[{"component":"api","value":"1.4.2"},{"component":"platform","value":"1.0.0"},)" +
           R"({"component":"web","value":"2"}],"debt":)" +
           (minimal ? "[]"
                    : R"([{"component":"api","description":"review the owners","id":"d1","kind":"policy"},)"
                      R"({"component":"web","description":"pin the base image","id":"d2","kind":"source"}])") +
           R"(,"observations":)" + (minimal ? "[]" : refs({"obs/a.json", "obs/b.json"}, "Observation")) +
           R"(,"policy":{"identity":")" + Sha256Hex(ReadFileOrDie(policy)) +
           R"(","kind":"DeliveryPolicy"},"scope":"prod","source":")" + kSource +
           R"(","trustBundle":{"identity":")" + kBundleIdentity + R"(","kind":"TrustBundle"}}})";
  }
  // Hashes the text written out above and not the program's output, so the attest tests compare
  // the signed identity with one worked out independently of genesis plan.
  std::string minimalIdentity() const { return Sha256Hex(candidate(/*minimal=*/true)); }
};

TEST(GenesisPlan, TheRequiredOptionsAndTheCursorsGiveEmptySeedArrays) {
  GenesisFiles g;
  const MorvakRun r = RunMorvak(plan(g.minimal()));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compares the output in full: a trailing newline, a null in place of an empty array or a member
  // out of order would fail here.
  EXPECT_EQ(r.out, g.candidate(/*minimal=*/true));
}

TEST(GenesisPlan, SameCandidateWhateverSeedFileNamesAndOptionOrder) {
  GenesisFiles g;
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // Between them the rows use one and two dashes, values after an equals sign and as the next
  // word, and the options in opposite orders. The second row also reads the directories whose
  // names reverse the order of the records.
  const Case cases[] = {
      {"named in identity order or not", plan(Words({g.required(),
                                                      {"--observations", g.dir.at("obs"), "--artifacts",
                                                       g.dir.at("art"), "--cursors", g.cursors, "--debt", g.debt}}))},
      {"other names, subdirectories, options reversed, values after =",
       plan({"--debt=" + g.debt, "-cursors", g.cursors, "--artifacts=" + g.dir.at("art2"),
             "--observations", g.dir.at("obs2"), "--scope=prod", "--source", kSource, "--trust-bundle", g.bundle,
             "--policy", g.policy, "-catalog=" + g.catalog})},
  };
  std::string first;
  for (const auto& c : cases) {
    const MorvakRun r = RunMorvak(c.args);
    ASSERT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, g.candidate(/*minimal=*/false)) << c.name;
    // Keeps the first output as the one the next is compared with. It is set after the comparison
    // with the expected text, so on the first pass the check below is trivially true.
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first) << c.name;
  }
  // Cursors and debt as the files hold them.
  EXPECT_NE(first.find(R"("cursors":[{"component":"api","value":"1.4.2"},{"component":"platform","value":"1.0.0"},)"
                       R"({"component":"web","value":"2"}])"),
            std::string::npos)
      << first;
  // Looks for the opening item alone, with its members sorted by name. In the file the same item
  // starts with its id.
  EXPECT_NE(first.find(R"("debt":[{"component":"api","description":"review the owners","id":"d1","kind":"policy"},)"),
            std::string::npos)
      << first;
}

TEST(GenesisPlan, Refusals) {
  GenesisFiles g;
  g.dir.File("not-a-record.json", "{}");
  // A valid catalog with one newline added. It would still parse as JSON, but it is no longer the
  // canonical encoding, and the program refuses it while decoding.
  g.dir.File("padded.json", ReadFileOrDie(g.catalog) + "\n");
  // One record under two names has one identity, so the sorted list holds it twice. The entry at
  // index 1 is then equal to the entry at index 0 and not above it, hence the "at 1" in the
  // expected message.
  g.dir.File("twice/a", ReadFileOrDie(g.dir.at("obs/a.json")));
  g.dir.File("twice/b", ReadFileOrDie(g.dir.at("obs/a.json")));
  // By name, the good observation 0-obs comes first, then an artifact, then an empty file. The
  // refusal names 1-artifact, which shows that entries are taken in name order and that the first
  // bad one ends the run.
  g.dir.File("bad/1-artifact", ReadFileOrDie(g.dir.at("art/a.json")));
  g.dir.File("bad/2-empty", "");
  g.dir.File("bad/0-obs", ReadFileOrDie(g.dir.at("obs/a.json")));
  g.dir.Dir("linked/target");
  // The link to a regular file sorts ahead of the link to a directory, and the refusal names the
  // second. So a link to a file is followed and accepted, while a link to a directory is not
  // skipped in the way a real subdirectory is.
  g.dir.Link(g.dir.at("obs/a.json"), "linked/0-file");
  g.dir.Link(g.dir.at("linked/target"), "linked/1-dir");
  // Valid JSON that decodes, but a null list is not an empty one. The refusal comes later, when
  // the candidate is encoded, because its lists must be explicit arrays.
  g.dir.File("null.json", "null");
  g.dir.File("empty.json", "");
  g.dir.File("object.json", R"({"component":"api","value":"1"})");
  g.dir.File("undeclared.json", R"([{"component":"api","value":"1","note":"x"}])");
  // A debt item has every member a cursor needs except value, and others that a cursor does not
  // declare. It stands for the mistake of handing the debt file to --cursors.
  g.dir.File("wide.json", R"([{"id":"d1","component":"api","kind":"source","description":"x"}])");
  // No cursors are given unless a row adds them, yet rows with a null debt list or a bad scope are
  // refused by the encoding of the candidate. That check therefore comes before the one that fits
  // cursors to the catalog.
  const auto with = [&](std::vector<std::string> extra) { return plan(Words({g.required(), extra})); };

  // The first missing option is the one reported: the row without a trust bundle lacks --scope as
  // well and is answered about the bundle alone. An option set to nothing, as in --source=, counts
  // as missing. The last row has both a bad scope and an empty debt file, and the message about
  // the file shows that the files are read before the scope is judged.
  const Refusal cases[] = {
      {"a positional word", with({"extra"}), 2, kPlanUsage},
      {"nothing", plan({}), 2, "usage: --catalog is required\n"},
      {"no policy", plan({"--catalog", g.catalog, "--trust-bundle", g.bundle, "--source", kSource, "--scope", "prod"}),
       2, "usage: --policy is required\n"},
      {"no trust bundle", plan({"--catalog", g.catalog, "--policy", g.policy, "--source", kSource}), 2,
       "usage: --trust-bundle is required\n"},
      {"empty source", plan({"--catalog", g.catalog, "--policy", g.policy, "--trust-bundle", g.bundle, "--source=",
                             "--scope", "prod"}),
       2, "usage: --source is required\n"},
      {"no scope",
       plan({"--catalog", g.catalog, "--policy", g.policy, "--trust-bundle", g.bundle, "--source", kSource}),
       2, "usage: --scope is required\n"},
      {"catalog unreadable", plan({"--catalog", g.dir.at("absent"), "--policy", g.policy, "--trust-bundle", g.bundle,
                                   "--source", kSource, "--scope", "prod"}),
       1, "REFUSING: reading " + g.dir.at("absent") + ": "},
      {"catalog not a record", plan({"--catalog", g.dir.at("not-a-record.json"), "--policy", g.policy,
                                     "--trust-bundle", g.bundle, "--source", kSource, "--scope", "prod"}),
       1,
       "REFUSING: decoding " + g.dir.at("not-a-record.json") +
           ": ledger record apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)\n"},
      {"catalog not in canonical bytes", plan({"--catalog", g.dir.at("padded.json"), "--policy", g.policy,
                                               "--trust-bundle", g.bundle, "--source", kSource, "--scope", "prod"}),
       1, "REFUSING: decoding " + g.dir.at("padded.json") + ": "},
      {"policy of another kind", plan({"--catalog", g.catalog, "--policy", g.catalog, "--trust-bundle", g.bundle,
                                       "--source", kSource, "--scope", "prod"}),
       1, "REFUSING: " + g.catalog + " is a RepositoryCatalog, want DeliveryPolicy\n"},
      {"trust bundle of another kind", plan({"--catalog", g.catalog, "--policy", g.policy, "--trust-bundle", g.policy,
                                             "--source", kSource, "--scope", "prod"}),
       1, "REFUSING: " + g.policy + " is a DeliveryPolicy, want TrustBundle\n"},
      {"observation directory missing", with({"--observations", g.dir.at("absent")}), 1,
       "REFUSING: reading " + g.dir.at("absent") + ": "},
      {"observation directory a file", with({"--observations", g.catalog}), 1, "REFUSING: reading " + g.catalog + ": "},
      {"the first bad file by name", with({"--observations", g.dir.at("bad")}), 1,
       "REFUSING: " + g.dir.at("bad") + "/1-artifact is a TrustedArtifact, want Observation\n"},
      {"an artifact directory of observations", with({"--artifacts", g.dir.at("obs")}), 1,
       "REFUSING: " + g.dir.at("obs") + "/a.json is a Observation, want TrustedArtifact\n"},
      {"a link to a directory is read as a file", with({"--observations", g.dir.at("linked")}), 1,
       "REFUSING: reading " + g.dir.at("linked") + "/1-dir: "},
      {"cursors unreadable", with({"--cursors", g.dir.at("absent")}), 1,
       "REFUSING: reading " + g.dir.at("absent") + ": "},
      {"cursors an empty file", with({"--cursors", g.dir.at("empty.json")}), 1,
       "REFUSING: decoding " + g.dir.at("empty.json") + ": JSON document is empty\n"},
      {"cursors an object", with({"--cursors", g.dir.at("object.json")}), 1,
       "REFUSING: decoding " + g.dir.at("object.json") + ": "},
      {"a cursor with an undeclared member", with({"--cursors", g.dir.at("undeclared.json")}), 1,
       "REFUSING: decoding " + g.dir.at("undeclared.json") + ": "},
      {"debt items as cursors", with({"--cursors", g.dir.at("wide.json")}), 1,
       "REFUSING: decoding " + g.dir.at("wide.json") + ": "},
      {"debt an object, after the cursors are read", with({"--cursors", g.cursors, "--debt", g.dir.at("object.json")}),
       1, "REFUSING: decoding " + g.dir.at("object.json") + ": "},
      {"cursors null", with({"--cursors", g.dir.at("null.json")}), 1,
       "REFUSING: encoding the genesis candidate: genesis cursors must be an explicit array\n"},
      {"debt null", with({"--debt", g.dir.at("null.json")}), 1,
       "REFUSING: encoding the genesis candidate: genesis debt must be an explicit array\n"},
      {"one observation in two files", with({"--observations", g.dir.at("twice")}), 1,
       "REFUSING: encoding the genesis candidate: genesis observations is not in strictly ascending canonical order "
       "at 1\n"},
      {"a source that is no Git object", plan(g.required("prod", "1f2e3d")), 1,
       "REFUSING: encoding the genesis candidate: genesis source \"1f2e3d\" is not a full nonzero lowercase Git "
       "object ID\n"},
      {"a scope that is no identifier", plan(g.required("two words")), 1,
       "REFUSING: encoding the genesis candidate: genesis scope \"two words\" is not a canonical identifier\n"},
      {"a bad scope only after every file is read",
       Words({plan(g.required("two words")), {"--debt", g.dir.at("empty.json")}}), 1,
       "REFUSING: decoding " + g.dir.at("empty.json") + ": JSON document is empty\n"},
  };
  for (const auto& c : cases) ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);
}

// Only the folder is named: a FIFO in it is refused by name, not waited on.
TEST(GenesisPlan, ASeedFolderEntryThatIsNoRegularFileIsRefusedByName) {
  GenesisFiles g;
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  // A program that simply opened each entry would hang.
  g.dir.Fifo("fifo-art/a-fifo");
  g.dir.Fifo("fifo-obs/b-fifo");
  // Sorts ahead of b-fifo and is a good observation, so the reader has accepted one entry before
  // it meets the FIFO.
  g.dir.File("fifo-obs/a.json", ReadFileOrDie(g.dir.at("obs/a.json")));
  const std::pair<std::string, std::string> cases[] = {
      {"--artifacts", g.dir.at("fifo-art/a-fifo")},
      {"--observations", g.dir.at("fifo-obs/b-fifo")},
  };
  for (const auto& [option, entry] : cases) {
    // The table holds the entry's path because the message must name it; the command line is given
    // the directory the entry lies in.
    const std::string folder = std::filesystem::path(entry).parent_path().string();
    // Started as a process of its own, and not through RunMorvak, so that the wait can have a
    // limit and a hang becomes a failed test.
    MorvakProcess p(plan(Words({g.required(), {option, folder}})), {});
    const auto end = p.WaitWithin(std::chrono::minutes(2));
    // Has to be fatal: without an end there is no exit code or output for the checks below to
    // read.
    ASSERT_TRUE(end) << option << ": still running, waiting on the FIFO";
    EXPECT_EQ(end->exit, 1) << option;
    EXPECT_EQ(end->out, "") << option;
    EXPECT_EQ(end->err, "REFUSING: reading " + entry + ": open " + entry + ": not a regular file\n") << option;
  }
}

// A scope has one genesis: cursors that do not fit the catalog, or a policy
// whose record identity is not its content identity, would leave it with a
// state no plan can build on. Each is refused, naming the component or both
// identities, and no candidate is written (ExpectRefusal holds standard
// output empty).
TEST(GenesisPlan, RefusesAGenesisNoPlanCanBuildOn) {
  GenesisFiles g;
  // Writes the file while the table is being built, so the files of all rows exist before the
  // first run. Each row needs its own file name, or two rows would end up sharing one file.
  const auto cursors = [&](const std::string& name, const std::string& json) {
    g.dir.File(name, json);
    return plan(Words({g.required(), {"--cursors", g.dir.at(name)}}));
  };
  // The catalog's api and platform are semver, its web a counter; it
  // declares no "old".
  const std::string api = R"({"component":"api","value":"1.4.2"})", web = R"({"component":"web","value":"2"})";
  const std::string platform = R"({"component":"platform","value":"1.0.0"})";
  // Shared start of the messages for cursors; the reason that follows names the component at
  // fault.
  const std::string unfit = "REFUSING: the cursors do not fit the catalog: ";
  // The policy as the fixture builds it, without the sorting step. It still encodes as a valid
  // record, but its bytes, and so its identity, differ from those of the sorted policy, and the
  // row below expects both identities in the message.
  const std::string unsorted = encoded(delivery::fixture::compilerPolicy());
  g.dir.File("unsorted-policy.json", unsorted);
  // Starts from the minimal words, whose cursors fit the catalog, so that the debt is what gets
  // refused.
  const auto debt = [&](const std::string& name, const std::string& json) {
    g.dir.File(name, json);
    return plan(Words({g.minimal(), {"--debt", g.dir.at(name)}}));
  };
  // The kind is a parameter so that a row can repeat an id with another kind, or give a kind the
  // snapshot does not know.
  const auto item = [](const std::string& id, const std::string& kind = "source") {
    return R"({"id":")" + id + R"(","component":"web","kind":")" + kind + R"(","description":"pin the base image"})";
  };
  const std::string misplaced = "REFUSING: the debt does not fit the genesis snapshot: ";

  // The rows for cursors out of order and repeated also lack platform, yet order and repetition
  // are what they are refused for. Ids compare as text: "d10" sorts before "d9" because 1 is below
  // 9 in the second character, so a file listing d9 and then d10 is out of order. The bogus kind
  // stands on a single item, which no rule about order can catch, and is left for the snapshot to
  // refuse.
  const Refusal cases[] = {
      {"no cursors", plan(g.required()), 1, unfit + "existing component \"api\" has no prior coordinate\n"},
      {"an empty list", cursors("empty.json", "[]"), 1,
       unfit + "existing component \"api\" has no prior coordinate\n"},
      {"a component without its cursor", cursors("api-only.json", "[" + api + "," + platform + "]"), 1,
       unfit + "existing component \"web\" has no prior coordinate\n"},
      {"a cursor of a component the catalog does not declare",
       cursors("retired.json", "[" + api + R"(,{"component":"old","value":"1.0.0"},)" + platform + "," + web + "]"),
       1, unfit + "cursor for component \"old\", which the catalog does not declare\n"},
      {"a value semver refuses",
       cursors("v1.2.json", R"([{"component":"api","value":"v1.2"},)" + platform + "," + web + "]"), 1,
       unfit + "prior coordinate for component \"api\" violates semver policy: current coordinate \"v1.2\" is not "
               "<major>.<minor>.<patch>\n"},
      {"a value the counter refuses",
       cursors("web-semver.json", "[" + api + "," + platform + R"(,{"component":"web","value":"02"}])"), 1,
       unfit + "prior coordinate for component \"web\" violates counter policy: current counter \"02\" is not "
               "canonical\n"},
      {"out of ascending component order", cursors("unsorted.json", "[" + web + "," + api + "]"), 1,
       unfit + "cursor for component \"api\" comes after the one for \"web\": cursors go in ascending component "
               "order\n"},
      {"a component twice", cursors("twice.json", "[" + api + "," + api + "," + web + "]"), 1,
       unfit + "cursors repeat component \"api\"\n"},
      {"a policy out of canonical order",
       plan({"--catalog", g.catalog, "--policy", g.dir.at("unsorted-policy.json"), "--trust-bundle", g.bundle,
             "--source", kSource, "--scope", "prod", "--cursors", g.cursors}),
       1,
       "REFUSING: policy record identity " + Sha256Hex(unsorted) + " differs from its content identity " +
           Sha256Hex(ReadFileOrDie(g.policy)) + " (its lists are not in canonical order): no plan can build on a "
           "genesis that names it\n"},
      // The genesis snapshot holds its debt strictly ascending by id.
      {"debt out of ascending id order", debt("d2-d1.json", "[" + item("d2") + "," + item("d1") + "]"), 1,
       misplaced + "debt item \"d1\" comes after \"d2\": debt goes in ascending id order\n"},
      {"debt ordered as text, not as numbers", debt("d10-d9.json", "[" + item("d9") + "," + item("d10") + "]"), 1,
       misplaced + "debt item \"d10\" comes after \"d9\": debt goes in ascending id order\n"},
      {"one debt id twice", debt("twice-debt.json", "[" + item("d1") + "," + item("d1", "policy") + "]"), 1,
       misplaced + "debt repeats id \"d1\"\n"},
      {"a debt item the genesis snapshot refuses", debt("kind.json", "[" + item("d1", "bogus") + "]"), 1,
       "REFUSING: identifying genesis snapshot: state snapshot debt[0].kind \"bogus\" is not one of source, "
       "postcondition, policy\n"},
  };
  for (const auto& c : cases) ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);
}

// The catalog of a genesis is the base catalog of the scope's first
// compile: one its policy refuses as a base would leave the scope dead from
// its first change. Each is refused with the compiler's own reason, the one
// a compile of an unchanged input over that catalog gives, and no candidate
// is written.
TEST(GenesisPlan, RefusesACatalogItsPolicyRefusesAsABase) {
  using delivery::Catalog;
  using delivery::ComponentSpec;
  GenesisFiles g;
  // Builds a fresh catalog for each row, so an edit made for one row cannot reach another.
  const auto edited = [](const std::function<void(Catalog&)>& edit) {
    Catalog c = delivery::fixture::compilerCatalog();
    edit(c);
    return c;
  };
  // Returns a reference into the catalog passed in, so that an edit through it lands in that
  // catalog. The id must be one the catalog declares, because the iterator found is dereferenced
  // as it stands.
  const auto component = [](Catalog& c, std::string_view id) -> ComponentSpec& {
    return *std::find_if(c.spec.components.begin(), c.spec.components.end(),
                         [&](const ComponentSpec& x) { return x.id == id; });
  };
  // A policy whose group "g" names api and web, which no dependency joins.
  delivery::Policy grouped = delivery::fixture::compilerPolicy();
  // Defines the group in the policy alone. The row that uses this policy adds "g" to the catalog
  // too, and the refusal comes from the members: api and web do not depend on each other in a
  // cycle.
  grouped.spec.bootstrapGroups.push_back({"g", {"api", "web"}});
  grouped = delivery::canonicalPolicy(grouped);
  g.dir.File("grouped-policy.json", encoded(grouped));

  struct Case {
    std::string name;
    Catalog catalog;
    // Points at one of the two policies local to the test, which outlive the table. It must be the
    // same policy as the one in policyFile: the compiler is given this one and the program reads
    // the other.
    const delivery::Policy* policy;
    std::string policyFile;
    std::string reason;  // the compiler's, after "base catalog authority: "
  };
  // Built in the same way as the policy.json that GenesisFiles writes, so the compiler called here
  // and the program judge by the same rules.
  const delivery::Policy policy = delivery::canonicalPolicy(delivery::fixture::compilerPolicy());
  // Each row makes one edit to a catalog that is otherwise accepted. In the row without a snapshot
  // stage, platform keeps a stage but it is called build, so platform/publish, which the policy's
  // snapshot setting names, no longer exists. In the last row that stage exists and its action
  // does not.
  const Case cases[] = {
      {"a bootstrap group whose members form no cycle",
       edited([](Catalog& c) { c.spec.bootstrapGroups.push_back("g"); }), &grouped, g.dir.at("grouped-policy.json"),
       "bootstrap group \"g\" does not collapse one exact dependency cycle"},
      {"a stage naming an action the policy does not define",
       edited([&](Catalog& c) { component(c, "web").stages[0].action = "ship"; }), &policy, g.policy,
       "component \"web\" selects inactive action \"ship\""},
      {"a component type no action allows", edited([&](Catalog& c) { component(c, "web").type = "site"; }), &policy,
       g.policy, "action \"build\" does not allow component type \"site\""},
      {"no stage for the policy snapshot",
       edited([&](Catalog& c) { component(c, "platform").stages = {delivery::fixture::buildStage("build")}; }),
       &policy, g.policy, "policy snapshot selects missing stage platform/publish"},
      {"a misspelt action on the policy snapshot's stage",
       edited([&](Catalog& c) { component(c, "platform").stages[0].action = "deplyo"; }), &policy, g.policy,
       "stage platform/publish selects action \"deplyo\", which the policy does not define: policy snapshot "
       "platform/publish lacks required immutable policy-snapshot output \"policy\""},
  };
  for (const Case& c : cases) {
    const std::string file = g.dir.at(c.name + ".json");
    g.dir.File(c.name + ".json", encoded(c.catalog));
    ExpectRefusal(RunMorvak(plan({"--catalog", file, "--policy", c.policyFile, "--trust-bundle", g.bundle,
                                  "--source", kSource, "--scope", "prod", "--cursors", g.cursors})),
                  1, "REFUSING: the catalog does not fit the policy: base catalog authority: " + c.reason + "\n",
                  c.name);
    // What every compile over this catalog as its base says.
    const auto compiler = delivery::NewCompiler(delivery::fixture::kEngine, {}, *c.policy);
    // Stops here if the policy itself is refused, since the fault under test has to lie in the
    // catalog.
    ASSERT_TRUE(compiler.has_value()) << c.name << ": " << compiler.error().message();
    // The same catalog is both base and head, so the input proposes no catalog change and the
    // refusal can only concern the catalog as it stands.
    const auto compiled =
        compiler->Compile(delivery::fixture::compileInput(c.catalog, c.catalog, compiler->PolicyID()));
    ASSERT_FALSE(compiled.has_value()) << c.name;
    EXPECT_EQ(compiled.error().message(), "base catalog authority: " + c.reason) << c.name;
  }
}

// The genesis snapshot and transition of scope "prod" from the source
// commit, as the import must store them, member by member.
struct GenesisState {
  // Both fields hold record identities and not the records. The snapshot's is what plan check
  // takes as --prior-snapshot, and the transition's goes into the prior state of a compile input.
  std::string snapshot;
  std::string transition;
};
GenesisState genesisStateOf(const std::string& policyIdentity, const json::List<delivery::CoordinateCursor>& cursors,
                            const json::List<delivery::DebtItem>& debt) {
  // Identifies the snapshot first, because the transition carries the snapshot's identity. A
  // change to the cursors, the debt or the policy thus changes both identities.
  delivery::StateSnapshot snapshot;
  snapshot.apiVersion = "morvak/v1alpha2";
  snapshot.kind = "StateSnapshot";
  // Filled by position, so the values must follow the order of the struct's fields. The source
  // commit stands twice, and the lists with nothing in them are given as explicit empty lists.
  snapshot.spec = {"prod", 0, "genesis", kSource, kSource, policyIdentity, "none", cursors, debt,
                   json::List<delivery::ArtifactSlot>::Empty(), json::List<delivery::ReleaseBinding>::Empty()};
  GenesisState out;
  out.snapshot = delivery::RecordIdentityOf(snapshot).value();
  delivery::StateTransition transition;
  transition.apiVersion = "morvak/v1alpha2";
  transition.kind = "StateTransition";
  // Also filled by position. It repeats the scope, generation 0, the source and the policy
  // identity of the snapshot, and links to the snapshot by its identity.
  transition.spec = {"prod", 0, "genesis", "genesis", false, json::List<delivery::RecordRef>::Empty(),
                     out.snapshot, kSource, kSource, policyIdentity};
  out.transition = delivery::RecordIdentityOf(transition).value();
  return out;
}

// The cursors of GenesisFiles.
json::List<delivery::CoordinateCursor> genesisCursors() {
  // Kept by hand in step with cursors.json. If the two drift apart, the transition worked out from
  // this list no longer matches the one that genesis import answers with.
  return {{"api", "1.4.2"}, {"platform", "1.0.0"}, {"web", "2"}};
}

// The empty change on the genesis state as a user writes it by hand: the
// prior from the genesis snapshot and transition as the README's
// prior-state block reads them, the source commit as base and reviewed
// head, api's projection file as its cursor.
delivery::CompileInput changeOnGenesis(const delivery::Catalog& catalog, const std::string& policyIdentity,
                                       const json::List<delivery::DebtItem>& debt) {
  // Starts from the fixture's input with the same catalog as base and head, then replaces the
  // parts that tie it to this genesis. What is not set here keeps the fixture's value.
  delivery::CompileInput in = delivery::fixture::compileInput(catalog, catalog, policyIdentity);
  in.spec.subject.pullRequest = 1;
  // Base and head are both the genesis source, so the change is empty.
  in.spec.subject.baseCommit = in.spec.subject.headCommit = kSource;
  // The file's content is api's cursor, 1.4.2, with a line end. It has to agree with the prior
  // coordinate of api set below.
  in.spec.files = {{"versions/api", "100644", std::string(40, 'e'), "1.4.2\n"}};
  delivery::StateProjectionSpec& prior = in.spec.prior.spec;
  prior.generation = 0;
  // Worked out from the same cursors, debt and policy that go into the prior fields here. If one
  // were changed without the other, the input would name a transition that does not belong to the
  // state it describes.
  prior.transition = genesisStateOf(policyIdentity, genesisCursors(), debt).transition;
  prior.admittedSource = prior.settledSource = kSource;
  prior.coordinates = genesisCursors();
  prior.debt = debt;
  return in;
}
// Gives the canonical JSON, ready to be written to a file for plan compile or plan check.
std::string emptyChangeOnGenesis(const delivery::Catalog& catalog, const std::string& policyIdentity,
                                 const json::List<delivery::DebtItem>& debt) {
  return delivery::canonicalJSON(changeOnGenesis(catalog, policyIdentity, debt)).value();
}

// What would leave a scope that no change can be planned on: a genesis
// state, policy or catalog the first compile refuses, a policy every
// project verify refuses, a trust bundle of another scope. Each is refused
// before a candidate is written; where the reason is the compiler's, plan
// compile of the empty change on that genesis state gives the same one.
TEST(GenesisPlan, RefusesWhatTheFirstPlanCheckCouldNeverBuildOn) {
  GenesisFiles g;
  // Anchoring no trusted artifact, which plan compile would need to be
  // handed.
  delivery::Policy unanchored = delivery::fixture::compilerPolicy();
  // An explicit empty list in place of the fixture's anchors, so the tests that use this policy
  // can compile without publishing an artifact first.
  unanchored.spec.trustedArtifacts = json::List<delivery::RecordRef>::Empty();
  // Each call copies the unanchored policy afresh, so one row's limit does not carry over into the
  // next. It returns the path, ready for --policy.
  const auto limited = [&](const std::string& name, const std::function<void(delivery::Limits&)>& edit) {
    delivery::Policy p = unanchored;
    edit(p.spec.limits);
    g.dir.File(name, encoded(delivery::canonicalPolicy(p)));
    return g.dir.at(name);
  };
  // The debt file of GenesisFiles holds two items, so a limit of one is exceeded by exactly one.
  const std::string maxDebt = limited("max-debt.json", [](delivery::Limits& l) { l.maxDebt = 1; });
  // Edits nothing and keeps the fixture's limits, for the rows whose fault lies outside the
  // policy.
  const std::string bounded = limited("bounded.json", [](delivery::Limits&) {});
  const std::string maxView = limited("max-view.json", [](delivery::Limits& l) { l.maxViewBytes = 64; });
  const std::string maxPlan = limited("max-plan.json", [](delivery::Limits& l) { l.maxPlanBytes = 64; });
  // The catalog declares api, platform and web: three components against a limit of two.
  const std::string maxComponents = limited("max-components.json", [](delivery::Limits& l) { l.maxComponents = 2; });
  // The deploy action runs as provider "registry", the id of an observer
  // of another executor, as the README's deeper-road snippets have it.
  delivery::Policy twice = unanchored;
  // After the renaming, the id "registry" belongs to the action's executor and to the executor of
  // an observer. The refusal names both executor digests.
  for (auto& a : twice.spec.actions) {
    if (a.provider == "kube") a.provider = "registry";
  }
  g.dir.File("twice.json", encoded(delivery::canonicalPolicy(twice)));
  // 3,000 items of 400-byte descriptions: within maxDebt and every record
  // bound, but the genesis state's projection is over 1 MiB.
  std::string longDebt = "[";
  // The descriptions alone come to 3,000 times 400, or 1,200,000 bytes, above the 1,048,576 the
  // prior state may take.
  for (int i = 0; i < 3000; ++i) {
    char id[8];
    // The padding to four digits keeps text order equal to number order: d0999 comes before d1000,
    // whereas d999 would come after it and the debt would be refused for its order first. The
    // longest id, d2999, takes six of the eight bytes with its final zero.
    std::snprintf(id, sizeof id, "d%04d", i);
    longDebt += std::string(i == 0 ? "" : ",") + R"({"id":")" + id +
                R"(","component":"web","kind":"source","description":")" + std::string(400, 'x') + R"("})";
  }
  g.dir.File("long-debt.json", longDebt + "]");
  const MorvakRun staging = RunMorvak(Words({{"trust", "build"}, g.keys.pubkeyWords(), {"--scope", "staging"}}));
  ASSERT_EQ(staging.exit, 0) << staging.err;
  // Has the same keys as the main bundle, so the scope is what the refusal turns on.
  g.dir.File("staging-bundle.json", staging.out);
  // A scope that extends the candidate's is another scope.
  const MorvakRun prod2 = RunMorvak(Words({{"trust", "build"}, g.keys.pubkeyWords(), {"--scope", "prod2"}}));
  ASSERT_EQ(prod2.exit, 0) << prod2.err;
  // The name prod2 begins with prod. A comparison that looked only at the start of the scope would
  // accept this bundle.
  g.dir.File("prod2-bundle.json", prod2.out);

  const std::string e(64, 'e'), d(64, 'd');
  struct Case {
    std::string name;
    std::string policy;
    // Added after the standard options, so it can also override one: the rows that give
    // --trust-bundle a second time expect the second value to count.
    std::vector<std::string> extra;
    std::string line;
    // Left empty for a refusal that plan compile does not share; the loop then ends the row after
    // the genesis plan check. Otherwise it must equal the compiler's words exactly, since two
    // messages with different starts are built around it.
    std::string reason;  // the compiler's, when it is its refusal
  };
  const std::string unbuildable = "REFUSING: the genesis cannot be built on: ";
  // The order of the checks shows in the prefixes: too many components is a misfit of catalog and
  // policy, while limits on debt, view and plan appear when the empty change is compiled on the
  // genesis state.
  const Case cases[] = {
      {"debt longer than the policy's maxDebt", maxDebt, {"--debt", g.debt},
       unbuildable + "compile input has 2 debt, limit 1\n", "compile input has 2 debt, limit 1"},
      {"debt within every bound whose projection is over a compile input's prior bound", bounded,
       {"--debt", g.dir.at("long-debt.json")},
       unbuildable + "prior state exceeds its semantic record bound: canonical JSON exceeds 1048576 bytes\n",
       "prior state exceeds its semantic record bound: canonical JSON exceeds 1048576 bytes"},
      {"a view bound no plan meets", maxView, {},
       unbuildable + "delivery plan view exceeds 64 bytes; refusing to truncate\n",
       "delivery plan view exceeds 64 bytes; refusing to truncate"},
      // The plan bound is also the compile's work budget, which its blast
      // radius alone exceeds.
      {"a plan bound no plan meets", maxPlan, {},
       unbuildable + "delivery plan expansion for blast radius exceeds 64-byte work budget\n",
       "delivery plan expansion for blast radius exceeds 64-byte work budget"},
      {"a catalog over the policy's component bound", maxComponents, {},
       "REFUSING: the catalog does not fit the policy: base catalog has 3 components, limit 2\n",
       "base catalog has 3 components, limit 2"},
      {"a provider id bound to two executors", g.dir.at("twice.json"), {},
       "REFUSING: active policy binds provider \"registry\" to executors sha256:" + e + " and sha256:" + d + "\n",
       ""},
      {"a trust bundle of another scope", bounded, {"--trust-bundle", g.dir.at("staging-bundle.json")},
       "REFUSING: the trust bundle is scoped to \"staging\", not the candidate's scope \"prod\"\n", ""},
      {"a trust bundle whose scope extends the candidate's", bounded, {"--trust-bundle", g.dir.at("prod2-bundle.json")},
       "REFUSING: the trust bundle is scoped to \"prod2\", not the candidate's scope \"prod\"\n", ""},
  };
  for (const Case& c : cases) {
    ExpectRefusal(RunMorvak(plan(Words({{"--catalog", g.catalog, "--policy", c.policy, "--trust-bundle", g.bundle,
                                         "--source", kSource, "--scope", "prod", "--cursors", g.cursors},
                                        c.extra}))),
                  1, c.line, c.name);
    if (c.reason.empty()) continue;
    // The same genesis state, compiled on by hand.
    json::List<delivery::DebtItem> debt = json::List<delivery::DebtItem>::Empty();
    // In the rows that get this far, extra is either empty or --debt with its file, so the word at
    // index 1 is the debt file. A new row with a compiler reason and another option would break
    // that.
    if (!c.extra.empty()) {
      const auto read = delivery::strictDecode<json::List<delivery::DebtItem>>(ReadFileOrDie(c.extra[1]));
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      debt = *read;
    }
    // Rewritten for each row and read by the run just below. The policy identity is taken from the
    // policy file of the row, because the input has to name the policy it is compiled under.
    g.dir.File("empty-change.json", emptyChangeOnGenesis(delivery::fixture::compilerCatalog(),
                                                         Sha256Hex(ReadFileOrDie(c.policy)), debt));
    // The start of the line is plan compile's own, and the reason after it must be word for word
    // the one genesis plan gave.
    ExpectRefusal(RunMorvak({"plan", "compile", "--engine", delivery::fixture::kEngine, g.catalog, c.policy,
                             g.dir.at("empty-change.json")}),
                  1, "REFUSING: this change does not compile to an admissible plan: " + c.reason + "\n",
                  c.name + ": plan compile");
  }
  // Of these, plan compile refuses no change: the bindings are project
  // verify's to refuse, in the words genesis plan gives.
  delivery::ProviderLock noPins;
  // An empty lock holds no pins, so a refusal here comes from the policy's own bindings and not
  // from a difference to a pinned provider.
  const Status bound = noPins.Confirm(twice);
  // Must be fatal, since the error is read on the next line and exists only if Confirm refused.
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(),
            "active policy binds provider \"registry\" to executors sha256:" + e + " and sha256:" + d);
}

// The candidate attested as planner and plan-signer and imported under
// policy into g's store by the seeded controller; answer gets the import's.
void importCandidate(const GenesisFiles& g, const std::string& candidate, const std::string& policy,
                     std::string* answer, const std::vector<std::string>& seeds = {}) {
  g.dir.File("candidate.json", candidate);
  // The import below expects an attestation from each of these two roles, read from planner.att
  // and plan-signer.att, the names the loop writes.
  const std::pair<const char*, const char*> roles[] = {{"planner", kPlannerKeyId}, {"plan-signer", kPlanSignerKeyId}};
  for (const auto& [role, keyId] : roles) {
    const MorvakRun a = RunMorvak(attest({"--role", role, "--bundle", g.bundle, "--catalog", g.catalog, "--policy",
                                          policy, "--epoch", kEpoch, "--key-id", keyId, "--signer",
                                          g.keys.of(role).signerPath, g.dir.at("candidate.json")}));
    // Fatal checks are possible because the function returns void and hands its answer back
    // through a pointer. They end only this function, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(a.exit, 0) << role << ": " << a.err;
    g.dir.File(std::string(role) + ".att", a.out);
  }
  // The controller signs the import, with a key id derived from its key, as no constant for it is
  // set above. The extra seed options go last; a candidate planned with --artifacts is imported
  // with the same directory.
  const MorvakRun imported = RunMorvak(Words(
      {{"genesis", "import", "--store", g.dir.at("store"), "--candidate", g.dir.at("candidate.json"),
        "--candidate-attestation", g.dir.at("planner.att"), "--candidate-attestation", g.dir.at("plan-signer.att"),
        "--catalog", g.catalog, "--policy", policy, "--trust-bundle", g.bundle, "--epoch", kEpoch, "--key-id",
        TrustKeyOf(g.keys.of("controller"), "controller").keyId, "--signer", g.keys.of("controller").signerPath},
       seeds}));
  ASSERT_EQ(imported.exit, 0) << imported.err;
  *answer = imported.out;
}

// A genesis that genesis plan admits, imported, is built on by its first
// plan check: the empty change on its state is final.
TEST(GenesisPlan, ItsFirstPlanCheckIsFinal) {
  GenesisFiles g;
  // Anchoring no trusted artifact, so nothing need be published first.
  delivery::Policy unanchored = delivery::fixture::compilerPolicy();
  unanchored.spec.trustedArtifacts = json::List<delivery::RecordRef>::Empty();
  g.dir.File("unanchored.json", encoded(delivery::canonicalPolicy(unanchored)));
  const std::string policy = g.dir.at("unanchored.json");
  // The file holds canonical bytes, so its hash is the policy identity that the genesis state and
  // the compile input must both name.
  const std::string policyIdentity = Sha256Hex(ReadFileOrDie(policy));
  const MorvakRun planned = RunMorvak(plan({"--catalog", g.catalog, "--policy", policy, "--trust-bundle", g.bundle,
                                            "--source", kSource, "--scope", "prod", "--cursors", g.cursors}));
  ASSERT_EQ(planned.exit, 0) << planned.err;
  const std::string store = g.dir.at("store");
  std::string imported;
  ASSERT_NO_FATAL_FAILURE(importCandidate(g, planned.out, policy, &imported));
  // Worked out in the test from the inputs, not read from the import's answer. Finding the same
  // transition in that answer shows that the import stored the state this test describes, and
  // makes the snapshot identity usable below.
  const GenesisState state = genesisStateOf(policyIdentity, genesisCursors(), json::List<delivery::DebtItem>::Empty());
  EXPECT_NE(imported.find("\"transition\":\"" + state.transition + "\""), std::string::npos) << imported;

  g.dir.File("empty-change.json",
             emptyChangeOnGenesis(delivery::fixture::compilerCatalog(), policyIdentity,
                                  json::List<delivery::DebtItem>::Empty()));
  // The planner signs the check. The snapshot identity tells it which prior state to build on, and
  // the store must already hold that state, so the import has to come first.
  const MorvakRun checked =
      RunMorvak({"plan", "check", "--engine", delivery::fixture::kEngine, "--store", store, "--bundle", g.bundle,
                 "--prior-snapshot", state.snapshot, "--epoch", kEpoch, "--key-id", kPlannerKeyId, "--signer",
                 g.keys.of("planner").signerPath, g.catalog, policy, g.dir.at("empty-change.json")});
  EXPECT_EQ(checked.exit, 0) << checked.err;
  // Exit code 0 alone would not show that the plan can go ahead; the status has to be final too.
  EXPECT_NE(checked.out.find("\"status\":\"final\""), std::string::npos) << checked.out << checked.err;
}

// The answer of plan check.
struct checkAnswer {
  // Used to find the stored plan: the store files it in a directory named after the first two
  // characters of this identity.
  std::string planIdentity;
  std::string checkIdentity;
  std::string status;
  // Opens with a status line that the view limit does not count, so its length has to be taken off
  // before comparing with the limit.
  std::string humanView;
  MORVAK_JSON(checkAnswer, planIdentity, checkIdentity, status, humanView)
};

// Plans a change of one file of a 512-byte path below prefix, with the
// longest repository name and pull request number, through plan check on the
// genesis of catalog and policy imported into g's store: final, its view
// filling view bytes exactly. answer gets plan check's answer.
void planOneFileChange(const GenesisFiles& g, const delivery::Catalog& catalog, const std::string& policy,
                       const std::string& prefix, std::int64_t view, checkAnswer* answer) {
  const std::string policyIdentity = Sha256Hex(ReadFileOrDie(policy));
  delivery::CompileInput in = changeOnGenesis(catalog, policyIdentity, json::List<delivery::DebtItem>::Empty());
  // Grown to exactly 512 bytes by parts of at most 100 letters after a slash. From docs the length
  // runs 4, 105, 206, 307, 408, 509, and the last pass adds a slash and two letters to make 512.
  // From executors it runs 9, 110, 211, 312, 413, and the last part has 98 letters.
  std::string path = prefix;
  while (path.size() < 512) path += "/" + std::string(std::min<std::size_t>(100, 512 - path.size() - 1), 'p');
  // The byte limits under test are worked out for a path of just this length, so any other length
  // would make the later size comparison meaningless.
  ASSERT_EQ(path.size(), 512u);
  in.spec.changes = {delivery::fixture::change(path)};
  // With the slash this makes 257 bytes. The subject is part of the plan and the view, so its
  // longest form has to be used to reach the limits.
  in.spec.subject.repository = std::string(128, 'o') + "/" + std::string(128, 'n');
  // Sixteen digits: 2 to the power of 53, less one, the top of the range in which a JSON number
  // read as a double keeps each integer exact.
  in.spec.subject.pullRequest = 9007199254740991;
  g.dir.File("one-file.json", delivery::canonicalJSON(in).value());
  // Takes the standard cursors and no debt, so it fits only a genesis that was imported with
  // exactly those.
  const GenesisState state = genesisStateOf(policyIdentity, genesisCursors(), json::List<delivery::DebtItem>::Empty());
  const MorvakRun checked = RunMorvak({"plan", "check", "--engine", delivery::fixture::kEngine, "--store",
                                       g.dir.at("store"), "--bundle", g.bundle, "--prior-snapshot", state.snapshot,
                                       "--epoch", kEpoch, "--key-id", kPlannerKeyId, "--signer",
                                       g.keys.of("planner").signerPath, g.catalog, policy, g.dir.at("one-file.json")});
  ASSERT_EQ(checked.exit, 0) << checked.err;
  const auto decoded = delivery::strictDecode<checkAnswer>(checked.out);
  ASSERT_TRUE(decoded.has_value()) << checked.out;
  *answer = *decoded;
  EXPECT_EQ(answer->status, "final");
  const std::string statusLine = "**Status:** `final`\n\n";
  // Fatal, because the size comparison below subtracts this line's length and would mean nothing
  // if the view did not begin with it.
  ASSERT_TRUE(answer->humanView.starts_with(statusLine)) << answer->humanView;
  // Equality and not just a bound: a shorter view would show that genesis plan asks for more room
  // than the change needs.
  EXPECT_EQ(answer->humanView.size() - statusLine.size(), static_cast<std::size_t>(view));
}

// Byte limits that the empty change meets but no change of a file could:
// genesis plan holds maxPlanBytes and maxViewBytes to what the empty change
// takes with the longest subject the rules allow (owner and name of 128
// bytes each, pull request 9007199254740991), the plan with room for one
// changed-file entry of a 512-byte path (697 bytes). At those values the
// scope plans such a change below a no-effect prefix, and its plan and view
// fill them exactly. The figures were worked out with a throwaway script.
TEST(GenesisPlan, LeavesRoomForAChangeOfOneFile) {
  constexpr std::int64_t kLeastPlan = 2302, kLeastView = 1105;
  GenesisFiles g;
  delivery::Policy unanchored = delivery::fixture::compilerPolicy();
  unanchored.spec.trustedArtifacts = json::List<delivery::RecordRef>::Empty();
  // Sets both limits in one call, so a test can move one of them and leave the other at its least
  // value.
  const auto limited = [&](const std::string& name, std::int64_t plan, std::int64_t view) {
    delivery::Policy p = unanchored;
    p.spec.limits.maxPlanBytes = plan;
    p.spec.limits.maxViewBytes = view;
    g.dir.File(name, encoded(delivery::canonicalPolicy(p)));
    return g.dir.at(name);
  };
  // With the plan limit at 2301 and the view limit at its least value, the refusal can only be
  // about the plan. The next line does the reverse, with a view limit of 1104.
  const std::string planShort = limited("plan-short.json", kLeastPlan - 1, kLeastView);
  const std::string viewShort = limited("view-short.json", kLeastPlan, kLeastView - 1);
  const std::string least = limited("least.json", kLeastPlan, kLeastView);
  const auto genesisPlan = [&](const std::string& policy) {
    return RunMorvak(plan({"--catalog", g.catalog, "--policy", policy, "--trust-bundle", g.bundle, "--source",
                           kSource, "--scope", "prod", "--cursors", g.cursors}));
  };
  ExpectRefusal(genesisPlan(planShort), 1,
                "REFUSING: maxPlanBytes " + std::to_string(kLeastPlan - 1) +
                    " leaves no room for a change of one file: at least " + std::to_string(kLeastPlan) + "\n",
                "one plan byte short");
  ExpectRefusal(genesisPlan(viewShort), 1,
                "REFUSING: maxViewBytes " + std::to_string(kLeastView - 1) +
                    " leaves no room for a change of one file: at least " + std::to_string(kLeastView) + "\n",
                "one view byte short");

  const MorvakRun planned = genesisPlan(least);
  ASSERT_EQ(planned.exit, 0) << planned.err;
  const std::string store = g.dir.at("store");
  std::string imported;
  ASSERT_NO_FATAL_FAILURE(importCandidate(g, planned.out, least, &imported));

  // A 512-byte path below docs, a no-effect prefix.
  checkAnswer answer;
  // The view is measured inside the helper, against the imported genesis; the size of the stored
  // plan is checked below.
  ASSERT_NO_FATAL_FAILURE(
      planOneFileChange(g, delivery::fixture::compilerCatalog(), least, "docs", kLeastView, &answer));
  // The stored plan: its one version file, less the version header line.
  const std::string& id = answer.planIdentity;
  // The store keeps an object in a directory named by its identity, below one named by the
  // identity's first two characters: 3f9c... would lie under 3f/3f9c....
  const std::string versions =
      store + "/morvak/v1alpha2/objects/delivery-plan/" + id.substr(0, 2) + "/" + id + "/.morvak-versions";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(versions)) files.push_back(e.path().string());
  // One file means one stored version, so there is no doubt about which to measure.
  ASSERT_EQ(files.size(), 1u) << versions;
  const std::string stored = ReadFileOrDie(files[0]);
  // Counts what follows the first newline. If the header took 40 bytes and its newline stood at
  // index 40, the plan would start at 41 and 41 bytes would be taken off. With no newline, find
  // gives npos, adding one wraps to 0, and the whole file would be counted.
  EXPECT_EQ(stored.size() - (stored.find('\n') + 1), static_cast<std::size_t>(kLeastPlan));
}

// A genesis whose policy a pull request can change: the compiler's catalog
// and policy, anchoring its executors' artifacts, the policy snapshot's
// stage run by an action of its own that updates a resource (proven by the
// forge's status) and carries the coordinate and artifact its component's
// bump asks for.
struct ChangeableGenesis {
  // Kept as a member because two parts must agree on it: the policy anchors these artifacts, and
  // the test writes the same ones to disk and publishes them.
  std::vector<delivery::TrustedArtifact> artifacts = delivery::fixture::executorArtifacts();
  // Replaces the stages of platform with a single one and leaves the other components as the
  // fixture has them.
  delivery::Catalog catalog = [] {
    delivery::Catalog c = delivery::fixture::compilerCatalog();
    for (delivery::ComponentSpec& component : c.spec.components) {
      if (component.id != "platform") continue;
      // The stage keeps the name publish, since platform/publish is the stage that the policy's
      // snapshot setting selects. Only its action and effects are changed.
      delivery::StageSpec publish = delivery::fixture::buildStage("publish");
      publish.action = "publish";
      publish.effects = {{"update", "kube:prod/policy", "publish the policy"}};
      component.stages = {publish};
    }
    return c;
  }();

  delivery::Policy policy(std::int64_t planBytes, std::int64_t viewBytes) const {
    // The byte limits are parameters, so policies made by two calls differ in nothing but those
    // limits.
    delivery::Policy p = delivery::fixture::anchoringPolicy(artifacts);
    // A copy and not a reference: the edits below leave the build action alone, and adding to the
    // action list cannot invalidate it.
    delivery::ActionPolicy publish = *std::ranges::find(p.spec.actions, "build", &delivery::ActionPolicy::id);
    publish.id = "publish";
    publish.componentTypes = {"platform"};
    publish.inputs = {{"version", "semver", "coordinate", "coordinate", true, true, false, 0, 0, 0}};
    // The second output is the one a snapshot stage must have: without an immutable
    // policy-snapshot output called "policy" the catalog is refused as a base.
    publish.outputs = {{"image", "digest", "provider", "artifact", true, true, false, 0, 0, 0},
                       {"policy", "digest", "provider", "policy-snapshot", true, true, false, 0, 0, 0}};
    publish.effectKinds = {"update"};
    // The update effect counts as proven by a status of the observer forge that equals the text
    // success. That observer must therefore also be among the action's observers, set on the next
    // line.
    publish.effectProofs = {{"update", "forge", "status", {"literal", "string", "success", ""}}};
    publish.observerIds = {"forge"};
    // Covers the resource the stage updates, kube:prod/policy. The observer forge is given the
    // same prefix below, so that it may vouch for that resource.
    publish.resourcePrefixes = {"kube:prod"};
    p.spec.actions.push_back(publish);
    std::ranges::find(p.spec.observers, "forge", &delivery::ObserverPolicy::id)->resourcePrefixes.push_back(
        "kube:prod");
    p.spec.limits.maxPlanBytes = planBytes;
    p.spec.limits.maxViewBytes = viewBytes;
    // Sorting comes last, after the action and the prefix have been appended. Done earlier, it
    // could leave the lists out of canonical order, and genesis plan refuses such a policy.
    return delivery::canonicalPolicy(p);
  }
};

// Where a pull request can change the policy, the least byte limits leave
// room for the change that would raise them: a change of one file of a
// 512-byte path below the policy's first authority prefix, with the longest
// subject. At the least values genesis plan gives, that change plans final
// through plan check on the imported genesis, its view filling the view
// limit; one byte below either, genesis plan refuses. The figures are
// genesis plan's; the test holds them to what they promise.
TEST(GenesisPlan, LeavesRoomForTheChangeThatRaisesTheLimits) {
  constexpr std::int64_t kLeastPlan = 6344, kLeastView = 2678;
  GenesisFiles g;
  const ChangeableGenesis changeable;
  // Overwrites the catalog that GenesisFiles wrote, before the first run reads it, so g.catalog
  // names the changed one from here on.
  g.dir.File("catalog.json", encoded(changeable.catalog));
  for (std::size_t i = 0; i < changeable.artifacts.size(); ++i) {
    // One file for each artifact the policy anchors, in a directory of their own that both genesis
    // plan and genesis import are given as --artifacts.
    g.dir.File("anchors/" + std::to_string(i) + ".json", encoded(changeable.artifacts[i]));
  }
  const auto limited = [&](const std::string& name, std::int64_t plan, std::int64_t view) {
    g.dir.File(name, encoded(changeable.policy(plan, view)));
    return g.dir.at(name);
  };
  const auto genesisPlan = [&](const std::string& policy) {
    return RunMorvak(plan({"--catalog", g.catalog, "--policy", policy, "--trust-bundle", g.bundle, "--source",
                           kSource, "--scope", "prod", "--cursors", g.cursors, "--artifacts", g.dir.at("anchors")}));
  };
  ExpectRefusal(genesisPlan(limited("plan-short.json", kLeastPlan - 1, kLeastView)), 1,
                "REFUSING: maxPlanBytes " + std::to_string(kLeastPlan - 1) +
                    " leaves no room for a change of one file: at least " + std::to_string(kLeastPlan) + "\n",
                "one plan byte short");
  // Only the view limit is one byte short here, at 2677; the plan limit is back at its least
  // value.
  ExpectRefusal(genesisPlan(limited("view-short.json", kLeastPlan, kLeastView - 1)), 1,
                "REFUSING: maxViewBytes " + std::to_string(kLeastView - 1) +
                    " leaves no room for a change of one file: at least " + std::to_string(kLeastView) + "\n",
                "one view byte short");

  const std::string least = limited("least.json", kLeastPlan, kLeastView);
  const MorvakRun planned = genesisPlan(least);
  ASSERT_EQ(planned.exit, 0) << planned.err;
  std::string imported;
  // Passes the artifact directory on to the import, which needs the seed records that the
  // candidate refers to.
  ASSERT_NO_FATAL_FAILURE(importCandidate(g, planned.out, least, &imported, {"--artifacts", g.dir.at("anchors")}));
  // The anchors' attestations, which the programs that publish artifacts
  // write, by the bundle's publisher and artifact-signer keys.
  const std::string store = g.dir.at("store");
  {
    const auto& roles = AllSignerRoles();
    // Gives the signer the seed of a role, its place in the role list counted from one: the first
    // role gets 1, the second 2. A role's seed must match the key that the bundle holds for it.
    delivery::fixture::SeedSigner publisher(kEpoch, [&](std::string_view role) {
      return static_cast<char>(std::ranges::find(roles, role) - roles.begin() + 1);
    });
    PosixStoreFileSystem fs;
    // Opens the store the import has just made, so publishing has to wait until after the import.
    // The block ends before plan check runs, which closes this handle first.
    auto local = delivery::backend::OpenLocal(fs, store);
    ASSERT_TRUE(local.has_value()) << local.error().message();
    const delivery::Store opened(**local);
    // All the anchors are published, because the policy names each of them and the plan relies on
    // what the policy anchors.
    for (const delivery::TrustedArtifact& a : changeable.artifacts) {
      const Status published = delivery::fixture::publishArtifact(opened, a, publisher);
      ASSERT_TRUE(published) << published.error().message();
    }
  }

  // A 512-byte path below executors, the first authority prefix.
  checkAnswer answer;
  ASSERT_NO_FATAL_FAILURE(planOneFileChange(g, changeable.catalog, least, "executors", kLeastView, &answer));
  // Shows that the change really touched the policy's own territory. A path below a no-effect
  // prefix would fit more easily and prove less.
  EXPECT_NE(answer.humanView.find("- Policy change barrier: `true`\n"), std::string::npos) << answer.humanView;
}

// A candidate that genesis plan admitted, its policy reference then
// swapped for a policy whose byte limits leave no room for a change: genesis
// attest and genesis import refuse it in genesis plan's own words, before
// their signer runs, and write nothing.
TEST(GenesisVerbs, AttestAndImportHoldTheCandidateToThePlansRules) {
  GenesisFiles g;
  delivery::Policy roomy = delivery::fixture::compilerPolicy();
  roomy.spec.trustedArtifacts = json::List<delivery::RecordRef>::Empty();
  delivery::Policy tight = roomy;
  // Far below what a one-file change takes under this policy, while the rest of the policy equals
  // the roomy one.
  tight.spec.limits.maxPlanBytes = 1400;
  g.dir.File("roomy.json", encoded(delivery::canonicalPolicy(roomy)));
  g.dir.File("tight.json", encoded(delivery::canonicalPolicy(tight)));
  const std::string roomyPath = g.dir.at("roomy.json"), tightPath = g.dir.at("tight.json");
  const std::string roomyId = Sha256Hex(ReadFileOrDie(roomyPath)), tightId = Sha256Hex(ReadFileOrDie(tightPath));
  const auto planned = [&](const std::string& policy) {
    return RunMorvak(plan({"--catalog", g.catalog, "--policy", policy, "--trust-bundle", g.bundle, "--source",
                           kSource, "--scope", "prod", "--cursors", g.cursors}));
  };
  const MorvakRun made = planned(roomyPath);
  ASSERT_EQ(made.exit, 0) << made.err;
  const MorvakRun refused = planned(tightPath);
  // Ends before the figure, so the least size is not spelled out here; the whole message is kept
  // for the comparisons below.
  ExpectRefusal(refused, 1, "REFUSING: maxPlanBytes 1400 leaves no room for a change of one file: at least ",
                "genesis plan of the tight policy");
  ASSERT_TRUE(refused.err.ends_with("\n")) << refused.err;
  // Cuts off the ten characters of the prefix. The import puts words of its own between prefix and
  // reason, so the reason is needed alone, still with its line end.
  const std::string reason = refused.err.substr(std::string("REFUSING: ").size());

  std::string swapped = made.out;
  const std::size_t at = swapped.find(roomyId);
  ASSERT_NE(at, std::string::npos) << swapped;
  // Both identities are 64 hex digits, so the swap changes neither the length nor the order of
  // members, and the result is still a well-formed candidate that merely names another policy.
  swapped.replace(at, roomyId.size(), tightId);
  g.dir.File("swapped.json", swapped);
  const std::string candidate = g.dir.at("swapped.json");
  // The swap changes the bytes and with them the identity, so the attestations made below must be
  // for this value and not for the candidate first planned.
  const std::string candidateId = Sha256Hex(swapped);

  // Each signer leaves a mark when it starts.
  const auto marking = [&](const std::string& role) {
    // The script makes a file and then becomes the real signer, so a signer that is started leaves
    // a trace even if the command fails later on.
    return WriteScript(g.dir, "marking-" + role,
                       "touch " + ShellQuote(g.dir.at(role + ".ran")) + "; exec " +
                           ShellQuote(g.keys.of(role).signerPath));
  };
  const std::pair<const char*, const char*> roles[] = {{"planner", kPlannerKeyId}, {"plan-signer", kPlanSignerKeyId}};
  for (const auto& [role, keyId] : roles) {
    // role and keyId are structured bindings, which C++17 does not let a lambda capture by name.
    // Giving them initialisers in the capture list makes ordinary copies.
    const auto attestWith = [&, role = role, keyId = keyId](const std::string& policy) {
      return RunMorvak(attest({"--role", role, "--bundle", g.bundle, "--catalog", g.catalog, "--policy", policy,
                               "--epoch", kEpoch, "--key-id", keyId, "--signer", marking(role), candidate}));
    };
    // This policy is the one the candidate refers to, so the match succeeds and the refusal comes
    // from the byte limit, in the same words as genesis plan's.
    ExpectRefusal(attestWith(tightPath), 1, refused.err, std::string(role) + ": the policy the candidate names");
    // The policy with enough room does not help either: its identity is not the one the candidate
    // now declares.
    ExpectRefusal(attestWith(roomyPath), 1,
                  "REFUSING: supplied policy " + roomyId + " does not match the candidate's declared policy " +
                      tightId + "\n",
                  std::string(role) + ": the policy it was planned with");
    EXPECT_FALSE(std::filesystem::exists(g.dir.at(std::string(role) + ".ran"))) << role << ": the signer ran";
  }

  // Attested apart, with the seeded keys of the two roles.
  const auto& all = AllSignerRoles();
  for (const auto& [role, keyId] : roles) {
    // genesis attest will not sign this candidate, so the attestations are made directly with the
    // library. The seed is the role's place in the role list, counted from one, which gives the
    // same key as the bundle holds.
    const char seed = static_cast<char>(std::ranges::find(all, role) - all.begin() + 1);
    g.dir.File(std::string(role) + ".att",
               delivery::EncodeAttestation(delivery::fixture::attest({"GenesisCandidate", candidateId}, role, kEpoch,
                                                                     seed, keyId))
                   .value());
  }
  const std::string store = g.dir.at("store");
  const MorvakRun imported = RunMorvak(
      {"genesis", "import", "--store", store, "--candidate", candidate, "--candidate-attestation",
       g.dir.at("planner.att"), "--candidate-attestation", g.dir.at("plan-signer.att"), "--catalog", g.catalog,
       "--policy", tightPath, "--trust-bundle", g.bundle, "--epoch", kEpoch, "--key-id",
       TrustKeyOf(g.keys.of("controller"), "controller").keyId, "--signer", marking("controller")});
  // Validly signed by both roles, the candidate still fails on the policy's limits: the import
  // does not rely on the signatures alone.
  ExpectRefusal(imported, 1, "REFUSING: importing genesis: " + reason, "genesis import");
  EXPECT_FALSE(std::filesystem::exists(g.dir.at("controller.ran"))) << "the controller's signer ran";
  // The store path did not exist before the call, so its absence shows that the refusal came
  // before anything was written.
  EXPECT_FALSE(std::filesystem::exists(store)) << "a store was made";
}

TEST(GenesisPlan, ParseFailureListsTheOptions) {
  const MorvakRun r = RunMorvak(plan({"--catalogue", "x"}));
  EXPECT_EQ(r.exit, 2);
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // message begins with the text. The option list that follows is not compared. The option is
  // reported with one dash although it was given with two.
  EXPECT_EQ(r.err.rfind("option provided but not defined: -catalogue\nUsage of genesis plan:\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// The cursor and debt files have no bound of their own; they are read
// within a record's. Only the first value has to end within it.
TEST(GenesisPlan, SeedListsAreReadWithinTheRecordBound) {
  GenesisFiles g;
  constexpr std::size_t kBound = 8388608;
  // The file as a whole is longer than the bound, but the list ends near its start. The run
  // succeeds and gives the same candidate as the short file.
  g.dir.File("long-tail.json", ReadFileOrDie(g.cursors) + std::string(kBound, ' '));
  // Two brackets around 8,388,608 blanks make 8,388,610 bytes, the size in the expected message.
  // The one value takes up all of it, so it does not end within the bound.
  g.dir.File("long-list.json", "[" + std::string(kBound, ' ') + "]");
  // The list itself is short and the blanks after it do not count, so the refusal must be about
  // the missing component and not about the size.
  g.dir.File("long-incomplete.json", R"([{"id":"d1"}])" + std::string(kBound, ' '));
  const MorvakRun tail = RunMorvak(plan(Words({g.required(), {"--cursors", g.dir.at("long-tail.json")}})));
  EXPECT_EQ(tail.exit, 0) << tail.err;
  EXPECT_EQ(tail.out, g.candidate(/*minimal=*/true));
  ExpectRefusal(RunMorvak(plan(Words({g.required(), {"--debt", g.dir.at("long-list.json")}}))), 1,
                "REFUSING: decoding " + g.dir.at("long-list.json") +
                    ": seed list size 8388610 is outside 1..8388608 bytes\n",
                "a list longer than the bound");
  ExpectRefusal(RunMorvak(plan(Words({g.required(), {"--debt", g.dir.at("long-incomplete.json")}}))), 1,
                "REFUSING: decoding " + g.dir.at("long-incomplete.json") +
                    ": missing JSON field \"component\" at $[0]\n",
                "a list within the bound, refused for what it holds");
}

// The attestation inputs beside the genesis files: the candidate of scope
// "prod" with the required options and the cursors, and one of scope
// "staging", planned over a bundle of that scope with the same keys.
struct AttestFiles : GenesisFiles {
  // Hides the method of the same name in GenesisFiles. minimalIdentity still calls the method, as
  // it is a member of the base.
  std::string candidate = dir.at("candidate.json");
  std::string staging = dir.at("staging.json");

  // The base has been constructed by now, so the catalog, policy, bundle and cursors are on disk
  // for these runs.
  AttestFiles() {
    const MorvakRun prod = RunMorvak(plan(minimal()));
    EXPECT_EQ(prod.exit, 0) << prod.err;
    dir.File("candidate.json", prod.out);
    const MorvakRun stagingBundle = RunMorvak(Words({{"trust", "build"}, keys.pubkeyWords(), {"--scope", "staging"}}));
    EXPECT_EQ(stagingBundle.exit, 0) << stagingBundle.err;
    dir.File("staging-bundle.json", stagingBundle.out);
    // Planned over the staging bundle, because genesis plan refuses a bundle whose scope differs
    // from the candidate's. The mismatch the attest test wants arises later, when this candidate
    // is shown the prod bundle.
    const MorvakRun other = RunMorvak(plan(Words({{"--catalog", catalog, "--policy", policy, "--trust-bundle",
                                                   dir.at("staging-bundle.json"), "--source", kSource, "--scope",
                                                   "staging", "--cursors", cursors}})));
    EXPECT_EQ(other.exit, 0) << other.err;
    dir.File("staging.json", other.out);
    const MorvakRun prod2 = RunMorvak(Words({{"trust", "build"}, keys.pubkeyWords(), {"--scope", "prod2"}}));
    EXPECT_EQ(prod2.exit, 0) << prod2.err;
    dir.File("prod2-bundle.json", prod2.out);
    const auto decoded = delivery::DecodeRecord(prod2.out);
    const auto* bundle = decoded ? delivery::recordAs<delivery::TrustBundle>(*decoded) : nullptr;
    EXPECT_NE(bundle, nullptr);
    // The epoch is read from the bundle so that a test can pass the right one. With a wrong epoch
    // the command would be refused for that, and the scope check would not be seen.
    if (bundle != nullptr) prod2Epoch = delivery::NewVerifier(*bundle).value().ActiveEpoch();
  }
  std::string prod2Epoch;
  // The key id is separate from the signer, so a test can pair a role's key id with the signer of
  // another key.
  std::vector<std::string> as(const std::string& role, const std::string& signer, const std::string& keyId,
                              const std::string& epoch = kEpoch) const {
    return attest({"--role", role, "--bundle", bundle, "--catalog", catalog, "--policy", policy, "--epoch", epoch,
                   "--key-id", keyId, "--signer", signer, candidate});
  }
};

TEST(GenesisAttest, PlannerAndPlanSignerThroughRecordVerify) {
  AttestFiles g;
  struct Case {
    std::string role;
    std::string keyId;
  };
  const Case cases[] = {{"planner", kPlannerKeyId}, {"plan-signer", kPlanSignerKeyId}};
  std::vector<delivery::Attestation> made;
  for (const auto& c : cases) {
    const MorvakRun r = RunMorvak(g.as(c.role, g.keys.of(c.role).signerPath, c.keyId));
    ASSERT_EQ(r.exit, 0) << c.role << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.role;
    const auto attestation = delivery::DecodeAttestation(r.out);  // exact canonical bytes, no line end
    ASSERT_TRUE(attestation.has_value()) << c.role << ": " << attestation.error().message();
    EXPECT_EQ(attestation->spec.payload.kind, "GenesisCandidate") << c.role;
    // The signed identity must be that of the candidate text the test wrote out itself.
    EXPECT_EQ(attestation->spec.payload.identity, g.minimalIdentity()) << c.role;
    EXPECT_EQ(attestation->spec.role, c.role) << c.role;
    EXPECT_EQ(attestation->spec.epoch, kEpoch) << c.role;
    EXPECT_EQ(attestation->spec.keyId, c.keyId) << c.role;
    EXPECT_EQ(attestation->spec.controllerTerm, 0) << c.role;
    // Kept on disk for record verify below, which takes the attestations as files.
    g.dir.File(c.role + ".att", r.out);
    made.push_back(*attestation);
  }
  // The loop's fatal checks already stop the test on failure; this guards the two index accesses
  // that follow.
  ASSERT_EQ(made.size(), 2u);
  // Only role, key and signature differ.
  delivery::Attestation planner = made[0];
  // Copies the three fields that may differ from the second attestation into the first. If the two
  // are then equal, nothing else differed.
  planner.spec.role = made[1].spec.role;
  planner.spec.keyId = made[1].spec.keyId;
  planner.spec.signature = made[1].spec.signature;
  EXPECT_EQ(planner, made[1]);
  EXPECT_NE(made[0].spec.signature, made[1].spec.signature);

  const MorvakRun v = RunMorvak(
      {"record", "verify", g.candidate, g.bundle, g.dir.at("planner.att"), g.dir.at("plan-signer.att")});
  EXPECT_EQ(v.exit, 0) << v.err;
  EXPECT_EQ(v.err, "");
  // The two attestations count as two roles. Unlike the candidate and the attestations, this
  // answer ends with a newline.
  EXPECT_EQ(v.out, "{\"kind\":\"GenesisCandidate\",\"identity\":\"" + g.minimalIdentity() +
                       "\",\"epoch\":\"" + kEpoch + "\",\"roles\":2}\n");
}

TEST(GenesisAttest, Refusals) {
  AttestFiles g;
  const std::string planner = g.keys.of("planner").signerPath;
  // Reads its input to the end first, so that the program can finish writing to it, then fails
  // with a message and exit code 3. Both appear in the expected refusal, with the message's line
  // end shown as a backslash and an n.
  const std::string failing = WriteScript(g.dir, "failing-signer", "cat >/dev/null; echo 'no key here' >&2; exit 3");
  g.dir.File("not-a-record.json", "{}");
  // Has the form of a digest but is not the active epoch, so it gets past the option checks and is
  // refused by comparison with the bundle.
  const std::string other(64, 'a');
  const std::vector<std::string> documents = {"--catalog", g.catalog, "--policy", g.policy};
  // Uses the planner's key and signer whatever the role, which is enough for rows refused before a
  // signature is made.
  const auto full = [&](std::string role, std::string bundle, std::string candidate) {
    return attest({"--role", role, "--bundle", bundle, "--catalog", g.catalog, "--policy", g.policy, "--epoch",
                   kEpoch, "--key-id", kPlannerKeyId, "--signer", planner, candidate});
  };

  // The rows also fix the order of the checks. A bad role is reported even when the other options
  // are missing. The planner's key offered for plan-signer comes with a wrong epoch as well, and
  // the key is what gets reported. In the last row the key id is right but the signer holds
  // another key: the signature is made, then checked, and nothing is printed because it does not
  // verify.
  const Refusal cases[] = {
      {"no candidate", attest({"--role", "planner", "--bundle", g.bundle, "--catalog", g.catalog, "--policy",
                               g.policy, "--epoch", kEpoch, "--key-id", kPlannerKeyId, "--signer", planner}),
       2, kAttestUsage},
      {"two candidates", Words({g.as("planner", planner, kPlannerKeyId), {g.candidate}}), 2, kAttestUsage},
      {"a bad role and no other option", attest({"--role", "signer", g.candidate}), 2,
       "usage: --role must be planner or plan-signer\n"},
      {"no role", attest({"--bundle", g.bundle, "--epoch", kEpoch, "--key-id", kPlannerKeyId, "--signer", planner,
                          g.candidate}),
       2, "usage: --role must be planner or plan-signer\n"},
      {"a role in other letter case", full("Planner", g.bundle, g.candidate), 2,
       "usage: --role must be planner or plan-signer\n"},
      {"a good role and no bundle", attest({"--role", "planner", g.candidate}), 2, "usage: --bundle is required\n"},
      {"no catalog", attest({"--role", "planner", "--bundle", g.bundle, "--policy", g.policy, "--epoch", kEpoch,
                             g.candidate}),
       2, "usage: --catalog is required\n"},
      {"no policy", attest({"--role", "planner", "--bundle", g.bundle, "--catalog", g.catalog, "--epoch", kEpoch,
                            g.candidate}),
       2, "usage: --policy is required\n"},
      {"no epoch", attest(Words({{"--role", "planner", "--bundle", g.bundle}, documents,
                                  {"--key-id", kPlannerKeyId, g.candidate}})),
       2,
       "usage: --epoch is required\n"},
      {"no key id", attest(Words({{"--role", "planner", "--bundle", g.bundle}, documents,
                                  {"--epoch", kEpoch, "--signer", planner, g.candidate}})),
       2, "usage: --key-id is required\n"},
      {"empty signer", attest(Words({{"--role", "planner", "--bundle", g.bundle}, documents,
                                     {"--epoch", kEpoch, "--key-id", kPlannerKeyId, "--signer=", g.candidate}})),
       2, "usage: --signer is required\n"},
      {"candidate unreadable", full("planner", g.bundle, g.dir.at("absent")), 1,
       "REFUSING: reading " + g.dir.at("absent") + ": "},
      {"candidate not a record", full("planner", g.bundle, g.dir.at("not-a-record.json")), 1,
       "REFUSING: decoding genesis candidate: ledger record apiVersion \"\" is unsupported (accepted: "
       "morvak/v1alpha2)\n"},
      {"a trust bundle as the candidate", full("planner", g.bundle, g.bundle), 1,
       "REFUSING: this is a TrustBundle, not a genesis candidate\n"},
      {"bundle unreadable", full("planner", g.dir.at("absent"), g.candidate), 1,
       "REFUSING: reading " + g.dir.at("absent") + ": "},
      {"bundle not a record", full("planner", g.dir.at("not-a-record.json"), g.candidate), 1,
       "REFUSING: decoding trust bundle: ledger record apiVersion \"\" is unsupported (accepted: morvak/v1alpha2)\n"},
      {"a candidate as the bundle", full("planner", g.candidate, g.candidate), 1,
       "REFUSING: expected a TrustBundle, got GenesisCandidate\n"},
      {"a key active under another role, before the epoch",
       attest(Words({{"--role", "plan-signer", "--bundle", g.bundle}, documents,
                     {"--epoch", other, "--key-id", kPlannerKeyId, "--signer", planner, g.candidate}})),
       1,
       std::string("REFUSING: key ") + kPlannerKeyId +
           " is not an active plan-signer in the trust bundle: it is the active epoch's planner key\n"},
      {"an epoch that is not the active one", g.as("planner", planner, kPlannerKeyId, other), 1,
       "REFUSING: epoch " + other + " is not the trust bundle's active epoch " + kEpoch + "\n"},
      {"a candidate of another scope", full("planner", g.bundle, g.staging), 1,
       "REFUSING: the trust bundle is scoped to \"prod\", not the candidate's scope \"staging\"\n"},
      {"a trust bundle whose scope extends the candidate's",
       attest(Words({{"--role", "planner", "--bundle", g.dir.at("prod2-bundle.json")}, documents,
                     {"--epoch", g.prod2Epoch, "--key-id", kPlannerKeyId, "--signer", planner, g.candidate}})),
       1, "REFUSING: the trust bundle is scoped to \"prod2\", not the candidate's scope \"prod\"\n"},
      {"the custody signer fails", g.as("planner", failing, kPlannerKeyId), 1,
       "REFUSING: signing genesis candidate: custody subprocess: subprocess exited 3: no key here\\n\n"},
      {"the custody signer holds another key", g.as("plan-signer", planner, kPlanSignerKeyId), 1,
       std::string("REFUSING: the minted attestation does not verify: attestation signature for GenesisCandidate/") +
           g.minimalIdentity() + " does not verify\n"},
  };
  for (const auto& c : cases) ExpectRefusal(RunMorvak(c.args), c.exit, c.err, c.name);

  // A final option without its value is a parse failure, answered with the option list and not
  // with the one-line usage. Only the start of that answer is compared.
  const MorvakRun parse = RunMorvak(attest({"--role"}));
  EXPECT_EQ(parse.exit, 2);
  EXPECT_EQ(parse.err.rfind("option needs a value: -role\nUsage of genesis attest:\n", 0), 0u) << parse.err;
}

// The custody signer inherits the whole environment of the process.
TEST(GenesisAttest, SignerGetsTheWholeEnvironment) {
  AttestFiles g;
  const std::string log = g.dir.at("signer.log");
  // Writes its environment to the log, then becomes the real signer with the same standard input,
  // so the attestation still succeeds.
  const std::string probe = WriteScript(
      g.dir, "probe-signer", "env > " + ShellQuote(log) + "; exec " + ShellQuote(g.keys.of("planner").signerPath));
  // The second variable has the look of a credential. It too must reach the signer, so a filter on
  // such names would fail this test.
  const MorvakRun r = RunMorvakWithEnv(g.as("planner", probe, kPlannerKeyId),
                                       {"MORVAK_PROBE=whole environment", "AWS_SECRET_ACCESS_KEY=inherited"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string seen = ReadFileOrDie(log);
  // The line end is part of the search, so the value must arrive whole, its blank included.
  EXPECT_NE(seen.find("MORVAK_PROBE=whole environment\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("AWS_SECRET_ACCESS_KEY=inherited\n"), std::string::npos) << seen;
}

// Both verbs write exact bytes; a standard output that cannot be written is
// reported without the refusal prefix, and the exit code is 1.
TEST(GenesisVerbs, AnswerThatCannotBeWritten) {
  AttestFiles g;
  // One row for each verb. Both commands are valid, so the closed output is the only thing that
  // can go wrong.
  const std::vector<std::vector<std::string>> cases = {
      plan(g.minimal()), g.as("planner", g.keys.of("planner").signerPath, kPlannerKeyId)};
  for (const auto& args : cases) {
    const MorvakRun r = RunMorvakWithClosedStdout(args);
    // The work itself succeeded, yet the exit code must not be 0, or a caller would take an answer
    // that never arrived for a good one.
    EXPECT_EQ(r.exit, 1) << args[1];
    EXPECT_EQ(r.err, "writing the answer: write /dev/stdout: Bad file descriptor\n") << args[1];
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
