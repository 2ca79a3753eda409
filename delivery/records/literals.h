// The value types with their literal rules: one vocabulary, shared by
// catalog, policy, plans, tickets and observations, written once in
// kValueTypeTable. Every list of types, check and message derives from that
// table. The declarations write typed values, but the records' typed-value
// check applies the same rules, so they sit here, below both; the coordinate
// schemes (delivery/declarations/version.h) parse coordinates with the
// semver and counter rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace morvak::delivery {

// The longest literal a stage input or an effect template may give.
inline constexpr std::size_t kMaxLiteralBytes = 512;

// The largest part of a semantic version.
inline constexpr std::uint64_t kMaxSemverPart = 2147483647;

// The literal rules, one a type; each sets no length bound of its own.
bool isDigestLiteral(std::string_view value);
bool isSemverLiteral(std::string_view value);
bool isStringLiteral(std::string_view value);
bool isBooleanLiteral(std::string_view value);
bool isCounterLiteral(std::string_view value);
bool isIntegerLiteral(std::string_view value);
bool isGitObjectLiteral(std::string_view value);
bool isSecretRefLiteral(std::string_view value);

// The byte and item bounds a declared field of a type carries: a byte bound
// alone, the three bounds of a list, or none (a fixed-size value).
enum class ValueBounds { kNone, kBytes, kList };

struct ValueType {
  std::string_view name;
  // Whether value is one literal of the type; null for a type whose value is
  // no single literal, which is exactly a list type (bounds kList:
  // "string-list", a list of "string" literals).
  bool (*literal)(std::string_view value);
  // The value names a secret: it is never stored as a plain value nor
  // observed.
  bool secret;
  ValueBounds bounds;
};

// Each value type's name, spelt here alone: the table below, and every rule,
// message and note that names one type, use these.
inline constexpr std::string_view kTypeDigest = "digest";
inline constexpr std::string_view kTypeSemver = "semver";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeBoolean = "boolean";
inline constexpr std::string_view kTypeCounter = "counter";
inline constexpr std::string_view kTypeInteger = "integer";
inline constexpr std::string_view kTypeGitObject = "git-object";
inline constexpr std::string_view kTypeSecretRef = "secret-ref";
inline constexpr std::string_view kTypeStringList = "string-list";

// The value types, in their fixed order. Adding a type is adding its row
// (its name above, and its literal rule).
inline constexpr std::array<ValueType, 9> kValueTypeTable = {{
    {kTypeDigest, &isDigestLiteral, false, ValueBounds::kNone},
    {kTypeSemver, &isSemverLiteral, false, ValueBounds::kNone},
    {kTypeString, &isStringLiteral, false, ValueBounds::kBytes},
    {kTypeBoolean, &isBooleanLiteral, false, ValueBounds::kNone},
    {kTypeCounter, &isCounterLiteral, false, ValueBounds::kNone},
    {kTypeInteger, &isIntegerLiteral, false, ValueBounds::kNone},
    {kTypeGitObject, &isGitObjectLiteral, false, ValueBounds::kNone},
    {kTypeSecretRef, &isSecretRefLiteral, true, ValueBounds::kBytes},
    {kTypeStringList, nullptr, false, ValueBounds::kList},
}};

// The names of the types for which keep(row) holds, in table order, as a
// constant: valueTypesWhere<[](const ValueType& t) { return !t.secret; }>().
template <auto keep>
consteval auto valueTypesWhere() {
  constexpr std::size_t n = [] {
    std::size_t count = 0;
    for (const ValueType& t : kValueTypeTable) count += keep(t) ? 1 : 0;
    return count;
  }();
  std::array<std::string_view, n> names{};
  std::size_t i = 0;
  for (const ValueType& t : kValueTypeTable) {
    if (keep(t)) names[i++] = t.name;
  }
  return names;
}

// Every value type's name, in the fixed order.
inline constexpr auto kValueTypes = valueTypesWhere<[](const ValueType&) { return true; }>();

// The row of type, or null for a word that is no value type.
const ValueType* findValueType(std::string_view type);

bool validValueType(std::string_view type);

// Whether value is a literal of type. Sets no length bound of its own; a
// "string-list" has no single literal and is never one.
bool validLiteral(std::string_view type, std::string_view value);

struct Semver {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};

// "<major>.<minor>.<patch>", each part canonical decimal up to 2147483647.
Result<Semver> parseSemver(std::string_view text);

// A canonical decimal counter up to 2^53-1: the rule of the counter scheme.
Result<std::int64_t> parseCounter(std::string_view text);

}  // namespace morvak::delivery
