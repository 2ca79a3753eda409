// The VCS reader over the REST API of a Forgejo or Gitea server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "observer/vcs.h"
#include "platform/http.h"

namespace morvak::observer {

class forgejoVCS final : public VCS {
 public:
  forgejoVCS(std::string apiBase, std::string token, std::unique_ptr<http::Client> client)
      : apiBase_(std::move(apiBase)), token_(std::move(token)), client_(std::move(client)) {}

  Result<Observed> BranchHead(const Context& ctx, std::string_view ownerRepo, std::string_view branch) override;
  Result<Observed> CommitStatus(const Context& ctx, std::string_view ownerRepo, std::string_view commit) override;
  Result<Observed> PullHead(const Context& ctx, std::string_view ownerRepo, std::int64_t number) override;

 private:
  // One GET of apiBase + path, decoded leniently into *answer; gives the
  // accepted answer bytes.
  template <class Answer>
  Result<std::string> get(const Context& ctx, const std::string& path, Answer* answer);

  std::string apiBase_;
  std::string token_;
  std::unique_ptr<http::Client> client_;
};

// Fails with "a forgejo observer needs a non-empty api base and token";
// drops one trailing "/" of the API base. The reader's client has the 30 s
// limit per request.
Result<std::unique_ptr<forgejoVCS>> newForgejoVCS(std::string_view apiBase, std::string_view token);
// The same with a given client, for tests.
Result<std::unique_ptr<forgejoVCS>> newForgejoVCS(std::string_view apiBase, std::string_view token,
                                                   std::unique_ptr<http::Client> client);

}  // namespace morvak::observer
