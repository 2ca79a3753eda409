/*
 * Decides whether text is a well-formed literal of a named value type, and ranks release bump
 * words. validLiteral picks the rule by type name and hands the text to a local predicate, a
 * shared validator or one of the two parsers, keeping only whether it succeeded. The numeric rules
 * accept one spelling per number, so equal numbers have equal text. Nothing here holds state, so
 * calls may come in any order.
 */
#include "delivery/version.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "delivery/limits.h"
#include "delivery/validate.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

// The largest signed 32-bit value, so a part within it also fits the uint32_t fields of Semver.
constexpr std::uint64_t kMaxSemverPart = 2147483647;

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only (at least one), at most max; nothing otherwise.
bool readUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  // The digit check comes first because from_chars alone would stop quietly at the first other
  // character. A number too large for 64 bits fails through ec, a smaller one above max through
  // the last comparison; out may then already hold it, so use out only on true.
  if (text.empty() || !allDigits(text)) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// A lone "0" passes; "00" and "01" do not.
bool leadingZero(std::string_view text) { return text.size() > 1 && text.front() == '0'; }

bool isStringLiteral(std::string_view value) {
  if (value.empty()) return false;
  // Ill-formed bytes read as U+FFFD, which is neither white space nor a
  // control.
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t i = 0; i < value.size();) {
    const unicode::Rune r = unicode::Decode(value, i);
    if (unicode::IsControl(r.cp) || unicode::IsBidiControl(r.cp)) return false;
    // Only the ends matter for white space: "a b" passes, " a" and "a " fail.
    if (i == 0) first = r.cp;
    last = r.cp;
    i += r.len;
  }
  return !unicode::IsWhiteSpace(first) && !unicode::IsWhiteSpace(last);
}

bool isIntegerLiteral(std::string_view value) {
  if (value.empty() || value.front() == '+') return false;
  // Refuses "007", "-0" and "-05" but keeps "0", so zero has a single spelling.
  if (value.size() > 1 && (value.starts_with("0") || value.starts_with("-0"))) return false;
  const std::string_view digits = value.front() == '-' ? value.substr(1) : value;
  if (digits.empty() || !allDigits(digits)) return false;
  std::int64_t n = 0;
  // Parses value rather than digits, so the minus sign counts toward the range check.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc() && end == value.data() + value.size() && n >= -kMaxSafeInteger && n <= kMaxSafeInteger;
}

bool isSecretRefLiteral(std::string_view value) {
  constexpr std::string_view kPrefix = "secret-ref:";
  // The bare prefix is refused, and validateResource receives the text with its prefix still on.
  return value.size() > kPrefix.size() && value.starts_with(kPrefix) && validateResource("secret", value).has_value();
}

}  // namespace

bool validValueType(std::string_view type) {
  return std::find(kValueTypes.begin(), kValueTypes.end(), type) != kValueTypes.end();
}

bool validLiteral(std::string_view type, std::string_view value) {
  if (type == "digest") return validateExecutorDigest("digest", value).has_value();
  if (type == "semver") return parseSemver(value).has_value();
  if (type == "string") return isStringLiteral(value);
  if (type == "boolean") return value == "true" || value == "false";
  if (type == "counter") return parseCounter(value).has_value();
  if (type == "integer") return isIntegerLiteral(value);
  if (type == "git-object") return validateGitObject("git-object", value).has_value();
  if (type == "secret-ref") return isSecretRefLiteral(value);
  // "string-list" and every unknown type have no literal.
  return false;
}

Result<Semver> parseSemver(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // Empty pieces are kept: "1..3" yields "1", "" and "3", passes the count and is refused in the
    // loop below.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Failf("current coordinate %q is not <major>.<minor>.<patch>", text);
  std::uint64_t values[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[i].empty() || leadingZero(parts[i])) {
      return Failf("current coordinate %q is not canonical semantic version", text);
    }
    if (!readUnsigned(parts[i], kMaxSemverPart, values[i])) {
      return Failf("current coordinate %q is not a bounded semantic version", text);
    }
  }
  // The casts lose nothing, since each part was held to kMaxSemverPart.
  return Semver{static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[1]),
                static_cast<std::uint32_t>(values[2])};
}

Result<std::int64_t> parseCounter(std::string_view text) {
  if (text.empty() || leadingZero(text)) return Failf("current counter %q is not canonical", text);
  std::uint64_t value = 0;
  if (!readUnsigned(text, kMaxSafeInteger, value)) {
    return Failf("current counter %q is outside the safe coordinate range", text);
  }
  return static_cast<std::int64_t>(value);
}

bool validBump(std::string_view word) {
  return word == "none" || word == "patch" || word == "minor" || word == "major";
}

int bumpRank(std::string_view word) {
  if (word == "patch") return 1;
  if (word == "minor") return 2;
  if (word == "major") return 3;
  return 0;
}

// Equal ranks keep current, so an unknown candidate, ranked 0, never replaces it.
std::string strongerBump(std::string_view current, std::string_view candidate) {
  return std::string(bumpRank(candidate) > bumpRank(current) ? candidate : current);
}

}  // namespace morvak::delivery
