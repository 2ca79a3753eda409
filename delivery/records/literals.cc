/*
 * Decides whether a text is a literal of a named value type, and parses versions and counters into
 * numbers. validLiteral looks the type up in kValueTypeTable and calls the rule its row points at,
 * which is one of the functions here. The semver and counter rules simply ask whether the parser
 * succeeds, so checking and parsing cannot disagree. Decimal digits are read by readUnsigned, and
 * the callers handle signs and leading zeros themselves.
 */
#include "delivery/records/literals.h"

#include <algorithm>
#include <vector>

#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

// Digits 0-9 only (at least one), at most max: no sign, no blank. The
// library readers take a sign or stop early, so the digits are read by hand.
// max stays far below 2^64/10, so the value cannot wrap before it is judged.
bool readUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return false;
  }
  // Written only on success; a refused text leaves the caller's value as it was.
  out = value;
  return true;
}

// A lone "0" is canonical, so only longer texts count.
bool leadingZero(std::string_view text) { return text.size() > 1 && text.front() == '0'; }

}  // namespace

bool isDigestLiteral(std::string_view value) { return validateExecutorDigest(kTypeDigest, value).has_value(); }

bool isSemverLiteral(std::string_view value) { return parseSemver(value).has_value(); }

bool isStringLiteral(std::string_view value) {
  if (value.empty()) return false;
  // Ill-formed bytes read as U+FFFD, which is neither white space nor a
  // control.
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t i = 0; i < value.size();) {
    const unicode::Rune r = unicode::Decode(value, i);
    if (unicode::IsControl(r.cp) || unicode::IsBidiControl(r.cp)) return false;
    // Only the two ends matter for white space: "a b" passes, while " a" and "a " do not.
    if (i == 0) first = r.cp;
    last = r.cp;
    i += r.len;
  }
  return !unicode::IsWhiteSpace(first) && !unicode::IsWhiteSpace(last);
}

bool isBooleanLiteral(std::string_view value) { return value == "true" || value == "false"; }

bool isCounterLiteral(std::string_view value) { return parseCounter(value).has_value(); }

bool isIntegerLiteral(std::string_view value) {
  if (value.empty() || value.front() == '+') return false;
  // Refuses "00", "01", "-0" and "-01", but lets "0" through by its length.
  if (value.size() > 1 && (value.starts_with("0") || value.starts_with("-0"))) return false;
  // The range is symmetric, so the magnitude decides alone.
  const std::string_view digits = value.front() == '-' ? value.substr(1) : value;
  // For "-" no digits remain and for "--1" a sign remains; readUnsigned refuses both.
  std::uint64_t magnitude = 0;
  return readUnsigned(digits, kMaxSafeInteger, magnitude);
}

bool isGitObjectLiteral(std::string_view value) { return validateGitObject(kTypeGitObject, value).has_value(); }

bool isSecretRefLiteral(std::string_view value) {
  constexpr std::string_view kPrefix = "secret-ref:";
  // The strict size test refuses the bare prefix. The resource rule then judges the whole value,
  // prefix included.
  return value.size() > kPrefix.size() && value.starts_with(kPrefix) && validateResource("secret", value).has_value();
}

const ValueType* findValueType(std::string_view type) {
  const auto row = std::find_if(kValueTypeTable.begin(), kValueTypeTable.end(),
                                [&](const ValueType& t) { return t.name == type; });
  return row == kValueTypeTable.end() ? nullptr : &*row;
}

bool validValueType(std::string_view type) { return findValueType(type) != nullptr; }

bool validLiteral(std::string_view type, std::string_view value) {
  // "string-list" and every unknown type have no literal.
  const ValueType* t = findValueType(type);
  // The null tests must come before the call, as a list type has a row but no rule.
  return t != nullptr && t->literal != nullptr && t->literal(value);
}

Result<Semver> parseSemver(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty parts are kept, so "1..3" still counts three parts and is refused as not canonical
  // rather than for its shape.
  for (;;) {
    const std::size_t dot = text.find('.', start);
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
  // Each part is at most 2147483647, so narrowing to 32 bits loses nothing.
  return Semver{static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[1]),
                static_cast<std::uint32_t>(values[2])};
}

Result<std::int64_t> parseCounter(std::string_view text) {
  if (text.empty() || leadingZero(text)) return Failf("current counter %q is not canonical", text);
  // With non-digits refused here, readUnsigned below can fail only because the number is too
  // large, which is what its message says.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Failf("counter %q is not a whole number (digits 0 to 9 alone): current counter %q is outside the safe "
                 "coordinate range",
                 text, text);
  }
  std::uint64_t value = 0;
  if (!readUnsigned(text, kMaxSafeInteger, value)) {
    return Failf("current counter %q is outside the safe coordinate range (0 to %d)", text, kMaxSafeInteger);
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace morvak::delivery
