/*
 * Performs a GET over libcurl one hop at a time and answers the URL questions that decide where a
 * credential may go. Get fixes one deadline, checks the header fields, loads libcurl and then
 * calls Once until a hop is not a redirect. During a hop libcurl calls back into a Hop, which
 * collects the answer and notes why a transfer was stopped. Once hands the redirect target and a
 * body failure to Get through members of the client, so two calls of Get on one client must not
 * overlap.
 */
#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "platform/crypto_library.h"
#include "platform/curl_internal.h"
#include "platform/format.h"

namespace morvak::http {
namespace {

using curl_internal::EqualFoldASCII;
using curl_internal::curl;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 0x7F: as a negative char they would be outside what
  // std::tolower accepts.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Owns one libcurl URL handle for a scope. h is null when it could not be made, so users test it
// first, and libcurl must be loaded before one is constructed.
struct UrlHandle {
  CURLU* h = curl().url();
  ~UrlHandle() { curl().url_cleanup(h); }
};

// Where an absolute URL sends a request: its scheme, host and port (the
// scheme's own when the URL names none), lower-cased; or nothing.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> OriginOf(std::string_view url) {
  UrlHandle u;
  const std::string text(url);
  if (u.h == nullptr || curl().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Origin out;
  for (const auto& [part, field] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host},
                                    std::pair{CURLUPART_PORT, &out.port}}) {
    char* value = nullptr;
    if (curl().url_get(u.h, part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
      return std::nullopt;
    *field = LowerASCII(value);
    // The string was allocated by libcurl, so it goes back through libcurl's own free.
    curl().free(value);
  }
  return out;
}

// The fields that carry a credential.
bool IsCredentialHeader(std::string_view name) {
  for (const std::string_view c : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (EqualFoldASCII(name, c)) return true;
  }
  return false;
}

// Other 3xx statuses, 304 for one, are not followed and reach the caller as ordinary answers.
bool IsRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// What one hop's callbacks collect (curl_internal::OnHeader and OnBody).
struct Hop final : curl_internal::Transfer {
  bool redirect = false;    // the final status is a redirect with a Location
  // Borrowed, like clock: both must outlive the transfer, during which OnProgress reads them.
  const Context* ctx = nullptr;
  std::optional<Error> ctx_error;  // why the context stopped the transfer
  const Clock* clock = nullptr;
  // The end of the whole Get, the same moment for every hop.
  Clock::TimePoint deadline;
  bool limit_passed = false;  // the time limit stopped the transfer

  bool HeadDone() override {
    redirect = IsRedirectStatus(status) && headers.Get("Location").has_value();
    // A announced length sizes the body once (never past the cap).
    if (const auto length = headers.Get("Content-Length"); length && !redirect) {
      // The length must be a number to its last character; otherwise nothing is reserved and the
      // body grows as it arrives. With a cap of 1048577, an announced 8388608 reserves 1048577.
      // Under a huge cap reserve can throw, which Get passes on after libcurl has returned.
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) body.reserve(std::min(n, cap));
    }
    return true;
  }
  // A redirect's own body is never read.
  bool WantsBody() const override { return !redirect; }
};

// Called by libcurl during the transfer, also while nothing arrives (then
// about once a second): a non-zero return aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* hop = static_cast<Hop*>(user);
  // An exception leaving this noexcept function would end the process, so the work runs inside
  // Guarded. The context is asked before the clock: when both have run out, the context's error is
  // the one reported.
  return curl_internal::Guarded(hop, 1, [&] {
    Status err = hop->ctx->Err();
    if (!err) {
      hop->ctx_error = std::move(err).error();
      return 1;
    }
    // Reaching the deadline exactly counts as passed, as it does in Once.
    if (hop->clock->Now() < hop->deadline) return 0;
    hop->limit_passed = true;
    return 1;
  });
}

// Also finds NUL, hence the explicit length 3. A CR or LF would begin another header line, and a
// NUL would cut the line short when it is handed to libcurl as a C string.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

class CurlClient final : public Client {
 public:
  // libcurl is loaded at the first request, not here: a verb may build a
  // client it never asks.
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {}

  Result<Response> Get(const Context& ctx, const Request& request) override {
    // Taken before anything else, so loading libcurl counts against the limit too.
    const auto deadline = clock().Now() + options_.time_limit;
    for (const auto& [name, value] : request.headers.fields()) {
      // The message quotes the field's name and leaves out its value, which may be a credential.
      if (HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos || name.empty())
        return Failf("GET %q: header %q holds a character a header cannot carry", request.url, name);
    }
    MORVAK_TRY(curl_internal::Load());
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
      // The comparison is with the first URL, not the previous hop. On a path from host A to B and
      // back to A, the credential is left out at B and sent again at A.
      const bool keep_credentials = redirects == 0 || CredentialsFollow(request.url, url);
      MORVAK_ASSIGN_OR_RETURN(auto hop, Once(ctx, url, request, keep_credentials, deadline));
      if (!hop.redirect) {
        Response out;
        out.status = static_cast<int>(hop.status);
        out.headers = std::move(hop.headers);
        out.body = std::move(hop.body);
        // Moving from an optional leaves it engaged; the reset at the start of Once clears it for
        // the next hop.
        out.body_error = std::move(hop_error_);
        return out;
      }
      // Tested after the hop has run, so a Get makes at most eleven requests: the first and ten
      // redirects.
      if (redirects == kMaxRedirects) return Failf("GET %q: stopped after %d redirects", request.url, kMaxRedirects);
      url = std::move(next_url_);
    }
  }

 private:
  // Runs one request on a fresh handle. A failure before the head, or on a redirect, is returned
  // as the error. Once a final head has arrived, the failure goes into hop_error_ and the hop is
  // returned with the body read so far.
  Result<Hop> Once(const Context& ctx, const std::string& url, const Request& request, bool keep_credentials,
                   Clock::TimePoint deadline) {
    hop_error_.reset();
    next_url_.clear();
    if (Status err = ctx.Err(); !err) return Failf("GET %q: %w", url, err.error());
    // Rounded down to whole milliseconds, so 0.9 ms left counts as none. A zero must not reach
    // libcurl, which takes a timeout of 0 as no limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock().Now());
    if (left.count() <= 0) return Failf("GET %q: time limit of %dms reached", url, options_.time_limit.count());
    curl_internal::Easy e;
    if (e.h == nullptr) return Failf("GET %q: the HTTP library cannot start a transfer", url);
    bool has_accept = false;
    for (const auto& [name, value] : request.headers.fields()) {
      if (!keep_credentials && IsCredentialHeader(name)) continue;
      if (EqualFoldASCII(name, "Accept")) has_accept = true;
      // "Name;" is how libcurl sends a field with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      e.list = curl().slist_append(e.list, line.c_str());
    }
    // Without this libcurl adds "Accept: */*".
    if (!has_accept) e.list = curl().slist_append(e.list, "Accept:");
    curl_slist* resolve = nullptr;
    for (const auto& r : options_.resolve) resolve = curl().slist_append(resolve, r.c_str());
    // The callbacks write into hop and errbuf while easy_perform runs, so both must stay in place
    // until it returns.
    Hop hop;
    hop.cap = request.body_cap;
    hop.ctx = &ctx;
    hop.clock = &clock();
    hop.deadline = deadline;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const long limit = static_cast<long>(left.count());
    // OnProgress casts its pointer straight back to Hop, so progress_data has to be the Hop
    // itself; the header and body callbacks work on its Transfer base.
    curl_internal::SetTransferOptions(e.h, {.url = url.c_str(),
                                            .headers = e.list,
                                            .connect_limit_ms = limit,
                                            .request_limit_ms = limit,
                                            .transfer = &hop,
                                            .progress = &OnProgress,
                                            .progress_data = &hop,
                                            .error_buffer = errbuf,
                                            .resolve = resolve});
    const CURLcode rc = curl().easy_perform(e.h);
    // Released after the transfer that reads it, and before RethrowCaught, which may leave by an
    // exception.
    curl().slist_free_all(resolve);
    // Comes before rc is judged: a throwing callback also ends as CURLE_WRITE_ERROR and would
    // otherwise be reported as a transfer failure, or pass for a stop of our own.
    curl_internal::RethrowCaught(hop);
    const std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl().easy_strerror(rc));
    // Refusing further bytes makes libcurl report a write error. After a full cap or on a redirect
    // that is the intended end, not a failure.
    const bool stopped_by_us = rc == CURLE_WRITE_ERROR && (hop.capped || hop.redirect);
    if (rc == CURLE_ABORTED_BY_CALLBACK && hop.ctx_error) {
      if (!hop.head_done || hop.redirect) return Failf("GET %q: %w", url, *hop.ctx_error);
      hop_error_ = Errorf("GET %q: %w", url, *hop.ctx_error);
    } else if (rc != CURLE_OK && !stopped_by_us) {
      // libcurl's timer and OnProgress's clock can each end the transfer; both give the same
      // message, which names the configured limit and not the time this hop had left.
      const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && hop.limit_passed);
      const std::string why = timed_out
                                  ? Sprintf("time limit of %dms reached", options_.time_limit.count())
                                  : reason;
      if (!hop.head_done || hop.redirect) return Failf("GET %q: %s", url, why);
      hop_error_ = Errorf("GET %q: %s", url, why);
    }
    if (!hop.head_done) return Failf("GET %q: the answer ended before its head", url);
    if (hop.redirect) {
      // The Location resolved against this hop's URL, as a browser would.
      UrlHandle u;
      const std::string location(*hop.headers.Get("Location"));
      char* next = nullptr;
      if (u.h == nullptr || curl().url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
          curl().url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
          curl().url_get(u.h, CURLUPART_URL, &next, 0) != CURLUE_OK)
        return Failf("GET %q: answered %d with Location %q, which is not a URL", url, hop.status, location);
      next_url_ = next;
      curl().free(next);
    }
    return hop;
  }

  const Clock& clock() const { return options_.clock != nullptr ? *options_.clock : SystemClock(); }

  ClientOptions options_;
  // Set by Once when a final answer's head came but its body broke off; Get moves it into
  // body_error.
  std::optional<Error> hop_error_;
  // The absolute URL of the next hop, filled by Once when the hop redirects.
  std::string next_url_;
};

}  // namespace

// The view points into fields_ and is good until the fields change or go away. A field that is
// present but empty gives an empty view, not nothing.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldASCII(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::unique_ptr<Client> NewClient(ClientOptions options) { return std::make_unique<CurlClient>(std::move(options)); }

Status ParseURL(std::string_view url) {
  MORVAK_TRY(curl_internal::Load());
  UrlHandle u;
  if (u.h == nullptr) return Failf("parse %q: out of memory", url);
  const std::string text(url);
  if (text.find('\0') != std::string::npos) return Failf("parse %q: a URL cannot hold a NUL byte", url);
  if (const CURLUcode rc = curl().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return Failf("parse %q: %s", url, curl().url_strerror(rc));
  return {};
}

std::string BasicAuthorization(std::string_view user, std::string_view secret) {
  const std::string plain = std::string(user) + ":" + std::string(secret);
  // Base64 turns three bytes, or a started three, into four characters, and EVP_EncodeBlock adds a
  // NUL it does not count. "Aladdin:open sesame" is 19 bytes: 4 * 7 + 1 makes 29, n comes back as
  // 28, and the resize drops the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = Crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

bool CredentialsFollow(std::string_view first, std::string_view next) {
  // Without libcurl no URL can be parsed, and no credential follows.
  if (!curl_internal::Load()) return false;
  const std::optional<Origin> from = OriginOf(first);
  const std::optional<Origin> to = OriginOf(next);
  // The new host is passed first. The other way round, a parent domain would receive its
  // subdomain's credential.
  return from && to && to->scheme == from->scheme && to->port == from->port &&
         IsDomainOrSubdomain(to->host, from->host);
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (EqualFoldASCII(host, parent)) return true;
  // An IPv6 literal is never a subdomain of anything.
  if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos) return false;
  // Keeps the index below from wrapping and asks for at least one character before the dot, so
  // ".example.test" is no subdomain. With an empty parent, a host ending in a dot would match.
  if (host.size() <= parent.size() + 1 || parent.empty()) return false;
  // "badexample.test" has 15 characters and "example.test" 12, so index 2 is looked at; it holds a
  // 'd', and the host is refused.
  return host[host.size() - parent.size() - 1] == '.' &&
         EqualFoldASCII(host.substr(host.size() - parent.size()), parent);
}

}  // namespace morvak::http
