// The value types with their literal rules: one vocabulary, shared by
// catalog, policy, plans, tickets and observations. The declarations write
// typed values, but the records' typed-value check applies the same rules,
// so they sit here, below both; the coordinate schemes
// (delivery/declarations/version.h) parse coordinates with the semver and
// counter rules.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace morvak::delivery {

// The largest part of a semantic version.
inline constexpr std::uint64_t kMaxSemverPart = 2147483647;

// The nine value types, in their fixed order.
inline constexpr std::array<std::string_view, 9> kValueTypes = {
    "digest", "semver", "string", "boolean", "counter", "integer", "git-object", "secret-ref", "string-list",
};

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
