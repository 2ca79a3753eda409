// The identities pinned as hex in the worked example and the tests hold
// their values (scripts/pins.py, which works documents' identities out with
// a canonical JSON of its own and takes the road's from examples/run.sh),
// and a stale one names the command that brings it back.
#include <gtest/gtest.h>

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

// A member added to the policy fixture leaves its record identity stale in
// policy_test.cc: the check names it and the command, and the rewrite puts
// the new identity in its place. The new identity was worked out with jq
// (-S -c, the fixture's members sorted, no blanks) and sha256sum.
TEST(PinnedIdentities, AStalePinNamesTheCommandThatBringsItBack) {
  testsupport::TempDir t;
  t.Dir("tree");
  for (const char* folder : {"scripts", "examples", "testsupport", "delivery", "cmd"}) {
    std::filesystem::copy(kSourceRoot + "/" + folder, t.at(std::string("tree/") + folder),
                          std::filesystem::copy_options::recursive);
  }
  t.Dir("tmp");
  const std::string tree = t.at("tree");
  t.File("tree/testsupport/policy_fixture.h",
         testsupport::replaced(readFile(tree + "/testsupport/policy_fixture.h"), R"("unknownChanges": "refuse",)",
                               R"("unknownChanges": "refuse", "newMember": 7,)"));
  const std::string oldRecord = "5502b1c722eb5dc9018359e10929e60836152475acf35f3a121592f7a091ab24";
  const std::string newRecord = "a89839237c0a6a006c82774b31c36972fd83db3e7fb2f9eb7fe6dea3463b021e";

  const auto stale = runPins(tree, {}, t.at("tmp"));
  EXPECT_EQ(stale.exit, 1) << stale.out;
  EXPECT_NE(stale.out.find(oldRecord + " is stale: the record identity of the policy fixture as written is now " +
                           newRecord),
            std::string::npos)
      << stale.out;
  EXPECT_NE(stale.out.find("`" + kCommand + "`"), std::string::npos) << stale.out;

  const auto write = runPins(tree, {"--write"}, t.at("tmp"));
  EXPECT_EQ(write.exit, 0) << write.out;
  EXPECT_NE(readFile(tree + "/delivery/declarations/policy_test.cc")
                .find("kFixtureRecordIdentity = \"" + newRecord + "\";"),
            std::string::npos);
  EXPECT_EQ(runPins(tree, {}, t.at("tmp")).exit, 0);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
