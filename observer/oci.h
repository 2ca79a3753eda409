// The Registry reader over the manifest endpoint of the OCI Distribution
// API, with one bearer-token exchange after a 401 challenge.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "observer/registry.h"
#include "platform/http.h"

namespace morvak::observer {

// The Accept value of every manifest request.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json,application/vnd.oci.image.index.v1+json,"
    "application/vnd.docker.distribution.manifest.v2+json,"
    "application/vnd.docker.distribution.manifest.list.v2+json";

struct BearerChallenge {
  std::string realm;
  std::map<std::string, std::string> params;
};

// The challenge of a "Www-Authenticate" value that begins with exactly
// "Bearer ": split at every "," (quotes not honoured), each piece trimmed
// and cut at its first "=", quotes stripped from the value's ends. Nothing
// when no non-empty realm results. Linear in the text.
std::optional<BearerChallenge> parseBearerChallenge(std::string_view header);

// Each "/"-separated segment path-escaped, joined again with "/".
std::string escapeOCIRepository(std::string_view repository);

class ociRegistry final : public Registry {
 public:
  ociRegistry(std::string apiBase, std::string username, std::string secret, std::unique_ptr<http::Client> client)
      : apiBase_(std::move(apiBase)),
        username_(std::move(username)),
        secret_(std::move(secret)),
        client_(std::move(client)) {}

  Result<Observed> ManifestDigest(const Context& ctx, std::string_view repository, std::string_view tag) override;

 private:
  struct Answer {
    std::string body;
    http::Headers headers;
    int status = 0;
  };
  Result<Answer> get(const Context& ctx, const std::string& defaultScope, const std::string& path);
  Result<Answer> attempt(const Context& ctx, const std::string& path, const std::string& token);
  Result<std::string> exchangeToken(const Context& ctx, std::string_view challenge, const std::string& defaultScope);

  std::string apiBase_;
  std::string username_;
  std::string secret_;
  std::unique_ptr<http::Client> client_;
};

// Fails with "an oci registry observer needs a non-empty api base and
// secret"; drops one trailing "/" of the API base. The reader's client has
// the 30 s limit per request.
Result<std::unique_ptr<ociRegistry>> newOCIRegistry(std::string_view apiBase, std::string_view username,
                                                    std::string_view secret);
// The same with a given client, for tests.
Result<std::unique_ptr<ociRegistry>> newOCIRegistry(std::string_view apiBase, std::string_view username,
                                                    std::string_view secret, std::unique_ptr<http::Client> client);

}  // namespace morvak::observer
