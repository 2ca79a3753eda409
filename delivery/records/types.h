// Small structured values that several records carry: typed name and value
// pairs, secret references, identifiers in outside systems, references to a
// stage's declared output and permission grants, with their validators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/json/jsonschema.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// A credential named by reference, never by value.
struct SecretRef {
  std::string provider;
  std::string path;

  MORVAK_JSON(SecretRef, provider, path)
};

// A typed name and value. items is present only for "string-list", secret
// only for "secret-ref"; value is empty for both.
struct TypedValue {
  std::string name;
  std::string type;
  std::string value;
  json::NullableList<std::string> items;
  std::optional<SecretRef> secret;

  MORVAK_JSON(TypedValue, name, type, value, items, secret)
};

// A name in an outside system; its id is 1 to kMaxExternalIDBytes bytes.
inline constexpr std::size_t kMaxExternalIDBytes = 256;
struct ExternalID {
  std::string system;
  std::string id;

  MORVAK_JSON(ExternalID, system, id)
};

// One declared output of one stage.
struct OutputSlotRef {
  std::string stage;
  std::string output;

  MORVAK_JSON(OutputSlotRef, stage, output)
};

struct PermissionGrant {
  std::string resourcePrefix;
  json::List<std::string> verbs;

  MORVAK_JSON(PermissionGrant, resourcePrefix, verbs)
};

Status validateTypedValue(std::string_view label, bool allowSecret, const TypedValue& value);
// values strictly ascending by name, at most limit of them.
Status validateTypedValues(std::string_view label, const json::List<TypedValue>& values, bool allowSecret,
                           std::int64_t limit);
// ids strictly ascending by system, NUL, id; at most limit of them.
Status validateExternalIDs(std::string_view label, const json::List<ExternalID>& ids, std::int64_t limit);
Status validateOutputSlotRef(std::string_view label, std::string_view stage, std::string_view output);
// grants strictly ascending by resourcePrefix, each with 1 to 256 ascending
// verbs.
Status validatePermissionGrants(std::string_view label, const json::List<PermissionGrant>& grants);

MORVAK_JSON_EXTERN(SecretRef, TypedValue, ExternalID, OutputSlotRef, PermissionGrant)

}  // namespace morvak::delivery
