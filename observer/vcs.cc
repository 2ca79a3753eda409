#include "observer/vcs.h"

#include "observer/forgejo.h"
#include "platform/format.h"

namespace morvak::observer {

Result<std::unique_ptr<VCS>> NewVCS(std::string_view kind, std::string_view apiBase, std::string_view token) {
  if (kind != "forgejo" && kind != "gitea") return Failf("vcs kind %q is not supported", kind);
  MORVAK_ASSIGN_OR_RETURN(auto reader, newForgejoVCS(apiBase, token));
  return std::unique_ptr<VCS>(std::move(reader));
}

}  // namespace morvak::observer
