// The storage backend contract: a key holds an append-only set of immutable
// versions. Every implementation (the local directory, the versioned S3
// bucket, the test doubles) fails Append and ReadVersions only with a
// storage failure that carries one Kind, and runs the shared checks below in
// the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/format.h"

namespace morvak::delivery::backend {

inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr std::size_t kMaxValueBytes = 8388608;
inline constexpr std::size_t kMaxVersions = 4096;

// A key or key prefix a backend may be given: 1 to 512 bytes, no empty,
// "." or ".." segment, no reserved segment, only a-z, 0-9, "-" and ".".
Status ValidateKey(std::string_view key);

// A key prefix: one trailing "/" is allowed, the rest must pass ValidateKey;
// else "backend prefix %q is not a bounded key prefix" (no kind).
Status ValidatePrefix(std::string_view prefix);

// The class of a storage failure; callers branch on it, never on text.
// kNone is what ClassOf gives for a failure that is no storage failure.
enum class Kind { kNone, kInvalid, kAbsent, kCorrupt, kAmbiguous, kTimeout, kUnavailable, kUnauthorized, kConflict };

// "invalid", "absent", ...; "" for kNone.
std::string_view KindName(Kind kind);

// Storage failures carry this domain and their kind's name as the kind.
inline constexpr char kStorageDomain[] = "storage";

using VersionID = std::string;

// One stored version. Bytes is empty only for a delete marker, which only a
// versioned bucket reports.
struct Version {
  VersionID ID;
  std::string Bytes;
  bool DeleteMarker = false;
  friend bool operator==(const Version&, const Version&) = default;
};

// Every version a key holds, in ascending byte order of ID.
struct VersionSet {
  std::vector<Version> Versions;
};

// Takes a key's versions one at a time, in the order a backend reads them
// (not necessarily identity order).
class VersionVisitor {
 public:
  virtual void Visit(Version v) = 0;

 protected:
  ~VersionVisitor() = default;
};

// What a reader of one value needs of a key: its first version in identity
// order, bytes included, and the first later version in identity order
// that is a delete marker or does not carry the first's bytes (its
// identity only).
struct FirstVersion {
  Version First;
  std::size_t Count = 0;
  std::optional<VersionID> Unlike;
  bool UnlikeIsDeleteMarker = false;
};

struct Listing {
  std::vector<std::string> Keys;
  bool Truncated = false;
};

// A storage failure of operation op ("append", "read-versions", "get") on
// key: its text is `op "key": kind`, followed by ": " and the cause's text
// when there is a cause, which stays in the chain (the cause() of the
// result). The key is the caller's, never a path or object name.
Error NewError(std::string_view op, std::string_view key, Kind kind, std::optional<Error> cause = std::nullopt);

// NewError whose cause is the message formatted from format and args (an
// error formatted with %w stays in the chain below it).
template <class... Args>
[[nodiscard]] Error Errorf(std::string_view op, std::string_view key, Kind kind, std::string_view format,
                           const Args&... args) {
  return NewError(op, key, kind, morvak::Errorf(format, args...));
}

// The kind of the first storage failure in the chain of causes (the
// outermost one decides), or kNone.
Kind ClassOf(const Error& e);
inline bool IsAbsent(const Error& e) { return ClassOf(e) == Kind::kAbsent; }
inline bool IsCorrupt(const Error& e) { return ClassOf(e) == Kind::kCorrupt; }
// After a timeout or an ambiguous write the outcome is open: the key must
// be read back.
inline bool IsUnresolved(const Error& e) {
  const Kind k = ClassOf(e);
  return k == Kind::kTimeout || k == Kind::kAmbiguous;
}

// An "ambiguous" read of a key that is known to hold no version at all (a
// local version directory present and empty): a read cannot call it absent,
// but nothing is stored, so a writer may append to it as to an absent key.
// The cause of such a read's failure is VacantKeyError(message).
inline constexpr char kVacantDomain[] = "storage-vacant";
Error VacantKeyError(std::string_view message);
bool IsVacant(const Error& e);

// The storage contract. Implementations are safe to call from several
// threads at once.
class Backend {
 public:
  virtual ~Backend() = default;
  // Adds one new version of key holding value and returns its identity;
  // never replaces or removes a version. Fails with op "append".
  virtual Result<VersionID> Append(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Marks the backend closed; never fails, harmless when repeated. Later
  // Append and ReadVersions calls fail "unavailable", "backend is closed".
  virtual void Close() = 0;
  // Declared by the contract; no part of the system lists keys.
  virtual Result<Listing> List(const Context& ctx, std::string_view prefix) = 0;
  // Every version key holds, after checkVersionSet; a key without versions
  // fails "absent". Fails with op "read-versions". Holds every version's
  // bytes at once; the record store reads through ReadFirstVersion.
  Result<VersionSet> ReadVersions(const Context& ctx, std::string_view key);
  // The same read with the same checks, failing as ReadVersions would, but
  // holding at most two versions' bytes at once however many the key has.
  Result<FirstVersion> ReadFirstVersion(const Context& ctx, std::string_view key);
  // The backend's own read under both: hands each version to visit as it is
  // read and fails as ReadVersions does, short of checkVersionSet, which the
  // two reads run over what was handed. A version handed over before a
  // failure is part of no result.
  virtual Status VisitVersions(const Context& ctx, std::string_view key, VersionVisitor& visit) = 0;
};

// The checks every backend runs the same way.

// A passed deadline is "timeout", a cancelled context "unavailable"; the
// context's own failure is the cause.
Status checkContext(const Context& ctx, std::string_view op, std::string_view key);
// ValidateKey's failure with kind "invalid".
Status checkKey(std::string_view op, std::string_view key);
// 1 to kMaxValueBytes bytes, else kind "invalid".
Status checkValue(std::string_view op, std::string_view key, std::string_view value);
// Versions already sorted by ID: 1 to kMaxVersions of them, each with an
// identity, a body of 1 to kMaxValueBytes bytes unless a delete marker, and
// no body on a delete marker; the first offence in list order is reported.
Result<std::vector<Version>> checkVersionSet(std::string_view op, std::string_view key, std::vector<Version> versions);

}  // namespace morvak::delivery::backend
