/*
 * Parses the options in front of a verb's words and writes the usage diagnostics. A set is first
 * filled with definitions, each tied to a target; Parse then walks the words, looks up each name
 * and hands the value to its target, and returns the words left over. A failure or help request
 * writes the listing and comes back as an error whose kind tells the two apart. The set holds
 * targets by raw pointer, so they must outlive its use.
 */
#include "cmd/morvak/options.h"

#include "platform/format.h"

namespace morvak::cli {

// Options hold raw pointers, so the set keeps the wrapper itself in owned_; its address stays the
// same when that vector grows.
void OptionSet::Text(std::string name, std::string* target, std::string value, std::string help) {
  owned_.push_back(std::make_unique<TextOption>(target));
  Var(std::move(name), owned_.back().get(), std::move(value), std::move(help));
}

// The target's value at this moment becomes the listed default, so it must be set before the
// option is defined; later parsing does not change the listing.
void OptionSet::Var(std::string name, OptionValue* target, std::string value, std::string help) {
  std::string initial = target->String();
  options_.push_back(Option{std::move(name), std::move(value), std::move(help), target, std::move(initial)});
}

// Exact match, so no abbreviation is found. The pointer is into options_ and holds only until
// another option is defined.
const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The line feed is added after the escaping, so it stays a real line end while one inside a quoted
// word does not.
Error OptionSet::fail(Output& err, Error cause) const {
  // The diagnostic quotes the words given, which may hold anything.
  say(err, TerminalSafe(cause.message()) + "\n");
  say(err, Listing());
  return std::move(cause).WithKind(kOptionsDomain, kOptionsInvalid);
}

Result<std::vector<std::string>> OptionSet::Parse(Words words, Output& err) {
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The size test also covers the empty word and makes the reads of index 1 below valid.
    if (word.size() < 2 || word[0] != '-') break;  // a positional word, or "-"
    if (word == "--") {
      ++i;
      break;
    }
    std::string_view body(word);
    // One or two dashes go: "---engine" leaves "-engine" and "-=e" leaves "=e", both refused next.
    body.remove_prefix(body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(fail(err, Errorf("bad option syntax: %s", word)));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // The first "=" splits, so "engine=e=f" gives the value "e=f". has_value tells "--root="
    // (empty value) from "--root" (value in the next word).
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Option* option = find(name);
    if (option == nullptr) {
      // Reached only when no option has the name, so a set may define its own "h" or "help".
      if (name == "h" || name == "help") {
        say(err, Listing());
        return Fail(Errorf("help requested").WithKind(kOptionsDomain, kOptionsHelp));
      }
      return Fail(fail(err, Errorf("option provided but not defined: -%s", name)));
    }
    if (!has_value) {
      if (i + 1 == words.size()) return Fail(fail(err, Errorf("option needs a value: -%s", name)));
      value = words[++i];
    }
    // Values are set as they are read, so a later failure leaves earlier targets changed.
    if (auto s = option->target->Set(value); !s) {
      return Fail(fail(err, Errorf("invalid value %q for option -%s: %v", value, name, s.error())));
    }
  }
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

std::string OptionSet::Listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& o : options_) {
    out += "  --" + o.name + " " + o.value + "\n";
    out += "    \t" + o.help;
    if (!o.initial.empty()) out += Sprintf(" (default %q)", o.initial);
    out += "\n";
  }
  return out;
}

// An empty value counts as missing, so "--key-id=" is reported like an option never given.
bool requireFlags(Output& err, std::initializer_list<RequiredOption> required) {
  for (const auto& r : required) {
    if (r.value.empty()) {
      say(err, Sprintf("usage: --%s is required\n", r.name));
      return false;
    }
  }
  return true;
}

int usageLine(Output& err, std::string_view synopsis) {
  say(err, Sprintf("usage: morvak %s\n", synopsis));
  return kExitUsage;
}

}  // namespace morvak::cli
