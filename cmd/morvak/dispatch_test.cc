/*
 * Checks the help text, the parsers behind it and the answers of run against one another, with the
 * noun table as the list of what must exist. The layout test reads the usage text line by line;
 * the synopsis test turns each verb's synopsis into options and words, builds command lines from
 * them and runs the program on each. The remaining tests compare exit code, standard output and
 * standard error exactly with texts written out by hand. Throughout, exit code 2 means a usage
 * fault and 1 a refusal or failure, so the code tells how far a command line got. A new verb
 * therefore needs a synopsis that its parser bears out and new counts in these tests.
 */
#include "cmd/morvak/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/morvak_program.h"
#include "testsupport/temp_dir.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::RunMorvak;

// One copy shared by the tests below, so that expected outputs can be built by putting a message
// in front of it.
const std::string kUsage(usageText());

// Gives the lines without their line ends, empty ones included: "a\n\nb\n" gives "a", "" and "b".
// A last piece with no line end is left out of the result and fails the check after the loop; an
// empty text gives no lines and passes.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a line end";
  return lines;
}

TEST(UsageText, Layout) {
  const std::vector<std::string> lines = linesOf(kUsage);
  // Stops the test here when the text is too short, since the next checks index the first lines
  // and the last.
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "morvak \u2014 compile, admit, reconcile and prove one delivery transaction");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines.back(), "  2  usage");
  // Written out by hand from the layout rules: a one-line synopsis of at
  // most 48 characters keeps its description, at column 51, on its line.
  const std::vector<std::string> expected = {
      "  morvak project inspect [--root DIR]              what this repository's .morvak/ declares",
      "  morvak plan compile --engine DIGEST <catalog> <policy> <input>\n" + std::string(51, ' ') +
          "compile a reviewed change into an immutable plan",
      "  morvak plan check --engine DIGEST --store DIR --bundle FILE --prior-snapshot DIGEST\n"
      "         --epoch DIGEST --key-id DIGEST --signer CMD <catalog> <policy> <input>\n" +
          std::string(51, ' ') + "compile, attest, and store one advisory check",
      "  morvak state verify --store DIR --trust BUNDLE <scope>\n" + std::string(51, ' ') +
          "prove the chain: each transition's and snapshot's\n" + std::string(51, ' ') +
          "attestations, parent, scope and generation, and\n" + std::string(51, ' ') +
          "that the records it lists are stored (not their\n" + std::string(51, ' ') +
          "attestations or content: the controller's word)\n",
      "  morvak run inspect --store DIR <run-identity>    one run's stages and what each is waiting on",
      "<check> <owner/repo> <locator>\n" + std::string(51, ' ') +
          "read one real fact (pull-head, branch-head, commit-status,\n" + std::string(51, ' ') +
          "or manifest-digest) and sign it\n",
      "\n  morvak version                                   this build and the protocol it speaks\n\n",
  };
  // Found as substrings, so an entry may move in the text; the line feeds at the ends of some
  // fragments pin where a line begins or ends.
  for (const std::string& e : expected) EXPECT_NE(kUsage.find(e), std::string::npos) << e;
  // Every entry: a synopsis line, continuations indented by nine, then the
  // description at column 51, on lines of its own or after a synopsis of
  // one line of at most 48 characters.
  std::size_t entries = 0;
  // Each pass takes one whole entry: i is its first line, and j runs over its continuations and
  // then its description lines.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("  morvak ")) continue;
    ++entries;
    // A continuation has exactly nine blanks, so its tenth character is no blank; that is what
    // keeps description lines, which also start with nine blanks, out of this count.
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].starts_with(std::string(9, ' ')) && lines[j][9] != ' ') ++j;
    const std::size_t continuations = j - i - 1;
    std::size_t described = 0;
    for (; j < lines.size() && lines[j].starts_with(std::string(51, ' ')); ++j, ++described) {
      EXPECT_NE(lines[j][51], ' ') << lines[j];
    }
    if (described == 0) {
      // The search starts after the two-blank indent, so the first double blank ends the synopsis.
      // For "  morvak project inspect [--root DIR]" the gap is at 37, and 14 blanks lead to column
      // 51.
      const std::size_t gap = lines[i].find("  ", 2);
      EXPECT_EQ(continuations, 0u) << lines[i];
      ASSERT_NE(gap, std::string::npos) << "no description: " << lines[i];
      EXPECT_LE(gap, 48u) << lines[i];
      EXPECT_EQ(lines[i].find_first_not_of(' ', gap), 51u) << lines[i];
    } else {
      // With the description below, the synopsis line must hold no double blank, which would mean
      // a second description beside it. The state verify synopsis is 56 characters long, so its
      // description has to go below.
      EXPECT_EQ(lines[i].find("  ", 2), std::string::npos) << lines[i];
      EXPECT_TRUE(continuations > 0 || lines[i].size() > 48) << "could stand beside its description: " << lines[i];
    }
    // The loop's own increment then lands on j, the first line that is not part of this entry.
    i = j - 1;
  }
  // The version entry is not in the noun table, hence one more than the verb count the other tests
  // expect.
  EXPECT_EQ(entries, 24u) << "23 verbs and version";
}

// One verb's synopsis read as the parser's contract: each option with its
// value name, whether it is required and whether it repeats, then the words.
struct synopsisOption {
  std::string name;   // without dashes
  std::string value;  // as the synopsis names it ("DIGEST", "local|s3")
  // True when the option stands outside all brackets.
  bool required = true;
  // Set by dots after the value or by a "(repeatable)" token after the option.
  bool repeats = false;
};
struct readSynopsis {
  // In the order of the synopsis; the comparison with the parser sorts its own copy.
  std::vector<synopsisOption> options;
  std::vector<std::string> words;  // "<plan>", "<attestation>..."
};

// Splits at single blanks and tracks how many brackets are open. "project inspect [--root DIR]"
// gives four tokens: "[--root" raises the depth to 1, which makes root optional, and "DIR]" brings
// it back to 0 and leaves the value DIR.
readSynopsis readSynopsisOf(const std::string& synopsis) {
  readSynopsis r;
  std::vector<std::string> tokens;
  for (std::size_t start = 0; start < synopsis.size();) {
    const std::size_t blank = synopsis.find(' ', start);
    tokens.push_back(synopsis.substr(start, blank == std::string::npos ? blank : blank - start));
    start = blank == std::string::npos ? synopsis.size() : blank + 1;
  }
  int depth = 0;
  // The noun and the verb come first.
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    std::string t = tokens[i];
    // The marker belongs to the option read just before it, so it must not come before the first
    // option.
    if (t == "(repeatable)") {
      r.options.back().repeats = true;
      continue;
    }
    int opened = 0;
    while (t.starts_with("[")) {
      t.erase(0, 1);
      ++opened;
    }
    // Added before the option is read, so the option right after a bracket already counts as
    // optional, and so does a later one inside the same bracket.
    depth += opened;
    if (t.starts_with("--")) {
      synopsisOption o{t.substr(2), "", depth == 0, false};
      // Takes the next token as the value and moves past it, so that it is not read as a word.
      // Each option is expected to have a value.
      std::string v = i + 1 < tokens.size() ? tokens[++i] : "";
      // The dots come off before the brackets: "V]..." is first marked as repeating, then "V]"
      // closes its bracket and leaves "V".
      if (v.ends_with("...")) {
        o.repeats = true;
        v.resize(v.size() - 3);
      }
      while (v.ends_with("]")) {
        v.pop_back();
        --depth;
      }
      o.value = v;
      r.options.push_back(o);
    } else {
      // Words keep their angle brackets and dots, which the caller needs to name them and to see
      // whether the last one repeats.
      EXPECT_TRUE(t.starts_with("<")) << "a word: " << t << " in " << synopsis;
      r.words.push_back(t);
    }
  }
  // Only option values close brackets, so an unbalanced bracket, or one put around a word, shows
  // up here.
  EXPECT_EQ(depth, 0) << synopsis;
  return r;
}

// The options the parser defines, as its listing ("--help") names them.
std::vector<std::pair<std::string, std::string>> listedOptions(const std::string& noun, const std::string& verb) {
  const auto r = RunMorvak({noun, verb, "--help"});
  std::vector<std::pair<std::string, std::string>> listed;
  // Without this heading the list stays empty, and the caller's comparison fails for a verb whose
  // synopsis shows options.
  if (!r.err.starts_with("Usage of " + noun + " " + verb + ":\n")) return listed;
  EXPECT_EQ(r.exit, 2) << noun << " " << verb;
  for (const std::string& line : linesOf(r.err)) {
    if (!line.starts_with("  --")) continue;
    // Starts after the indent and the dashes: "  --root DIR" gives "root" and "DIR". A line with
    // no further blank gives the whole rest as the name and an empty value.
    const auto blank = line.find(' ', 4);
    listed.emplace_back(line.substr(4, blank - 4), blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return listed;
}

// A value the verb takes past its usage tests for each kind of value a
// synopsis names; a file or directory that names nothing to read makes the
// verb refuse (exit 1) once its usage is settled.
std::string sampleValue(const std::string& kind, const testsupport::TempDir& t) {
  // A choice is met by its first alternative, "local" for "local|s3".
  if (kind.find('|') != std::string::npos) return kind.substr(0, kind.find('|'));
  if (kind == "DIGEST") return std::string(64, 'a');
  if (kind == "COMMIT") return std::string(40, '1');
  if (kind == "CMD") return "/bin/false";
  if (kind == "VAR") return "MORVAK_TEST_NEVER_SET";
  if (kind == "URL") return "http://127.0.0.1:1";
  if (kind == "ROLE=HEXFILE") return "planner=" + t.at("missing.pub");
  if (kind == "DIR") return t.at("dir");
  if (kind == "FILE" || kind == "BUNDLE") return t.at("missing.json");
  // Enough for values whose form is not tested; a kind that the verb checks as part of its usage
  // needs its own line above, or the runs expected to refuse would end as usage faults.
  return "x";
}

// Each verb's synopsis, as the help text and its usage line show it, run
// against the verb's parser: the options it lists are the synopsis' own,
// with the same value names; every option and word it shows is taken, and
// the verb goes past its usage tests (refusing the files it cannot read);
// the required options alone are enough, and each one left out, or a word
// too many or too few, is a usage fault.
TEST(UsageText, EverySynopsisAgreesWithItsParser) {
  testsupport::TempDir t;
  t.Dir("dir");
  std::size_t verbs = 0;
  for (const Noun& n : nounTable()) {
    for (const Verb& v : n.verbs) {
      ++verbs;
      const std::string noun(n.name), verb(v.name), name = noun + " " + verb;
      const std::string synopsis = verbSynopsis(noun, verb);
      // The blank after the name keeps a longer verb with the same beginning from passing, and the
      // reader below relies on noun and verb being the first two tokens.
      ASSERT_TRUE(synopsis.starts_with(name + " ") || synopsis == name) << synopsis;
      // Only the part before the first line feed can be searched for, because the help text
      // indents what follows it.
      EXPECT_NE(kUsage.find("  morvak " + std::string(v.synopsis.substr(0, v.synopsis.find('\n')))),
                std::string::npos)
          << name << " in the help text";
      const readSynopsis shown = readSynopsisOf(synopsis);

      std::vector<std::pair<std::string, std::string>> fromSynopsis;
      for (const auto& o : shown.options) {
        // For a choice the value name is blanked on both sides, so only the option's own name is
        // compared.
        fromSynopsis.emplace_back(o.name, o.value.find('|') == std::string::npos ? o.value : "");
      }
      auto listed = listedOptions(noun, verb);
      for (auto& [option, value] : listed) {
        for (const auto& o : shown.options) {
          if (o.name == option && o.value.find('|') != std::string::npos) value = "";
        }
      }
      // Order is free between listing and synopsis, but an option listed twice still makes the
      // lists differ.
      std::sort(fromSynopsis.begin(), fromSynopsis.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, fromSynopsis) << name << ": the parser's options and the synopsis'";

      // One of each word; a repeating last word is given twice when the
      // count is right.
      std::vector<std::string> words;
      // Takes the name between the angle brackets, so "<attestation>..." becomes
      // "missing-attestation" in the temporary directory.
      for (const std::string& w : shown.words) words.push_back(t.at("missing-" + w.substr(1, w.find('>') - 1)));
      const bool repeatsLast = !shown.words.empty() && shown.words.back().ends_with("...");
      // Builds a command line: optional says whether optional options are included, leaveOut names
      // one option to drop ("" drops none), and wordsDelta is 0 for the right number of words, 1
      // for one more and -1 for one fewer.
      const auto vectorOf = [&](bool optional, const std::string& leaveOut, std::ptrdiff_t wordsDelta) {
        std::vector<std::string> args = {noun, verb};
        for (const auto& o : shown.options) {
          if ((!o.required && !optional) || o.name == leaveOut) continue;
          // A repeatable option is given twice, which shows that the parser takes the repetition.
          for (int i = 0; i < (o.repeats ? 2 : 1); ++i) args.insert(args.end(), {"--" + o.name, sampleValue(o.value, t)});
        }
        std::vector<std::string> given = words;
        if (wordsDelta == 0 && repeatsLast) given.push_back(given.back() + "-2");
        if (wordsDelta > 0) given.push_back(t.at("one-too-many"));
        // The list holds a repeating word only once, so removing it leaves none, which is too few
        // there as well. The list must not be empty.
        if (wordsDelta < 0) given.pop_back();
        args.insert(args.end(), given.begin(), given.end());
        return args;
      };
      // Exit code 1 with the refusal prefix shows that the parser took the command line and the
      // verb failed later, at its work.
      const auto pastUsage = [&](const std::string& what, const std::vector<std::string>& args) {
        const auto r = RunMorvak(args);
        EXPECT_EQ(r.exit, 1) << name << ", " << what << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with("REFUSING: ")) << name << ", " << what << ": " << r.err;
      };
      const auto usageFault = [&](const std::string& what, const std::vector<std::string>& args) {
        const auto r = RunMorvak(args);
        EXPECT_EQ(r.exit, 2) << name << ", " << what << ": " << r.err;
        EXPECT_EQ(r.out, "") << name << ", " << what;
      };
      pastUsage("every option", vectorOf(true, "", 0));
      pastUsage("the required options", vectorOf(false, "", 0));
      // All other options are present in each of these runs, so the missing one is the only thing
      // that can be at fault.
      for (const auto& o : shown.options) {
        if (o.required) usageFault("without --" + o.name, vectorOf(true, o.name, 0));
      }
      // A repeating last word has no upper count, so there is no such case for it.
      if (!repeatsLast) usageFault("a word too many", vectorOf(true, "", 1));
      if (!shown.words.empty()) usageFault("a word too few", vectorOf(true, "", -1));
    }
  }
  // Guards against a table that lost verbs, for which the loops would simply check less.
  EXPECT_EQ(verbs, 23u);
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
  // A single word that is neither help nor version gets just the usage text, even when it is a
  // noun; from two words on, an unknown noun is named in front of it. The help words ignore what
  // follows and exit with 0, while the same text on a fault goes with 2.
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
  // The verb lists are spelled out rather than taken from the table, so reordering or renaming a
  // verb there fails here. One verb stands alone, two are joined by "or", and longer lists use
  // commas with "or" before the last. The usage text does not follow these messages.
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

// The counts also stand in the layout and synopsis tests, so adding a verb means changing all
// three.
TEST(NounTable, ElevenNounsTwentyThreeVerbs) {
  std::size_t verbs = 0;
  for (const Noun& n : nounTable()) verbs += n.verbs.size();
  EXPECT_EQ(nounTable().size(), 11u);
  EXPECT_EQ(verbs, 23u);
}

TEST(Run, AVerbThisBuildDoesNotCarryRefuses) {
  for (const Noun& n : nounTable()) {
    for (const Verb& v : n.verbs) {
      // Either pointer is enough for a verb to be carried; when all verbs have one, this test runs
      // nothing.
      if (v.operation != nullptr || v.withInvocation != nullptr) continue;
      const std::string name = std::string(n.name) + " " + std::string(v.name);
      // The made-up option shows that the refusal comes before any option is parsed, with exit
      // code 1 rather than 2. The case only points at the characters of name, which outlives the
      // call.
      expectRun({name.c_str(), {std::string(n.name), std::string(v.name), "--whatever"}, 1, "",
                 "REFUSING: " + name + " is not available in this build\n"});
    }
  }
}

TEST(Run, InProcessWithFailingStandardOutput) {
  // This stream refuses writes. The version answer, which otherwise exits with 0, then has to give
  // 1 and say why on the other stream, so a lost answer is never reported as success.
  StringOutput out(true);
  StringOutput err;
  const std::vector<std::string> args = {"version"};
  EXPECT_EQ(run(args, out, err), 1);
  EXPECT_EQ(err.text(), "could not render the answer: write test stream: stream is closed\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
