/*
 * Reduces lists to sorted sets, so that two lists are equal when their reduced copies are, and
 * hashes text.
 */
#include "delivery/compiler/compile_util.h"

#include <algorithm>

#include "platform/sha256.h"

namespace morvak::delivery {

json::List<std::string> uniqueSorted(const std::vector<std::string>& values) {
  json::List<std::string> out(values);
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring repeats, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool equalStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The casts compare the elements alone, leaving out the list's null state.
  return static_cast<const std::vector<std::string>&>(uniqueSorted(a)) ==
         static_cast<const std::vector<std::string>&>(uniqueSorted(b));
}

std::string contentDigest(std::string_view text) { return Sha256Hex(text); }

}  // namespace morvak::delivery
