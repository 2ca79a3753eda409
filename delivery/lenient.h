// The lenient reader, for answers of outside services: the strict reader's
// document checks and member codecs in their lenient mode. Members the
// structure does not declare are ignored, an absent or null member leaves
// its field as it was (empty, zero, false), member names match exact or else
// without regard to ASCII letter case, and a member of another JSON kind, a
// number that does not fit its integer, or input that is not one JSON value
// fails.
#pragma once

#include <string_view>

#include "delivery/jsonschema.h"
#include "delivery/strict.h"
#include "platform/error.h"
#include "platform/format.h"

namespace morvak::delivery {

// Reads data into *destination, which should start as a default value. On
// failure *destination holds what was read before the fault.
template <class T>
Status lenientUnmarshalJSON(std::string_view data, T* destination) {
  MORVAK_ASSIGN_OR_RETURN(const json::Document tree, validateCanonicalJSON(data));
  JSONPath root;
  root.lenient = true;
  if (auto read = JSONCodec<T>::read(tree.root(), *destination, root); !read)
    return Failf("decode JSON: %w", read.error());
  return {};
}

}  // namespace morvak::delivery
