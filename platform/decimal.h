// Decimal integers as a user types them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvak {

// An optional "+" or "-" and at least one decimal digit, nothing else, within
// the signed 64-bit range; nothing otherwise. Leading zeros are allowed.
std::optional<std::int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace morvak
