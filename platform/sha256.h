// SHA-256 and lowercase hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvak {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of data. Safe to call from any thread; aborts the process only when
// OpenSSL cannot provide SHA-256 at all (out of memory, no default provider).
Sha256Digest Sha256(std::string_view data);
// The 64 lowercase hexadecimal characters of SHA-256(data).
std::string Sha256Hex(std::string_view data);

// Lowercase hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal (either case, even length); nothing on any fault.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace morvak
