// The identities pinned as hex in the worked example and the tests hold
// their values (scripts/pins.py, which works documents' identities out with
// a canonical JSON of its own and takes the road's from examples/run.sh),
// and a stale one names the command that brings it back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/subprocess.h"
#include "testsupport/messages.h"
#include "testsupport/morvak_program.h"
#include "testsupport/temp_dir.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

const std::string kSourceRoot = std::filesystem::path(MORVAK_EXAMPLES_DIR_VALUE).parent_path().string();
const std::string kCommand = "bash scripts/dev.sh pins";

struct pinsRun {
  int exit = -1;
  std::string out;
};

// python3 scripts/pins.py of the tree at root with the given words; its
// standard output and error together.
pinsRun runPins(const std::string& root, std::vector<std::string> words, const std::string& tmp) {
  const char* path = std::getenv("PATH");
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {root + "/scripts/pins.py", "--root", root};
  spec.args.insert(spec.args.end(), words.begin(), words.end());
  spec.env = std::vector<std::string>{"PATH=" + std::string(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin"),
                                      "TMPDIR=" + tmp};
  auto run = RunProcess(spec);
  if (!run) {
    ADD_FAILURE() << "cannot run scripts/pins.py: " << run.error().message();
    return {};
  }
  return {run->term_signal != 0 ? -1 : run->exit_status, run->out + run->err};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every pin of scripts/pins.json against the files as committed, the road's
// identities from a run of the worked example with the built program.
TEST(PinnedIdentities, HoldTheirValues) {
  testsupport::TempDir t;
  const auto run = runPins(kSourceRoot, {"--morvak", testsupport::MorvakPath()}, t.path());
  EXPECT_EQ(run.exit, 0) << run.out;
  EXPECT_NE(run.out.find("shop.pinned transition"), std::string::npos) << run.out;
}

// A copy of the folders of the tree at source that pins.json names, at
// t's rel.
std::string copyTree(const testsupport::TempDir& t, const std::string& source, const std::string& rel) {
  t.Dir(rel);
  for (const char* folder : {"scripts", "examples", "testsupport", "delivery", "cmd"}) {
    std::filesystem::copy(source + "/" + folder, t.at(rel + "/" + folder), std::filesystem::copy_options::recursive);
  }
  return t.at(rel);
}

// The policy fixture's text as the tree at root writes it: the raw literal
// kPolicyFixture of testsupport/policy_fixture.h.
std::string policyFixtureOf(const std::string& root) {
  const std::string header = readFile(root + "/testsupport/policy_fixture.h");
  const std::string open = "kPolicyFixture[] = R\"json(";
  const auto begin = header.find(open);
  const auto end = header.find(")json\"", begin);
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << root << "/testsupport/policy_fixture.h writes no kPolicyFixture";
    return "";
  }
  return header.substr(begin + open.size(), end - begin - open.size());
}

// The identity of a JSON text worked out with jq (-S -c: members sorted, no
// blanks) and sha256sum, apart from the program and scripts/pins.py.
std::string jqIdentity(const std::string& text) {
  const char* path = std::getenv("PATH");
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "jq -jcS . | sha256sum | cut -c1-64"};
  spec.env = std::vector<std::string>{"PATH=" + std::string(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin")};
  spec.stdin_data = text;
  auto run = RunProcess(spec);
  if (!run || run->exit_status != 0 || run->out.size() != 65) {
    ADD_FAILURE() << "jq and sha256sum give no identity: " << (run ? run->err : run.error().message());
    return "";
  }
  return run->out.substr(0, 64);
}

// A member added to the policy fixture of the tree at source leaves its
// record identity stale in policy_test.cc: the check names it and the
// command, and the rewrite puts the new identity in its place. Both
// identities are worked out from the tree's fixture as it stands, so a
// fixture change the pins command has followed leaves this green.
void expectAStalePinBroughtBack(const std::string& source, const testsupport::TempDir& t, const std::string& rel) {
  const std::string tree = copyTree(t, source, rel);
  t.Dir(rel + "-tmp");
  const std::string tmp = t.at(rel + "-tmp");
  const std::string fixture = policyFixtureOf(tree);
  const std::string planted = testsupport::replaced(fixture, R"("unknownChanges": "refuse",)",
                                                    R"("unknownChanges": "refuse", "newMember": 7,)");
  ASSERT_NE(planted, fixture);
  t.File(rel + "/testsupport/policy_fixture.h",
         testsupport::replaced(readFile(tree + "/testsupport/policy_fixture.h"), fixture, planted));
  const std::string oldRecord = jqIdentity(fixture);
  const std::string newRecord = jqIdentity(planted);
  ASSERT_NE(oldRecord, newRecord);

  const auto stale = runPins(tree, {}, tmp);
  EXPECT_EQ(stale.exit, 1) << stale.out;
  EXPECT_NE(stale.out.find(oldRecord + " is stale: the record identity of the policy fixture as written is now " +
                           newRecord),
            std::string::npos)
      << stale.out;
  EXPECT_NE(stale.out.find("`" + kCommand + "`"), std::string::npos) << stale.out;

  const auto write = runPins(tree, {"--write"}, tmp);
  EXPECT_EQ(write.exit, 0) << write.out;
  EXPECT_NE(readFile(tree + "/delivery/declarations/policy_test.cc")
                .find("kFixtureRecordIdentity = \"" + newRecord + "\";"),
            std::string::npos);
  EXPECT_EQ(runPins(tree, {}, tmp).exit, 0);
}

TEST(PinnedIdentities, AStalePinNamesTheCommandThatBringsItBack) {
  testsupport::TempDir t;
  expectAStalePinBroughtBack(kSourceRoot, t, "tree");
}

// A fixture change, then the pins command, then the pins tests over the
// changed tree: nothing a test of them pins stays behind.
TEST(PinnedIdentities, AFixtureChangeAndThePinsCommandLeaveThePinsTestsGreen) {
  testsupport::TempDir t;
  const std::string changed = copyTree(t, kSourceRoot, "changed");
  t.Dir("tmp");
  const std::string fixture = policyFixtureOf(changed);
  t.File("changed/testsupport/policy_fixture.h",
         testsupport::replaced(readFile(changed + "/testsupport/policy_fixture.h"), fixture,
                               testsupport::replaced(fixture, R"("catalogPath": ".morvak/catalog",)",
                                                     R"("catalogPath": ".morvak/catalog", "otherMember": [1],)")));
  EXPECT_EQ(runPins(changed, {}, t.at("tmp")).exit, 1);
  const auto write = runPins(changed, {"--write"}, t.at("tmp"));
  ASSERT_EQ(write.exit, 0) << write.out;

  const auto held = runPins(changed, {}, t.at("tmp"));
  EXPECT_EQ(held.exit, 0) << held.out;
  expectAStalePinBroughtBack(changed, t, "again");
}

// What an edit by hand of the example leaves is reported: an identity no
// pin names, and a place that no longer holds its pin, edited in a form
// the scan for unknown identities does not read (one digit in capitals).
TEST(PinnedIdentities, AHandEditOfTheExampleIsReported) {
  testsupport::TempDir t;
  const std::string tree = copyTree(t, kSourceRoot, "tree");
  t.Dir("tmp");
  const std::string readme = readFile(tree + "/examples/README.md");
  // A shortened identity the guide holds once.
  std::string once;
  for (std::size_t at = readme.find("\u2026"); at != std::string::npos && once.empty();
       at = readme.find("\u2026", at + 1)) {
    const std::string shortened = at >= 8 ? readme.substr(at - 8, 8) : "";
    const bool hex = shortened.size() == 8 && shortened.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (hex && std::isalpha(static_cast<unsigned char>(shortened[7])) &&
        readme.find(shortened + "\u2026") == readme.rfind(shortened + "\u2026")) {
      once = shortened;
    }
  }
  ASSERT_FALSE(once.empty()) << "examples/README.md holds no shortened identity once, ending in a letter";
  std::string capital = once;
  capital[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[7])));
  const std::string unnamed = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

  struct Case {
    std::string name;
    std::string readme;
    std::string report;
  };
  const Case cases[] = {
      {"an identity no pin names", readme + "\nThe identity " + unnamed + ".\n",
       "examples/README.md holds " + unnamed + ", which no pin of scripts/pins.json names"},
      {"one digit of a held identity changed by hand",
       testsupport::replaced(readme, once + "\u2026", capital + "\u2026"), "examples/README.md does not hold " + once},
  };
  for (const auto& c : cases) {
    t.File("tree/examples/README.md", c.readme);
    const auto run = runPins(tree, {}, t.at("tmp"));
    EXPECT_EQ(run.exit, 1) << c.name << ": " << run.out;
    EXPECT_NE(run.out.find("pins: " + c.report), std::string::npos) << c.name << ": " << run.out;
    EXPECT_NE(run.out.find("`" + kCommand + "`"), std::string::npos) << c.name << ": " << run.out;
  }
  t.File("tree/examples/README.md", readme);
  EXPECT_EQ(runPins(tree, {}, t.at("tmp")).exit, 0);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
