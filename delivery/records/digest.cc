/*
 * Turns a tag and a list of fields into one unambiguous text and hashes it, and builds the chain
 * and input digests on top. A chain digest checks its parts, then goes through domainDigest and
 * preAuthEncoding; since it takes the previous digest as a field, each link depends on those
 * before it. Input digests take another path: they hash canonical JSON and carry no tag. Any
 * change to the bytes produced here changes the digests.
 */
#include "delivery/records/digest.h"

#include "delivery/json/canonical.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace morvak::delivery {
namespace {

constexpr std::string_view kGenesisPrevious = "genesis";

// The object whose canonical bytes InputDigest hashes.
struct resolvedInputs {
  // The member name is part of the hashed JSON, so renaming it would change the digests.
  json::List<TypedValue> inputs;

  MORVAK_JSON(resolvedInputs, inputs)
};

}  // namespace

// The lengths keep field boundaries apart: under tag "x", {"ab", ""} gives "x 2 ab 0 " while {"a",
// "b"} gives "x 1 a 1 b".
Result<std::string> preAuthEncoding(std::string_view tag, const std::vector<std::string>& fields) {
  if (tag.empty()) return Failf("domain separation string is empty");
  std::string out(tag);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.find('\0') != std::string::npos || !unicode::ValidUtf8(f)) {
      return Failf("domain separated field %d is not NUL-free UTF-8", i);
    }
    out.push_back(' ');
    out += std::to_string(f.size());
    out.push_back(' ');
    out += f;
  }
  return out;
}

Result<std::string> domainDigest(std::string_view tag, const std::vector<std::string>& fields) {
  MORVAK_ASSIGN_OR_RETURN(const std::string encoded, preAuthEncoding(tag, fields));
  return Sha256Hex(encoded);
}

Result<std::string> domainDigest(const DomainForm& form, const std::vector<std::string>& fields) {
  return domainDigest(form.tag, fields);
}

// Expects a validated generation, from 0 to 9007199254740991. The largest has exactly 16 digits,
// so padding never has to give way, and text order equals numeric order.
std::string generationDigits(std::int64_t generation) {
  std::string digits = std::to_string(generation);
  if (digits.size() < 16) digits.insert(0, 16 - digits.size(), '0');
  return digits;
}

Result<std::string> ChainDigest(std::string_view previous, std::string_view scope, std::int64_t generation,
                                std::string_view transition) {
  MORVAK_TRY(validateIdentifier("chain scope", scope));
  MORVAK_TRY(validateGeneration("chain generation", generation));
  MORVAK_TRY(validateDigest("chain transition", transition));
  // Generation 0 has no predecessor, so it must name the fixed word; later ones need a real
  // digest, and "genesis" is refused there.
  if (generation > 0) {
    MORVAK_TRY(validateDigest("chain previous", previous));
  } else if (previous != kGenesisPrevious) {
    return Failf("chain generation 0 previous %q must be %q", previous, kGenesisPrevious);
  }
  return domainDigest(kChainForm, {std::string(previous), std::string(scope), generationDigits(generation),
                                  std::string(transition)});
}

Result<std::string> InputDigest(const json::List<TypedValue>& inputs) {
  // Null means the inputs were never given and is refused; an empty list is a valid answer and has
  // a digest.
  if (inputs.is_null()) return Failf("resolved inputs must be an explicit array");
  MORVAK_TRY(validateTypedValues("inputs", inputs, true, kHardLimits.maxInputs));
  auto digest = canonicalDigest(resolvedInputs{inputs});
  if (!digest) return Failf("digesting resolved inputs: %w", digest.error());
  return std::move(digest->identity);
}

}  // namespace morvak::delivery
