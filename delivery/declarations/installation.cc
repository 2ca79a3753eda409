/*
 * Turns the bytes of an installation document into a checked value, or into the first error met.
 * DecodeInstallation bounds the size, parses strictly, then hands the value to
 * validateInstallation, which walks the members in a fixed order. The endpoint and secret checks
 * take a label, so that one rule can serve several members and still name the one at fault.
 */
#include "delivery/declarations/installation.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "delivery/declarations/project.h"
#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// Version and kind come first, so a document of another schema is refused for that and not for
// some field rule. The order decides which error is reported when several rules are broken.
Status validateInstallation(const Installation& in) {
  if (in.apiVersion != kSchemaVersion) return refuseUnsupported("installation apiVersion", in.apiVersion, kSchemaVersion);
  if (in.kind != Installation::kKind) return refuseUnsupported("installation kind", in.kind, Installation::kKind);
  const InstallationSpec& s = in.spec;
  MORVAK_TRY(validateRepositoryName("installation repository", s.repository));
  MORVAK_TRY(validateProtectedRef("installation ref", s.ref));
  MORVAK_TRY(validateIdentifier("installation scope", s.scope));
  MORVAK_TRY(validateEnum("installation backend kind", s.backend.kind, kBackendKinds));
  MORVAK_TRY(validateEndpoint("installation backend location", s.backend.location));
  // Presence alone decides here, not the backend's kind: an s3 backend without a secret passes.
  if (s.backend.secret) {
    MORVAK_TRY(validateSecretReference("installation backend secret", s.backend.secret->provider,
                                       s.backend.secret->path));
  }
  MORVAK_TRY(validateEndpoint("installation authority endpoint", s.authority.endpoint));
  MORVAK_TRY(validateIdentifier("installation authority mount", s.authority.mount));
  MORVAK_TRY(validateIdentifier("installation authority installation", s.authority.installation));
  MORVAK_TRY(validateSecretReference("installation authority secret", s.authority.secret.provider,
                                     s.authority.secret.path));
  MORVAK_TRY(validateDigest("installation trustBundle", s.trustBundle));
  MORVAK_TRY(validateDigest("installation policy", s.policy));
  MORVAK_TRY(validateEndpoint("installation broker endpoint", s.broker.endpoint));
  return validateIdentifier("installation broker audience", s.broker.audience);
}

}  // namespace

// All three members are strings, so a swapped order here would still compile.
InstallationIdentity Installation::Identity() const { return {spec.repository, spec.ref, spec.scope}; }

Status CheckInstallationSize(std::int64_t size) {
  return CheckDocumentSize("installation", size, kMaxInstallationBytes);
}

Result<Installation> DecodeInstallation(std::string_view data) {
  MORVAK_TRY(CheckInstallationSize(static_cast<std::int64_t>(data.size())));
  auto installation = strictDecode<Installation>(data);
  // Only parse errors get this prefix, with the cause kept by %w; size and rule errors already
  // name the installation.
  if (!installation) return Failf("decoding installation: %w", installation.error());
  MORVAK_TRY(validateInstallation(*installation));
  return installation;
}

Status validateEndpoint(std::string_view label, std::string_view value) {
  if (value.empty() || value.size() > kMaxEndpointBytes) {
    return Failf("%s is empty or exceeds %d bytes", label, kMaxEndpointBytes);
  }
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, and an
  // ill-formed byte reads as U+FFFD: so a byte scan finds exactly the
  // characters up to U+0020 and U+007F.
  for (const char c : value) {
    // Where char is signed, 0xc3 would read as -61 and count as a control character without this
    // cast.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return Failf("%s %q contains a control character", label, value);
  }
  // Whichever comes first decides: an "@" after a "?" is part of the query.
  const std::size_t first = value.find_first_of("#?@");
  if (first == std::string_view::npos) return {};
  if (value[first] == '@') return Failf("%s %q carries userinfo; a credential is named by reference", label, value);
  return Failf("%s %q carries a query string or fragment; a credential is named by reference", label, value);
}

Status validateSecretReference(std::string_view label, std::string_view provider, std::string_view path) {
  MORVAK_TRY(validateIdentifier(Sprintf("%s.provider", label), provider));
  return validateResource(Sprintf("%s.path", label), path);
}

MORVAK_JSON_INSTANTIATE(BackendLocation, AuthorityLocation, BrokerLocation, InstallationSpec, Installation)

}  // namespace morvak::delivery
