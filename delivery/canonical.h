// Canonical JSON (RFC 8785) and the strict JSON reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/jsonschema.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/json_value.h"
#include "platform/sha256.h"

namespace morvak::delivery {

// The document checks: one I-JSON value, finite numbers, unique member
// names, at most 64 nested containers. Gives the value tree.
Result<json::Value> validateCanonicalJSON(std::string_view data);

// Appends the ECMAScript Number-to-String form of a finite d.
void appendES6Number(std::string& out, double d);

// RFC 8785 bytes of one JSON text, after the document checks.
Result<std::string> canonicalizeJSON(std::string_view text);

// Reads data into *destination, which must match the structure exactly:
// every declared member present, none undeclared, null only where a list,
// an optional member or a map stands. On failure *destination is garbage.
template <class T>
Status strictUnmarshalJSON(std::string_view data, T* destination) {
  auto tree = validateCanonicalJSON(data);
  if (!tree) return Fail(std::move(tree).error());
  if (destination == nullptr) return Failf("JSON destination must be a non-nil pointer");
  const JSONPath root;
  MORVAK_TRY(JSONCodec<T>::schema(*tree, root));
  if (auto d = JSONCodec<T>::decode(*tree, *destination, root); !d) return Failf("decode strict JSON: %w", d.error());
  return {};
}

// The strict reader returning a fresh value.
template <class T>
Result<T> strictDecode(std::string_view data) {
  T out{};
  MORVAK_TRY(strictUnmarshalJSON(data, &out));
  return out;
}

// The canonical bytes of a described value.
template <class T>
Result<std::string> canonicalJSON(const T& value) {
  const JSONPath root;
  MORVAK_TRY(JSONCodec<T>::walk(value, 0, root));
  std::string out;
  MORVAK_TRY(JSONCodec<T>::emit(value, out));
  return out;
}

struct CanonicalDigest {
  std::string identity;  // lowercase hexadecimal SHA-256 of bytes
  std::string bytes;
};

template <class T>
Result<CanonicalDigest> canonicalDigest(const T& value) {
  auto bytes = canonicalJSON(value);
  if (!bytes) return Fail(std::move(bytes).error());
  CanonicalDigest d;
  d.identity = Sha256Hex(*bytes);
  d.bytes = std::move(*bytes);
  return d;
}

// The exact length of canonicalJSON(value), counted without producing it
// and refused as soon as it would pass limit.
template <class T>
Result<std::int64_t> canonicalJSONSize(const T& value, std::int64_t limit) {
  if (limit <= 0) return Failf("canonical JSON byte limit %d is not positive", limit);
  CanonicalSizeCounter counter(limit);
  MORVAK_TRY(JSONCodec<T>::count(value, counter, 0));
  return counter.size();
}

}  // namespace morvak::delivery
