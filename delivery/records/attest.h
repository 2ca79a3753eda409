// Attestations: one role's Ed25519 signature over one record within one
// trust epoch, and the Signer capability that produces them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "platform/error.h"

namespace morvak::delivery {

// Attestation documents are 1 to this many bytes.
inline constexpr std::int64_t kMaxAttestationBytes = 1048576;
// An Ed25519 signature's bytes.
inline constexpr std::size_t kSignatureBytes = 64;

// The 14 signer roles, in their fixed order (also the order of messages).
inline constexpr std::array<std::string_view, 14> signerRoles = {
    "planner",   "controller",      "provider",       "observer",         "operator",
    "checkpointer", "trust-root",   "plan-signer",    "publisher",        "artifact-signer",
    "backup-operator", "restore-operator", "recovery-operator", "trust-transition",
};

Status validateSignerRole(std::string_view label, std::string_view role);

// The signature algorithms of attestations and trust keys.
inline constexpr std::array<std::string_view, 1> kSignatureAlgorithms = {"ed25519"};

// Exactly n bytes written as 2n lowercase hexadecimal characters.
Result<std::string> decodeHexExactly(std::string_view label, std::string_view text, std::size_t n);
// Hexadecimal in either letter case and of any even length; the failure
// names the first fault ("invalid byte 'g' at offset 3", "odd length 5").
Result<std::string> decodeHexAnyCase(std::string_view text);

struct AttestationSpec {
  RecordRef payload;
  std::string role;
  std::string epoch;
  std::int64_t controllerTerm = 0;
  std::string keyId;
  std::string algorithm;
  std::string signature;

  MORVAK_JSON(AttestationSpec, payload, role, epoch, controllerTerm, keyId, algorithm, signature)
};

struct Attestation {
  static constexpr std::string_view kKind = "Attestation";
  std::string apiVersion;
  std::string kind;
  AttestationSpec spec;

  // The document's own rules; the signature is checked by the Verifier.
  Status validate() const;

  MORVAK_JSON(Attestation, apiVersion, kind, spec)
};

// The term an attestation carries: terms holds zero or one term; none gives
// 1 for a controller and 0 for every other role.
Result<std::int64_t> attestationControllerTerm(std::string_view role, const std::vector<std::int64_t>& terms);

// The exact message an attestation's signature covers: the domain-separated
// encoding itself, not a digest of it.
Result<std::string> AttestationSigningInput(const RecordRef& payload, std::string_view role, std::string_view epoch,
                                            std::string_view keyID, std::optional<std::int64_t> term = std::nullopt);

// The canonical bytes of a valid attestation.
Result<std::string> EncodeAttestation(const Attestation& attestation);
// Reads an attestation only from its exact canonical bytes.
Result<Attestation> DecodeAttestation(std::string_view data);
// DecodeAttestation's size rule, given only a size: what it says of an input of that
// many bytes, so a file too large to read gets the same refusal.
Status CheckAttestationSize(std::int64_t size);

// Anything that names its trust epoch and signs a record for a role.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string Epoch() const = 0;
  virtual Result<Attestation> Sign(const RecordRef& payload, std::string_view role) = 0;
};

MORVAK_JSON_EXTERN(AttestationSpec, Attestation)

}  // namespace morvak::delivery
