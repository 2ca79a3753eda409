// The shape shared by the list rules of the ledger records: a present list
// (an empty one passes), within its ceiling, every element valid under
// "label[i]", then strictly ascending by the list's key. For the record
// sources only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/records/validate.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// The label of one member of the element or structure under label.
inline std::string memberLabel(std::string_view label, std::string_view name) {
  std::string out(label);
  out.push_back('.');
  out += name;
  return out;
}

// Appends one more part of a composite order key, after a NUL byte.
inline void appendKeyPart(std::string& key, std::string_view part) {
  key.push_back('\0');
  key += part;
}

// countFormat takes the label, the number of elements and the ceiling. The
// element label is formatted only for an element that fails.
template <class T, class Element, class Key>
Status validateList(std::string_view label, const json::List<T>& list, std::int64_t ceiling, const char* countFormat,
                    Element&& element, Key&& key) {
  if (list.is_null()) return Failf("%s must be an explicit array", label);
  if (static_cast<std::int64_t>(list.size()) > ceiling) return Failf(countFormat, label, list.size(), ceiling);
  for (std::size_t i = 0; i < list.size(); ++i) {
    MORVAK_TRY(labelOnFailure([&](std::string_view l) { return element(l, list[i]); },
                              [&] { return Sprintf("%s[%d]", label, i); }));
  }
  return requireAscending(label, list.size(), [&](std::size_t i) { return key(list[i]); });
}

}  // namespace morvak::delivery
