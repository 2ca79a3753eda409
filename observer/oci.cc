/*
 * Reads a manifest by repository and tag and reports the SHA-256 of the bytes received as its
 * digest. ManifestDigest checks its arguments and builds the path, get sends it through attempt,
 * and on a 401 exchangeToken turns the challenge into a bearer token for a second attempt. The
 * token is not kept, so each ManifestDigest call starts again with the configured credentials.
 * Failures travel back as messages that name the API base, the realm or the path.
 */
#include "observer/oci.h"

#include <cstdint>

#include "observer/answers.h"
#include "platform/format.h"

namespace morvak::observer {
namespace {

// Returns a view into s, so it lives no longer than the caller's text. The npos check must come
// first: substr would throw on a start of npos when s is all blanks.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Strips any run of quotes at either end, paired or not, and leaves inner ones: ""r" q"" becomes
// r" q.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Form encoding of one name or value: a blank as "+", every byte but the
// unreserved ones as "%XX".
void QueryEscape(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // A plain char may be negative, and shifting it would index kHex out of range. As unsigned,
    // byte 0xC3 gives the digits at 12 and 3, "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::optional<BearerChallenge> parseBearerChallenge(std::string_view header) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = header.substr(kPrefix.size());
  BearerChallenge out;
  while (true) {
    const std::size_t comma = rest.find(',');
    // For the last piece comma is npos, and substr then takes the whole rest.
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    // Only the piece as a whole is trimmed, so a blank before "=" stays in the name: "realm =" is
    // not the realm but a parameter called "realm ".
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = TrimQuotes(piece.substr(eq + 1));
      if (name == "realm") {
        out.realm.assign(value);
      } else {
        out.params.insert_or_assign(std::string(name), std::string(value));
      }
    }
    // Must leave before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.realm.empty()) return std::nullopt;
  return out;
}

// Escaping the repository in one go would turn its separators into "%2F", so each segment is
// escaped alone: "a b/c%d" becomes "a%20b/c%25d".
std::string escapeOCIRepository(std::string_view repository) {
  std::string out;
  while (true) {
    const std::size_t slash = repository.find('/');
    out += escapePathSegment(repository.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    repository.remove_prefix(slash + 1);
  }
}

Result<std::unique_ptr<ociRegistry>> newOCIRegistry(std::string_view apiBase, std::string_view username,
                                                    std::string_view secret, std::unique_ptr<http::Client> client) {
  if (apiBase.empty() || secret.empty())
    return Failf("an oci registry observer needs a non-empty api base and secret");
  // Request paths begin with "/", so a base ending in one would produce "//v2/...".
  if (apiBase.back() == '/') apiBase.remove_suffix(1);
  return std::make_unique<ociRegistry>(std::string(apiBase), std::string(username), std::string(secret),
                                       std::move(client));
}

Result<std::unique_ptr<ociRegistry>> newOCIRegistry(std::string_view apiBase, std::string_view username,
                                                    std::string_view secret) {
  return newOCIRegistry(apiBase, username, secret, http::NewClient());
}

// The digest comes from the body itself; the Docker-Content-Digest header is only compared with
// it. A missing or empty header is accepted, but one that differs even in letter case is an error.
// Both arguments are checked before any request goes out.
Result<Observed> ociRegistry::ManifestDigest(const Context& ctx, std::string_view repository, std::string_view tag) {
  if (!validOCIRepository(repository)) return Failf("%q is not a valid oci repository name", repository);
  if (!validOCITag(tag)) return Failf("%q is not a valid oci tag", tag);
  const std::string path = "/v2/" + escapeOCIRepository(repository) + "/manifests/" + escapePathSegment(tag);
  // The scope carries the repository unescaped, while the path carries it escaped; exchangeToken
  // encodes the scope later.
  MORVAK_ASSIGN_OR_RETURN(const Answer answer, get(ctx, Sprintf("repository:%s:pull", repository), path));
  ManifestAnswer manifest;
  if (!readAnswer(answer.body, &manifest) || manifest.schemaVersion == 0)
    return Failf("%s did not answer a well-formed manifest for %s:%s", apiBase_, repository, tag);
  std::string evidence = sha256Hex(answer.body);
  std::string digest = "sha256:" + evidence;
  if (const auto reported = answer.headers.Get("Docker-Content-Digest"); reported && !reported->empty() &&
                                                                          *reported != digest)
    return Failf("%s reported digest %s for %s:%s, but its own bytes hash to %s", apiBase_, *reported, repository,
                 tag, digest);
  return Observed{std::move(digest), std::move(evidence)};
}

// Sends at most three requests: the first attempt, the token request and one retry. A second 401
// is not answered with another exchange but falls through to the status check and becomes an
// error.
Result<ociRegistry::Answer> ociRegistry::get(const Context& ctx, const std::string& defaultScope, const std::string& path) {
  MORVAK_ASSIGN_OR_RETURN(Answer answer, attempt(ctx, path, ""));
  if (answer.status == 401) {
    // A missing header becomes an empty challenge, which parseBearerChallenge refuses.
    const std::string challenge(answer.headers.Get("Www-Authenticate").value_or(""));
    auto token = exchangeToken(ctx, challenge, defaultScope);
    if (!token) return Failf("authenticating against %s: %w", apiBase_, token.error());
    MORVAK_ASSIGN_OR_RETURN(answer, attempt(ctx, path, *token));
  }
  if (answer.status < 200 || answer.status > 299) return Failf("%s answered %d for %s", apiBase_, answer.status, path);
  return answer;
}

// Picks one credential, in order: the exchanged token, Basic when a user name is set, otherwise
// the secret itself as a bearer token. An empty token marks the first attempt.
Result<ociRegistry::Answer> ociRegistry::attempt(const Context& ctx, const std::string& path, const std::string& token) {
  http::Request request;
  request.url = apiBase_ + path;
  MORVAK_TRY(http::ParseURL(request.url));
  request.headers.Add("Accept", std::string(kManifestAccept));
  if (!token.empty()) {
    request.headers.Add("Authorization", "Bearer " + token);
  } else if (!username_.empty()) {
    request.headers.Add("Authorization", http::BasicAuthorization(username_, secret_));
  } else {
    request.headers.Add("Authorization", "Bearer " + secret_);
  }
  MORVAK_ASSIGN_OR_RETURN(auto response, fetchAnswer(*client_, ctx, std::move(request), path));
  return Answer{std::move(response.body), std::move(response.headers), response.status};
}

Result<std::string> ociRegistry::exchangeToken(const Context& ctx, std::string_view challengeText, const std::string& defaultScope) {
  auto challenge = parseBearerChallenge(challengeText);
  if (!challenge) return Failf("no bearer challenge in the answer: %q", challengeText);
  std::map<std::string, std::string> params = std::move(challenge->params);
  // A non-empty scope named by the registry wins; the default fills in only for an absent or empty
  // one.
  if (auto it = params.find("scope"); (it == params.end() || it->second.empty()) && !defaultScope.empty())
    params.insert_or_assign("scope", defaultScope);
  std::string url = challenge->realm;
  if (!params.empty()) {
    url.push_back('?');
    bool first = true;
    for (const auto& [name, value] : params) {  // std::map: ascending byte order
      if (!first) url.push_back('&');
      first = false;
      QueryEscape(name, url);
      url.push_back('=');
      QueryEscape(value, url);
    }
  }
  MORVAK_TRY(http::ParseURL(url));
  http::Request request;
  request.url = url;
  if (!username_.empty()) request.headers.Add("Authorization", http::BasicAuthorization(username_, secret_));
  // This cap has to lie above kMaxAnswerBytes, or the size check below could never see an
  // oversized body.
  request.body_cap = kAnswerReadCap;
  auto response = client_->Get(ctx, request);
  const std::string& realm = challenge->realm;
  if (!response) return Failf("requesting a token from %s: %w", realm, response.error());
  if (response->body_error) return Fail(*response->body_error);
  if (response->body.size() > kMaxAnswerBytes)
    return Failf("the token answer from %s exceeds %d bytes", realm, kMaxAnswerBytes);
  if (response->status < 200 || response->status > 299)
    return Failf("%s answered %d for a token request", realm, response->status);
  TokenAnswer answer;
  if (auto decoded = readAnswer(response->body, &answer); !decoded)
    return Failf("decoding the token answer from %s: %w", realm, decoded.error());
  // An empty "token" counts as absent, so "access_token" gets its turn.
  if (!answer.token.empty()) return answer.token;
  if (!answer.access_token.empty()) return answer.access_token;
  return Failf("%s answered no usable token", realm);
}

}  // namespace morvak::observer
