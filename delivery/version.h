// The value types with their literal rules, and the bump words with their
// ranks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace morvak::delivery {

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

// One of "none", "patch", "minor", "major".
bool validBump(std::string_view word);
// "none" 0, "patch" 1, "minor" 2, "major" 3, any other word 0.
int bumpRank(std::string_view word);
// candidate when it ranks strictly higher than current, else current.
std::string strongerBump(std::string_view current, std::string_view candidate);

}  // namespace morvak::delivery
