// The repository's binding documents: the project (which repository,
// protected ref and delivery scope a repository belongs to) and the optional
// provider lock (which executor each provider must run). Also the
// protected-ref rule that every binding and subject shares. The documents are
// not records: they have no identity and are never stored or attested.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "delivery/declarations/policy.h"
#include "delivery/json/describe.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// Project and provider-lock documents are 1 to this many bytes.
inline constexpr std::int64_t kMaxProjectBytes = 1048576;
inline constexpr std::int64_t kMaxProviderLockBytes = 1048576;

// The protocol every provider pin names.
inline constexpr char kProviderProtocol[] = "morvak.provider/v1alpha2";

// ref must be exactly "main"; a full ref name such as "refs/heads/main" is
// refused too.
Status validateProtectedRef(std::string_view label, std::string_view ref);

// The protected refs a project, an installation or a merge may name.
inline constexpr std::array<std::string_view, 1> kProtectedRefs = {"main"};

struct ProjectSpec {
  std::string repository;  // "<owner>/<name>", lower case
  std::string ref;         // "main"
  std::string scope;

  MORVAK_JSON(ProjectSpec, repository, ref, scope)
};

struct Project {
  static constexpr std::string_view kKind = "Project";
  std::string apiVersion;
  std::string kind;
  ProjectSpec spec;

  // Succeeds when the project names exactly the installed repository, ref
  // and scope, compared byte for byte in that order; the first difference is
  // reported.
  Status Confirm(std::string_view repository, std::string_view ref, std::string_view scope) const;

  MORVAK_JSON(Project, apiVersion, kind, spec)
};

// The executor one provider must run. The id names an action's provider or
// an observer's id of the active policy: the two share one name space.
struct ProviderPin {
  std::string id;
  std::string artifact;  // a tagless registry repository
  std::string digest;    // "sha256:" and 64 lowercase hexadecimal characters
  std::string protocol;  // kProviderProtocol

  MORVAK_JSON(ProviderPin, id, artifact, digest, protocol)
};

struct ProviderLockSpec {
  json::List<ProviderPin> providers;  // unique ids, any order

  MORVAK_JSON(ProviderLockSpec, providers)
};

struct ProviderLock {
  static constexpr std::string_view kKind = "ProviderLock";
  std::string apiVersion;
  std::string kind;
  ProviderLockSpec spec;

  // Succeeds when every pin names a provider of the policy and the executor
  // the policy runs for it. The policy's own bindings are checked first, so
  // an empty lock still refuses a policy that binds one provider to two
  // executors. Providers the lock leaves unpinned are allowed.
  Status Confirm(const Policy& policy) const;

  MORVAK_JSON(ProviderLock, apiVersion, kind, spec)
};

// The executor policy runs for each provider id, observers and actions in
// one name space (an observer's id is its provider id); refuses a provider
// bound to two executors ("active policy binds provider %q to executors %s
// and %s"), which no provider lock can pin. The views point into policy.
Result<std::map<std::string_view, std::string_view, std::less<>>> ProviderExecutors(const Policy& policy);

// Read and validate one document (any layout the strict reader accepts);
// the first broken rule is reported and no document is returned.
Result<Project> DecodeProject(std::string_view bytes);
Result<ProviderLock> DecodeProviderLock(std::string_view bytes);

MORVAK_JSON_EXTERN(ProjectSpec, Project, ProviderPin, ProviderLockSpec, ProviderLock)

}  // namespace morvak::delivery
