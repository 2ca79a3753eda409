// The option parser every verb with options uses, written by hand so that
// it never abbreviates an option, never moves a word and never reads "-long"
// as a cluster of short options. Its rules:
//
//   - every option takes a value; "-name" and "--name" are the same option;
//     the value is the next word (even one that starts with "-") or follows
//     "=" in the same word;
//   - each occurrence hands its value to the option's setter: a text option
//     keeps the last one, a repeatable one keeps every one in order (empty
//     ones too); a setter may refuse a value;
//   - parsing stops at the first word that does not start with "-", at a
//     lone "-" (which stays a positional word) and after "--" (dropped);
//   - an undefined option, a missing value, three leading dashes and a
//     refused value are parse failures, and "-h", "-help" and "--help" are
//     help requests: either way the diagnostic (none for help) and the
//     listing of the set go to the error stream and the verb exits 2; the
//     diagnostic is one line, the words it quotes escaped as TerminalSafe
//     (platform/format.h) escapes them.
//
// Verbs without options build no set; every word is positional for them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/morvak/output.h"
#include "platform/error.h"

namespace morvak::cli {

// The words after the verb.
using Words = std::span<const std::string>;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// What an option does with each value it is given.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  // Takes one occurrence's value; a failure is a parse failure.
  virtual Status Set(std::string_view value) = 0;
  // The value as the listing shows it ("" for none).
  virtual std::string String() const = 0;
};

// A text option: the last occurrence wins. The target keeps its default
// until the option is given.
class TextOption final : public OptionValue {
 public:
  explicit TextOption(std::string* target) : target_(target) {}
  Status Set(std::string_view value) override {
    target_->assign(value);
    return {};
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

// A repeatable file option: one entry per occurrence, in command-line order,
// empty values kept.
class repeatedFileFlag final : public OptionValue {
 public:
  Status Set(std::string_view value) override {
    values_.emplace_back(value);
    return {};
  }
  std::string String() const override { return ""; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

// The error domain and kinds of a parse outcome that is not a success.
inline constexpr char kOptionsDomain[] = "options";
inline constexpr char kOptionsHelp[] = "help";
inline constexpr char kOptionsInvalid[] = "invalid";

class OptionSet {
 public:
  // name: the noun and verb, such as "plan compile"; it heads the listing.
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  // Defines an option (name without dashes) that sets *target, which holds
  // the default; value names the kind of value in the listing ("DIGEST").
  void Text(std::string name, std::string* target, std::string value, std::string help);
  // Defines an option with its own setter, which the set does not own.
  void Var(std::string name, OptionValue* target, std::string value, std::string help);

  // Parses the options at the front of words and returns the positional
  // words after them. On a parse failure or a help request it writes the
  // diagnostic and Listing() to err and fails (domain kOptionsDomain, kind
  // kOptionsInvalid or kOptionsHelp); the verb then exits kExitUsage.
  Result<std::vector<std::string>> Parse(Words words, Output& err);

  // The heading line and each option with its value kind and help text.
  std::string Listing() const;
  const std::string& name() const { return name_; }

 private:
  struct Option {
    std::string name;
    std::string value;
    std::string help;
    OptionValue* target;
    std::string initial;  // the default, as String() gave it when defined
  };
  const Option* find(std::string_view name) const;
  Error fail(Output& err, Error cause) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::unique_ptr<TextOption>> owned_;
};

// A required option and its parsed value.
struct RequiredOption {
  std::string_view name;  // without dashes
  const std::string& value;
};

// Tests the required options in the given order: the first with an empty
// value gets "usage: --<name> is required" on err and the result false.
[[nodiscard]] bool requireFlags(Output& err, std::initializer_list<RequiredOption> required);

// Writes "usage: morvak <synopsis>" and a line end; gives kExitUsage.
int usageLine(Output& err, std::string_view synopsis);

}  // namespace morvak::cli
