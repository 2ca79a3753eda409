// The storage contract over one directory tree of the local file system.
//
// A version is published atomically: the framed value is written in full to
// a new temporary, flushed, and hard-linked under a fresh random name into
// the key's version directory (a link never replaces a name). A key's first
// version directory is built aside, with the version already in it, and
// renamed into place, so no empty version directory is ever published
// (where the file system cannot rename without replacing, it is made in
// place and the version linked into it). After publication the version
// directory and every directory above it up to the root are flushed; a
// failed flush then leaves the append "ambiguous". Published files are
// never modified or removed. A key is read from the root without following
// a link: a file where a directory of the key belongs is "corrupt", never an
// empty key. A symbolic link below the root (the root itself may be one) is
// refused by reads and appends alike, before anything is written. A version
// directory left empty (a writer stopped between making it in place and
// linking into it) reads "ambiguous" and vacant (IsVacant), and the next
// append links its version in.
// Several processes may share one root without a lock between them.
//
// Layout: root/.morvak-tmp/ (temporaries), root/<key>/.morvak-versions/<id>
// (one file per version: "morvak-object/2 ", the 32-character identity, a
// line feed, the value).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "delivery/backend/backend.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/store_filesystem.h"

namespace morvak::delivery::backend {

// n random bytes; the default is the process's cryptographically secure
// source.
using RandomSource = std::function<Result<std::string>(std::size_t)>;

class Local final : public Backend {
 public:
  // Use OpenLocal. root is absolute; given is the root as the caller named
  // it, for messages.
  Local(StoreFileSystem& fs, RandomSource random, std::string root, std::string given);

  Result<VersionID> Append(const Context& ctx, std::string_view key, std::string_view value) override;
  void Close() override;
  // Refused with kind "invalid": nothing in the system lists keys.
  Result<Listing> List(const Context& ctx, std::string_view prefix) override;
  Status VisitVersions(const Context& ctx, std::string_view key, VersionVisitor& visit) override;

  // The root made absolute, otherwise as given.
  const std::string& root() const { return root_; }
  // root/<key>/.morvak-versions
  std::string versionsPath(std::string_view key) const;

 private:
  // The checks every operation starts with, then the lock, held for the
  // whole operation: reads share it, as they change nothing; an append or
  // Close holds it alone.
  template <class Lock>
  Result<Lock> enter(const Context& ctx, std::string_view op, std::string_view key);
  Result<std::string> writeTemp(std::string_view op, std::string_view key, const std::string& id,
                                std::string_view value);
  Status publish(std::string_view op, std::string_view key, const std::string& id, const std::string& temp);
  Status publishFirst(std::string_view op, std::string_view key, const std::string& id, const std::string& temp);
  Status syncUp(std::string_view op, std::string_view key);
  // One version file, named name, of the version directory dir of key.
  Result<Version> readVersion(std::string_view key, StoreDirectoryReader& dir, const std::string& name);
  Result<std::string> newLocalVersionID();

  StoreFileSystem& fs_;
  RandomSource random_;
  const std::string root_;
  const std::string given_;
  std::shared_mutex mu_;
  bool closed_ = false;
};

// Opens the store directory root (made absolute against the working
// directory, and otherwise used as given: no lexical cleaning, so ".."
// after a link is resolved by the kernel), creating root/.morvak-tmp with
// any missing parents (mode 0750). Plain failures, without kind: among them
// a .morvak-tmp that is a symbolic link. fs must outlive the backend.
Result<std::unique_ptr<Local>> OpenLocal(StoreFileSystem& fs, std::string_view root, RandomSource random = {});
// As OpenLocal, of a store directory that must exist already: creates
// nothing, refusing a root that does not exist ("local backend root %s does
// not exist") or is not a directory ("local backend root %s is not a
// directory"), root named as given. Reading needs only search permission on
// the root; the first append makes root/.morvak-tmp when it is missing, and
// only that directory: a root removed since is "unavailable", "local
// backend root %s does not exist", never made again.
Result<std::unique_ptr<Local>> OpenExistingLocal(StoreFileSystem& fs, std::string_view root,
                                                 RandomSource random = {});
// As OpenExistingLocal, but a root that does not exist gives no backend
// (nullptr) and no failure: for a caller that creates the store only once
// it knows it will write.
Result<std::unique_ptr<Local>> OpenLocalIfPresent(StoreFileSystem& fs, std::string_view root);

// 32 lowercase hexadecimal characters.
bool validLocalVersionID(std::string_view id);
// "morvak-object/2 " + id + "\n" + value.
std::string encodeLocalObject(std::string_view id, std::string_view value);
struct LocalObject {
  std::string id;
  std::string value;
};
// The framed identity and value (which takes over the buffer); plain
// failures.
Result<LocalObject> decodeLocalObject(std::string bytes);

}  // namespace morvak::delivery::backend
