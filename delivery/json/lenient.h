// The lenient reader, for answers of outside services. An answer must be
// one JSON value by RFC 8259's grammar, in UTF-8; nothing more is asked of
// the members the structure does not declare, which are skipped unread: a
// noncharacter, a lone surrogate escape, a number such as 1e400, nesting of
// any depth or a repeated name there is no fault of the answer. Declared
// members are read by the strict reader's member codecs in their lenient
// mode: an absent or null member leaves its field as it was (empty, zero,
// false), member names match exact or else without regard to ASCII letter
// case, and two members that match one field, a member of another JSON
// kind, a number that does not fit its integer or a text holding a lone
// surrogate fail.
#pragma once

#include <string_view>

#include "delivery/json/jsonschema.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The value tree of data by the grammar alone. Containers nest to any depth
// (the walk keeps its own stack, never the call stack). A lone surrogate
// escape is kept as its three-byte form, so that text is not UTF-8. The
// tree views data: data must outlive it.
Result<json::Document> parseLenientJSON(std::string_view data);

// Reads data into *destination, which should start as a default value. On
// failure *destination holds what was read before the fault.
template <class T>
Status lenientUnmarshalJSON(std::string_view data, T* destination) {
  MORVAK_ASSIGN_OR_RETURN(const json::Document tree, parseLenientJSON(data));
  JSONPath root;
  root.lenient = true;
  if (auto read = JSONCodec<T>::read(tree.root(), *destination, root); !read)
    return Failf("decode JSON: %w", read.error());
  return {};
}

}  // namespace morvak::delivery
