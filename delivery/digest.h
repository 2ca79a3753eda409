// Domain-separated encodings and the digests taken over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace morvak::delivery {

inline constexpr char kChainTag[] = "morvak.chain.v1";
inline constexpr char kKeyTag[] = "morvak.key.v1";
inline constexpr char kEpochTag[] = "morvak.epoch.v1";
inline constexpr char kAttestationTag[] = "morvak.attestation.v2";

// The tag, then for each field: a blank, its byte length, a blank, the field.
Result<std::string> preAuthEncoding(std::string_view tag, const std::vector<std::string>& fields);
// The lowercase hexadecimal SHA-256 of preAuthEncoding.
Result<std::string> domainDigest(std::string_view tag, const std::vector<std::string>& fields);

// A generation as exactly 16 decimal digits with leading zeros.
std::string generationDigits(std::int64_t generation);

}  // namespace morvak::delivery
