/*
 * Checks the kind word against kRegistryKinds before anything is built, so an unsupported word
 * fails without newOCIRegistry being called, then hands the OCI reader to the caller as its owner
 * through the base-class pointer.
 */
#include "observer/registry.h"

#include <algorithm>

#include "observer/oci.h"
#include "platform/format.h"

namespace morvak::observer {

Result<std::unique_ptr<Registry>> NewRegistry(std::string_view kind, std::string_view apiBase,
                                              std::string_view username, std::string_view secret) {
  if (std::find(kRegistryKinds.begin(), kRegistryKinds.end(), kind) == kRegistryKinds.end()) {
    return Failf("registry kind %q is not supported%s", kind, AcceptedWords(kRegistryKinds));
  }
  MORVAK_ASSIGN_OR_RETURN(auto reader, newOCIRegistry(apiBase, username, secret));
  return std::unique_ptr<Registry>(std::move(reader));
}

}  // namespace morvak::observer
