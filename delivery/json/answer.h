// The JSON form of a command-line answer: one compact object with its
// members in the order the structure's description lists them (not sorted),
// lists always as arrays (a null list as []), integers in decimal, and "<",
// ">" and "&" written as \u003c, \u003e and \u0026 so an answer can be pasted
// into HTML unharmed. Any JSON reader reads back the same values. This is a
// presentation form, never a record's bytes: records use canonicalJSON.
#pragma once

#include <string>

#include "delivery/json/jsonschema.h"
#include "platform/error.h"

namespace morvak::delivery {

// The answer bytes of a described value, without a line end. Texts must be
// UTF-8 without noncharacters and nesting at most 64 levels deep, as for
// canonicalJSON; the encoder-input walk names the first fault of the first
// two.
template <class T>
Result<std::string> answerJSON(const T& value) {
  std::string out;
  if (auto e = JSONCodec<T>::answer(value, out, 0); !e) {
    MORVAK_TRY(JSONCodec<T>::walk(value, 0, JSONPath{}));
    return Fail(std::move(e).error());
  }
  return out;
}

}  // namespace morvak::delivery
