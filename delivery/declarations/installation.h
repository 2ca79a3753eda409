// The installation document: the operator-held binding of one repository,
// its protected ref and one delivery scope to the active policy and trust
// bundle (both by identity), with the places of the scope's backend,
// authority and broker. Credentials never appear in it: secrets are named by
// reference and endpoints carry no userinfo, query string or fragment.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/json/describe.h"
#include "delivery/records/types.h"
#include "platform/error.h"

namespace morvak::delivery {

// The store backends an installation may name.
inline constexpr std::array<std::string_view, 2> kBackendKinds = {"local", "s3"};

struct BackendLocation {
  // "local" or "s3".
  std::string kind;
  std::string location;
  // Null when the backend needs no credential.
  std::optional<SecretRef> secret;

  MORVAK_JSON(BackendLocation, kind, location, secret)
};

struct AuthorityLocation {
  std::string endpoint;
  std::string mount;
  std::string installation;
  SecretRef secret;

  MORVAK_JSON(AuthorityLocation, endpoint, mount, installation, secret)
};

struct BrokerLocation {
  std::string endpoint;
  std::string audience;

  MORVAK_JSON(BrokerLocation, endpoint, audience)
};

struct InstallationSpec {
  std::string repository;
  std::string ref;
  std::string scope;
  BackendLocation backend;
  AuthorityLocation authority;
  // Bare digests: the trust bundle's identity and the policy's content
  // identity.
  std::string trustBundle;
  std::string policy;
  BrokerLocation broker;

  MORVAK_JSON(InstallationSpec, repository, ref, scope, backend, authority, trustBundle, policy, broker)
};

// What a repository's declarations are confirmed against.
struct InstallationIdentity {
  std::string repository;
  std::string ref;
  std::string scope;

  friend bool operator==(const InstallationIdentity&, const InstallationIdentity&) = default;
};

struct Installation {
  static constexpr std::string_view kKind = "Installation";
  std::string apiVersion;
  std::string kind;
  InstallationSpec spec;

  // The spec's repository, ref and scope, in that order.
  InstallationIdentity Identity() const;

  MORVAK_JSON(Installation, apiVersion, kind, spec)
};

// The largest installation document.
inline constexpr std::int64_t kMaxInstallationBytes = 1048576;

// Reads one installation document (any layout the strict reader accepts,
// at most kMaxInstallationBytes) and checks every rule; the first broken rule is
// the error, and no value is returned with it.
Result<Installation> DecodeInstallation(std::string_view data);
// DecodeInstallation's size rule, given only a size: what it says of an input of that
// many bytes, so a file too large to read gets the same refusal.
Status CheckInstallationSize(std::int64_t size);

inline constexpr std::size_t kMaxEndpointBytes = 512;

// An endpoint is free text of 1 to kMaxEndpointBytes bytes with no character at or below
// U+0020 and no U+007F, and with no "#", "?" or "@": the first of those
// three decides the message.
Status validateEndpoint(std::string_view label, std::string_view value);

// provider is an identifier (label + ".provider"), then path a bounded
// resource identifier (label + ".path").
Status validateSecretReference(std::string_view label, std::string_view provider, std::string_view path);

MORVAK_JSON_EXTERN(BackendLocation, AuthorityLocation, BrokerLocation, InstallationSpec, Installation)

}  // namespace morvak::delivery
