/*
 * Encodes a tag and its fields with their lengths and hashes the result, so that field boundaries
 * count in the digest.
 */
#include "delivery/digest.h"

#include "platform/format.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace morvak::delivery {

Result<std::string> preAuthEncoding(std::string_view tag, const std::vector<std::string>& fields) {
  if (tag.empty()) return Failf("domain separation string is empty");
  std::string out(tag);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f.find('\0') != std::string::npos || !unicode::ValidUtf8(f)) {
      return Failf("domain separated field %d is not NUL-free UTF-8", i);
    }
    out.push_back(' ');
    // Without lengths, the one field "a b" and the two fields "a", "b" would encode alike.
    out += std::to_string(f.size());
    out.push_back(' ');
    out += f;
  }
  return out;
}

Result<std::string> domainDigest(std::string_view tag, const std::vector<std::string>& fields) {
  auto encoded = preAuthEncoding(tag, fields);
  if (!encoded) return Fail(std::move(encoded).error());
  return Sha256Hex(*encoded);
}

std::string generationDigits(std::int64_t generation) {
  std::string digits = std::to_string(generation);
  // 42 becomes 0000000000000042; a number of 16 or more digits is left as it is.
  if (digits.size() < 16) digits.insert(0, 16 - digits.size(), '0');
  return digits;
}

}  // namespace morvak::delivery
