/*
 * Checks a signer role against the list of roles and decodes lowercase hexadecimal text of an
 * exact length.
 */
#include "delivery/attest.h"

#include "delivery/validate.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::delivery {

Status validateSignerRole(std::string_view label, std::string_view role) {
  return validateEnum(label, role, std::span<const std::string_view>(signerRoles));
}

Result<std::string> decodeHexExactly(std::string_view label, std::string_view text, std::size_t n) {
  bool upper = false;
  for (char c : text) upper = upper || (c >= 'A' && c <= 'Z');
  // Length and case are settled first: for n = 2, both "abc" and "AB12" stop here, while "zz12"
  // goes on to the loop and fails at offset 0.
  if (text.size() != 2 * n || upper) return Failf("%s is not %d lowercase hexadecimal bytes", label, n);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Failf("%s is not valid hexadecimal: %w", label,
                   Errorf("invalid byte %q at offset %d", Char{static_cast<unsigned char>(c)}, i));
    }
  }
  // Only 2 * n hexadecimal digits get this far, so the decoded value is taken without a test.
  return *HexDecode(text);
}

}  // namespace morvak::delivery
