/*
 * Builds the message that an attestation's signature covers, and checks, encodes and decodes
 * attestation documents. Signing input and validation share the rules for the role, the digests
 * and the controller term, so both accept the same values. Encoding validates first and then
 * writes canonical JSON; decoding goes the other way and finally encodes again to compare bytes.
 * Nothing here checks a signature against a key: only its form is examined.
 */
#include "delivery/records/attest.h"

#include <algorithm>

#include "delivery/json/canonical.h"
#include "delivery/records/digest.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace morvak::delivery {

Status validateSignerRole(std::string_view label, std::string_view role) {
  return validateEnum(label, role, std::span<const std::string_view>(signerRoles));
}

Result<std::string> decodeHexExactly(std::string_view label, std::string_view text, std::size_t n) {
  // Lowercase hexadecimal of the right length passes every check below; it
  // is what every well-formed signature and key is, so it skips the walk
  // over runes.
  if (text.size() == 2 * n && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    // Dereferenced without a check because the test above has established an even length and
    // hexadecimal digits throughout.
    return *HexDecode(text);
  }
  // Any letter that lower-casing would change counts, not only A-Z; an
  // ill-formed byte reads as U+FFFD, which has no case.
  bool upper = false;
  for (std::size_t i = 0; i < text.size() && !upper;) {
    const unicode::Rune r = unicode::Decode(text, i);
    upper = r.valid && unicode::ChangesWhenLowered(r.cp);
    i += r.len;
  }
  // Length and letter case share this message and come before any report of a bad byte. With n =
  // 2, "ABCD" stops here, while "zzzz" goes on and is refused for the byte at offset 0.
  if (text.size() != 2 * n || upper) return Failf("%s is not %d lowercase hexadecimal bytes", label, n);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Failf("%s is not valid hexadecimal: %w", label,
                   Errorf("invalid byte %q at offset %d", Char{static_cast<unsigned char>(c)}, i));
    }
  }
  return *HexDecode(text);
}

Result<std::string> decodeHexAnyCase(std::string_view text) {
  // Characters are judged before the length, so "abg" is an invalid byte at offset 2 and not an
  // odd length of 3.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return Failf("invalid byte %q at offset %d", Char{static_cast<unsigned char>(c)}, i);
  }
  if (text.size() % 2 != 0) return Failf("odd length %d", text.size());
  return *HexDecode(text);
}

Result<std::int64_t> attestationControllerTerm(std::string_view role, const std::vector<std::int64_t>& terms) {
  if (terms.size() > 1) return Failf("attestation accepts at most one controller term");
  const bool controller = role == "controller";
  // The default applies only when no term is given. An explicit 0 for a controller is kept and
  // goes on to validateAttempt instead of becoming 1.
  const std::int64_t term = terms.empty() ? (controller ? 1 : 0) : terms.front();
  if (controller) {
    MORVAK_TRY(validateAttempt("attestation controllerTerm", term));
    return term;
  }
  // Other roles may state 0 explicitly; a term of 3 for a planner is refused.
  if (term != 0) return Failf("attestation role %q cannot carry controller term %d", role, term);
  return 0;
}

Result<std::string> AttestationSigningInput(const RecordRef& payload, std::string_view role, std::string_view epoch,
                                            std::string_view keyID, std::optional<std::int64_t> term) {
  MORVAK_TRY(validateRecordRef("attestation payload", payload.kind, payload.identity));
  MORVAK_TRY(validateSignerRole("attestation role", role));
  MORVAK_TRY(validateDigest("attestation epoch", epoch));
  MORVAK_TRY(validateDigest("attestation keyId", keyID));
  // The optional becomes a list of zero or one terms, which keeps "not given" apart from a given
  // 0.
  std::vector<std::int64_t> terms;
  if (term) terms.push_back(*term);
  MORVAK_ASSIGN_OR_RETURN(const std::int64_t effective, attestationControllerTerm(role, terms));
  // The effective term is encoded, so a controller signs the same message whether it omits the
  // term or passes 1. The order and text of these fields are part of what is signed; changing them
  // makes existing signatures fail.
  return preAuthEncoding(kAttestationTag, {
                                              kSchemaVersion,
                                              payload.kind,
                                              payload.identity,
                                              std::string(role),
                                              std::string(epoch),
                                              std::to_string(effective),
                                              std::string(keyID),
                                              "ed25519",
                                          });
}

Status Attestation::validate() const {
  MORVAK_TRY(validateRecordEnvelope(apiVersion, kind, kKind));
  MORVAK_TRY(validateRecordRef("attestation payload", spec.payload.kind, spec.payload.identity));
  MORVAK_TRY(validateSignerRole("attestation role", spec.role));
  MORVAK_TRY(validateDigest("attestation epoch", spec.epoch));
  // The stored term is always passed on, so the default of 1 never fills in for a controller
  // document that carries 0.
  MORVAK_TRY(attestationControllerTerm(spec.role, {spec.controllerTerm}));
  MORVAK_TRY(validateDigest("attestation keyId", spec.keyId));
  if (!oneOf(spec.algorithm, kSignatureAlgorithms)) {
    return refuseUnsupported("attestation algorithm", spec.algorithm, kSignatureAlgorithms);
  }
  // Only the form matters here, 64 bytes as 128 lowercase digits; the decoded bytes are dropped.
  MORVAK_TRY(decodeHexExactly("attestation signature", spec.signature, kSignatureBytes));
  return {};
}

Result<std::string> EncodeAttestation(const Attestation& attestation) {
  MORVAK_TRY(attestation.validate());
  // The size is measured against the bound before the canonical text is built.
  if (auto size = canonicalJSONSize(attestation, kMaxAttestationBytes); !size) {
    return Failf("attestation exceeds its semantic record bound: %w", size.error());
  }
  return canonicalJSON(attestation);
}

Status CheckAttestationSize(std::int64_t size) {
  return CheckDocumentSize("attestation", size, kMaxAttestationBytes);
}

Result<Attestation> DecodeAttestation(std::string_view data) {
  MORVAK_TRY(CheckAttestationSize(static_cast<std::int64_t>(data.size())));
  Attestation out;
  if (auto s = strictUnmarshalJSON(data, &out); !s) return Failf("decoding attestation: %w", s.error());
  MORVAK_TRY(out.validate());
  MORVAK_ASSIGN_OR_RETURN(const std::string canonical, canonicalJSON(out));
  // Added white space or reordered members can still parse, but they no longer match the canonical
  // bytes. This leaves one accepted byte form for each attestation.
  if (canonical != data) return Failf("attestation bytes are not the canonical form of their semantics");
  return out;
}

// Keep this list of types the same as the one in the header's MORVAK_JSON_EXTERN.
MORVAK_JSON_INSTANTIATE(AttestationSpec, Attestation)

}  // namespace morvak::delivery
