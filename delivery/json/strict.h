// The strict JSON reader: one well-formed I-JSON value that matches the
// target structure exactly, member for member, or a refusal that names the
// place of the first fault.
#pragma once

#include <string_view>

#include "delivery/json/jsonschema.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The document checks: one I-JSON value, finite numbers, unique member
// names, at most 64 nested containers. Gives the value tree, which views
// data: data must outlive it. Faults are reported in a fixed order (UTF-8,
// then every string, then syntax, numbers, nesting and names in document
// order), whatever their places in the bytes.
Result<json::Document> validateCanonicalJSON(std::string_view data);

// The same checks taken one at a time in that order, as validateCanonicalJSON
// does only to name a fault; for tests that hold the two to one another.
Result<json::Document> validateCanonicalJSONInOrder(std::string_view data);

// The checks of validateCanonicalJSON over the first JSON value of data
// alone: whatever follows that value is not looked at. Faults come in
// document order. For files that hold one value and may hold more after it.
Result<json::Document> validateFirstJSONValue(std::string_view data);

// Schema match and decoding of an already checked value tree into
// *destination. On failure *destination is garbage.
template <class T>
Status strictUnmarshalTree(json::Value tree, T* destination) {
  const JSONPath root;
  // One pass checks and decodes; only when it refuses is the exact match
  // run, so that a schema fault anywhere wins over a number that does not
  // fit its member.
  if (auto read = JSONCodec<T>::read(tree, *destination, root); !read) {
    MORVAK_TRY(JSONCodec<T>::schema(tree, root));
    return Failf("decode strict JSON: %w", read.error());
  }
  return {};
}

// Reads data into *destination, which must match the structure exactly:
// every declared member present, none undeclared, null only where a list,
// an optional member or a map stands. On failure *destination is garbage.
template <class T>
Status strictUnmarshalJSON(std::string_view data, T* destination) {
  MORVAK_ASSIGN_OR_RETURN(const json::Document tree, validateCanonicalJSON(data));
  if (destination == nullptr) return Failf("JSON destination must be a non-nil pointer");
  return strictUnmarshalTree(tree.root(), destination);
}

// The strict reader returning a fresh value.
template <class T>
Result<T> strictDecode(std::string_view data) {
  T out{};
  MORVAK_TRY(strictUnmarshalJSON(data, &out));
  return out;
}

}  // namespace morvak::delivery
