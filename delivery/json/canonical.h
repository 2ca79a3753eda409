// Canonical JSON (RFC 8785): the one byte form of every record, attestation
// and identified declaration, its SHA-256 identity, and its size counted
// without producing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/json/jsonschema.h"
#include "delivery/json/strict.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::delivery {

// Appends the ECMAScript Number-to-String form of a finite d.
void appendES6Number(std::string& out, double d);

// RFC 8785 bytes of one JSON text, after the document checks.
Result<std::string> canonicalizeJSON(std::string_view text);

// The canonical bytes of a described value. Texts must be UTF-8 without
// noncharacters and nesting at most 64 levels deep; the encoder-input walk
// names the first fault of the first two.
template <class T>
Result<std::string> canonicalJSON(const T& value) {
  std::string out;
  // The encoder checks as it writes; only when it refuses is the walk run,
  // whose refusal, with its path, comes first.
  if (auto e = JSONCodec<T>::emit(value, out, 0); !e) {
    MORVAK_TRY(JSONCodec<T>::walk(value, 0, JSONPath{}));
    return Fail(std::move(e).error());
  }
  return out;
}

struct CanonicalDigest {
  std::string identity;  // lowercase hexadecimal SHA-256 of bytes
  std::string bytes;
};

template <class T>
Result<CanonicalDigest> canonicalDigest(const T& value) {
  MORVAK_ASSIGN_OR_RETURN(std::string bytes, canonicalJSON(value));
  CanonicalDigest d;
  d.identity = Sha256Hex(bytes);
  d.bytes = std::move(bytes);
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
