// The storage contract over one bucket of an S3-compatible object store
// with versioning enabled. Each key is one object, named prefix + "/" + key
// (the key alone with an empty prefix; a prefix ending in "/" gives two
// slashes), each version of the object one version of the key, and the
// bucket's version identifiers are the identities. Values are stored raw.
// Nothing is ever deleted or overwritten: an append is one new object
// version; a read lists the object's versions and fetches each by its
// identifier. Every client failure is classified into one kind (classify).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "delivery/backend/backend.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/s3_client.h"

namespace morvak::delivery::backend {

// One key's read, its version listing and every fetch of a version
// together, ends here: past it the read is "unavailable".
inline constexpr std::chrono::milliseconds kKeyReadLimit{std::chrono::minutes(5)};

// Tests only: shorter time limits for each request and each key's read,
// and the clock a key's read is timed on (null: the system's steady clock).
struct S3Limits {
  std::chrono::milliseconds connect = s3::kConnectLimit;
  std::chrono::milliseconds request = s3::kRequestLimit;
  std::chrono::milliseconds key_read = kKeyReadLimit;
  const Clock* clock = nullptr;
};

class S3 final : public Backend {
 public:
  // Use OpenS3.
  S3(std::unique_ptr<s3::Client> client, std::string bucket, std::string prefix, S3Limits limits = {});

  Result<VersionID> Append(const Context& ctx, std::string_view key, std::string_view value) override;
  // Never stops a request already under way.
  void Close() override;
  // Refused with kind "invalid": nothing in the system lists keys.
  Result<Listing> List(const Context& ctx, std::string_view prefix) override;
  Status VisitVersions(const Context& ctx, std::string_view key, VersionVisitor& visit) override;

  // The object name of key.
  std::string object(std::string_view key) const;

 private:
  // The two contexts of one key's read: the caller's, and the one its
  // requests run under, which also ends at the read's own deadline.
  struct KeyRead {
    const Context& caller;
    Clock::TimePoint deadline;
    Context requests;
  };

  Status guard(std::string_view op, std::string_view key);
  Result<Version> readVersion(const KeyRead& read, std::string_view key, const std::string& name,
                              const std::string& id);
  // classify, but for a failure the read's own deadline caused.
  Error readFailure(const KeyRead& read, std::string_view key, const Error& failure) const;

  std::unique_ptr<s3::Client> client_;
  const std::string bucket_;
  const std::string prefix_;
  const std::chrono::milliseconds key_read_;
  const Clock& clock_;
  // Guards closed_ only: operations run side by side.
  std::mutex mu_;
  bool closed_ = false;
};

// Builds the client without contacting the service. Plain failures,
// without kind: an empty endpoint, region or bucket, a prefix that fails
// ValidatePrefix (its failure unchanged), an endpoint that is not an http
// or https URL.
Result<std::unique_ptr<S3>> OpenS3(std::string_view endpoint, std::string_view region, std::string_view bucket,
                                   std::string_view prefix, std::string_view access_key_id,
                                   std::string_view secret_access_key, std::string_view session_token,
                                   S3Limits limits = {});

// The one place a client failure becomes a kind, tested in this order: a
// passed deadline "timeout", a cancellation "unavailable", NoSuchKey or
// NoSuchBucket "absent", an answer's status (statusKind), a service error
// code, else "ambiguous". The failure itself is the cause.
Error classify(std::string_view op, std::string_view key, const Error& failure);

// 404 "absent"; 401, 403 "unauthorized"; 408, 504 "timeout"; 429, 500-503
// and 505 up "unavailable"; other 4xx "invalid"; below 400 "ambiguous".
Kind statusKind(int status);

}  // namespace morvak::delivery::backend
