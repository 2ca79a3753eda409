/*
 * Holds the checks, failure values and read paths that storage backends share. A failure is an
 * Error tagged with the storage domain and a kind name, and ClassOf later finds that tag in the
 * chain of causes. ReadVersions and ReadFirstVersion each pass a visitor to the backend's own
 * VisitVersions and then judge what was handed over: the first collects and sorts every version,
 * the second folds them as they arrive. Both apply the same count and per-version rules, so they
 * refuse the same sets.
 */
#include "delivery/backend/backend.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "platform/format.h"

namespace morvak::delivery::backend {
namespace {

// The slash is not listed because ValidateKey has already split the key on it.
bool portable(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The local backend keeps a key's versions and its temporary files in
// directories of these names, so no key may name them.
bool reserved(std::string_view segment) { return segment == ".morvak-versions" || segment == ".morvak-tmp"; }

// Indexed by the numeric value of Kind, so the entries must stay in the enum's order and a new
// kind needs its name at the same position.
constexpr std::array<std::string_view, 9> kKindNames = {
    "", "invalid", "absent", "corrupt", "ambiguous", "timeout", "unavailable", "unauthorized", "conflict"};

}  // namespace

Status ValidateKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) {
    return Failf("backend key length %d is outside 1..%d bytes", key.size(), kMaxKeyBytes);
  }
  std::size_t start = 0;
  for (;;) {
    // For "a/b/" the segments are "a", "b" and, with start equal to the key's length, an empty
    // one, so a trailing slash is refused by the empty-segment rule.
    const std::size_t slash = key.find('/', start);
    const std::string_view segment = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return Failf("backend key %q contains an unsafe segment", key);
    }
    if (reserved(segment)) return Failf("backend key %q contains a reserved segment", key);
    for (char c : segment) {
      if (!portable(c)) return Failf("backend key %q contains a non-portable character", key);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Status ValidatePrefix(std::string_view prefix) {
  std::string_view rest = prefix;
  // Just one slash is dropped: "a//" leaves "a/", which still ends in an empty segment, and "/"
  // leaves nothing, which fails the length rule.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (!ValidateKey(rest)) return Failf("backend prefix %q is not a bounded key prefix", prefix);
  return {};
}

std::string_view KindName(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Error NewError(std::string_view op, std::string_view key, Kind kind, std::optional<Error> cause) {
  std::string text = Sprintf("%s %q: %s", op, key, KindName(kind));
  if (cause) {
    text += ": ";
    text += cause->message();
  }
  Error e = Error(std::move(text)).WithKind(kStorageDomain, std::string(KindName(kind)));
  // The cause is moved only now, after its text has been copied into the message.
  if (cause) e = std::move(e).WithCause(*std::move(cause));
  return e;
}

Kind ClassOf(const Error& e) {
  const Error* storage = e.Find(kStorageDomain);
  if (storage == nullptr) return Kind::kNone;
  // Starts at 1 so that the empty name of kNone is never matched; a name outside the table falls
  // through to kNone.
  for (std::size_t i = 1; i < kKindNames.size(); ++i) {
    if (storage->kind() == kKindNames[i]) return static_cast<Kind>(i);
  }
  return Kind::kNone;
}

Error VacantKeyError(std::string_view message) { return Error(std::string(message)).WithKind(kVacantDomain, "vacant"); }

bool IsVacant(const Error& e) {
  // Only below the storage failure that decides the kind.
  const Error* storage = e.Find(kStorageDomain);
  // The kind is tested first: it is kAmbiguous only if a storage failure was found, so storage is
  // not null on the right-hand side.
  return ClassOf(e) == Kind::kAmbiguous && storage->Find(kVacantDomain) != nullptr;
}

Status checkContext(const Context& ctx, std::string_view op, std::string_view key) {
  Status st = ctx.Err();
  if (st) return {};
  // Any context failure other than a passed deadline counts as unavailable.
  const Kind kind = st.error().Is(kContextDomain, kDeadlineExceeded) ? Kind::kTimeout : Kind::kUnavailable;
  return Fail(NewError(op, key, kind, std::move(st).error()));
}

Status checkKey(std::string_view op, std::string_view key) {
  Status st = ValidateKey(key);
  if (st) return {};
  return Fail(NewError(op, key, Kind::kInvalid, std::move(st).error()));
}

Status checkValue(std::string_view op, std::string_view key, std::string_view value) {
  if (value.empty()) return Fail(Errorf(op, key, Kind::kInvalid, "value is empty"));
  if (value.size() > kMaxValueBytes) {
    return Fail(Errorf(op, key, Kind::kInvalid, "value is %d bytes, limit %d", value.size(), kMaxValueBytes));
  }
  return {};
}

namespace {

constexpr char kReadVersionsOp[] = "read-versions";

Status checkVersionCount(std::string_view op, std::string_view key, std::size_t count) {
  if (count == 0) return Fail(Errorf(op, key, Kind::kAbsent, "key has no versions"));
  if (count > kMaxVersions) return Fail(Errorf(op, key, Kind::kCorrupt, "key has more than %d versions", kMaxVersions));
  return {};
}

Status checkOneVersion(std::string_view op, std::string_view key, const Version& v) {
  // Comes first because the later messages name the version by its identity.
  if (v.ID.empty()) return Fail(Errorf(op, key, Kind::kCorrupt, "version has no identity"));
  if (!v.DeleteMarker && v.Bytes.empty()) {
    return Fail(Errorf(op, key, Kind::kAmbiguous, "version %q has an empty body for a key that must never store one",
                       v.ID));
  }
  if (!v.DeleteMarker && v.Bytes.size() > kMaxValueBytes) {
    return Fail(Errorf(op, key, Kind::kCorrupt, "version %q is %d bytes, limit %d", v.ID, v.Bytes.size(),
                       kMaxValueBytes));
  }
  if (v.DeleteMarker && !v.Bytes.empty()) {
    return Fail(Errorf(op, key, Kind::kCorrupt, "delete marker %q has a body", v.ID));
  }
  return {};
}

class CollectVersions final : public VersionVisitor {
 public:
  void Visit(Version v) override { versions.push_back(std::move(v)); }
  std::vector<Version> versions;
};

// Keeps the lowest identity seen so far with its bytes, and the lowest
// identity among the others that is a delete marker or was found unlike,
// each compared with the version held when it was handed over (or, once it
// is displaced by a lower one, with that one). Every version below the
// lowest unlike one then carries the held bytes, so the first unlike
// version in identity order is found whatever the order they come in. At
// most the held version and the one being handed over are in memory.
class FoldVersions final : public VersionVisitor {
 public:
  explicit FoldVersions(std::string_view key) : key_(key) {}

  void Visit(Version v) override {
    // The 4097th version and those after it are counted but not kept, and Finish then fails on the
    // count before it looks at anything else.
    if (++count_ > kMaxVersions) return;  // refused by the count; nothing more to keep
    // Keeps the offence of the lowest identity, which is the one ReadVersions meets first after
    // sorting.
    if (Status st = checkOneVersion(kReadVersionsOp, key_, v); !st && (!offence_ || v.ID < offenceID_)) {
      offenceID_ = v.ID;
      offence_ = std::move(st).error();
    }
    if (count_ == 1) {
      held_ = std::move(v);
      return;
    }
    // Has to be computed before either version is moved.
    const bool same = v.Bytes == held_.Bytes;
    if (v.ID > held_.ID) {
      noteOther(v.ID, v.DeleteMarker, same);
      return;
    }
    // The displaced version becomes one of the others. Handed b:y, c:x, a:x, the fold holds b and
    // notes c; then a displaces b, whose bytes differ from a's, and b replaces c as the lowest
    // unlike identity.
    noteOther(held_.ID, held_.DeleteMarker, same);
    held_ = std::move(v);
  }

  // Moves the held state out, so it may be called once, after the visit has succeeded. The count
  // is judged before the offence, as in checkVersionSet.
  Result<FirstVersion> Finish() {
    MORVAK_TRY(checkVersionCount(kReadVersionsOp, key_, count_));
    if (offence_) return Fail(*std::move(offence_));
    return FirstVersion{std::move(held_), count_, std::move(unlike_), unlikeIsDeleteMarker_};
  }

 private:
  void noteOther(const VersionID& id, bool deleteMarker, bool same) {
    // A delete marker counts as unlike even when the version it is compared with is a marker too
    // and both bodies are empty.
    if ((deleteMarker || !same) && (!unlike_ || id < *unlike_)) {
      unlike_ = id;
      unlikeIsDeleteMarker_ = deleteMarker;
    }
  }

  // A view: the caller's key must outlive the fold.
  std::string_view key_;
  std::size_t count_ = 0;
  Version held_;
  std::optional<VersionID> unlike_;
  bool unlikeIsDeleteMarker_ = false;
  // Has a meaning only while offence_ is set.
  VersionID offenceID_;
  std::optional<Error> offence_;
};

}  // namespace

Result<std::vector<Version>> checkVersionSet(std::string_view op, std::string_view key, std::vector<Version> versions) {
  MORVAK_TRY(checkVersionCount(op, key, versions.size()));
  for (const Version& v : versions) MORVAK_TRY(checkOneVersion(op, key, v));
  return versions;
}

Result<VersionSet> Backend::ReadVersions(const Context& ctx, std::string_view key) {
  CollectVersions all;
  MORVAK_TRY(VisitVersions(ctx, key, all));
  std::vector<Version>& versions = all.versions;
  auto byID = [](const Version& a, const Version& b) { return a.ID < b.ID; };
  // Sorting before the check makes the first offence the one of the lowest identity and gives
  // VersionSet its order; input already in order skips the sort.
  if (!std::is_sorted(versions.begin(), versions.end(), byID)) std::sort(versions.begin(), versions.end(), byID);
  MORVAK_ASSIGN_OR_RETURN(versions, checkVersionSet(kReadVersionsOp, key, std::move(versions)));
  return VersionSet{std::move(versions)};
}

Result<FirstVersion> Backend::ReadFirstVersion(const Context& ctx, std::string_view key) {
  FoldVersions fold(key);
  // A failed visit returns here, so whatever was folded before the failure is dropped.
  MORVAK_TRY(VisitVersions(ctx, key, fold));
  return fold.Finish();
}

}  // namespace morvak::delivery::backend
