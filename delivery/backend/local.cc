#include "delivery/backend/local.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/random.h"

namespace morvak::delivery::backend {
namespace {

constexpr std::string_view kHeader = "morvak-object/2 ";
constexpr std::size_t kIdentityBytes = 16;
constexpr unsigned kDirMode = 0750;
constexpr unsigned kFileMode = 0640;
constexpr char kTempDir[] = ".morvak-tmp";
constexpr char kVersionsDir[] = ".morvak-versions";

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

Error readFailure(std::string_view op, std::string_view key, const Error& cause) {
  const Kind kind = ClassOfFileError(cause) == FileErrorClass::kDenied ? Kind::kUnauthorized : Kind::kUnavailable;
  return Errorf(op, key, kind, "reading versions: %v", cause);
}

// A failed link or rename of a version: a file that came in the way of the
// version directory (after the probe before the write) is reported where
// the version directory is prepared, as the probe would have reported it;
// a name that exists leaves the outcome open.
Error publishFailure(std::string_view op, std::string_view key, const Error& cause) {
  const FileErrorClass in = ClassOfFileError(cause);
  if (in == FileErrorClass::kNotDirectory) {
    return Errorf(op, key, Kind::kUnavailable, "preparing version directory: %v", cause);
  }
  return Errorf(op, key, in == FileErrorClass::kExists ? Kind::kAmbiguous : Kind::kUnavailable,
                "linking immutable version: %v", cause);
}

}  // namespace

bool validLocalVersionID(std::string_view id) {
  if (id.size() != 2 * kIdentityBytes) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string encodeLocalObject(std::string_view id, std::string_view value) {
  std::string out;
  out.reserve(kHeader.size() + id.size() + 1 + value.size());
  out += kHeader;
  out += id;
  out += '\n';
  out += value;
  return out;
}

Result<LocalObject> decodeLocalObject(std::string bytes) {
  const std::size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return Failf("stored object has no header");
  const std::string_view header = std::string_view(bytes).substr(0, lf);
  if (!header.starts_with(kHeader)) return Failf("stored object header is not a v1alpha2 delivery object");
  const std::string_view id = header.substr(kHeader.size());
  if (!validLocalVersionID(id)) return Failf("version identity %q is invalid", id);
  if (lf + 1 == bytes.size()) return Failf("stored object has no payload");
  LocalObject out{std::string(id), {}};
  // The value keeps the buffer it was read into.
  bytes.erase(0, lf + 1);
  out.value = std::move(bytes);
  return out;
}

namespace {

// The root made absolute against the working directory, and otherwise
// used as given: the kernel resolves it, so "L/.." is the parent of where
// the link L leads, as every other program sees it, never L's own folder.
Result<std::string> localRootPath(StoreFileSystem& fs, std::string_view root) {
  if (root.empty()) return Failf("local backend root is empty");
  std::string path(root);
  if (!path.starts_with('/')) {
    auto cwd = fs.WorkingDirectory();
    if (!cwd) return Failf("resolving local backend root: %w", cwd.error());
    path = join(*cwd, path);
  }
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// A linked temporaries directory would have every append write outside the
// store and link the file in from there; refused before anything is
// written, on reads too, so the store answers one way. The root itself may
// be a link.
Status refuseLinkedTemporaries(StoreFileSystem& fs, const std::string& root) {
  Status probed = fs.ProbeDirectoryBelow(root, kTempDir);
  if (!probed && ClassOfFileError(probed.error()) == FileErrorClass::kSymbolicLink) {
    return Fail(Errorf("preparing local backend root: %w", probed.error()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Local>> OpenLocal(StoreFileSystem& fs, std::string_view root, RandomSource random) {
  MORVAK_ASSIGN_OR_RETURN(std::string path, localRootPath(fs, root));
  MORVAK_TRY(refuseLinkedTemporaries(fs, path));
  // The nearest directory that already exists: every directory made below
  // it must reach stable storage, or a power loss can take the whole store
  // with the versions appended to it.
  const std::string temp = join(path, kTempDir);
  std::string existing = temp;
  while (true) {
    if (fs.OpenDirectory(existing)) break;
    if (existing == "/") break;
    existing = std::filesystem::path(existing).parent_path().string();
  }
  if (Status made = fs.MakeDirs(temp, kDirMode); !made) {
    return Failf("preparing local backend root: %w", made.error());
  }
  for (std::string dir = temp; dir != existing;) {
    dir = std::filesystem::path(dir).parent_path().string();
    if (Status synced = fs.SyncDirectory(dir); !synced) {
      return Failf("preparing local backend root: %w", synced.error());
    }
    if (dir == "/") break;
  }
  if (!random) random = RandomBytes;
  return std::make_unique<Local>(fs, std::move(random), std::move(path), std::string(root));
}

namespace {

// The root of OpenExistingLocal, opened; nullptr when it does not exist.
Result<std::unique_ptr<Local>> openPresentLocal(StoreFileSystem& fs, std::string_view root, RandomSource random) {
  MORVAK_ASSIGN_OR_RETURN(std::string path, localRootPath(fs, root));
  // Path-only, so a root that others may only search can still be read.
  if (Status st = fs.ProbeDirectoryBelow(path, ""); !st) {
    switch (ClassOfFileError(st.error())) {
      case FileErrorClass::kMissing: return std::unique_ptr<Local>();
      case FileErrorClass::kNotDirectory: return Failf("local backend root %s is not a directory", root);
      default: return Failf("opening local backend root: %w", st.error());
    }
  }
  MORVAK_TRY(refuseLinkedTemporaries(fs, path));
  if (!random) random = RandomBytes;
  return std::make_unique<Local>(fs, std::move(random), std::move(path), std::string(root));
}

}  // namespace

Result<std::unique_ptr<Local>> OpenExistingLocal(StoreFileSystem& fs, std::string_view root, RandomSource random) {
  MORVAK_ASSIGN_OR_RETURN(std::unique_ptr<Local> local, openPresentLocal(fs, root, std::move(random)));
  if (local == nullptr) return Failf("local backend root %s does not exist", root);
  return local;
}

Result<std::unique_ptr<Local>> OpenLocalIfPresent(StoreFileSystem& fs, std::string_view root) {
  return openPresentLocal(fs, root, {});
}

Local::Local(StoreFileSystem& fs, RandomSource random, std::string root, std::string given)
    : fs_(fs), random_(std::move(random)), root_(std::move(root)), given_(std::move(given)) {}

std::string Local::versionsPath(std::string_view key) const { return join(join(root_, key), kVersionsDir); }

template <class Lock>
Result<Lock> Local::enter(const Context& ctx, std::string_view op, std::string_view key) {
  MORVAK_TRY(checkContext(ctx, op, key));
  MORVAK_TRY(checkKey(op, key));
  Lock lock(mu_);
  if (closed_) return Fail(Errorf(op, key, Kind::kUnavailable, "backend is closed"));
  return lock;
}

Result<std::string> Local::newLocalVersionID() {
  MORVAK_ASSIGN_OR_RETURN(std::string bytes, random_(kIdentityBytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

Result<VersionID> Local::Append(const Context& ctx, std::string_view key, std::string_view value) {
  constexpr std::string_view op = "append";
  MORVAK_ASSIGN_OR_RETURN(auto lock, enter<std::unique_lock<std::shared_mutex>>(ctx, op, key));
  MORVAK_TRY(checkValue(op, key, value));
  // A link on the key's way would be followed by the link and the
  // directories made below it, and a file there fails whatever is tried:
  // both are refused before anything is written, as a read refuses them.
  // Any other answer is left to the steps that publish.
  if (Status probed = fs_.ProbeDirectoryBelow(root_, join(std::string(key), kVersionsDir)); !probed) {
    const FileErrorClass in = ClassOfFileError(probed.error());
    if (in == FileErrorClass::kSymbolicLink || in == FileErrorClass::kNotDirectory) {
      return Fail(Errorf(op, key, Kind::kUnavailable, "preparing version directory: %v", probed.error()));
    }
  }
  auto id = newLocalVersionID();
  if (!id) return Fail(Errorf(op, key, Kind::kUnavailable, "generating version identity: %v", id.error()));
  MORVAK_ASSIGN_OR_RETURN(const std::string temp, writeTemp(op, key, *id, value));
  Status published = publish(op, key, *id, temp);
  // The published name (if any) keeps the inode; the temporary goes on
  // every path, before the lock is released.
  (void)fs_.Remove(temp);
  if (!published) return Fail(std::move(published).error());
  return *std::move(id);
}

Result<std::string> Local::writeTemp(std::string_view op, std::string_view key, const std::string& id,
                                     std::string_view value) {
  const std::string temps = join(root_, kTempDir);
  auto created = fs_.CreateTemp(temps, "object-");
  // A store opened as it was found gets its temporaries directory at its
  // first write: that one directory, so a root removed meanwhile is never
  // made again.
  if (!created && ClassOfFileError(created.error()) == FileErrorClass::kMissing) {
    if (Status made = fs_.MakeDirectory(temps, kDirMode); !made) {
      if (ClassOfFileError(made.error()) == FileErrorClass::kMissing) {
        return Fail(Errorf(op, key, Kind::kUnavailable, "local backend root %s does not exist", given_));
      }
      return Fail(Errorf(op, key, Kind::kUnavailable, "creating temporary object: %v", made.error()));
    }
    created = fs_.CreateTemp(temps, "object-");
  }
  if (!created) return Fail(Errorf(op, key, Kind::kUnavailable, "creating temporary object: %v", created.error()));
  StoreFile& file = *created->file;
  const std::string& path = created->path;
  auto abandon = [&](std::string_view what, const Error& cause) {
    (void)file.Close();
    (void)fs_.Remove(path);
    return Fail(Errorf(op, key, Kind::kUnavailable, "%s: %v", what, cause));
  };
  if (Status st = file.SetMode(kFileMode); !st) return abandon("setting object mode", st.error());
  if (Status st = file.Write(encodeLocalObject(id, value)); !st) return abandon("writing temporary object", st.error());
  if (Status st = file.Sync(); !st) return abandon("flushing temporary object", st.error());
  if (Status st = file.Close(); !st) return abandon("closing temporary object", st.error());
  return path;
}

Status Local::publish(std::string_view op, std::string_view key, const std::string& id, const std::string& temp) {
  Status linked = fs_.Link(temp, join(versionsPath(key), id));
  const FileErrorClass linkClass = linked ? FileErrorClass::kOther : ClassOfFileError(linked.error());
  // A file in the way fails again, and is reported, where the version
  // directory is prepared.
  if (linkClass == FileErrorClass::kMissing || linkClass == FileErrorClass::kNotDirectory) {
    MORVAK_TRY(publishFirst(op, key, id, temp));
  } else if (!linked) {
    return Fail(publishFailure(op, key, linked.error()));
  }
  return syncUp(op, key);
}

// The key has no version directory yet: one is built in the temporaries
// directory with the version linked in and flushed, then renamed into
// place. A crash at any step leaves only stray temporaries, never an empty
// version directory that every later read would call ambiguous. Where the
// file system cannot rename without replacing (NFS, some FUSE), the version
// directory is made in place and the version linked into it.
Status Local::publishFirst(std::string_view op, std::string_view key, const std::string& id,
                           const std::string& temp) {
  auto linkFailure = [&](const Error& cause) { return Fail(publishFailure(op, key, cause)); };
  if (Status st = fs_.MakeDirs(join(root_, key), kDirMode); !st) {
    return Fail(Errorf(op, key, Kind::kUnavailable, "preparing version directory: %v", st.error()));
  }
  const std::string stage = join(join(root_, kTempDir), "versions-" + id);
  if (Status st = fs_.MakeDirs(stage, kDirMode); !st) {
    return Fail(Errorf(op, key, Kind::kUnavailable, "preparing version directory: %v", st.error()));
  }
  const std::string staged = join(stage, id);
  bool placed = false;
  struct Cleanup {
    Local& self;
    const std::string& stage;
    const std::string& staged;
    const bool& placed;
    ~Cleanup() {
      if (placed) return;
      (void)self.fs_.Remove(staged);
      (void)self.fs_.Remove(stage);
    }
  } cleanup{*this, stage, staged, placed};

  if (Status st = fs_.Link(temp, staged); !st) return linkFailure(st.error());
  if (Status st = fs_.SyncDirectory(stage); !st) {
    return Fail(Errorf(op, key, Kind::kUnavailable, "flushing version directory: %v", st.error()));
  }
  const std::string versions = versionsPath(key);
  Status renamed = fs_.Rename(stage, versions);
  if (renamed) {
    placed = true;
    return {};
  }
  const FileErrorClass renameClass = ClassOfFileError(renamed.error());
  if (renameClass == FileErrorClass::kUnsupported) {
    if (Status st = fs_.MakeDirs(versions, kDirMode); !st) {
      return Fail(Errorf(op, key, Kind::kUnavailable, "preparing version directory: %v", st.error()));
    }
  } else if (renameClass != FileErrorClass::kExists) {
    return linkFailure(renamed.error());
  }
  // Another writer placed the version directory first, or it was just
  // made: join it.
  if (Status st = fs_.Link(temp, join(versions, id)); !st) return linkFailure(st.error());
  return {};
}

// Flushes the version directory and each directory above it up to and
// including the root: another process may have created one of them a
// moment ago without flushing it yet. The version is published by now, so
// a failed flush leaves the outcome open ("ambiguous"): readers may see the
// version already, and the record store reads the key back at once.
Status Local::syncUp(std::string_view op, std::string_view key) {
  std::vector<std::string> dirs = {versionsPath(key)};
  for (std::string_view rest = key;;) {
    dirs.push_back(join(root_, rest));
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) break;
    rest = rest.substr(0, slash);
  }
  dirs.push_back(root_);
  for (const std::string& dir : dirs) {
    if (Status st = fs_.SyncDirectory(dir); !st) {
      return Fail(Errorf(op, key, Kind::kAmbiguous, "flushing version directory: %v", st.error()));
    }
  }
  return {};
}

Status Local::VisitVersions(const Context& ctx, std::string_view key, VersionVisitor& visit) {
  constexpr std::string_view op = "read-versions";
  MORVAK_ASSIGN_OR_RETURN(auto lock, enter<std::shared_lock<std::shared_mutex>>(ctx, op, key));
  // Reached from the root without following a link, so only a name that
  // does not exist makes the key empty (a file or a link in the way is
  // damage), then listed and read through that one open directory.
  auto reader = fs_.OpenDirectoryReader(root_, join(std::string(key), kVersionsDir));
  Result<std::vector<DirEntry>> entries = reader ? (*reader)->List() : Fail(std::move(reader).error());
  if (!entries) {
    switch (ClassOfFileError(entries.error())) {
      case FileErrorClass::kMissing: return Fail(Errorf(op, key, Kind::kAbsent, "key has no versions"));
      case FileErrorClass::kNotDirectory:
        return Fail(Errorf(op, key, Kind::kCorrupt, "reading versions: %v", entries.error()));
      // Not damage, but a store laid out as it must not be.
      case FileErrorClass::kSymbolicLink:
        return Fail(Errorf(op, key, Kind::kUnavailable, "reading versions: %v", entries.error()));
      default: return Fail(readFailure(op, key, entries.error()));
    }
  }
  if (entries->size() > kMaxVersions) {
    return Fail(Errorf(op, key, Kind::kCorrupt, "key has more than %d versions", kMaxVersions));
  }
  if (entries->empty()) {
    return Fail(NewError(op, key, Kind::kAmbiguous,
                         VacantKeyError("version directory exists but contains no retained version")));
  }
  for (const DirEntry& e : *entries) {
    // A reader that no longer wants the key stops between its versions.
    MORVAK_TRY(checkContext(ctx, op, key));
    if (e.type != EntryType::kRegular || !validLocalVersionID(e.name)) {
      return Fail(Errorf(op, key, Kind::kCorrupt, "version directory contains unexpected entry %q", e.name));
    }
    MORVAK_ASSIGN_OR_RETURN(Version v, readVersion(key, **reader, e.name));
    // Handed over in name order, which is identity order: each is compared
    // as it is read, so no more than two are held.
    visit.Visit(std::move(v));
  }
  return {};
}

Result<Version> Local::readVersion(std::string_view key, StoreDirectoryReader& dir, const std::string& name) {
  constexpr std::string_view op = "read-versions";
  const std::size_t bound = kHeader.size() + name.size() + 1 + kMaxValueBytes;
  // At most one byte past the bound is read, however large the file.
  auto bytes = dir.ReadFile(name, bound);
  if (!bytes) {
    const Kind kind =
        ClassOfFileError(bytes.error()) == FileErrorClass::kDenied ? Kind::kUnauthorized : Kind::kUnavailable;
    return Fail(Errorf(op, key, kind, "reading version %q: %v", name, bytes.error()));
  }
  if (bytes->size() > bound) {
    return Fail(Errorf(op, key, Kind::kCorrupt, "version %q exceeds the value bound", name));
  }
  auto object = decodeLocalObject(*std::move(bytes));
  if (!object) return Fail(Errorf(op, key, Kind::kCorrupt, "version %q: %v", name, object.error()));
  if (object->id != name) {
    return Fail(Errorf(op, key, Kind::kCorrupt, "version filename %q does not match framed identity %q", name,
                       object->id));
  }
  return Version{name, std::move(object->value), false};
}

void Local::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

Result<Listing> Local::List(const Context&, std::string_view prefix) {
  return Fail(Errorf("list", prefix, Kind::kInvalid, "listing keys is not supported"));
}

}  // namespace morvak::delivery::backend
