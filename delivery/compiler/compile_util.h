// Small set, key and identity helpers the plan compiler shares. Every list
// returned is new and present (empty when there is nothing in it).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/json/canonical.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// A sorted copy without repeats, bytewise.
json::List<std::string> uniqueSorted(const std::vector<std::string>& values);

// Same members, whatever the order and repetition; absent equals empty.
bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Equal canonical JSON, compared as bytes (equal identities are equal
// bytes, so hashing them would add nothing). Fails only when a value cannot
// be encoded; the error is returned unchanged.
template <class T>
Result<bool> semanticEqual(const T& a, const T& b) {
  MORVAK_ASSIGN_OR_RETURN(const std::string ea, canonicalJSON(a));
  MORVAK_ASSIGN_OR_RETURN(const std::string eb, canonicalJSON(b));
  return ea == eb;
}

// The keys of a map in ascending order (std::map already keeps them so).
template <class V>
json::List<std::string> sortedImpactKeys(const std::map<std::string, V, std::less<>>& map) {
  auto keys = json::List<std::string>::Empty();
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// Every key of either map once, ascending.
template <class V>
json::List<std::string> unionKeys(const std::map<std::string, V, std::less<>>& a,
                                  const std::map<std::string, V, std::less<>>& b) {
  auto keys = json::List<std::string>::Empty();
  keys.reserve(a.size() + b.size());
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      keys.push_back((ia++)->first);
    } else if (ia == a.end() || ib->first < ia->first) {
      keys.push_back((ib++)->first);
    } else {
      keys.push_back(ia->first);
      ++ia;
      ++ib;
    }
  }
  return keys;
}

// Lowercase hexadecimal SHA-256 of the text's bytes, no prefix.
std::string contentDigest(std::string_view text);

}  // namespace morvak::delivery
