// The HTTP client the observers read outside services with: GET only, one
// time limit per request covering connecting, every redirect and the whole
// body, redirects followed here rather than by libcurl so that the
// credential rule is ours, and every body read through a byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::http {

// Header fields in the order they were sent or received; names keep their
// letter case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the named field, matched without regard to ASCII
  // letter case, or nothing when the field is absent.
  std::optional<std::string_view> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string url;
  // Sent as given, in this order, and nothing else beside Host: no Accept,
  // User-Agent or Accept-Encoding of the library's own. The credential
  // fields ("Authorization", "Cookie" and the like) are dropped from every
  // hop that CredentialsFollow refuses.
  Headers headers;
  // At most this many body bytes are read; the transfer stops once more
  // would arrive, so a body of more than body_cap bytes reads as exactly
  // body_cap bytes and the caller tells an oversized answer by its length.
  std::size_t body_cap = 0;
};

struct Response {
  int status = 0;
  // The final hop's header fields only.
  Headers headers;
  // At most the request's body_cap bytes, as received (never decompressed:
  // no compression is asked for).
  std::string body;
  // Set when the answer's head arrived but reading its body then failed
  // (the connection broke, the time limit passed); body then holds what
  // came before.
  std::optional<Error> body_error;
};

// The one operation. Implementations must be usable one request at a time
// from one thread.
class Client {
 public:
  virtual ~Client() = default;
  // Follows redirects (301, 302, 303, 307 and 308 with a Location) itself,
  // at most kMaxRedirects of them. A failure before the final answer's head
  // arrived (no connection, TLS, the time limit, too many redirects, a
  // header value holding a line break) is the error. ctx is consulted before
  // every hop and while one runs; a failure it causes has ctx.Err() as its
  // cause, so its kind can be found.
  virtual Result<Response> Get(const Context& ctx, const Request& request) = 0;
};

inline constexpr int kMaxRedirects = 10;
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{30000};

struct ClientOptions {
  // The limit of one Get, whole: connecting, every redirect, every body.
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
  // Test only: "host:port:address" entries that resolve names without DNS,
  // so tests can reach 127.0.0.1 under several host names.
  std::vector<std::string> resolve;
  // Test only: the clock time_limit is measured on, so that a test can make
  // it pass; null: the system's steady clock. libcurl's own timer ends a
  // transfer at time_limit of real time in any case.
  const Clock* clock = nullptr;
};

// The libcurl client: system trusted roots, proxies from the standard
// environment variables, http and https only.
std::unique_ptr<Client> NewClient(ClientOptions options = {});

// Checks that url is an absolute http or https URL with a host, as the
// client will parse it; the failure names the URL and the parser's reason.
Status ParseURL(std::string_view url);

// The "Authorization" value of HTTP Basic authentication (RFC 7617).
std::string BasicAuthorization(std::string_view user, std::string_view secret);

// True when a redirect from the first request's URL to next may carry the
// credential fields: next's host is the first host or one of its
// subdomains, and its scheme and port (the scheme's own when none is
// written) are the first URL's, so that a credential never reaches another
// service on the same machine, nor travels in the clear after https.
bool CredentialsFollow(std::string_view first, std::string_view next);

// True when host is parent or ends in "." + parent (ASCII letter case
// ignored); an address literal matches only itself.
bool IsDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace morvak::http
