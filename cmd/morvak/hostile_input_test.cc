// The built program against a hostile user: files far larger than any
// document, a small address space, words that could drive a terminal,
// answers written into a full device or a closed pipe, and morvak quit or
// killed while a custody signer runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/morvak_program.h"
#include "testsupport/plan_files.h"
#include "testsupport/processes.h"
#include "testsupport/signer_keys.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_files.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

const std::string kExamples = MORVAK_EXAMPLES_DIR_VALUE;
const std::string kDigest(64, 'a');
constexpr off_t kGiB = off_t{1} << 30;
// Far below any of the sparse files, far above what a refusal needs (with
// the sanitizers too).
constexpr long kPeakBoundKiB = 256 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space at start.
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

void ExpectOneLine(const std::string& err, const std::string& name) {
  ASSERT_FALSE(err.empty()) << name;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << name << ": " << err;
  for (const char c : err.substr(0, err.size() - 1)) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << name << ": " << err;
  }
}

TEST(HugeFiles, RefusedByTheirDecoderWithoutBeingRead) {
  TempDir t;
  t.Sparse("huge", kGiB);
  const std::string huge = t.at("huge");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"record inspect", {"record", "inspect", huge},
       "REFUSING: this is not an admissible record: ledger record size 1073741824 is outside 1..8388608 bytes\n"},
      {"plan verify", {"plan", "verify", huge},
       "REFUSING: this is not an admissible record: ledger record size 1073741824 is outside 1..8388608 bytes\n"},
      {"a policy to plan compile", {"plan", "compile", "--engine", kDigest, huge, huge, huge},
       "REFUSING: the active policy is not admissible: delivery policy size 1073741824 is outside 1..1048576 "
       "bytes\n"},
      {"an installation to project verify", {"project", "verify", "--installation", huge, "--policy", huge},
       "REFUSING: the installation is not admissible: installation size 1073741824 is outside 1..1048576 bytes\n"},
      {"a catalog to genesis plan",
       {"genesis", "plan", "--catalog", huge, "--policy", huge, "--trust-bundle", huge, "--source", "x", "--scope",
        "x"},
       "REFUSING: decoding " + huge + ": ledger record size 1073741824 is outside 1..8388608 bytes\n"},
      {"a candidate to genesis attest",
       {"genesis", "attest", "--role", "planner", "--bundle", huge, "--catalog", huge, "--policy", huge, "--epoch",
        kDigest, "--key-id", kDigest, "--signer", "x", huge},
       "REFUSING: decoding genesis candidate: ledger record size 1073741824 is outside 1..8388608 bytes\n"},
      {"trust build --pubkey", {"trust", "build", "--scope", "prod", "--pubkey", "planner=" + huge},
       "REFUSING: reading " + huge +
           ": the file is 1073741824 bytes, more than the 1048576 a public-key file may hold\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunMorvakDirect(c.args);
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_LT(r.maxRssKiB, kPeakBoundKiB) << c.name;
  }
}

TEST(HugeFiles, TheCatalogOfPlanCompileIsOpenedNotRead) {
  TempDir t;
  t.Sparse("catalog", kGiB);
  t.Dir("dir");
  const auto compile = [&](const std::string& catalog) {
    return RunMorvakDirect({"plan", "compile", "--engine", kDigest, catalog, kExamples + "/operator/policy.json",
                            kExamples + "/changes/docs-only.json"});
  };
  const auto small = compile(kExamples + "/shop/.morvak/catalog/web.json");
  ASSERT_EQ(small.exit, 0) << small.err;
  const auto huge = compile(t.at("catalog"));
  EXPECT_EQ(huge.exit, 0) << huge.err;
  EXPECT_EQ(huge.out, small.out);
  EXPECT_LT(huge.maxRssKiB, kPeakBoundKiB);
  // Anything that opens and is no directory: a device too.
  const auto null = compile("/dev/null");
  EXPECT_EQ(null.exit, 0) << null.err;
  EXPECT_EQ(null.out, small.out);
  const auto dir = compile(t.at("dir"));
  EXPECT_EQ(dir.exit, 1);
  EXPECT_EQ(dir.err, "REFUSING: reading " + t.at("dir") + ": open " + t.at("dir") + ": Is a directory\n");
}

// A directory given where a file belongs, for each file argument of each
// verb (the files read before it admissible), is refused as a directory,
// named as the argument was given.
TEST(HostileFiles, ADirectoryWhereAFileBelongsIsRefusedAsOne) {
  TempDir t;
  t.Dir("dir");
  const std::string D = t.at("dir");
  const std::string catalog = kExamples + "/shop/.morvak/catalog/web.json";
  const std::string policy = kExamples + "/operator/policy.json";
  const std::string input = kExamples + "/changes/docs-only.json";
  const std::string installation = kExamples + "/operator/installation.json";
  const std::string catalogRecord = kExamples + "/records/catalog.json";
  const std::string policyRecord = kExamples + "/records/policy.json";
  const std::string artifact = kExamples + "/artifacts/web-deployer.json";
  const std::string attestation = kExamples + "/attestations/web-deployer.publisher.json";
  const RoleKeys keys(t, /*seeded=*/true);
  const MorvakRun draft = RunMorvak(Words({{"trust", "build", "--scope", "prod"}, keys.pubkeyWords()}));
  ASSERT_EQ(draft.exit, 0) << draft.err;
  t.File("bundle.json", draft.out);
  const std::string bundle = t.at("bundle.json");
  const std::string plan = CompiledPlanBytes();
  ASSERT_NE(plan, "");
  t.File("plan.json", plan);
  const std::string planFile = t.at("plan.json");
  const std::string cursors = kExamples + "/operator/cursors.json";
  const auto genesis = [&](const std::string& c, const std::string& p, const std::string& b,
                           const std::string& cursorsFile, std::vector<std::string> more = {}) {
    return Words({{"genesis", "plan", "--catalog", c, "--policy", p, "--trust-bundle", b, "--source",
                   std::string(40, '1'), "--scope", "prod", "--cursors", cursorsFile},
                  more});
  };
  const MorvakRun candidate = RunMorvak(genesis(catalogRecord, policyRecord, bundle, cursors));
  ASSERT_EQ(candidate.exit, 0) << candidate.err;
  t.File("candidate.json", candidate.out);
  const std::string candidateFile = t.at("candidate.json");
  const std::vector<std::string> signing = {"--epoch", kDigest, "--key-id", kDigest, "--signer", "/bin/false"};
  const auto import = [&](const std::string& c, const std::string& a, const std::string& p, const std::string& b,
                           const std::string& k) {
    return Words({{"genesis", "import", "--store", t.at("store"), "--candidate", c, "--candidate-attestation", a,
                   "--policy", p, "--trust-bundle", b, "--catalog", k},
                  signing});
  };
  const auto attest = [&](const std::string& c, const std::string& b, const std::string& k, const std::string& p) {
    return Words({{"genesis", "attest", "--role", "planner", "--bundle", b, "--catalog", k, "--policy", p}, signing,
                  {c}});
  };
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"project verify --installation", {"project", "verify", "--installation", D, "--policy", policy}},
      {"project verify --policy", {"project", "verify", "--installation", installation, "--policy", D}},
      {"plan compile <catalog>", {"plan", "compile", "--engine", kDigest, D, policy, input}},
      {"plan compile <policy>", {"plan", "compile", "--engine", kDigest, catalog, D, input}},
      {"plan compile <input>", {"plan", "compile", "--engine", kDigest, catalog, policy, D}},
      {"plan attest <plan>", Words({{"plan", "attest"}, signing, {D}})},
      {"plan attest --bundle", Words({{"plan", "attest", "--bundle", D}, signing, {planFile}})},
      {"plan check <policy>",
       Words({{"plan", "check", "--engine", kDigest, "--store", t.at("store"), "--bundle", bundle,
               "--prior-snapshot", kDigest},
              signing, {catalog, D, input}})},
      {"plan check --bundle",
       Words({{"plan", "check", "--engine", kDigest, "--store", t.at("store"), "--bundle", D, "--prior-snapshot",
               kDigest},
              signing, {catalog, policy, input}})},
      {"plan verify <plan>", {"plan", "verify", D}},
      {"plan render <plan>", {"plan", "render", D}},
      {"plan compare --plan", {"plan", "compare", "--plan", D, "--bundle", bundle}},
      {"plan compare --bundle", {"plan", "compare", "--plan", planFile, "--bundle", D}},
      {"plan compare --observation",
       {"plan", "compare", "--plan", planFile, "--bundle", bundle, "--observation", D}},
      {"check status <policy>",
       {"check", "status", "--store", t.at("store"), "--engine", kDigest, "--bundle", bundle, kDigest, D, input}},
      {"check status <environment>",
       {"check", "status", "--store", t.at("store"), "--engine", kDigest, "--bundle", bundle, kDigest, policy, D}},
      {"observation attest <observation>", Words({{"observation", "attest"}, signing, {D}})},
      {"trust build --pubkey", {"trust", "build", "--scope", "prod", "--pubkey", "operator=" + D}},
      {"trust attest <bundle-draft>", Words({{"trust", "attest"}, signing, {D}})},
      {"trust attest --bundle", Words({{"trust", "attest", "--bundle", D}, signing, {bundle}})},
      {"genesis plan --catalog", genesis(D, policyRecord, bundle, cursors)},
      {"genesis plan --policy", genesis(catalogRecord, D, bundle, cursors)},
      {"genesis plan --trust-bundle", genesis(catalogRecord, policyRecord, D, cursors)},
      {"genesis plan --cursors", genesis(catalogRecord, policyRecord, bundle, D)},
      {"genesis plan --debt", genesis(catalogRecord, policyRecord, bundle, cursors, {"--debt", D})},
      {"genesis attest <candidate>", attest(D, bundle, catalogRecord, policyRecord)},
      {"genesis attest --bundle", attest(candidateFile, D, catalogRecord, policyRecord)},
      {"genesis import --candidate", import(D, attestation, policyRecord, bundle, catalogRecord)},
      {"genesis import --candidate-attestation", import(candidateFile, D, policyRecord, bundle, catalogRecord)},
      {"genesis import --policy", import(candidateFile, attestation, D, bundle, catalogRecord)},
      {"genesis import --trust-bundle", import(candidateFile, attestation, policyRecord, D, catalogRecord)},
      {"genesis import --catalog", import(candidateFile, attestation, policyRecord, bundle, D)},
      {"record inspect <record>", {"record", "inspect", D}},
      {"record verify <record>", {"record", "verify", D, bundle, attestation}},
      {"record verify <bundle>", {"record", "verify", policyRecord, D, attestation}},
      {"record verify <attestation>", {"record", "verify", policyRecord, bundle, D}},
      {"worker verify-ticket <ticket>", {"worker", "verify-ticket", D, bundle, attestation}},
      {"worker verify-ticket <bundle>", {"worker", "verify-ticket", policyRecord, D, attestation}},
      {"worker verify-ticket <attestation>", {"worker", "verify-ticket", policyRecord, bundle, D}},
      {"artifact verify <artifact>", {"artifact", "verify", D, attestation}},
      {"artifact verify <provenance>", {"artifact", "verify", artifact, D}},
  };
  for (const auto& [name, args] : cases) {
    ExpectRefusal(RunMorvak(args), 1, "REFUSING: reading " + D + ": open " + D + ": Is a directory\n", name);
  }
  EXPECT_FALSE(std::filesystem::exists(t.at("store")));
}

TEST(HugeFiles, UnderAnAddressSpaceLimitARefusalNotAnAbort) {
  if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers need an unlimited address space";
  TempDir t;
  t.Sparse("huge", 4 * kGiB);
  struct Case {
    const char* name;
    std::string file;
    std::string err;  // "" for any one refusal line
  };
  const Case cases[] = {
      {"4 GiB", t.at("huge"),
       "REFUSING: this is not an admissible record: ledger record size 4294967296 is outside 1..8388608 bytes\n"},
      // Reports a size of 0 and has no end worth reading.
      {"/proc/self/pagemap", "/proc/self/pagemap", ""},
  };
  for (const auto& c : cases) {
    const auto r = RunMorvakDirect({"record", "inspect", c.file}, {.addressSpace = rlim_t{400} << 20});
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit, 1) << c.name << ": " << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(r.err.rfind("REFUSING: ", 0), 0u) << c.name << ": " << r.err;
    ExpectOneLine(r.err, c.name);
  }
}

TEST(OutOfMemory, ARefusalLineNotAnAbort) {
  if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers need an unlimited address space";
  // Then a limit too small for a record of 4 million values.
  const rlim_t base = LeastAddressSpace();
  ASSERT_NE(base, 0u) << "morvak does not start under 512 MiB";
  TempDir t;
  std::string values = "[";
  for (int i = 0; i < 4000000; ++i) values += "0,";
  values.back() = ']';
  t.File("values.json", values);
  const auto r = RunMorvakDirect({"record", "inspect", t.at("values.json")},
                                 {.addressSpace = base + (rlim_t{8} << 20), .stdoutFd = -1});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "REFUSING: out of memory\n");
}

// A key of many versions of the largest size, written by hand as sparse
// files (a few KiB on disk each): 64 of them are 512 MiB whole, far above
// the limit, and two of them far below it.
TEST(OutOfMemory, ManyLargeVersionsAreComparedNotHeld) {
  if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers need an unlimited address space";
  const rlim_t base = LeastAddressSpace();
  ASSERT_NE(base, 0u) << "morvak does not start under 512 MiB";
  constexpr int kCount = 64;
  constexpr off_t kFileBytes = 16 + 32 + 1 + 8388608;
  const std::string key = "morvak/v1alpha2/objects/delivery-run/aa/" + kDigest;
  const auto identity = [](int i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032d", i);
    return std::string(id);
  };
  // differ: each version's last byte is its own.
  const auto store = [&](TempDir& t, bool differ) {
    const std::string dir = "store/" + key + "/.morvak-versions";
    t.Dir(dir);
    for (int i = 0; i < kCount; ++i) {
      const std::string path = t.at(dir + "/" + identity(i));
      t.File(dir + "/" + identity(i), "morvak-object/2 " + identity(i) + "\n");
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << path;
      const char last = differ ? static_cast<char>('a' + i % 26) : 'a';
      ASSERT_EQ(::pwrite(fd, &last, 1, kFileBytes - 1), 1) << path;
      ::close(fd);
    }
  };
  const auto inspect = [&](TempDir& t) {
    return RunMorvakDirect({"run", "inspect", "--store", t.at("store"), kDigest},
                           {.addressSpace = base + (rlim_t{160} << 20), .stdoutFd = -1});
  };

  TempDir differing;
  store(differing, true);
  const auto refused = inspect(differing);
  EXPECT_EQ(refused.signal, 0);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "REFUSING: reading run " + kDigest + ": read-versions \"" + key +
                             "\": corrupt: immutable versions \"" + identity(0) + "\" and \"" + identity(1) +
                             "\" do not converge\n");

  // Alike, they converge on the one value, which then is no record.
  TempDir alike;
  store(alike, false);
  const auto read = inspect(alike);
  EXPECT_EQ(read.signal, 0);
  EXPECT_EQ(read.exit, 1);
  EXPECT_EQ(read.err.rfind("REFUSING: reading run " + kDigest + ": get \"" + key + "\": corrupt: ", 0), 0u)
      << read.err;
  ExpectOneLine(read.err, "alike");
}

TEST(HostileWords, EscapedOnStandardErrorOnOneLine) {
  TempDir t;
  struct Case {
    const char* name;
    std::string word;
    std::string escaped;  // written out by hand
  };
  const Case cases[] = {
      {"escape sequences", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\a"},
      {"a line feed", "a\nREFUSING: forged", "a\\nREFUSING: forged"},
      {"a right-to-left override", "\u202etxt.exe", "\\u202etxt.exe"},
      {"invalid UTF-8", "\xff\xfe", "\\xff\\xfe"},
      {"plain", "plain name.json", "plain name.json"},
  };
  for (const auto& c : cases) {
    const std::string path = t.at(c.word);
    const std::string shown = t.at(c.escaped);
    const std::string reading =
        "REFUSING: reading " + shown + ": open " + shown + ": No such file or directory\n";
    const struct {
      std::string how;
      std::vector<std::string> args;
    } runs[] = {
        {"a file name", {"record", "inspect", path}},
        {"an option's file", {"trust", "build", "--scope", "prod", "--pubkey", "planner=" + path}},
        {"a --bundle file", {"plan", "attest", "--bundle", path, "--epoch", kDigest, "--key-id", kDigest,
                             "--signer", "/bin/false", t.at("plan.json")}},
    };
    t.File("plan.json", CompiledPlanBytes());
    for (const auto& run : runs) {
      const std::string name = std::string(c.name) + " as " + run.how;
      const auto r = RunMorvak(run.args);
      EXPECT_EQ(r.exit, 1) << name;
      EXPECT_EQ(r.err, reading) << name;
      ExpectOneLine(r.err, name);
    }
    // The parser's diagnostic heads the option listing.
    const auto parsed = RunMorvak({"plan", "compile", "--" + c.word, "x"});
    EXPECT_EQ(parsed.exit, 2) << c.name;
    const std::string first = parsed.err.substr(0, parsed.err.find('\n') + 1);
    EXPECT_EQ(first, "option provided but not defined: -" + c.escaped + "\n") << c.name;
    ExpectOneLine(first, std::string(c.name) + " as an option");
  }
}

TEST(BrokenStreams, AFailedAnswerWriteIsReported) {
  TempDir t;
  t.File("plan.json", CompiledPlanBytes());
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[0]);  // nobody reads
  const int closed = pipe[1];
  struct Case {
    const char* name;
    std::string verb;
    int out;
    std::string err;
  };
  const Case cases[] = {
      {"plan render into /dev/full", "render", full, "writing the answer: write /dev/stdout: No space left on device\n"},
      {"plan render into a closed pipe", "render", closed, "writing the answer: write /dev/stdout: Broken pipe\n"},
      {"plan verify into /dev/full", "verify", full,
       "could not render the answer: write /dev/stdout: No space left on device\n"},
      {"plan verify into a closed pipe", "verify", closed, "could not render the answer: write /dev/stdout: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunMorvakDirect({"plan", c.verb, t.at("plan.json")}, {.addressSpace = std::nullopt, .stdoutFd = c.out});
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  ::close(full);
  ::close(closed);
}

TEST(SignerLifetime, TheSignerAndItsChildEndWithMorvak) {
  for (const int sig : {SIGQUIT, SIGKILL, SIGTERM}) {
    const std::string name = sigabbrev_np(sig);
    TempDir t;
    t.File("plan.json", CompiledPlanBytes());
    // Says who it and its child are, then waits for that child.
    const std::string signer =
        WriteScript(t, "signer",
                    "sleep 1800 & echo \"$$ $!\" > " + ShellQuote(t.at("pids.tmp")) + " && mv " +
                        ShellQuote(t.at("pids.tmp")) + " " + ShellQuote(t.at("pids")) + "; wait");
    MorvakProcess morvak({"plan", "attest", "--epoch", kDigest, "--key-id", kDigest, "--signer", signer,
                          t.at("plan.json")},
                         {});
    const auto text = AwaitFile(t.at("pids"));
    const std::vector<pid_t> pids = text ? Pids(*text) : std::vector<pid_t>{};
    EXPECT_EQ(pids.size(), 2u) << name;
    ::kill(morvak.pid(), sig);
    const auto r = morvak.Wait();
    EXPECT_EQ(r.signal, sig) << name << ": " << r.err;
    for (const pid_t p : pids) {
      EXPECT_TRUE(EndsSoon(p)) << name << ": pid " << p;
      KillIfRunning(p);
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
