/*
 * Turns one GET against the forge's REST API into an observed value and a digest of the answer it
 * was read from. A public read checks its locator first, so a bad one fails before a request is
 * made. It then builds an escaped path, has get fetch and decode it into an answer shape, and
 * judges the decoded field. The digest covers the body that get returns, not the decoded fields.
 */
#include "observer/forgejo.h"

#include "observer/answers.h"
#include "platform/format.h"

namespace morvak::observer {
Result<std::unique_ptr<forgejoVCS>> newForgejoVCS(std::string_view apiBase, std::string_view token,
                                                   std::unique_ptr<http::Client> client) {
  if (apiBase.empty() || token.empty()) return Failf("a forgejo observer needs a non-empty api base and token");
  // Paths begin with "/", so a base that kept its own would double it.
  if (apiBase.back() == '/') apiBase.remove_suffix(1);
  return std::make_unique<forgejoVCS>(std::string(apiBase), std::string(token), std::move(client));
}

Result<std::unique_ptr<forgejoVCS>> newForgejoVCS(std::string_view apiBase, std::string_view token) {
  return newForgejoVCS(apiBase, token, http::NewClient());
}

template <class Answer>
Result<std::string> forgejoVCS::get(const Context& ctx, const std::string& path, Answer* answer) {
  http::Request request;
  request.url = apiBase_ + path;
  // Parsed only for its error: a malformed URL fails here with the parser's own message, before
  // fetchAnswer could prefix it.
  MORVAK_TRY(http::ParseURL(request.url));
  request.headers.Add("Authorization", "token " + token_);
  request.headers.Add("Accept", "application/json");
  // path is passed on only to name the read in error messages; the URL already contains it.
  MORVAK_ASSIGN_OR_RETURN(auto response, fetchAnswer(*client_, ctx, std::move(request), path));
  if (response.status < 200 || response.status > 299)
    return Failf("%s answered %d for %s", apiBase_, response.status, path);
  if (auto decoded = readAnswer(response.body, answer); !decoded)
    return Failf("decoding the answer for %s: %w", path, decoded.error());
  // readAnswer took a view, so the body still holds the received bytes and can be moved out for
  // hashing.
  return std::move(response.body);
}

Result<Observed> forgejoVCS::PullHead(const Context& ctx, std::string_view ownerRepo, std::int64_t number) {
  std::string owner, repo;
  if (!splitOwnerRepo(ownerRepo, owner, repo)) return Failf("%q is not an exact owner/repo locator", ownerRepo);
  if (number < 1) return Failf("pull-request number %d is not positive", number);
  const std::string path =
      Sprintf("/repos/%s/%s/pulls/%d", escapePathSegment(owner), escapePathSegment(repo), number);
  PullAnswer answer;
  MORVAK_ASSIGN_OR_RETURN(const std::string bytes, get(ctx, path, &answer));
  // A sha the answer leaves out stays empty, and fullCommit refuses that too.
  if (!fullCommit(answer.head.sha))
    return Failf("pull request %s#%d reports an incomplete head commit", ownerRepo, number);
  return Observed{answer.head.sha, sha256Hex(bytes)};
}

Result<Observed> forgejoVCS::BranchHead(const Context& ctx, std::string_view ownerRepo, std::string_view branch) {
  std::string owner, repo;
  if (!splitOwnerRepo(ownerRepo, owner, repo)) return Failf("%q is not an exact owner/repo locator", ownerRepo);
  if (!validBranchName(branch)) return Failf("%q is not a valid branch locator", branch);
  const std::string path = Sprintf("/repos/%s/%s/branches/%s", escapePathSegment(owner), escapePathSegment(repo),
                                   escapePathSegment(branch));
  BranchAnswer answer;
  MORVAK_ASSIGN_OR_RETURN(const std::string bytes, get(ctx, path, &answer));
  // The name is compared byte for byte: a request for "main" answered with "Main" fails even when
  // the id is a full commit.
  if (answer.name != branch || !fullCommit(answer.commit.id))
    return Failf("branch %s of %s reports an incomplete or different identity", branch, ownerRepo);
  return Observed{answer.commit.id, sha256Hex(bytes)};
}

Result<Observed> forgejoVCS::CommitStatus(const Context& ctx, std::string_view ownerRepo, std::string_view commit) {
  std::string owner, repo;
  if (!splitOwnerRepo(ownerRepo, owner, repo)) return Failf("%q is not an exact owner/repo locator", ownerRepo);
  if (!fullCommit(commit)) return Failf("%q is not a full commit id", commit);
  // commit needs no escaping, because fullCommit has limited it to hexadecimal characters.
  const std::string path =
      Sprintf("/repos/%s/%s/commits/%s/status", escapePathSegment(owner), escapePathSegment(repo), commit);
  StatusAnswer answer;
  MORVAK_ASSIGN_OR_RETURN(const std::string bytes, get(ctx, path, &answer));
  if (!commitStates().contains(answer.state))
    return Failf("commit %s of %s reports state %q, outside the closed set", commit, ownerRepo, answer.state);
  return Observed{answer.state, sha256Hex(bytes)};
}

}  // namespace morvak::observer
