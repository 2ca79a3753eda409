// A small S3 client over libcurl for the three object operations a
// versioned store needs: PutObject, ListObjectVersions and GetObject.
//
// Path-style addressing, requests signed with our own Signature Version 4
// (sigv4.h) over exactly the path and query that are sent, one attempt per
// request on a fresh connection, no redirects followed (a 3xx is an
// answer), and one time limit per request (connecting, and the whole
// request) that surfaces as a passed deadline. Credentials appear in no
// message.
//
// A failure tells its caller, through kinds anywhere in its chain of causes:
// a passed deadline or a cancellation (the context's own kinds, also for the
// client's time limits), the typed service errors NoSuchKey and NoSuchBucket
// (kMissingDomain), the HTTP status of an answer (kStatusDomain, on every
// failure after an answer's head arrived) and the service's error code
// (kCodeDomain). A failure with none of these got no answer at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sigv4.h"

namespace morvak::s3 {

inline constexpr char kStatusDomain[] = "s3-status";    // kind: the decimal status
inline constexpr char kCodeDomain[] = "s3-code";        // kind: the service's error code
inline constexpr char kMissingDomain[] = "s3-missing";  // kind: "NoSuchKey" or "NoSuchBucket"

// The answer's status, when the failure came after an answer's head.
std::optional<int> StatusOf(const Error& e);
// The service's error code from the answer's Error document, when it had one.
std::optional<std::string> CodeOf(const Error& e);
// True when the service answered NoSuchKey or NoSuchBucket.
bool IsNoSuchKeyOrBucket(const Error& e);

inline constexpr std::chrono::milliseconds kConnectLimit{10000};
inline constexpr std::chrono::milliseconds kRequestLimit{120000};

struct Options {
  // Base URL, http or https, e.g. "http://127.0.0.1:7480".
  std::string endpoint;
  std::string region;
  sigv4::Credentials credentials;
  // Tests only: shorter limits.
  std::chrono::milliseconds connect_limit = kConnectLimit;
  std::chrono::milliseconds request_limit = kRequestLimit;
  // Tests only: the time requests are signed at.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct PutObjectAnswer {
  // x-amz-version-id, when the answer carried it.
  std::optional<std::string> version_id;
};

// One Version or DeleteMarker entry; an element absent from the answer is
// nothing, an empty one is the empty text.
struct ListEntry {
  std::optional<std::string> key;
  std::optional<std::string> version_id;
};

struct ListVersionsPage {
  std::vector<ListEntry> versions;
  std::vector<ListEntry> delete_markers;
  std::optional<bool> is_truncated;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_version_id_marker;
};

struct GetObjectAnswer {
  // x-amz-version-id, when the answer carried it.
  std::optional<std::string> version_id;
  // False when read_body declined the answer: nothing of the body was read.
  bool body_read = false;
  // At most the request's cap; more bytes than that were never read.
  std::string body;
  // Set when the head arrived but reading the body then failed.
  std::optional<Error> body_error;
};

// Safe to use from several threads at once: every request has its own
// transfer.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<PutObjectAnswer> PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                            std::string_view body) = 0;
  // Markers are sent only when present.
  virtual Result<ListVersionsPage> ListObjectVersions(const Context& ctx, std::string_view bucket,
                                                      std::string_view prefix,
                                                      const std::optional<std::string>& key_marker,
                                                      const std::optional<std::string>& version_id_marker) = 0;
  // read_body sees the answered version identity once a 2xx head arrived;
  // when it returns false the transfer ends there. The body is read through
  // a cap of body_cap bytes.
  virtual Result<GetObjectAnswer> GetObject(
      const Context& ctx, std::string_view bucket, std::string_view key, std::string_view version_id,
      std::size_t body_cap, const std::function<bool(const std::optional<std::string>&)>& read_body) = 0;
};

// Builds the client without contacting the service; fails only on an
// endpoint that is not an http or https URL with a host.
Result<std::unique_ptr<Client>> NewClient(Options options);

}  // namespace morvak::s3
