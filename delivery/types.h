// Small structured values that several records carry: typed name and value
// pairs, secret references, identifiers in outside systems, references to a
// stage's declared output and permission grants, with their validators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/jsonschema.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// A credential named by reference, never by value.
struct SecretRef {
  std::string provider;
  std::string path;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
  static const StructSchema<SecretRef>& json_schema() {
    static const StructSchema<SecretRef> s("SecretRef", {
                                                            MORVAK_JSON_FIELD(SecretRef, provider, "provider"),
                                                            MORVAK_JSON_FIELD(SecretRef, path, "path"),
                                                        });
    return s;
  }
};

// A typed name and value. items is present only for "string-list", secret
// only for "secret-ref"; value is empty for both.
struct TypedValue {
  std::string name;
  std::string type;
  std::string value;
  json::List<std::string> items;
  std::optional<SecretRef> secret;

  friend bool operator==(const TypedValue&, const TypedValue&) = default;
  static const StructSchema<TypedValue>& json_schema() {
    static const StructSchema<TypedValue> s("TypedValue", {
                                                              MORVAK_JSON_FIELD(TypedValue, name, "name"),
                                                              MORVAK_JSON_FIELD(TypedValue, type, "type"),
                                                              MORVAK_JSON_FIELD(TypedValue, value, "value"),
                                                              MORVAK_JSON_FIELD(TypedValue, items, "items"),
                                                              MORVAK_JSON_FIELD(TypedValue, secret, "secret"),
                                                          });
    return s;
  }
};

// A name in an outside system.
struct ExternalID {
  std::string system;
  std::string id;

  friend bool operator==(const ExternalID&, const ExternalID&) = default;
  static const StructSchema<ExternalID>& json_schema() {
    static const StructSchema<ExternalID> s("ExternalID", {
                                                              MORVAK_JSON_FIELD(ExternalID, system, "system"),
                                                              MORVAK_JSON_FIELD(ExternalID, id, "id"),
                                                          });
    return s;
  }
};

// One declared output of one stage.
struct OutputSlotRef {
  std::string stage;
  std::string output;

  friend bool operator==(const OutputSlotRef&, const OutputSlotRef&) = default;
  static const StructSchema<OutputSlotRef>& json_schema() {
    static const StructSchema<OutputSlotRef> s("OutputSlotRef", {
                                                                    MORVAK_JSON_FIELD(OutputSlotRef, stage, "stage"),
                                                                    MORVAK_JSON_FIELD(OutputSlotRef, output, "output"),
                                                                });
    return s;
  }
};

struct PermissionGrant {
  std::string resourcePrefix;
  json::List<std::string> verbs;

  friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;
  static const StructSchema<PermissionGrant>& json_schema() {
    static const StructSchema<PermissionGrant> s(
        "PermissionGrant", {
                               MORVAK_JSON_FIELD(PermissionGrant, resourcePrefix, "resourcePrefix"),
                               MORVAK_JSON_FIELD(PermissionGrant, verbs, "verbs"),
                           });
    return s;
  }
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

}  // namespace morvak::delivery
