/*
 * Runs tables of command lines through the option parser and compares the leftover words, the
 * targets and the exact error text. Each case builds a fresh Parsed, whose set writes into its own
 * fields, so no value carries over from the case before. Accepted lines must leave the error
 * stream empty; refused lines and help requests must give the diagnostic, if there is one,
 * followed by the whole listing. The required-option check is tested apart, without a set.
 */
#include "cmd/morvak/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/format.h"

namespace morvak::cli {
namespace {
namespace MORVAK_TEST_UNIT {

// A setter that refuses one value.
class NoX final : public OptionValue {
 public:
  // A refusal leaves value_ as it was, and its message becomes the end of the parser's diagnostic
  // for the option.
  Status Set(std::string_view value) override {
    if (value == "x") return Failf("x is not allowed");
    value_ = value;
    return {};
  }
  std::string String() const override { return value_; }

 private:
  std::string value_;
};

// The set points at the fields beside it, so an object must stay where it was built: after a move
// the set would still write into the old one.
struct Parsed {
  std::string engine;
  std::string root = ".";
  repeatedFileFlag observations;
  NoX picky;
  OptionSet set{"test set"};
  Parsed() {
    // The field initialisers have run before this body, so Text finds "." in root and records it
    // as the default.
    set.Text("engine", &engine, "DIGEST", "the engine");
    set.Text("root", &root, "DIR", "the root");
    set.Var("observation", &observations, "FILE", "one observation (repeatable)");
    set.Var("picky", &picky, "TEXT", "anything but x");
  }
};

// Options appear in the order they were defined. Only root shows a default, because the other
// targets give an empty String() when they are defined.
const std::string kListing =
    "Usage of test set:\n"
    "  --engine DIGEST\n"
    "    \tthe engine\n"
    "  --root DIR\n"
    "    \tthe root (default \".\")\n"
    "  --observation FILE\n"
    "    \tone observation (repeatable)\n"
    "  --picky TEXT\n"
    "    \tanything but x\n";

// Each case states every target, so an option that was not given is checked too: root must still
// be "." and the others empty.
TEST(OptionSet, AcceptedWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string engine;
    std::string root;
    std::vector<std::string> observations;
    std::vector<std::string> positional;
  };
  // In "--engine -x --root --" each option takes the word after it, so "--" becomes root's value
  // and does not end the options. In "-- --root r --" only the first "--" is dropped; the second
  // comes after parsing has stopped and stays positional.
  const Case cases[] = {
      {"one and two dashes name the same option", {"-engine", "e", "--root", "r", "a"}, "e", "r", {}, {"a"}},
      {"a value after =, which may hold = and may be empty",
       {"--engine=e=f", "-root="},
       "e=f",
       "",
       {},
       {}},
      {"the next word is the value even when it starts with -",
       {"--engine", "-x", "--root", "--"},
       "-x",
       "--",
       {},
       {}},
      {"the last of a repeated option wins", {"--engine", "a", "-engine=b"}, "b", ".", {}, {}},
      {"a repeatable option keeps every value in order, empty ones too",
       {"--observation", "a", "-observation=", "--observation", "b"},
       "",
       ".",
       {"a", "", "b"},
       {}},
      {"parsing stops at the first word without a dash",
       {"a", "--engine", "e"},
       "",
       ".",
       {},
       {"a", "--engine", "e"}},
      {"a lone dash stops parsing and is kept", {"--engine", "e", "-", "--root", "r"}, "e", ".", {}, {"-", "--root", "r"}},
      {"-- stops parsing and is dropped", {"--", "--root", "r", "--"}, "", ".", {}, {"--root", "r", "--"}},
      {"an empty word is positional", {"", "-x"}, "", ".", {}, {"", "-x"}},
      {"no words", {}, "", ".", {}, {}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the repeatable option would otherwise go on collecting.
    Parsed p;
    StringOutput err;
    const auto positional = p.set.Parse(c.words, err);
    // The result is dereferenced next, so a failure must end the test here.
    ASSERT_TRUE(positional) << c.name << ": " << positional.error().message();
    EXPECT_EQ(*positional, c.positional) << c.name;
    EXPECT_EQ(p.engine, c.engine) << c.name;
    EXPECT_EQ(p.root, c.root) << c.name;
    EXPECT_EQ(p.observations.values(), c.observations) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;
  }
}

// The kind is checked as well as the text, since it is what tells a help request from invalid
// words.
TEST(OptionSet, ParseFailuresAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* kind;
    std::string diagnostic;  // the line before the listing; "" for help
  };
  // Diagnostics about an option print its name after one dash however many were typed, while bad
  // syntax quotes the whole word. "--a\nb" also lacks a value, but the name is looked up first, so
  // it is reported as undefined. The doubled backslashes expect the escape as visible characters.
  const Case cases[] = {
      {"an undefined option", {"--nope", "v"}, kOptionsInvalid, "option provided but not defined: -nope\n"},
      {"no abbreviation", {"--eng", "v"}, kOptionsInvalid, "option provided but not defined: -eng\n"},
      {"a missing value at the end", {"--root", "r", "--engine"}, kOptionsInvalid, "option needs a value: -engine\n"},
      {"three leading dashes", {"---engine", "e"}, kOptionsInvalid, "bad option syntax: ---engine\n"},
      {"no name before =", {"-=e"}, kOptionsInvalid, "bad option syntax: -=e\n"},
      {"a refused value", {"--picky", "x"}, kOptionsInvalid,
       "invalid value \"x\" for option -picky: x is not allowed\n"},
      // Words that could drive a terminal are written escaped, one line.
      {"an undefined option with an escape", {"--a\x1b[2J", "v"}, kOptionsInvalid,
       "option provided but not defined: -a\\x1b[2J\n"},
      {"an undefined option with a line feed", {"--a\nb"}, kOptionsInvalid,
       "option provided but not defined: -a\\nb\n"},
      {"bad syntax with a right-to-left override", {"---\u202e"}, kOptionsInvalid,
       "bad option syntax: ---\\u202e\n"},
      {"an undefined option in invalid UTF-8", {"--root", "r", "--\xff"}, kOptionsInvalid,
       "option provided but not defined: -\\xff\n"},
      {"-h", {"-h"}, kOptionsHelp, ""},
      {"-help", {"--engine", "e", "-help", "a"}, kOptionsHelp, ""},
      {"--help", {"--help"}, kOptionsHelp, ""},
      {"--h", {"--h"}, kOptionsHelp, ""},
      {"help with a value", {"--help=yes"}, kOptionsHelp, ""},
  };
  for (const auto& c : cases) {
    Parsed p;
    StringOutput err;
    const auto positional = p.set.Parse(c.words, err);
    ASSERT_FALSE(positional) << c.name;
    EXPECT_TRUE(positional.error().Is(kOptionsDomain, c.kind)) << c.name;
    // Compared whole, so a second listing or any extra line would fail; for help the diagnostic is
    // empty and the listing stands alone.
    EXPECT_EQ(err.text(), c.diagnostic + kListing) << c.name;
  }
}

// Both key-id and signer are empty, but only key-id is reported, because the check stops at the
// first one in the order given.
TEST(RequireFlags, FirstEmptyInTheGivenOrder) {
  const std::string empty;
  const std::string epoch = "e";
  StringOutput ok;
  EXPECT_TRUE(requireFlags(ok, {{"epoch", epoch}}));
  EXPECT_EQ(ok.text(), "");
  StringOutput err;
  EXPECT_FALSE(requireFlags(err, {{"epoch", epoch}, {"key-id", empty}, {"signer", empty}}));
  EXPECT_EQ(err.text(), "usage: --key-id is required\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::cli
