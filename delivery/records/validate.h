// The shared field validators: each checks one value or one list against one
// fixed rule and returns the first rule it breaks. Every message begins with
// the caller's label, so a failure names the offending field.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The bounds and widths of the value rules below, which the document
// reference quotes.
inline constexpr std::size_t kMaxIdentifierBytes = 128;
inline constexpr std::size_t kMaxCoordinateBytes = 128;
inline constexpr std::size_t kMaxRepositoryPathBytes = 512;
inline constexpr std::size_t kMaxResourceBytes = 512;
inline constexpr std::size_t kMaxArtifactReferenceBytes = 512;
inline constexpr std::size_t kMaxHumanTextBytes = 512;
// The largest TCP port a registry host may carry.
inline constexpr int kMaxRegistryPort = 65535;
// Lowercase hexadecimal characters of a full Git object id and of a digest.
inline constexpr std::size_t kGitObjectHexDigits = 40;
inline constexpr std::size_t kDigestHexDigits = 64;
// What an executor digest, and a `digest` literal, puts before its digest.
inline constexpr std::string_view kExecutorDigestPrefix = "sha256:";

// True when value is 1 to kMaxIdentifierBytes bytes and matches
// ^[a-z][a-z0-9]*(?:[.-][a-z0-9]+)*$ as a whole (a trailing line feed
// included, unlike some regex dialects' "$").
bool isIdentifier(std::string_view value);

// The characters besides the ASCII letters and digits that a repository
// path, and a resource identifier, may hold.
inline constexpr std::string_view kPathPunctuation = "-_./@+";
inline constexpr std::string_view kResourcePunctuation = "-_.:/@+";

Status validateIdentifier(std::string_view label, std::string_view value);
Status validateCoordinate(std::string_view label, std::string_view value);
Status validateRepositoryPath(std::string_view label, std::string_view value);
Status validateGitObject(std::string_view label, std::string_view value);
Status validateDigest(std::string_view label, std::string_view value);
// The digest of 64 zeros: the bare form, naming nothing, which validateDigest
// refuses.
bool isZeroDigest(std::string_view value);
// "none", or a digest.
Status validateOptionalDigest(std::string_view label, std::string_view value);
// "sha256:" followed by a digest.
Status validateExecutorDigest(std::string_view label, std::string_view value);
// "<component>/<stage>", both halves identifiers.
Status validateStageReference(std::string_view label, std::string_view value);
Status validateResource(std::string_view label, std::string_view value);
// "<owner>/<name>", both halves identifiers.
Status validateRepositoryName(std::string_view label, std::string_view value);
// A registry repository without tag or digest; its first segment may name
// the registry's host with a port (localhost:5000/acme/worker).
Status validateArtifactReference(std::string_view label, std::string_view value);
Status validateHumanText(std::string_view label, std::string_view value);
Status validateGeneration(std::string_view label, std::int64_t value);
// A pull request's number: 1 to kMaxSafeInteger, the range named in the
// refusal.
Status validatePullRequest(std::string_view label, std::int64_t value);
Status validateAttempt(std::string_view label, std::int64_t value);
// YYYY-MM-DDTHH:MM:SSZ.
Status validateObservedAt(std::string_view label, std::string_view value);

// The value must equal one of allowed; the message lists them in the order
// given.
Status validateEnum(std::string_view label, std::string_view value, std::span<const std::string_view> allowed);
Status validateEnum(std::string_view label, std::string_view value, std::initializer_list<std::string_view> allowed);
Status validateEnum(std::string_view label, std::string_view value, const std::vector<std::string>& allowed);

Status validateRecordEnvelope(std::string_view apiVersion, std::string_view kind, std::string_view wantedKind);

struct StageReferenceParts {
  std::string_view component;
  // Everything after the first "/", further "/" included.
  std::string_view stage;
};

// Splits at the first "/"; nothing when there is none. The parts view value.
std::optional<StageReferenceParts> splitStageReference(std::string_view value);

// Cuts value at every "/" and ":", keeping empty segments. The segments view
// value.
std::vector<std::string_view> splitResource(std::string_view value);

// "<subject> <value quoted> is unsupported (accepted: ...)", the accepted
// words in their table's order.
std::unexpected<Error> refuseUnsupported(std::string_view subject, std::string_view value, std::span<const std::string_view> accepted);
// The same, where one word alone is accepted.
std::unexpected<Error> refuseUnsupported(std::string_view subject, std::string_view value, std::string_view accepted);

// True when value is one of words.
inline bool oneOf(std::string_view value, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}
inline bool oneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// True when list holds more than bound elements.
template <class L>
bool longerThan(const L& list, std::int64_t bound) {
  return static_cast<std::int64_t>(list.size()) > bound;
}

// True when list holds text.
inline bool listHolds(const json::List<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A list that can be absent answers is_null(); a plain container never is.
template <class L>
bool listIsNull(const L& list) {
  if constexpr (requires { { list.is_null() } -> std::convertible_to<bool>; }) {
    return list.is_null();
  } else {
    return false;
  }
}

// Runs rules(label) for rules that are pure in their label: first under an
// empty label, and only when that fails again under makeLabel(), so that a
// passing entry of a long list formats no label while a failing one is named
// as before.
template <class Rules, class MakeLabel>
Status labelOnFailure(Rules&& rules, MakeLabel&& makeLabel) {
  if (rules(std::string_view())) return {};
  return rules(std::string_view(makeLabel()));
}

// Each element passes validator(label + "[i]", element) and none repeats an
// earlier one; an absent list is refused, an empty one passes.
template <class L, class V>
Status requireUnique(std::string_view label, const L& values, V&& validator) {
  if (listIsNull(values)) return Failf("%s must be an explicit array", label);
  // Most lists are a handful of entries: those are compared with the
  // earlier entries in place, longer ones through a set.
  constexpr std::size_t kScanned = 8;
  const bool small = values.size() <= kScanned;
  std::unordered_set<std::string_view> seen;
  if (!small) seen.reserve(values.size());
  std::size_t i = 0;
  for (const auto& element : values) {
    const std::string_view text(element);
    // Validators are pure, so an element is judged under an empty label
    // first and the label is formatted only to name an element that fails.
    if (!validator(std::string(), text)) MORVAK_TRY(validator(Sprintf("%s[%d]", label, i), text));
    const bool repeated = small ? std::any_of(values.begin(), values.begin() + i,
                                              [&](const auto& earlier) { return std::string_view(earlier) == text; })
                                : !seen.insert(text).second;
    if (repeated) return Failf("%s repeats %q", label, text);
    ++i;
  }
  return {};
}

// key(i - 1) must be bytewise strictly less than key(i) for every i from 1
// to n - 1; the first i that breaks it is reported. Composite keys are the
// caller's parts joined with one NUL byte.
template <class K>
Status requireAscending(std::string_view label, std::size_t n, K&& key) {
  using Key = std::remove_cvref_t<std::invoke_result_t<K&, std::size_t>>;
  if (n < 2) return {};
  Key previous = key(std::size_t{0});
  for (std::size_t i = 1; i < n; ++i) {
    Key current = key(i);
    // std::string_view compares chars as unsigned bytes.
    if (!(std::string_view(previous) < std::string_view(current))) {
      return Failf("%s is not in strictly ascending canonical order at %d", label, i);
    }
    previous = std::move(current);
  }
  return {};
}

// Makes list present and stably sorts it, so entries with equal keys (which
// only documents the rules refuse hold) keep their order. The entries are
// ordered through pointers and each moved once, never swapped by value; a
// list already in order is left as it is.
template <class T, class Less>
void sortListInPlace(json::List<T>& list, Less less) {
  list.SetPresent();
  if (std::is_sorted(list.begin(), list.end(), less)) return;
  std::vector<T*> order;
  order.reserve(list.size());
  for (T& e : list) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  std::vector<T> sorted;
  sorted.reserve(order.size());
  for (T* e : order) sorted.push_back(std::move(*e));
  list = json::List<T>(std::move(sorted));
}

// Canonical copies of lists: present, and stably sorted as sortListInPlace
// sorts.
template <class T, class Less>
json::List<T> sortedList(const json::List<T>& list, Less less) {
  json::List<T> out(std::vector<T>(list.begin(), list.end()));
  sortListInPlace(out, less);
  return out;
}

// The texts present and in ascending bytewise order.
inline json::List<std::string> sortedTexts(const json::List<std::string>& list) {
  return sortedList(list, std::less<>());
}

}  // namespace morvak::delivery
