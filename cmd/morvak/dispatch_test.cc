#include "cmd/morvak/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.h"
#include "testsupport/morvak_program.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::RunMorvak;

const std::string kUsage(kUsageText);

TEST(UsageText, FixedLayout) {
  EXPECT_EQ(kUsageText.size(), 4588u);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = kUsage.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(kUsage.substr(start, nl - start));
  }
  EXPECT_EQ(start, kUsage.size()) << "the text ends with a line end";
  ASSERT_EQ(lines.size(), 63u);
  // Worked out apart from this code, from the layout rules: synopses from
  // column 0 with two blanks, continuations with nine, descriptions at 51.
  EXPECT_EQ(Sha256Hex(kUsage), "673573dbea38c4f92a331decb37d0dcb1fdd46c07885eb7b8b42db01c9dd3d3d");
  EXPECT_EQ(lines[0], "morvak \u2014 compile, admit, reconcile and prove one delivery transaction");
  EXPECT_EQ(lines[2], "  morvak project inspect [--root DIR]              what this repository's .morvak/ declares");
  EXPECT_EQ(lines[6], "  morvak plan compile <catalog> <policy> <input>   compile a reviewed change into an immutable plan");
  EXPECT_EQ(lines[11], std::string(51, ' ') + "compile, attest, and store one advisory check");
  EXPECT_EQ(lines[62], "  2  usage");
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
};

void expectRun(const Case& c) {
  const auto r = RunMorvak(c.args);
  EXPECT_EQ(r.exit, c.exit) << c.name;
  EXPECT_EQ(r.out, c.out) << c.name;
  EXPECT_EQ(r.err, c.err) << c.name;
}

TEST(Run, HelpVersionAndNouns) {
  const Case cases[] = {
      {"no words", {}, 2, "", kUsage},
      {"a noun alone", {"plan"}, 2, "", kUsage},
      {"one unknown word alone", {"frobnicate"}, 2, "", kUsage},
      {"help and a noun", {"help", "plan"}, 0, "", kUsage},
      {"-h", {"-h"}, 0, "", kUsage},
      {"--help and more", {"--help", "plan", "compile"}, 0, "", kUsage},
      {"-help alone is one word", {"-help"}, 2, "", kUsage},
      {"-help with a word is a noun", {"-help", "x"}, 2, "", "unknown noun \"-help\"\n\n" + kUsage},
      {"version", {"version"}, 0, "{\"version\":\"0.1.3\",\"apiVersion\":\"morvak/v1alpha2\",\"keyRoot\":\"morvak/v1alpha2\"}\n", ""},
      {"version with a word", {"version", "x"}, 2, "", kUsage},
      {"nouns are case-sensitive", {"Plan", "compile"}, 2, "", "unknown noun \"Plan\"\n\n" + kUsage},
      {"a quote and a control character are escaped",
       {"a\"b\n", "x"},
       2,
       "",
       "unknown noun \"a\\\"b\\n\"\n\n" + kUsage},
      {"verbs are case-sensitive",
       {"plan", "Compile"},
       2,
       "",
       "unknown plan verb \"Compile\" \u2014 expected compile, attest, check, verify, render or compare\n"},
  };
  for (const auto& c : cases) expectRun(c);
}

TEST(Run, EveryNounsMessageForAnotherVerb) {
  const Case cases[] = {
      {"project", {"project", "x\t"}, 2, "", "unknown project verb \"x\\t\" \u2014 expected inspect or verify\n"},
      {"plan", {"plan", "x"}, 2, "",
       "unknown plan verb \"x\" \u2014 expected compile, attest, check, verify, render or compare\n"},
      {"check", {"check", "x"}, 2, "", "unknown check verb \"x\" \u2014 expected status\n"},
      {"observation", {"observation", "x"}, 2, "", "unknown observation verb \"x\" \u2014 expected observe or attest\n"},
      {"trust", {"trust", "x"}, 2, "", "unknown trust verb \"x\" \u2014 expected build or attest\n"},
      {"genesis", {"genesis", "x"}, 2, "", "unknown genesis verb \"x\" \u2014 expected plan, attest or import\n"},
      {"record", {"record", "x"}, 2, "", "unknown record verb \"x\" \u2014 expected inspect or verify\n"},
      {"state", {"state", "x"}, 2, "", "unknown state verb \"x\" \u2014 expected inspect or verify\n"},
      {"run", {"run", "x"}, 2, "", "unknown run verb \"x\" \u2014 expected inspect\n"},
      {"worker", {"worker", "x"}, 2, "", "unknown worker verb \"x\" \u2014 expected verify-ticket\n"},
      {"artifact", {"artifact", "x"}, 2, "", "unknown artifact verb \"x\" \u2014 expected verify\n"},
      {"an empty verb", {"artifact", ""}, 2, "", "unknown artifact verb \"\" \u2014 expected verify\n"},
  };
  for (const auto& c : cases) expectRun(c);
}

TEST(NounTable, ElevenNounsTwentyThreeVerbs) {
  std::size_t verbs = 0;
  for (const Noun& n : nounTable()) verbs += n.verbs.size();
  EXPECT_EQ(nounTable().size(), 11u);
  EXPECT_EQ(verbs, 23u);
}

TEST(Run, AVerbThisBuildDoesNotCarryRefuses) {
  for (const Noun& n : nounTable()) {
    for (const Verb& v : n.verbs) {
      if (v.operation != nullptr || v.withInvocation != nullptr) continue;
      const std::string name = std::string(n.name) + " " + std::string(v.name);
      expectRun({name.c_str(), {std::string(n.name), std::string(v.name), "--whatever"}, 1, "",
                 "REFUSING: " + name + " is not available in this build\n"});
    }
  }
}

TEST(Run, InProcessWithFailingStandardOutput) {
  StringOutput out(true);
  StringOutput err;
  const std::vector<std::string> args = {"version"};
  EXPECT_EQ(run(args, out, err), 1);
  EXPECT_EQ(err.text(), "could not render the answer: write test stream: stream is closed\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
