#include "cmd/morvak/plan.h"

#include "cmd/morvak/conventions.h"
#include "delivery/key.h"
#include "delivery/limits.h"

#ifndef MORVAK_VERSION
#error "the build passes MORVAK_VERSION, the text of the version file"
#endif

namespace morvak::cli {

std::string buildVersion() {
  std::string_view v = MORVAK_VERSION;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  v = v.substr(first, v.find_last_not_of(kSpace) - first + 1);
  return std::string(v);
}

int reportIdentity(Output& out, Output& err) {
  std::string_view root = delivery::kKeyRoot;
  if (root.ends_with('/')) root.remove_suffix(1);
  return emit(out, err, identity{buildVersion(), delivery::kSchemaVersion, std::string(root)});
}

}  // namespace morvak::cli
