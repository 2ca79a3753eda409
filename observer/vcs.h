// Reads one live fact of a source repository from a Forgejo or Gitea API:
// a pull request's head, a branch's head or a commit's combined status.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "observer/locator.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::observer {

// Every operation checks its locators before any request, makes exactly one
// GET, and returns the value with the evidence digest of the accepted answer
// bytes, or an error. Implementations keep nothing between reads. ctx goes
// to every request; the reader's own time limit per request still applies.
class VCS {
 public:
  virtual ~VCS() = default;
  // The branch's head commit id (40 lowercase hexadecimal characters).
  virtual Result<Observed> BranchHead(const Context& ctx, std::string_view ownerRepo, std::string_view branch) = 0;
  // The commit's combined status state, a member of commitStates().
  virtual Result<Observed> CommitStatus(const Context& ctx, std::string_view ownerRepo, std::string_view commit) = 0;
  // The pull request's head commit id.
  virtual Result<Observed> PullHead(const Context& ctx, std::string_view ownerRepo, std::int64_t number) = 0;
};

// The vendor words of the source-repository readers, one reader for both.
inline constexpr std::array<std::string_view, 2> kVCSKinds = {"forgejo", "gitea"};

// The reader for a kind of kVCSKinds (byte-equal); any other kind fails with
// "vcs kind %q is not supported (accepted: forgejo, gitea)".
Result<std::unique_ptr<VCS>> NewVCS(std::string_view kind, std::string_view apiBase, std::string_view token);

}  // namespace morvak::observer
