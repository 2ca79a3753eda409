/*
 * Sends signed S3 requests over libcurl and turns the answers into values or typed error chains.
 * NewClient loads libcurl and the XML module, checks the endpoint URL and builds a CurlClient; the
 * module's functions sit behind a process-wide pointer, so parsing relies on that load having come
 * first. Each operation sets up a Transfer and passes it to Perform, which signs, runs the
 * transfer and sorts the outcome, while the callbacks work on that same Transfer. StatusOf, CodeOf
 * and IsNoSuchKeyOrBucket read back the kinds that AnswerFailure put on the chain.
 */
#include "platform/s3_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "platform/curl_internal.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/s3_xml/s3_xml.h"
#include "platform/sha256.h"

namespace morvak::s3 {
namespace {

// An Error document or a version listing larger than these is not read on.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr std::size_t kListBodyCap = 16 * 1024 * 1024;

using curl_internal::curl;

// What one transfer's callbacks see and collect (curl_internal::OnHeader and
// OnBody, and the upload and progress callbacks below).
struct Transfer final : curl_internal::Transfer {
  // Set by Perform just before the transfer starts, since OnProgress reads it without a null
  // check.
  const Context* ctx = nullptr;
  // The context's failure as OnProgress saw it; Perform reports this in place of libcurl's bare
  // abort code.
  std::optional<Error> ctx_error;
  // The answer is a failure (3xx and up): its body is an Error document.
  bool error_answer = false;
  const std::function<bool(const std::optional<std::string>&)>* read_body = nullptr;
  // read_body said no: the head is kept, and the stop that follows does not count as a failure.
  bool declined = false;
  // What is still to be sent. OnUpload trims it from the front, so its length is the upload size
  // only before the transfer starts.
  std::string_view upload;

  std::optional<std::string> Header(std::string_view name) const {
    const auto v = headers.Get(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

  // Decides from the head what becomes of the body. A failure answer swaps the operation's cap for
  // kErrorBodyCap, so that a GetObject with a tiny body_cap still gets its Error document, and
  // read_body is not asked. Otherwise read_body may turn the body down on the version id alone.
  bool HeadDone() override {
    error_answer = status >= 300;
    if (error_answer) {
      cap = kErrorBodyCap;
    } else if (read_body != nullptr && !(*read_body)(Header("x-amz-version-id"))) {
      declined = true;
      return false;
    }
    return true;
  }
};

// Gives libcurl the next piece of the body: 10 bytes with room for 4 go as 4, 4 and 2, and a
// further call would give 0, the end of the upload.
std::size_t OnUpload(char* buffer, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = std::min(size * n, t->upload.size());
  std::memcpy(buffer, t->upload.data(), len);
  t->upload.remove_prefix(len);
  return len;
}

// Also called while nothing arrives (about once a second): a non-zero
// return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // An exception must not unwind through libcurl's C frames; Perform calls RethrowCaught once the
  // transfer is over.
  return curl_internal::Guarded(t, 1, [&] {
    Status err = t->ctx->Err();
    if (err) return 0;
    t->ctx_error = std::move(err).error();
    return 1;
  });
}

// The failure for an answer: status always, code when the Error document
// had one, the typed not-found failure for NoSuchKey and NoSuchBucket, and
// below them what broke the transfer, if anything.
Error AnswerFailure(std::string text, long status, const std::optional<std::string>& code,
                    std::optional<Error> below) {
  // Built from the innermost cause outwards. A 404 with NoSuchKey gives, from the top: the text
  // with kind 404 in kStatusDomain, NoSuchKey in kCodeDomain, NoSuchKey in kMissingDomain, then
  // below if there is one. Each domain has a link of its own, so the three lookup functions can
  // each find theirs.
  std::optional<Error> chain = std::move(below);
  if (code) {
    if (*code == "NoSuchKey" || *code == "NoSuchBucket") {
      Error missing = Error(*code).WithKind(kMissingDomain, *code);
      if (chain) missing = std::move(missing).WithCause(*std::move(chain));
      chain = std::move(missing);
    }
    Error coded = Error(*code).WithKind(kCodeDomain, *code);
    if (chain) coded = std::move(coded).WithCause(*std::move(chain));
    chain = std::move(coded);
  }
  Error top = Error(std::move(text)).WithKind(kStatusDomain, std::to_string(status));
  if (chain) top = std::move(top).WithCause(*std::move(chain));
  return top;
}

// The XML reader, loaded with the client (platform/s3_xml/s3_xml.h).
struct XmlReader {
  xml::ReadFn read_error;
  xml::ReadFn read_listing;
};

Result<const XmlReader*> LoadXmlOnce() {
  // Beside the running program, as the build places it.
  std::string path(PATH_MAX, '\0');
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // is refused as possibly cut.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    return Failf("the XML library cannot be loaded: the running program's path is unknown");
  }
  path.resize(static_cast<std::size_t>(n));
  // Keeps the directory with its slash: /opt/bin/tool becomes /opt/bin/, ready for the module's
  // name.
  path.resize(path.rfind('/') + 1);
  path += xml::kModuleName;
  // Never closed: the functions are used until the process ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Failf("the XML library cannot be loaded: %s", ::dlerror());
  // The version first: a reader of another interface is never called.
  void* interface = ::dlsym(handle, xml::kInterfaceSymbol);
  if (interface == nullptr) return Failf("the XML library cannot be loaded: %s", ::dlerror());
  if (const int version = reinterpret_cast<xml::InterfaceFn>(interface)(); version != xml::kInterfaceVersion) {
    return Failf("the XML library cannot be loaded: %s has interface version %d, this program reads %d", path, version,
                 xml::kInterfaceVersion);
  }
  // Static, because the pointer returned is used for the rest of the process.
  static XmlReader reader;
  void* read_error = ::dlsym(handle, xml::kReadErrorSymbol);
  // Skipped when the first lookup failed, so that dlerror below still speaks of that symbol.
  void* read_listing = read_error == nullptr ? nullptr : ::dlsym(handle, xml::kReadListingSymbol);
  if (read_listing == nullptr) return Failf("the XML library cannot be loaded: %s", ::dlerror());
  reader.read_error = reinterpret_cast<xml::ReadFn>(read_error);
  reader.read_listing = reinterpret_cast<xml::ReadFn>(read_listing);
  return &reader;
}

// Null until LoadXml has succeeded. The parse functions use it unchecked, which holds because
// NewClient makes a CurlClient only after that load.
const XmlReader* xmlReader = nullptr;

Result<const XmlReader*> LoadXml() {
  // The initializer runs once even when several threads make clients at the same time. A failed
  // load is kept as well: later calls return the same error without another attempt.
  static const Result<const XmlReader*> once = [] {
    Result<const XmlReader*> reader = LoadXmlOnce();
    if (reader) xmlReader = *reader;
    return reader;
  }();
  return once;
}

// Ends a reading of the XML reader on this side of its C interface: an
// exception a sink caught goes on from here, and the reader's own
// allocation failure becomes one, so that either is refused as any other
// allocation failure of the program is.
void rethrowAcross(int outcome, const std::exception_ptr& caught) {
  // Tested first: the sink's exception is what stopped the reading, whatever outcome the reader
  // then reports.
  if (caught) std::rethrow_exception(caught);
  if (outcome == xml::kOutOfMemory) throw std::bad_alloc();
}

struct ErrorDocument {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::exception_ptr caught;
};

// The lambda captures nothing, so it converts to the plain function pointer the reader takes, and
// out travels as its context. A field other than kErrorCode is taken as the message, and a
// repeated field replaces the earlier one.
ErrorDocument ParseErrorDocument(const std::string& body) {
  ErrorDocument out;
  const int outcome = xmlReader->read_error(
      body.data(), body.size(), &out, [](void* context, int field, const char* text, std::size_t size) noexcept {
        auto* doc = static_cast<ErrorDocument*>(context);
        try {
          (field == xml::kErrorCode ? doc->code : doc->message) = std::string(text, size);
        } catch (...) {
          doc->caught = std::current_exception();
          return static_cast<int>(xml::kStopped);
        }
        return static_cast<int>(xml::kRead);
      });
  rethrowAcross(outcome, out.caught);
  // A document the reader failed on tells nothing.
  if (outcome != xml::kRead) return {};
  // An empty code counts as none; otherwise AnswerFailure would add a link with an empty kind.
  if (out.code && out.code->empty()) out.code.reset();
  return out;
}

// What the reader handed over of a version listing.
struct ListingFields {
  std::optional<std::string> malformed;
  bool root = false;
  ListVersionsPage page;
  // The entry the next Key and VersionId belong to.
  ListEntry* entry = nullptr;
  // Kept as text until the whole document is read; ParseListing then judges it.
  std::optional<std::string> is_truncated;
  std::exception_ptr caught;
};

// The order of the fields matters: kVersion or kDeleteMarker appends an empty entry, and the key
// and version id that follow fill it. Version, key a, delete marker, key b thus give one version a
// and one delete marker b. The reader must announce an entry before its key or version id, since
// entry is null until then.
void takeListingField(ListingFields& f, int field, std::string value) {
  switch (field) {
    case xml::kMalformed: f.malformed = std::move(value); break;
    case xml::kListingRoot: f.root = true; break;
    // Appending may move the entries already there, but entry is pointed at the new one in the
    // same step, so no stale pointer is used.
    case xml::kVersion: f.entry = &f.page.versions.emplace_back(); break;
    case xml::kDeleteMarker: f.entry = &f.page.delete_markers.emplace_back(); break;
    case xml::kEntryKey: f.entry->key = std::move(value); break;
    case xml::kEntryVersionId: f.entry->version_id = std::move(value); break;
    case xml::kIsTruncated: f.is_truncated = std::move(value); break;
    case xml::kNextKeyMarker: f.page.next_key_marker = std::move(value); break;
    case xml::kNextVersionIdMarker: f.page.next_version_id_marker = std::move(value); break;
    // An unknown field changes nothing, and the reading goes on.
    default: break;
  }
}

// Nothing on a document that is not a version listing.
std::optional<ListVersionsPage> ParseListing(const std::string& body, std::string* why) {
  ListingFields fields;
  const int outcome = xmlReader->read_listing(
      body.data(), body.size(), &fields, [](void* context, int field, const char* text, std::size_t size) noexcept {
        auto* f = static_cast<ListingFields*>(context);
        try {
          takeListingField(*f, field, std::string(text, size));
        } catch (...) {
          f->caught = std::current_exception();
          return static_cast<int>(xml::kStopped);
        }
        return static_cast<int>(xml::kRead);
      });
  rethrowAcross(outcome, fields.caught);
  // The checks run from the reader's own failure to the content, so that why names the most basic
  // cause. After a failed reading the fields may be half filled and are not looked at.
  if (outcome != xml::kRead) {
    *why = "the XML reader failed";
    return std::nullopt;
  }
  if (fields.malformed) {
    *why = *fields.malformed;
    return std::nullopt;
  }
  if (!fields.root) {
    *why = "no ListVersionsResult element";
    return std::nullopt;
  }
  ListVersionsPage& page = fields.page;
  // A listing without IsTruncated keeps the page's default. Any spelling but these two, such as
  // TRUE, refuses the whole page.
  if (const auto& truncated = fields.is_truncated) {
    if (*truncated == "true") {
      page.is_truncated = true;
    } else if (*truncated == "false") {
      page.is_truncated = false;
    } else {
      *why = Sprintf("IsTruncated is %q", *truncated);
      return std::nullopt;
    }
  }
  // page is a reference into fields, so without the move every entry would be copied.
  return std::move(page);
}

// The same host string is signed as the Host field and put into the request's URL, which keeps the
// two alike.
struct Endpoint {
  std::string scheme;
  std::string host;  // with ":port" when the URL names one
  std::string base;  // the URL's path without its trailing "/"
};

// Each call blocks until its transfer is over and collects the answer in a Transfer of its own.
class CurlClient final : public Client {
 public:
  CurlClient(Options options, Endpoint endpoint)
      : options_(std::move(options)),
        endpoint_(std::move(endpoint)),
        signer_(options_.credentials, options_.region, "s3") {}

  Result<PutObjectAnswer> PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                    std::string_view body) override {
    Transfer t;
    t.upload = body;
    // Only the head of a good answer is used, so a body that hits this cap still leaves the PUT a
    // success.
    t.cap = kErrorBodyCap;
    const std::string path = ObjectPath(bucket, key);
    // body is hashed for the signature first and sent from the same memory afterwards, so its
    // bytes must stay as they are until Perform returns.
    MORVAK_TRY(Perform(ctx, "PUT", path, "", Sha256Hex(body), t));
    return PutObjectAnswer{t.Header("x-amz-version-id")};
  }

  Result<ListVersionsPage> ListObjectVersions(const Context& ctx, std::string_view bucket, std::string_view prefix,
                                              const std::optional<std::string>& key_marker,
                                              const std::optional<std::string>& version_id_marker) override {
    // versions has no value: its presence alone asks S3 for versions instead of current objects.
    std::vector<std::pair<std::string, std::string>> params = {{"prefix", std::string(prefix)}, {"versions", ""}};
    // To go on after a truncated page, the caller passes that page's next_key_marker and
    // next_version_id_marker here.
    if (key_marker) params.emplace_back("key-marker", *key_marker);
    if (version_id_marker) params.emplace_back("version-id-marker", *version_id_marker);
    Transfer t;
    t.cap = kListBodyCap;
    const std::string path = endpoint_.base + "/" + sigv4::EncodePath(bucket);
    MORVAK_TRY(Perform(ctx, "GET", path, sigv4::CanonicalQuery(std::move(params)), kEmptyHash, t));
    // A listing cut at the cap is no whole document, so it is refused for its size here and not as
    // malformed below.
    if (t.capped) {
      return Fail(AnswerFailure(Sprintf("GET %s: version listing exceeds %d bytes", path, kListBodyCap), t.status,
                                std::nullopt, std::nullopt));
    }
    std::string why;
    auto page = ParseListing(t.body, &why);
    if (!page) {
      // StatusOf gives a success status such as 200 for this failure: the server answered, but its
      // listing was unusable.
      return Fail(AnswerFailure(Sprintf("GET %s: malformed version listing: %s", path, why), t.status, std::nullopt,
                                std::nullopt));
    }
    return *std::move(page);
  }

  Result<GetObjectAnswer> GetObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                    std::string_view version_id, std::size_t body_cap,
                                    const std::function<bool(const std::optional<std::string>&)>& read_body) override {
    Transfer t;
    t.cap = body_cap;
    t.read_body = &read_body;
    GetObjectAnswer out;
    const std::string path = ObjectPath(bucket, key);
    // With body_error given, a body that breaks after a good head still yields an answer: the
    // version id and the bytes that arrived are returned beside the failure, so callers must look
    // at body_error before they rely on body.
    MORVAK_TRY(Perform(ctx, "GET", path, sigv4::CanonicalQuery({{"versionId", std::string(version_id)}}), kEmptyHash,
                       t, &out.body_error));
    out.version_id = t.Header("x-amz-version-id");
    // Stays true for an empty or broken body; only a refusal by read_body makes it false.
    out.body_read = !t.declined;
    out.body = std::move(t.body);
    return out;
  }

 private:
  static constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  // With base /store, bucket b and key k this is /store/b/k; with an empty base it is /b/k.
  std::string ObjectPath(std::string_view bucket, std::string_view key) const {
    return endpoint_.base + "/" + sigv4::EncodePath(bucket) + "/" + sigv4::EncodePath(key);
  }

  // A passed time limit reads as a passed deadline, so that callers treat
  // it as they treat their own.
  Error LimitPassed() const {
    // libcurl gives one code for either limit, so the text names both.
    return Errorf("time limit of %dms to connect or %dms for the request passed", options_.connect_limit.count(),
                  options_.request_limit.count())
        .WithKind(kContextDomain, kDeadlineExceeded);
  }

  // One request. A failure before an answer's head is a plain failure (or
  // the context's, or the time limit's); an answer of 3xx and up is an
  // AnswerFailure. When body_error is given, a 2xx answer whose body broke
  // is returned with the failure there instead.
  Status Perform(const Context& ctx, const char* method, const std::string& path, const std::string& query,
                 const std::string& payload_hash, Transfer& t, std::optional<Error>* body_error = nullptr) {
    const std::string where = Sprintf("%s %s", method, path);
    // A context that has already ended fails here, before anything is signed or sent.
    if (Status err = ctx.Err(); !err) return Failf("%s: %w", where, err.error());
    const auto signed_at = options_.now ? options_.now() : std::chrono::system_clock::now();
    sigv4::Request request{method, path, query, {{"Host", endpoint_.host}}, payload_hash};
    const auto fields = signer_.Sign(std::move(request), sigv4::AmzDate(signed_at));
    curl_internal::Easy e;
    if (e.h == nullptr) return Failf("%s: the HTTP library cannot start a transfer", where);
    // libcurl copies each line, so the temporary string may go at the end of the statement.
    for (const auto& [name, value] : fields) e.list = curl().slist_append(e.list, (name + ": " + value).c_str());
    // None of libcurl's own: no Accept, no Expect: 100-continue on uploads.
    e.list = curl().slist_append(e.list, "Accept:");
    e.list = curl().slist_append(e.list, "Expect:");
    // Uses the very path and query that were signed: a difference between them, even in the
    // escaping, would make S3 reject the signature.
    const std::string url = endpoint_.scheme + "://" + endpoint_.host + path + (query.empty() ? "" : "?" + query);
    t.ctx = &ctx;
    // Zeroed, so that an empty text after the transfer shows libcurl wrote none and easy_strerror
    // has to serve.
    char errbuf[CURL_ERROR_SIZE] = {0};
    const bool put = std::strcmp(method, "PUT") == 0;
    curl_internal::SetTransferOptions(e.h, {.url = url.c_str(),
                                            .headers = e.list,
                                            .connect_limit_ms = static_cast<long>(options_.connect_limit.count()),
                                            .request_limit_ms = static_cast<long>(options_.request_limit.count()),
                                            .transfer = &t,
                                            .progress = &OnProgress,
                                            .progress_data = &t,
                                            .error_buffer = errbuf,
                                            .upload_read = put ? &OnUpload : nullptr,
                                            .upload_data = &t,
                                            .upload_size = static_cast<curl_off_t>(t.upload.size()),
                                            // One attempt on a connection of its own: a reused
                                            // connection that the server had closed makes
                                            // libcurl send the request a second time.
                                            .fresh_connection = true});
    const CURLcode rc = curl().easy_perform(e.h);
    curl_internal::RethrowCaught(t);

    std::optional<Error> broke;
    // A callback that stops the body makes libcurl report a write error. The flags tell a stop at
    // the cap or a declined body from a real failure; such a stop leaves broke empty.
    const bool stopped_by_us = rc == CURLE_WRITE_ERROR && (t.capped || t.declined);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.ctx_error) {
      broke = *t.ctx_error;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      broke = LimitPassed();
    } else if (rc != CURLE_OK && !stopped_by_us) {
      broke = Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl().easy_strerror(rc)));
    }
    // Without a head there is no status to report. Wrapping broke keeps its kind in the chain, so
    // a passed deadline can still be found; a transfer that ended without error but gave no head
    // fails too.
    if (!t.head_done) {
      if (broke) return Failf("%s: %w", where, *broke);
      return Failf("%s: the answer ended before its head", where);
    }
    if (t.error_answer) {
      const ErrorDocument doc = ParseErrorDocument(t.body);
      // Grows with what is known: "GET /b/k: status 503" alone, or "GET /b/k: status 404
      // NoSuchKey" followed by the quoted message. An error answer fails even when body_error was
      // given.
      std::string text = Sprintf("%s: status %d", where, t.status);
      if (doc.code) text += Sprintf(" %s", *doc.code);
      if (doc.message && !doc.message->empty()) text += Sprintf(": %q", *doc.message);
      if (broke) text += Sprintf(" (%s)", broke->message());
      return Fail(AnswerFailure(std::move(text), t.status, doc.code, std::move(broke)));
    }
    if (broke) {
      // The head was good but the body broke. For a PUT this means a failure with a 2xx status,
      // after which the object may well have been stored.
      Error failure = AnswerFailure(Sprintf("%s: status %d, reading the answer: %s", where, t.status,
                                            broke->message()),
                                    t.status, std::nullopt, *broke);
      if (body_error == nullptr) return Fail(std::move(failure));
      *body_error = std::move(failure);
    }
    return {};
  }

  // Declared before signer_, which is built from options_ and not from the constructor's
  // moved-from parameter.
  Options options_;
  Endpoint endpoint_;
  sigv4::Signer signer_;
};

// Needs libcurl loaded beforehand, since the member's initializer already calls through curl().
struct UrlHandle {
  CURLU* h = curl().url();
  ~UrlHandle() { curl().url_cleanup(h); }
};

// Gives nothing when the URL lacks the part as well as on failure. libcurl allocates the text, so
// it is copied and then released with libcurl's own free.
std::optional<std::string> UrlPart(const UrlHandle& u, CURLUPart part) {
  char* value = nullptr;
  if (curl().url_get(u.h, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl().free(value);
  return out;
}

}  // namespace

std::optional<int> StatusOf(const Error& e) {
  const Error* found = e.Find(kStatusDomain);
  if (found == nullptr) return std::nullopt;
  int status = 0;
  const std::string& k = found->kind();
  // The kind is the number AnswerFailure wrote as text, and all of it must parse: 404 gives 404,
  // 404x gives nothing.
  const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), status);
  if (ec != std::errc() || end != k.data() + k.size()) return std::nullopt;
  return status;
}

// Gives nothing for an answer whose body held no code, even where StatusOf finds a status.
std::optional<std::string> CodeOf(const Error& e) {
  const Error* found = e.Find(kCodeDomain);
  if (found == nullptr) return std::nullopt;
  return found->kind();
}

// The domain alone decides, as AnswerFailure adds it for these two codes only.
bool IsNoSuchKeyOrBucket(const Error& e) { return e.Find(kMissingDomain) != nullptr; }

Result<std::unique_ptr<Client>> NewClient(Options options) {
  // Both loads come first: UrlHandle calls into libcurl, and the client's parsing needs the XML
  // reader.
  MORVAK_TRY(curl_internal::Load());
  MORVAK_TRY(LoadXml());
  UrlHandle u;
  const std::string& text = options.endpoint;
  // c_str would end at an embedded NUL and hide the rest from the check, so such text is refused
  // first. The flag lets unknown schemes parse, so they get the more exact message below.
  if (u.h == nullptr || text.find('\0') != std::string::npos ||
      curl().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Failf("s3 endpoint %q is not a URL", text);
  }
  Endpoint endpoint;
  endpoint.scheme = UrlPart(u, CURLUPART_SCHEME).value_or("");
  const auto host = UrlPart(u, CURLUPART_HOST);
  // Only scheme, host, port and path are carried on, so a query or a user name is refused, not
  // silently dropped.
  if ((endpoint.scheme != "http" && endpoint.scheme != "https") || !host || host->empty() ||
      UrlPart(u, CURLUPART_QUERY) || UrlPart(u, CURLUPART_USER)) {
    return Failf("s3 endpoint %q is not an http or https URL with a host and nothing after its path", text);
  }
  endpoint.host = *host;
  // libcurl gives a port only when the URL spells one out: host s with port 9000 becomes s:9000,
  // and s alone stays s.
  if (const auto port = UrlPart(u, CURLUPART_PORT)) endpoint.host += ":" + *port;
  // Request paths add their own slash, so trailing ones go: /store/ becomes /store, and the lone /
  // that libcurl gives for a URL without a path becomes empty.
  endpoint.base = UrlPart(u, CURLUPART_PATH).value_or("");
  while (endpoint.base.ends_with('/')) endpoint.base.pop_back();
  // text refers into options, so it must not be used once options has been moved.
  return std::unique_ptr<Client>(std::make_unique<CurlClient>(std::move(options), std::move(endpoint)));
}

}  // namespace morvak::s3
