#include "delivery/backend/s3.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/sha256.h"

namespace morvak::delivery::backend {
namespace {

constexpr char kAppend[] = "append";
constexpr char kReadVersions[] = "read-versions";

// A version stored while versioning was off is listed as "null": such a
// version can be replaced, so it is not one this store may hold.
bool durable(const std::optional<std::string>& id) { return id && !id->empty() && *id != "null"; }

constexpr char kNotDurable[] = "version listing carried no durable version identity";

// A listing takes at most this many pages: as many as it may scan entries,
// so that only pages without any entry can reach the bound.
constexpr std::size_t kMaxListingPages = kMaxVersions;

// A pair of continuation markers, held as its digest: markers are texts of
// the service's choosing, of any length.
Sha256Digest markerPair(const std::optional<std::string>& key, const std::optional<std::string>& version) {
  const std::string k = key.value_or(""), v = version.value_or("");
  return Sha256(std::to_string(k.size()) + ":" + k + v);
}

}  // namespace

S3::S3(std::unique_ptr<s3::Client> client, std::string bucket, std::string prefix, S3Limits limits)
    : client_(std::move(client)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      key_read_(limits.key_read),
      clock_(limits.clock != nullptr ? *limits.clock : SystemClock()) {}

std::string S3::object(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "/" + std::string(key);
}

Status S3::guard(std::string_view op, std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Fail(Errorf(op, key, Kind::kUnavailable, "backend is closed"));
  return {};
}

void S3::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

Result<Listing> S3::List(const Context&, std::string_view prefix) {
  return Fail(Errorf("list", prefix, Kind::kInvalid, "listing keys is not supported"));
}

Result<VersionID> S3::Append(const Context& ctx, std::string_view key, std::string_view value) {
  MORVAK_TRY(checkContext(ctx, kAppend, key));
  MORVAK_TRY(checkKey(kAppend, key));
  MORVAK_TRY(checkValue(kAppend, key, value));
  MORVAK_TRY(guard(kAppend, key));
  auto put = client_->PutObject(ctx, bucket_, object(key), value);
  if (!put) return Fail(classify(kAppend, key, put.error()));
  if (!durable(put->version_id)) {
    return Fail(Errorf(kAppend, key, Kind::kCorrupt,
                       "PutObject returned no durable version identity; bucket versioning is required"));
  }
  return *std::move(put->version_id);
}

Status S3::VisitVersions(const Context& ctx, std::string_view key, VersionVisitor& visit) {
  MORVAK_TRY(checkContext(ctx, kReadVersions, key));
  MORVAK_TRY(checkKey(kReadVersions, key));
  MORVAK_TRY(guard(kReadVersions, key));
  // Each request has its own limit, and the pages and versions are bounded
  // in number, but a service answering each in turn just in time would make
  // one read last for days: the whole read shares one deadline.
  const Clock::TimePoint deadline = clock_.Now() + key_read_;
  const KeyRead read{ctx, deadline, ctx.Within(clock_, deadline)};
  const std::string name = object(key);
  std::set<std::string> seen;
  std::size_t scanned = 0;
  std::optional<std::string> key_marker;
  std::optional<std::string> version_marker;
  // Every marker pair this listing was asked from: a service whose markers
  // come back to one of them would be listed for ever.
  std::set<Sha256Digest> asked{markerPair(key_marker, version_marker)};
  for (;;) {
    auto page = client_->ListObjectVersions(read.requests, bucket_, name, key_marker, version_marker);
    if (!page) return Fail(readFailure(read, key, page.error()));
    // Every listed entry counts, also those of objects whose names merely
    // begin with this one, so a crowded prefix cannot make a read endless.
    scanned += page->versions.size() + page->delete_markers.size();
    if (scanned > kMaxVersions) {
      return Fail(Errorf(kReadVersions, key, Kind::kAmbiguous, "exact version lookup scanned more than %d entries",
                         kMaxVersions));
    }
    for (const s3::ListEntry& entry : page->versions) {
      if (entry.key != name) continue;
      if (!durable(entry.version_id)) return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, kNotDurable));
      if (!seen.insert(*entry.version_id).second) {
        return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, "version listing repeated identity %q",
                           *entry.version_id));
      }
      MORVAK_ASSIGN_OR_RETURN(Version v, readVersion(read, key, name, *entry.version_id));
      visit.Visit(std::move(v));
    }
    for (const s3::ListEntry& entry : page->delete_markers) {
      if (entry.key != name) continue;
      if (!durable(entry.version_id)) {
        return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, "delete marker: %v", Error(kNotDurable)));
      }
      if (!seen.insert(*entry.version_id).second) {
        return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, "version listing repeated identity %q",
                           *entry.version_id));
      }
      visit.Visit(Version{*entry.version_id, "", true});
    }
    if (!page->is_truncated.value_or(false)) break;
    if (!page->next_key_marker) {
      return Fail(Errorf(kReadVersions, key, Kind::kAmbiguous,
                         "truncated version listing carried no key continuation marker"));
    }
    if (*page->next_key_marker == key_marker.value_or("") &&
        page->next_version_id_marker.value_or("") == version_marker.value_or("")) {
      return Fail(Errorf(kReadVersions, key, Kind::kAmbiguous, "version listing continuation did not advance"));
    }
    if (!asked.insert(markerPair(page->next_key_marker, page->next_version_id_marker)).second) {
      return Fail(Errorf(kReadVersions, key, Kind::kAmbiguous,
                         "version listing continuation returned to markers it had already listed"));
    }
    if (asked.size() > kMaxListingPages) {
      return Fail(Errorf(kReadVersions, key, Kind::kAmbiguous, "version listing continued past %d pages",
                         kMaxListingPages));
    }
    key_marker = std::move(page->next_key_marker);
    version_marker = std::move(page->next_version_id_marker);
  }
  // ReadVersions and ReadFirstVersion take the versions in identity order
  // and check the set.
  return {};
}

Error S3::readFailure(const KeyRead& read, std::string_view key, const Error& failure) const {
  // A passed deadline is the read's own when the caller's context still
  // allows work and the read's deadline has passed: neither the caller's
  // deadline nor a request's own limit, both of which stay "timeout".
  if (failure.Is(kContextDomain, kDeadlineExceeded) && read.caller.Err() && clock_.Now() >= read.deadline) {
    return Errorf(kReadVersions, key, Kind::kUnavailable, "the key's versions were not read within %d seconds: %w",
                  std::chrono::duration_cast<std::chrono::seconds>(key_read_).count(), failure);
  }
  return classify(kReadVersions, key, failure);
}

Result<Version> S3::readVersion(const KeyRead& read, std::string_view key, const std::string& name,
                                const std::string& id) {
  // Another version's body is never read: the head decides.
  auto got = client_->GetObject(read.requests, bucket_, name, id, kMaxValueBytes + 1,
                                [&id](const std::optional<std::string>& answered) { return answered == id; });
  if (!got) {
    Error e = readFailure(read, key, got.error());
    if (ClassOf(e) == Kind::kAbsent) {
      return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, "listed version %q disappeared before its exact read: %v",
                         id, got.error()));
    }
    return Fail(std::move(e));
  }
  if (got->version_id != id) {
    return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, "exact read for version %q answered as version %q", id,
                       got->version_id.value_or("")));
  }
  if (got->body_error) {
    return Fail(Errorf(kReadVersions, key, Kind::kUnavailable, "reading version %q: %v", id, *got->body_error));
  }
  if (got->body.size() > kMaxValueBytes) {
    return Fail(Errorf(kReadVersions, key, Kind::kCorrupt, "version %q exceeds %d bytes", id, kMaxValueBytes));
  }
  return Version{id, std::move(got->body), false};
}

Kind statusKind(int status) {
  if (status == 404) return Kind::kAbsent;
  if (status == 401 || status == 403) return Kind::kUnauthorized;
  if (status == 408 || status == 504) return Kind::kTimeout;
  if (status == 429 || (status >= 500 && status <= 503) || status >= 505) return Kind::kUnavailable;
  if (status >= 400 && status <= 499) return Kind::kInvalid;
  return Kind::kAmbiguous;
}

Error classify(std::string_view op, std::string_view key, const Error& failure) {
  if (failure.Is(kContextDomain, kDeadlineExceeded)) return NewError(op, key, Kind::kTimeout, failure);
  if (failure.Is(kContextDomain, kCancelled)) return NewError(op, key, Kind::kUnavailable, failure);
  if (s3::IsNoSuchKeyOrBucket(failure)) return NewError(op, key, Kind::kAbsent, failure);
  if (const auto status = s3::StatusOf(failure)) return NewError(op, key, statusKind(*status), failure);
  if (const auto code = s3::CodeOf(failure)) {
    if (*code == "404" || *code == "NotFound" || *code == "NoSuchKey") return NewError(op, key, Kind::kAbsent, failure);
    if (*code == "SlowDown" || *code == "InternalError" || *code == "ServiceUnavailable") {
      return NewError(op, key, Kind::kUnavailable, failure);
    }
    if (*code == "NotImplemented") {
      return NewError(op, key, Kind::kUnavailable,
                      morvak::Errorf("the deployment does not implement a required version operation: %w", failure));
    }
    if (*code == "AccessDenied" || *code == "InvalidAccessKeyId" || *code == "SignatureDoesNotMatch") {
      return NewError(op, key, Kind::kUnauthorized, failure);
    }
  }
  return NewError(op, key, Kind::kAmbiguous, failure);
}

Result<std::unique_ptr<S3>> OpenS3(std::string_view endpoint, std::string_view region, std::string_view bucket,
                                   std::string_view prefix, std::string_view access_key_id,
                                   std::string_view secret_access_key, std::string_view session_token,
                                   S3Limits limits) {
  if (endpoint.empty() || bucket.empty() || region.empty()) {
    return Failf("s3 backend requires an endpoint, region, and bucket");
  }
  if (!prefix.empty()) MORVAK_TRY(ValidatePrefix(prefix));
  s3::Options options;
  options.endpoint = std::string(endpoint);
  options.region = std::string(region);
  options.credentials = {std::string(access_key_id), std::string(secret_access_key), std::string(session_token)};
  options.connect_limit = limits.connect;
  options.request_limit = limits.request;
  MORVAK_ASSIGN_OR_RETURN(auto client, s3::NewClient(std::move(options)));
  return std::make_unique<S3>(std::move(client), std::string(bucket), std::string(prefix), limits);
}

}  // namespace morvak::delivery::backend
