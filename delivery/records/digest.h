// Domain-separated encodings and the digests taken over them.
#pragma once

#include <cstdint>
#include <span>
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

// What one domain digest is taken over, in the reference's words: its tag
// and what each field holds, in order; the last may stand for several. The
// digests are computed by their forms, so the reference and the code tell
// one rule.
struct DomainForm {
  std::string_view tag;
  std::span<const std::string_view> fields;
};

// How a domain digest is taken over its tag and fields (preAuthEncoding,
// then domainDigest), in the reference's words.
inline constexpr std::string_view kDomainDigestRule =
    "the lowercase hexadecimal SHA-256 of the tag followed, for each field, by a blank, the field's length in bytes "
    "in decimal, a blank and the field, with nothing after the last field";

// The chain digest of one generation.
inline constexpr std::string_view kChainFields[] = {
    "the chain digest of the generation before (the word `genesis` at generation 0)",
    "the scope",
    "the generation as exactly 16 decimal digits with leading zeros",
    "the identity of that generation's `StateTransition` (what its transition slot holds)",
};
inline constexpr DomainForm kChainForm{kChainTag, kChainFields};

// The tag, then for each field: a blank, its byte length, a blank, the field.
Result<std::string> preAuthEncoding(std::string_view tag, const std::vector<std::string>& fields);
// The lowercase hexadecimal SHA-256 of preAuthEncoding.
Result<std::string> domainDigest(std::string_view tag, const std::vector<std::string>& fields);
// domainDigest under the form's tag; fields in the form's order.
Result<std::string> domainDigest(const DomainForm& form, const std::vector<std::string>& fields);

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
