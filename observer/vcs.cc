/*
 * Accepts a kind word only if kVCSKinds lists it, then builds the same Forgejo reader for either
 * word, so kind has no influence past the check.
 */
#include "observer/vcs.h"

#include <algorithm>

#include "observer/forgejo.h"
#include "platform/format.h"

namespace morvak::observer {

Result<std::unique_ptr<VCS>> NewVCS(std::string_view kind, std::string_view apiBase, std::string_view token) {
  if (std::find(kVCSKinds.begin(), kVCSKinds.end(), kind) == kVCSKinds.end()) {
    return Failf("vcs kind %q is not supported%s", kind, AcceptedWords(kVCSKinds));
  }
  MORVAK_ASSIGN_OR_RETURN(auto reader, newForgejoVCS(apiBase, token));
  return std::unique_ptr<VCS>(std::move(reader));
}

}  // namespace morvak::observer
