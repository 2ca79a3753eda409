/*
 * Decodes two JSON documents, a project and a provider lock, and compares each with what is
 * actually installed or active. Decoding checks size first, then parses strictly, then checks
 * version and kind, and only then the contents, stopping at the first failure. The Confirm methods
 * are a separate, later step: they compare decoded fields with the caller's values or policy and
 * do not repeat the decoding checks.
 */
#include "delivery/declarations/project.h"

#include <map>
#include <string>
#include <unordered_set>

#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// Checks pins in list order and returns the first failure, so a later bad pin stays unreported
// until the earlier one is corrected. The set holds views into the pins' own ids, so the list must
// not change during the loop.
Status checkPins(const json::List<ProviderPin>& pins) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(pins.size());
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const ProviderPin& pin = pins[i];
    const auto label = [&] { return Sprintf("provider lock providers[%d]", i); };
    MORVAK_TRY(labelOnFailure([&](std::string_view l) { return validateIdentifier(std::string(l) + ".id", pin.id); },
                              label));
    // Ids must be unique because ProviderLock::Confirm looks up each pin by id alone. With ids a,
    // b, a, the third insert returns false and the lock is refused.
    if (!seen.insert(pin.id).second) return Failf("provider lock repeats provider %q", pin.id);
    // The lambda spells out its Status return type because a bare {} gives the compiler nothing to
    // deduce from.
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view l) -> Status {
          MORVAK_TRY(validateArtifactReference(std::string(l) + ".artifact", pin.artifact));
          MORVAK_TRY(validateExecutorDigest(std::string(l) + ".digest", pin.digest));
          if (pin.protocol != kProviderProtocol) {
            return Failf("%s.protocol %q is not %s", l, pin.protocol, kProviderProtocol);
          }
          return {};
        },
        label));
  }
  return {};
}

}  // namespace

Status validateProtectedRef(std::string_view label, std::string_view ref) {
  if (!oneOf(ref, kProtectedRefs)) return refuseUnsupported(label, ref, kProtectedRefs);
  return {};
}

Result<Project> DecodeProject(std::string_view bytes) {
  // Both ends are inclusive: one byte and exactly kMaxProjectBytes pass, while zero bytes fail
  // before the parser runs.
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > kMaxProjectBytes) {
    return Failf("project document size %d is outside 1..%d bytes", bytes.size(), kMaxProjectBytes);
  }
  auto project = strictDecode<Project>(bytes);
  if (!project) return Failf("decoding project document: %w", project.error());
  if (project->apiVersion != kSchemaVersion) {
    return refuseUnsupported("project document apiVersion", project->apiVersion, kSchemaVersion);
  }
  if (project->kind != Project::kKind) return refuseUnsupported("project document kind", project->kind, Project::kKind);
  const ProjectSpec& s = project->spec;
  MORVAK_TRY(validateRepositoryName("project repository", s.repository));
  MORVAK_TRY(validateProtectedRef("project ref", s.ref));
  MORVAK_TRY(validateIdentifier("project scope", s.scope));
  return project;
}

Status Project::Confirm(std::string_view repository, std::string_view ref, std::string_view scope) const {
  const struct {
    std::string_view word;
    std::string_view declared;
    std::string_view installed;
  } members[] = {
      {"repository", spec.repository, repository},
      {"ref", spec.ref, ref},
      {"scope", spec.scope, scope},
  };
  // Stops at the first difference in table order, so if both ref and scope differ, only ref is
  // named.
  for (const auto& m : members) {
    if (m.declared != m.installed) {
      return Failf("project %s %q is not the installed %s %q", m.word, m.declared, m.word, m.installed);
    }
  }
  return {};
}

Result<ProviderLock> DecodeProviderLock(std::string_view bytes) {
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > kMaxProviderLockBytes) {
    return Failf("provider lock size %d is outside 1..%d bytes", bytes.size(), kMaxProviderLockBytes);
  }
  auto lock = strictDecode<ProviderLock>(bytes);
  if (!lock) return Failf("decoding provider lock: %w", lock.error());
  if (lock->apiVersion != kSchemaVersion) {
    return refuseUnsupported("provider lock apiVersion", lock->apiVersion, kSchemaVersion);
  }
  if (lock->kind != ProviderLock::kKind) return refuseUnsupported("provider lock kind", lock->kind, ProviderLock::kKind);
  const json::List<ProviderPin>& pins = lock->spec.providers;
  // A null list is refused, but an explicit empty one passes, since its size is 0 and checkPins
  // has nothing to visit.
  if (pins.is_null()) return Failf("provider lock providers must be an explicit array");
  // Bounded before any pin is read.
  if (static_cast<std::int64_t>(pins.size()) > kHardLimits.maxComponents) {
    return Failf("provider lock pins %d providers, limit %d", pins.size(), kHardLimits.maxComponents);
  }
  MORVAK_TRY(checkPins(pins));
  return lock;
}

// The map holds views, not copies, so the text behind the policy's ids and executors must outlive
// the result.
Result<std::map<std::string_view, std::string_view, std::less<>>> ProviderExecutors(const Policy& policy) {
  // Observers first, then actions: an action may share an observer's
  // provider id only with the same executor.
  std::map<std::string_view, std::string_view, std::less<>> executors;
  for (const ObserverPolicy& o : policy.spec.observers) executors.insert_or_assign(o.id, o.executor);
  for (const ActionPolicy& a : policy.spec.actions) {
    // try_emplace leaves an existing entry alone, so the iterator shows the executor bound
    // earlier, by an observer or a previous action. If p is bound to X, another action with p and
    // X passes, while p with Y fails.
    const auto [it, added] = executors.try_emplace(a.provider, a.executor);
    if (!added && it->second != a.executor) {
      return Failf("active policy binds provider %q to executors %s and %s", a.provider, it->second, a.executor);
    }
  }
  return executors;
}

// A policy that binds one provider to two executors fails here before any pin is compared. The
// loop then goes from pins to policy: each pin needs a matching entry, and a lock without pins
// succeeds.
Status ProviderLock::Confirm(const Policy& policy) const {
  MORVAK_ASSIGN_OR_RETURN(const auto executors, ProviderExecutors(policy));
  for (const ProviderPin& pin : spec.providers) {
    const auto it = executors.find(pin.id);
    if (it == executors.end()) return Failf("provider lock pins %q, which no active policy action uses", pin.id);
    // The pinned digest is compared with the policy's executor as plain text, so the two must be
    // spelled identically.
    if (pin.digest != it->second) {
      return Failf("provider %q is pinned to %s and the active policy runs %s", pin.id, pin.digest, it->second);
    }
  }
  return {};
}

MORVAK_JSON_INSTANTIATE(ProjectSpec, Project, ProviderPin, ProviderLockSpec, ProviderLock)

}  // namespace morvak::delivery
