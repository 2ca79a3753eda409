// Domain-separated encodings and the digests taken over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records/types.h"
#include "platform/error.h"
#include "platform/json_value.h"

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

// One link of a scope's state chain: previous is the digest of generation
// g-1, or "genesis" at generation 0.
Result<std::string> ChainDigest(std::string_view previous, std::string_view scope, std::int64_t generation,
                                std::string_view transition);

// The SHA-256 of the canonical {"inputs": inputs}, untagged; the inputs must
// be valid and ascending by name.
Result<std::string> InputDigest(const json::List<TypedValue>& inputs);

}  // namespace morvak::delivery
