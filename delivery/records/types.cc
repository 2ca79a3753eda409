/*
 * Checks the small values that records carry and reports the first fault in a message that starts
 * with the caller's label. The list validators test for null, then the count, then the entries and
 * last the strict ascending order, so the order test sees entries that have already passed. member
 * and element extend the label on the way down, which lets a nested failure name its exact place,
 * as in inputs[1].secret.path. The character rules for identifiers and resources live in
 * validate.cc.
 */
#include "delivery/records/types.h"

#include <string>

#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// One bound for string-list items, permission grants and verbs per grant.
constexpr std::int64_t kMaxListEntries = kHardLimits.maxInputs;

std::string member(std::string_view label, std::string_view name) {
  std::string out(label);
  out.push_back('.');
  out += name;
  return out;
}

std::string element(std::string_view label, std::size_t i) { return Sprintf("%s[%d]", label, i); }

// Permission is tested before shape, so a malformed reference where secrets are barred is still
// reported as barred.
Status validateSecretRef(std::string_view label, bool allowSecret, const TypedValue& v) {
  if (!allowSecret) return Failf("%s may not carry a secret reference", label);
  // The reference must stand alone: text in value, or an items array even when empty, fails like a
  // missing secret. The two calls below dereference v.secret and depend on this test.
  if (!v.value.empty() || !v.items.is_null() || !v.secret) return Failf("%s %s shape is invalid", label, v.type);
  MORVAK_TRY(validateIdentifier(member(label, "secret.provider"), v.secret->provider));
  return validateResource(member(label, "secret.path"), v.secret->path);
}

// Null items is a shape error while an empty array is a valid list, so callers must keep the two
// apart.
Status validateStringList(std::string_view label, const TypedValue& v) {
  if (!v.value.empty() || v.secret || v.items.is_null()) return Failf("%s %s shape is invalid", label, v.type);
  if (static_cast<std::int64_t>(v.items.size()) > kMaxListEntries) {
    return Failf("%s has %d items, limit %d", label, v.items.size(), kMaxListEntries);
  }
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (!isStringLiteral(v.items[i])) return Failf("%s.items[%d] is not a bounded string literal", label, i);
  }
  // Strict order also rules out duplicates: {"a", "a"} fails at index 1.
  return requireAscending(member(label, "items"), v.items.size(),
                          [&](std::size_t i) { return std::string_view(v.items[i]); });
}

}  // namespace

// The name is checked first, then the type, because the type found decides which of the other
// fields may be filled.
Status validateTypedValue(std::string_view label, bool allowSecret, const TypedValue& v) {
  MORVAK_TRY(validateIdentifier(member(label, "name"), v.name));
  const ValueType* type = findValueType(v.type);
  if (type == nullptr) return refuseUnsupported(std::string(label) + ".type", v.type, kValueTypes);
  // Secret and list types leave here, since the shape test further down refuses the secret and
  // items fields they need.
  if (type->secret) return validateSecretRef(label, allowSecret, v);
  if (type->bounds == ValueBounds::kList) return validateStringList(label, v);
  if (!v.items.is_null() || v.secret) return Failf("%s %s shape is invalid", label, v.type);
  if (!validLiteral(v.type, v.value)) return Failf("%s.value is not a valid %s literal", label, v.type);
  return {};
}

Status validateTypedValues(std::string_view label, const json::List<TypedValue>& values, bool allowSecret,
                           std::int64_t limit) {
  if (values.is_null()) return Failf("%s must be an explicit array", label);
  if (static_cast<std::int64_t>(values.size()) > limit) {
    return Failf("%s has %d values, limit %d", label, values.size(), limit);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    MORVAK_TRY(validateTypedValue(element(label, i), allowSecret, values[i]));
  }
  return requireAscending(label, values.size(), [&](std::size_t i) { return std::string_view(values[i].name); });
}

Status validateExternalIDs(std::string_view label, const json::List<ExternalID>& ids, std::int64_t limit) {
  if (ids.is_null()) return Failf("%s must be an explicit array", label);
  if (static_cast<std::int64_t>(ids.size()) > limit) {
    return Failf("%s has %d entries, limit %d", label, ids.size(), limit);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string entry = element(label, i);
    MORVAK_TRY(validateIdentifier(member(entry, "system"), ids[i].system));
    // Runs ahead of validateResource so that an empty or oversized id gets a message without the
    // id in it; 256 bytes pass, 257 do not.
    if (ids[i].id.empty() || ids[i].id.size() > kMaxExternalIDBytes) {
      return Failf("%s.id is empty or exceeds %d bytes", entry, kMaxExternalIDBytes);
    }
    MORVAK_TRY(validateResource(member(entry, "id"), ids[i].id));
  }
  // Returns an owned string because the key is built locally and a view of it would dangle.
  // Identifiers hold no NUL, so the separator cannot be confused with part of system.
  return requireAscending(label, ids.size(), [&](std::size_t i) {
    std::string key = ids[i].system;
    key.push_back('\0');
    key += ids[i].id;
    return key;
  });
}

Status validateOutputSlotRef(std::string_view label, std::string_view stage, std::string_view output) {
  MORVAK_TRY(validateStageReference(member(label, "stage"), stage));
  return validateIdentifier(member(label, "output"), output);
}

Status validatePermissionGrants(std::string_view label, const json::List<PermissionGrant>& grants) {
  if (grants.is_null()) return Failf("%s must be an explicit array", label);
  if (static_cast<std::int64_t>(grants.size()) > kMaxListEntries) {
    return Failf("%s has %d grants, limit %d", label, grants.size(), kMaxListEntries);
  }
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const std::string grant = element(label, i);
    const PermissionGrant& g = grants[i];
    MORVAK_TRY(validateResource(member(grant, "resourcePrefix"), g.resourcePrefix));
    const std::string verbs = member(grant, "verbs");
    // A null list, a bad verb or a repeat is reported here, ahead of the count and order tests
    // below.
    MORVAK_TRY(requireUnique(verbs, g.verbs, validateIdentifier));
    if (g.verbs.empty() || static_cast<std::int64_t>(g.verbs.size()) > kMaxListEntries) {
      return Failf("%s.verbs is empty or exceeds %d entries", grant, kMaxListEntries);
    }
    MORVAK_TRY(requireAscending(verbs, g.verbs.size(), [&](std::size_t j) { return std::string_view(g.verbs[j]); }));
  }
  // A prefix may appear once, so two grants for "a" fail even when their verbs differ; their verbs
  // belong in one grant.
  return requireAscending(label, grants.size(),
                          [&](std::size_t i) { return std::string_view(grants[i].resourcePrefix); });
}

MORVAK_JSON_INSTANTIATE(SecretRef, TypedValue, ExternalID, OutputSlotRef, PermissionGrant)

}  // namespace morvak::delivery
