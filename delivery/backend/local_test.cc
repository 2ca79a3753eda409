#include "delivery/backend/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/store_filesystem.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak::delivery::backend {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using Op = MemoryStoreFileSystem::Op;

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string opsOf(const std::vector<MemoryStoreFileSystem::Call>& calls) {
  std::string out;
  for (const auto& c : calls) {
    if (!out.empty()) out += " ";
    out += MemoryStoreFileSystem::Name(c.op);
  }
  return out;
}

std::unique_ptr<Local> open(StoreFileSystem& fs, const std::string& root) {
  auto local = OpenLocal(fs, root);
  if (!local) {
    ADD_FAILURE() << local.error().message();
    return nullptr;
  }
  return *std::move(local);
}

TEST(OpenLocal, RootIsMadeAbsolute) {
  MemoryStoreFileSystem fs;
  auto local = OpenLocal(fs, "a/store/");
  ASSERT_TRUE(local) << messageOf(local);
  EXPECT_EQ((*local)->root(), "/work/a/store");
  EXPECT_TRUE(fs.Lookup("/work/a/store/.morvak-tmp"));
  EXPECT_EQ((*local)->versionsPath("x/y"), "/work/a/store/x/y/.morvak-versions");
}

// A root is the folder the kernel finds by it: ".." after a link L is the
// parent of where L leads, not the folder L is in, for the opener that
// makes a store and the one that finds it alike; messages name the root as
// given.
TEST(OpenLocal, RootIsResolvedByTheKernelNotByItsText) {
  testsupport::TempDir dir;
  dir.Dir("far/inner");
  dir.Link(dir.at("far/inner"), "near/L");
  PosixStoreFileSystem fs;
  const std::string given = dir.at("near/L/../store");
  auto made = OpenLocal(fs, given);
  ASSERT_TRUE(made) << messageOf(made);
  EXPECT_EQ((*made)->root(), given);
  auto id = (*made)->Append(Context(), "k", "v");
  ASSERT_TRUE(id) << messageOf(id);
  EXPECT_TRUE(std::filesystem::exists(dir.at("far/store/k/.morvak-versions/" + *id)));
  EXPECT_FALSE(std::filesystem::exists(dir.at("near/store")));

  auto found = OpenExistingLocal(fs, given);
  ASSERT_TRUE(found) << messageOf(found);
  auto set = (*found)->ReadVersions(Context(), "k");
  ASSERT_TRUE(set) << messageOf(set);
  EXPECT_EQ(set->Versions.size(), 1u);

  // The folder the text would name holds a store, the one the kernel finds
  // does not.
  dir.Dir("near/other/.morvak-tmp");
  const std::string missing = dir.at("near/L/../other");
  EXPECT_EQ(messageOf(OpenExistingLocal(fs, missing)), "local backend root " + missing + " does not exist");
}

TEST(OpenLocal, Failures) {
  MemoryStoreFileSystem fs;
  EXPECT_EQ(messageOf(OpenLocal(fs, "")), "local backend root is empty");
  fs.FailOnce(Op::kWorkingDirectory, EACCES);
  EXPECT_EQ(messageOf(OpenLocal(fs, "rel")), "resolving local backend root: getcwd: Permission denied");
  fs.PutFile("/file", "x");
  auto blocked = OpenLocal(fs, "/file/store");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("preparing local backend root: mkdir /file/store/.morvak-tmp"))
      << blocked.error().message();
  EXPECT_EQ(ClassOf(blocked.error()), Kind::kNone);
}

TEST(LocalFormat, EncodeAndDecode) {
  EXPECT_EQ(encodeLocalObject(kId, "a\nb"), "morvak-object/2 " + kId + "\na\nb");
  auto back = decodeLocalObject("morvak-object/2 " + kId + "\na\nb\n");
  ASSERT_TRUE(back) << messageOf(back);
  EXPECT_EQ(back->id, kId);
  EXPECT_EQ(back->value, "a\nb\n") << "only the first line feed ends the header";
  EXPECT_TRUE(validLocalVersionID(kId));
  EXPECT_FALSE(validLocalVersionID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validLocalVersionID(kId + "0"));
  EXPECT_FALSE(validLocalVersionID(kId.substr(1)));
}

// The order every append follows, from a recording of the calls: the
// temporary is written in full and flushed before it is published, a new
// key's version directory is built aside and renamed into place, and the
// directories are flushed from the version directory up to the root.
TEST(LocalAppend, PublishOrder) {
  MemoryStoreFileSystem fs;
  auto local = open(fs, "/store");
  fs.ClearCalls();
  auto first = local->Append(Context(), "a/b", "v1");
  ASSERT_TRUE(first) << messageOf(first);
  const std::string sync = "open-dir sync close";
  EXPECT_EQ(opsOf(fs.Calls()), "list create-temp set-mode write sync close link make-dirs make-dirs link " + sync +
                                   " rename " + sync + " " + sync + " " + sync + " " + sync + " remove");
  const auto calls = fs.Calls();
  const std::vector<std::string> paths = {
      "/store/a/b/.morvak-versions", "/store/.morvak-tmp", "/store/.morvak-tmp/object-1", "/store/.morvak-tmp/object-1",
      "/store/.morvak-tmp/object-1", "/store/.morvak-tmp/object-1",
      "/store/a/b/.morvak-versions/" + *first, "/store/a/b", "/store/.morvak-tmp/versions-" + *first,
      "/store/.morvak-tmp/versions-" + *first + "/" + *first, "/store/.morvak-tmp/versions-" + *first,
      "/store/.morvak-tmp/versions-" + *first, "/store/.morvak-tmp/versions-" + *first,
      "/store/a/b/.morvak-versions"};
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(calls.at(i).path, paths[i]) << "call " << i + 1;
  std::vector<std::string> flushed;
  for (std::size_t i = 14; i + 2 < calls.size(); i += 3) flushed.push_back(calls[i].path);
  EXPECT_EQ(flushed, (std::vector<std::string>{"/store/a/b/.morvak-versions", "/store/a/b", "/store/a", "/store"}));
  EXPECT_EQ(calls.back().path, "/store/.morvak-tmp/object-1");

  fs.ClearCalls();
  ASSERT_TRUE(local->Append(Context(), "a/b", "v2"));
  EXPECT_EQ(opsOf(fs.Calls()),
            "list create-temp set-mode write sync close link " + sync + " " + sync + " " + sync + " " + sync + " remove");
  EXPECT_TRUE(fs.Lookup("/store/.morvak-tmp")->entries.empty());
  const auto file = fs.Lookup("/store/a/b/.morvak-versions/" + *first);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, "morvak-object/2 " + *first + "\nv1");
  EXPECT_EQ(file->mode, 0640u);
}

struct Step {
  const char* call;
  const char* message;  // after `append "a/b": `; "" for success
};

// Fails each call of an append in turn, and checks the kind, the message
// and what is left behind: never an empty version directory, never a
// version the append did not report, no temporary unless its removal was
// the call that failed.
// Calls after publishAt come after the version was published: a failed
// flush there leaves the version it could not confirm, and says so with
// the kind "ambiguous", on which the record store reads the key back.
// With renameErr every rename fails so, as where the file system has no
// rename that never replaces.
void FailEachCall(bool firstVersion, std::size_t publishAt, const std::vector<Step>& steps, int renameErr = 0) {
  for (std::size_t n = 1; n <= steps.size() + 1; ++n) {
    const std::string name = Sprintf("%s version, call %d", firstVersion ? "first" : "later", n);
    MemoryStoreFileSystem fs;
    auto local = open(fs, "/store");
    if (!firstVersion) {
      ASSERT_TRUE(local->Append(Context(), "a/b", "old")) << name;
    }
    fs.FailEvery(Op::kRename, renameErr);
    fs.ClearCalls();
    fs.FailNth(n, EIO);
    auto id = local->Append(Context(), "a/b", "new");
    fs.FailNth(0, 0);
    const auto calls = fs.Calls();
    if (n > steps.size()) {
      EXPECT_EQ(calls.size(), steps.size()) << name;
      ASSERT_TRUE(id) << name << ": " << messageOf(id);
      continue;
    }
    ASSERT_GE(calls.size(), n) << name;
    EXPECT_EQ(MemoryStoreFileSystem::Name(calls[n - 1].op), std::string(steps[n - 1].call)) << name;
    const std::string want = steps[n - 1].message;
    if (want.empty()) {
      EXPECT_TRUE(id) << name << ": " << messageOf(id);
    } else {
      ASSERT_FALSE(id) << name;
      const Kind kind = n > publishAt ? Kind::kAmbiguous : Kind::kUnavailable;
      EXPECT_TRUE(id.error().message().starts_with("append \"a/b\": " + std::string(KindName(kind)) + ": " + want))
          << name << ": " << id.error().message();
      EXPECT_EQ(ClassOf(id.error()), kind) << name;
    }
    const auto tmp = fs.Lookup("/store/.morvak-tmp");
    const bool removeFailed = std::string(steps[n - 1].call) == "remove";
    EXPECT_EQ(tmp->entries.size(), removeFailed ? 1u : 0u) << name;
    auto set = local->ReadVersions(Context(), "a/b");
    const std::size_t held = (firstVersion ? 0 : 1) + (id || n > publishAt ? 1 : 0);
    if (held == 0) {
      ASSERT_FALSE(set) << name << ": a version nobody reported";
      // Made in place, a version directory stays empty when the link into
      // it fails.
      const bool emptyLeft =
          renameErr != 0 && ClassOf(set.error()) == Kind::kAmbiguous &&
          set.error().message().ends_with("version directory exists but contains no retained version");
      EXPECT_TRUE(IsAbsent(set.error()) || emptyLeft) << name << ": " << set.error().message();
    } else {
      ASSERT_TRUE(set) << name << ": " << messageOf(set);
      EXPECT_EQ(set->Versions.size(), held) << name;
    }
  }
}

TEST(LocalAppend, FailEachCallOfAFirstVersion) {
  FailEachCall(true, 14, {{"list", ""},
                      {"create-temp", "creating temporary object: create /store/.morvak-tmp/object-"},
                      {"set-mode", "setting object mode: chmod "},
                      {"write", "writing temporary object: write "},
                      {"sync", "flushing temporary object: fsync "},
                      {"close", "closing temporary object: close "},
                      {"link", "linking immutable version: link /store/a/b/.morvak-versions/"},
                      {"make-dirs", "preparing version directory: mkdir /store/a/b: "},
                      {"make-dirs", "preparing version directory: mkdir /store/.morvak-tmp/versions-"},
                      {"link", "linking immutable version: link /store/.morvak-tmp/versions-"},
                      {"open-dir", "flushing version directory: open /store/.morvak-tmp/versions-"},
                      {"sync", "flushing version directory: fsync /store/.morvak-tmp/versions-"},
                      {"close", ""},
                      {"rename", "linking immutable version: rename /store/a/b/.morvak-versions: "},
                      {"open-dir", "flushing version directory: open /store/a/b/.morvak-versions: "},
                      {"sync", "flushing version directory: fsync /store/a/b/.morvak-versions: "},
                      {"close", ""},
                      {"open-dir", "flushing version directory: open /store/a/b: "},
                      {"sync", "flushing version directory: fsync /store/a/b: "},
                      {"close", ""},
                      {"open-dir", "flushing version directory: open /store/a: "},
                      {"sync", "flushing version directory: fsync /store/a: "},
                      {"close", ""},
                      {"open-dir", "flushing version directory: open /store: "},
                      {"sync", "flushing version directory: fsync /store: "},
                      {"close", ""},
                      {"remove", ""}});
}

TEST(LocalAppend, FailEachCallOfALaterVersion) {
  FailEachCall(false, 7, {{"list", ""},
                       {"create-temp", "creating temporary object: "},
                       {"set-mode", "setting object mode: "},
                       {"write", "writing temporary object: "},
                       {"sync", "flushing temporary object: "},
                       {"close", "closing temporary object: "},
                       {"link", "linking immutable version: "},
                       {"open-dir", "flushing version directory: "},
                       {"sync", "flushing version directory: "},
                       {"close", ""},
                       {"open-dir", "flushing version directory: "},
                       {"sync", "flushing version directory: "},
                       {"close", ""},
                       {"open-dir", "flushing version directory: "},
                       {"sync", "flushing version directory: "},
                       {"close", ""},
                       {"open-dir", "flushing version directory: "},
                       {"sync", "flushing version directory: "},
                       {"close", ""},
                       {"remove", ""}});
}

// NFS and some FUSE file systems answer EINVAL to a rename that must not
// replace (ENOSYS where the call is missing): the key's version directory is
// then made in place and the version linked into it.
TEST(LocalAppend, FailEachCallWithoutANoReplaceRename) {
  for (const int err : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(err);
    FailEachCall(true, 16, {{"list", ""},
                            {"create-temp", "creating temporary object: "},
                            {"set-mode", "setting object mode: "},
                            {"write", "writing temporary object: "},
                            {"sync", "flushing temporary object: "},
                            {"close", "closing temporary object: "},
                            {"link", "linking immutable version: link /store/a/b/.morvak-versions/"},
                            {"make-dirs", "preparing version directory: mkdir /store/a/b: "},
                            {"make-dirs", "preparing version directory: mkdir /store/.morvak-tmp/versions-"},
                            {"link", "linking immutable version: link /store/.morvak-tmp/versions-"},
                            {"open-dir", "flushing version directory: open /store/.morvak-tmp/versions-"},
                            {"sync", "flushing version directory: fsync /store/.morvak-tmp/versions-"},
                            {"close", ""},
                            {"rename", "linking immutable version: rename /store/a/b/.morvak-versions: "},
                            {"make-dirs", "preparing version directory: mkdir /store/a/b/.morvak-versions: "},
                            {"link", "linking immutable version: link /store/a/b/.morvak-versions/"},
                            {"remove", ""},
                            {"remove", ""},
                            {"open-dir", "flushing version directory: open /store/a/b/.morvak-versions: "},
                            {"sync", "flushing version directory: fsync /store/a/b/.morvak-versions: "},
                            {"close", ""},
                            {"open-dir", "flushing version directory: open /store/a/b: "},
                            {"sync", "flushing version directory: fsync /store/a/b: "},
                            {"close", ""},
                            {"open-dir", "flushing version directory: open /store/a: "},
                            {"sync", "flushing version directory: fsync /store/a: "},
                            {"close", ""},
                            {"open-dir", "flushing version directory: open /store: "},
                            {"sync", "flushing version directory: fsync /store: "},
                            {"close", ""},
                            {"remove", ""}},
                 err);
  }
}

// The same through the real file system, whose renames answer EINVAL: the
// versions land with their modes, the staged directory is gone, and a later
// version is linked beside the first as everywhere.
TEST(LocalAppend, WithoutANoReplaceRenameOnARealDirectory) {
  class NoReplaceUnsupported final : public StoreFileSystemWrapper {
   public:
    using StoreFileSystemWrapper::StoreFileSystemWrapper;
    Status Rename(const std::string&, const std::string& to) override {
      ++renames;
      return Fail(FileSystemError("rename", to, EINVAL));
    }
    int renames = 0;
  };
  testsupport::TempDir dir;
  PosixStoreFileSystem posix;
  NoReplaceUnsupported fs(posix);
  auto local = open(fs, dir.at("store"));
  auto first = local->Append(Context(), "a/b", "v1");
  ASSERT_TRUE(first) << messageOf(first);
  auto second = local->Append(Context(), "a/b", "v2");
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(fs.renames, 1);
  auto set = local->ReadVersions(Context(), "a/b");
  ASSERT_TRUE(set) << messageOf(set);
  ASSERT_EQ(set->Versions.size(), 2u);
  for (const Version& v : set->Versions) EXPECT_EQ(v.Bytes, v.ID == *first ? "v1" : "v2");
  EXPECT_TRUE(std::filesystem::is_empty(dir.at("store/.morvak-tmp")));
  struct stat st;
  ASSERT_EQ(::lstat(dir.at("store/a/b/.morvak-versions/" + *first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(LocalAppend, ChosenFaults) {
  struct Case {
    const char* name;
    Op op;
    int err;
    bool once;
    Kind kind;  // kNone: success
    std::string message;
  };
  const std::vector<Case> cases = {
      {"EINTR once on link", Op::kLink, EINTR, true, Kind::kNone, ""},
      {"EEXIST on link", Op::kLink, EEXIST, true, Kind::kAmbiguous, "linking immutable version: link "},
      {"ENOSPC on write", Op::kWrite, ENOSPC, false, Kind::kUnavailable,
       "writing temporary object: write /store/.morvak-tmp/object-2: No space left on device"},
      {"EIO on a flush", Op::kSync, EIO, false, Kind::kUnavailable,
       "flushing temporary object: fsync /store/.morvak-tmp/object-2: Input/output error"},
      {"EACCES on create", Op::kCreateTemp, EACCES, false, Kind::kUnavailable,
       "creating temporary object: create /store/.morvak-tmp/object-2: Permission denied"},
  };
  for (const auto& c : cases) {
    MemoryStoreFileSystem fs;
    auto local = open(fs, "/store");
    ASSERT_TRUE(local->Append(Context(), "k", "first")) << c.name;
    if (c.once) {
      fs.FailOnce(c.op, c.err);
    } else {
      fs.FailEvery(c.op, c.err);
    }
    auto id = local->Append(Context(), "k", "second");
    fs.FailEvery(c.op, 0);
    if (c.kind == Kind::kNone) {
      ASSERT_TRUE(id) << c.name << ": " << messageOf(id);
      EXPECT_EQ(local->ReadVersions(Context(), "k")->Versions.size(), 2u) << c.name;
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(ClassOf(id.error()), c.kind) << c.name << ": " << id.error().message();
    EXPECT_TRUE(id.error().message().starts_with("append \"k\": " + std::string(KindName(c.kind)) + ": " + c.message))
        << c.name << ": " << id.error().message();
    EXPECT_TRUE(fs.Lookup("/store/.morvak-tmp")->entries.empty()) << c.name;
    EXPECT_EQ(local->ReadVersions(Context(), "k")->Versions.size(), 1u) << c.name;
  }
}

TEST(LocalAppend, RandomSourceFailure) {
  MemoryStoreFileSystem fs;
  auto local = OpenLocal(fs, "/store", [](std::size_t) -> Result<std::string> { return Failf("no entropy"); });
  ASSERT_TRUE(local);
  EXPECT_EQ(messageOf((*local)->Append(Context(), "k", "x")),
            "append \"k\": unavailable: generating version identity: no entropy");
}

// Another writer places the key's version directory between this append's
// first link and its rename: this append joins the directory.
TEST(LocalAppend, LosingTheRaceForTheVersionDirectoryJoinsIt) {
  MemoryStoreFileSystem memory;
  auto rival = open(memory, "/store");
  class Racer final : public StoreFileSystemWrapper {
   public:
    Racer(StoreFileSystem& target, Local& rival) : StoreFileSystemWrapper(target), rival_(rival) {}
    Status Rename(const std::string& from, const std::string& to) override {
      if (!raced_) {
        raced_ = true;
        if (!rival_.Append(Context(), "k", "rival")) return Fail(morvak::Errorf("rival failed"));
      }
      return target().Rename(from, to);
    }

   private:
    Local& rival_;
    bool raced_ = false;
  } racer(memory, *rival);
  auto local = open(racer, "/store");
  auto id = local->Append(Context(), "k", "mine");
  ASSERT_TRUE(id) << messageOf(id);
  auto set = local->ReadVersions(Context(), "k");
  ASSERT_TRUE(set) << messageOf(set);
  ASSERT_EQ(set->Versions.size(), 2u);
  EXPECT_TRUE(memory.Lookup("/store/.morvak-tmp")->entries.empty());
}

TEST(LocalReadVersions, ListingAndReadFailures) {
  struct Case {
    const char* name;
    Op op;
    int err;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"list denied", Op::kList, EACCES, Kind::kUnauthorized, "reading versions: open /store/k/.morvak-versions"},
      {"list fails", Op::kList, EIO, Kind::kUnavailable, "reading versions: open /store/k/.morvak-versions"},
      {"read denied", Op::kRead, EACCES, Kind::kUnauthorized, "reading version \""},
      {"read fails", Op::kRead, EIO, Kind::kUnavailable, "reading version \""},
  };
  for (const auto& c : cases) {
    MemoryStoreFileSystem fs;
    auto local = open(fs, "/store");
    ASSERT_TRUE(local->Append(Context(), "k", "x")) << c.name;
    fs.FailEvery(c.op, c.err);
    auto set = local->ReadVersions(Context(), "k");
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(ClassOf(set.error()), c.kind) << c.name;
    EXPECT_TRUE(set.error().message().starts_with("read-versions \"k\": " + std::string(KindName(c.kind)) + ": " +
                                                  c.message))
        << c.name << ": " << set.error().message();
  }
}

// A reader that stops wanting the key (its context cancelled) ends the
// read before the next version is read.
TEST(LocalReadVersions, AStoppedReadEndsBetweenVersions) {
  MemoryStoreFileSystem fs;
  auto local = open(fs, "/store");
  for (const char* value : {"x", "x", "x"}) ASSERT_TRUE(local->Append(Context(), "k", value));
  const Context ctx;
  struct Stopping final : VersionVisitor {
    explicit Stopping(const Context& c) : ctx(c) {}
    void Visit(Version) override {
      ++seen;
      ctx.Cancel();
    }
    const Context& ctx;
    int seen = 0;
  } stopping(ctx);
  const Status st = local->VisitVersions(ctx, "k", stopping);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read-versions \"k\": unavailable: context canceled");
  EXPECT_EQ(stopping.seen, 1);
}

// Version directories damaged by hand on a real file system.
TEST(LocalReadVersions, DamagedDirectories) {
  const std::string header = "morvak-object/2 ";
  const std::string id2 = "1123456789abcdef0123456789abcdef";
  const std::string id3 = "2123456789abcdef0123456789abcdef";
  const std::string good = header + kId + "\nvalue";
  struct Case {
    const char* name;
    std::function<void(testsupport::TempDir&, const std::string&)> build;  // given the version directory
    Kind kind;
    std::string message;  // after `read-versions "k": kind: `
  };
  const std::vector<Case> cases = {
      {"sub-directory", [&](auto& d, auto& v) { d.File(v + "/" + kId, good); d.Dir(v + "/" + id2); },
       Kind::kCorrupt, "version directory contains unexpected entry \"" + id2 + "\""},
      {"symbolic link", [&](auto& d, auto& v) { d.File(v + "/" + kId, good); d.Link(kId, v + "/" + id2); },
       Kind::kCorrupt, "version directory contains unexpected entry \"" + id2 + "\""},
      {"FIFO", [&](auto& d, auto& v) { d.Fifo(v + "/" + kId); }, Kind::kCorrupt,
       "version directory contains unexpected entry \"" + kId + "\""},
      {"upper-case name", [&](auto& d, auto& v) { d.File(v + "/0123456789ABCDEF0123456789abcdef", good); },
       Kind::kCorrupt, "version directory contains unexpected entry \"0123456789ABCDEF0123456789abcdef\""},
      {"temporary-like name", [&](auto& d, auto& v) { d.File(v + "/object-x", good); }, Kind::kCorrupt,
       "version directory contains unexpected entry \"object-x\""},
      {"4097 entries",
       [&](auto& d, auto& v) {
         d.Dir(v);
         for (int i = 0; i < 4097; ++i) d.File(v + "/" + Sprintf("x%d", i), "");
       },
       Kind::kCorrupt, "key has more than 4096 versions"},
      {"empty version directory", [&](auto& d, auto& v) { d.Dir(v); }, Kind::kAmbiguous,
       "version directory exists but contains no retained version"},
      {"no line feed", [&](auto& d, auto& v) { d.File(v + "/" + kId, header + kId); }, Kind::kCorrupt,
       "version \"" + kId + "\": stored object has no header"},
      {"wrong header", [&](auto& d, auto& v) { d.File(v + "/" + kId, "morvak-object/1 " + kId + "\nx"); },
       Kind::kCorrupt, "version \"" + kId + "\": stored object header is not a v1alpha2 delivery object"},
      {"invalid framed identity", [&](auto& d, auto& v) { d.File(v + "/" + kId, header + "ABC\nx"); },
       Kind::kCorrupt, "version \"" + kId + "\": version identity \"ABC\" is invalid"},
      {"no payload", [&](auto& d, auto& v) { d.File(v + "/" + kId, header + kId + "\n"); }, Kind::kCorrupt,
       "version \"" + kId + "\": stored object has no payload"},
      {"framed identity differs", [&](auto& d, auto& v) { d.File(v + "/" + kId, header + id2 + "\nx"); },
       Kind::kCorrupt, "version filename \"" + kId + "\" does not match framed identity \"" + id2 + "\""},
      {"one byte over the bound",
       [&](auto& d, auto& v) { d.File(v + "/" + kId, header + kId + "\n" + std::string(kMaxValueBytes + 1, 'x')); },
       Kind::kCorrupt, "version \"" + kId + "\" exceeds the value bound"},
      {"an empty file first", [&](auto& d, auto& v) { d.File(v + "/" + kId, ""); d.Dir(v + "/" + id2); },
       Kind::kCorrupt, "version \"" + kId + "\": stored object has no header"},
      // Read only up to one byte past the bound.
      {"a 4 GiB sparse version", [&](auto& d, auto& v) { d.Sparse(v + "/" + kId, off_t{4} << 30); },
       Kind::kCorrupt, "version \"" + kId + "\" exceeds the value bound"},
      // Versions that differ are still all read: damage after them decides.
      {"damage after two versions that differ",
       [&](auto& d, auto& v) {
         d.File(v + "/" + kId, good);
         d.File(v + "/" + id2, header + id2 + "\nother");
         d.File(v + "/" + id3, header + id3);
       },
       Kind::kCorrupt, "version \"" + id3 + "\": stored object has no header"},
  };
  PosixStoreFileSystem fs;
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    auto local = open(fs, dir.at("store"));
    c.build(dir, "store/k/.morvak-versions");
    auto set = local->ReadVersions(Context(), "k");
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(ClassOf(set.error()), c.kind) << c.name << ": " << set.error().message();
    EXPECT_EQ(set.error().message(), "read-versions \"k\": " + std::string(KindName(c.kind)) + ": " + c.message)
        << c.name;
    // The bounded read fails the same way.
    auto first = local->ReadFirstVersion(Context(), "k");
    ASSERT_FALSE(first) << c.name;
    EXPECT_EQ(ClassOf(first.error()), c.kind) << c.name;
    EXPECT_EQ(first.error().message(), set.error().message()) << c.name;
  }
}

// A file, a FIFO or a link, dangling or not, where a directory of a key
// belongs: the version directory, the key's own directory, or one above
// it. Read from the root without following any of them, a file or a FIFO
// is damage ("corrupt") and a link is refused as one, never an empty key;
// a link to what the key held is not followed to it, and a FIFO is not
// waited on.
TEST(LocalReadVersions, DamagedKeysAreCorruptNeverAbsent) {
  const std::vector<std::pair<std::string, std::string>> places = {
      {"its version directory", "store/a/b/.morvak-versions"}, {"its own directory", "store/a/b"},
      {"a directory above it", "store/a"}};
  const std::vector<std::string> shapes = {"a regular file", "a link to what it held", "a dangling link",
                                           "a FIFO, never waited on"};
  PosixStoreFileSystem fs;
  for (const auto& [place, rel] : places) {
    for (const std::string& shape : shapes) {
      const std::string name = place + " " + shape;
      testsupport::TempDir dir;
      auto local = open(fs, dir.at("store"));
      ASSERT_TRUE(local->Append(Context(), "a/b", "value")) << name;
      if (shape == "a regular file") {
        dir.Remove(rel);
        dir.File(rel, "x");
      } else if (shape == "a link to what it held") {
        std::filesystem::rename(dir.at(rel), dir.at("aside"));
        dir.Link(dir.at("aside"), rel);
      } else if (shape == "a dangling link") {
        dir.Remove(rel);
        dir.Link(dir.at("nowhere"), rel);
      } else {
        dir.Remove(rel);
        dir.Fifo(rel);
      }
      auto set = local->ReadVersions(Context(), "a/b");
      ASSERT_FALSE(set) << name;
      if (shape.find("link") != std::string::npos) {
        // Not damage but a store laid out as it must not be, named where.
        EXPECT_EQ(ClassOf(set.error()), Kind::kUnavailable) << name << ": " << set.error().message();
        EXPECT_EQ(set.error().message(), "read-versions \"a/b\": unavailable: reading versions: " + dir.at(rel) +
                                             " is a symbolic link; a store holds none below its root")
            << name;
        continue;
      }
      EXPECT_EQ(ClassOf(set.error()), Kind::kCorrupt) << name << ": " << set.error().message();
      EXPECT_EQ(set.error().message(), "read-versions \"a/b\": corrupt: reading versions: opendir " +
                                           dir.at("store/a/b/.morvak-versions") + ": Not a directory")
          << name;
    }
  }
}

TEST(LocalReadVersions, LargestValueFileReadsBack) {
  testsupport::TempDir dir;
  PosixStoreFileSystem fs;
  auto local = open(fs, dir.at("store"));
  const std::string value(kMaxValueBytes, '\n');
  dir.File("store/k/.morvak-versions/" + kId, "morvak-object/2 " + kId + "\n" + value);
  auto set = local->ReadVersions(Context(), "k");
  ASSERT_TRUE(set) << messageOf(set);
  EXPECT_EQ(set->Versions.at(0), (Version{kId, value, false}));
}

// Directories are 0750 through the file-creation mask; version files 0640
// whatever it is. The mask is process state, so each runs in a child.
TEST(LocalAppend, ModesUnderMasks) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    testsupport::TempDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::umask(mask);
      PosixStoreFileSystem fs;
      auto local = OpenLocal(fs, dir.at("store"));
      if (!local) ::_exit(10);
      auto id = (*local)->Append(Context(), "a/b", "x");
      if (!id) ::_exit(11);
      struct stat st;
      auto modeOf = [&](const std::string& rel) {
        return ::lstat(dir.at(rel).c_str(), &st) == 0 ? (st.st_mode & 07777) : 01;
      };
      const mode_t dirMode = 0750 & ~mask;
      if (modeOf("store") != dirMode || modeOf("store/.morvak-tmp") != dirMode || modeOf("store/a") != dirMode ||
          modeOf("store/a/b") != dirMode || modeOf("store/a/b/.morvak-versions") != dirMode) {
        ::_exit(12);
      }
      if (modeOf("store/a/b/.morvak-versions/" + *id) != 0640) ::_exit(13);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "mask " << mask;
  }
}

// Every path below dir, with a trailing "/" on directories (links not
// followed), so a test can tell that nothing was created or written.
std::string treeOf(const std::string& dir) {
  std::string out;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir))) return "(none)";
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    out += std::filesystem::relative(it->path(), dir).string() + (it->is_directory() && !it->is_symlink() ? "/ " : " ");
  }
  return out;
}

// A store a verb only reads is opened as it is found: a path that is no
// directory is refused by name and nothing is made; a store without its
// temporaries directory reads, and its first append makes that directory.
TEST(OpenExistingLocal, OpensOnlyAStoreThatIsThere) {
  testsupport::TempDir dir;
  dir.File("file", "x");
  dir.Dir("real");
  dir.Link(dir.at("real"), "linked");
  const std::string before = treeOf(dir.at(""));
  PosixStoreFileSystem fs;
  const struct {
    std::string root;
    std::string message;
  } refused[] = {
      {dir.at("none"), "local backend root " + dir.at("none") + " does not exist"},
      {dir.at("none/deeper"), "local backend root " + dir.at("none/deeper") + " does not exist"},
      {dir.at("file"), "local backend root " + dir.at("file") + " is not a directory"},
      {dir.at("file/store"), "local backend root " + dir.at("file/store") + " is not a directory"},
      {dir.at("linked/none"), "local backend root " + dir.at("linked/none") + " does not exist"},
      {"", "local backend root is empty"},
  };
  for (const auto& c : refused) {
    auto local = OpenExistingLocal(fs, c.root);
    ASSERT_FALSE(local) << c.root;
    EXPECT_EQ(local.error().message(), c.message);
    EXPECT_EQ(ClassOf(local.error()), Kind::kNone) << c.root;
  }
  EXPECT_EQ(treeOf(dir.at("")), before);

  // The root may itself be a link.
  auto local = OpenExistingLocal(fs, dir.at("linked"));
  ASSERT_TRUE(local) << messageOf(local);
  auto none = (*local)->ReadVersions(Context(), "k");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsAbsent(none.error())) << none.error().message();
  EXPECT_EQ(treeOf(dir.at("real")), "");
  auto id = (*local)->Append(Context(), "k", "v");
  ASSERT_TRUE(id) << messageOf(id);
  EXPECT_EQ(treeOf(dir.at("real")), ".morvak-tmp/ k/ k/.morvak-versions/ k/.morvak-versions/" + *id + " ");
  EXPECT_EQ((*local)->ReadVersions(Context(), "k")->Versions.size(), 1u);
}

// The first append to a store opened as it was found makes its temporaries
// directory, and only that: a root removed meanwhile, even just before that
// directory is made, stays removed.
TEST(OpenExistingLocal, AnAppendNeverMakesARemovedRootAgain) {
  // Removes the (empty) root just before the first directory is made.
  class RemovedBeforeAMkdir final : public StoreFileSystemWrapper {
   public:
    RemovedBeforeAMkdir(StoreFileSystem& target, std::string root)
        : StoreFileSystemWrapper(target), root_(std::move(root)) {}
    Status MakeDirs(const std::string& path, unsigned mode) override {
      removeRoot();
      return target().MakeDirs(path, mode);
    }
    Status MakeDirectory(const std::string& path, unsigned mode) override {
      removeRoot();
      return target().MakeDirectory(path, mode);
    }

   private:
    void removeRoot() {
      if (!root_.empty()) std::filesystem::remove(std::exchange(root_, ""));
    }
    std::string root_;
  };
  testsupport::TempDir dir;
  dir.Dir("store");
  PosixStoreFileSystem posix;
  RemovedBeforeAMkdir fs(posix, dir.at("store"));
  auto local = OpenExistingLocal(fs, dir.at("store"));
  ASSERT_TRUE(local) << messageOf(local);
  auto id = (*local)->Append(Context(), "k", "v");
  ASSERT_FALSE(id);
  EXPECT_EQ(ClassOf(id.error()), Kind::kUnavailable);
  EXPECT_EQ(id.error().message(),
            "append \"k\": unavailable: local backend root " + dir.at("store") + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(dir.at("store")));
}

// One rule for reads and appends: a symbolic link below the store root is
// refused by both, naming it, before anything is written, here or where it
// points; the root itself may be a link.
TEST(LocalLinks, ALinkBelowTheRootIsRefusedByReadsAndAppends) {
  const std::string rule = " is a symbolic link; a store holds none below its root";
  PosixStoreFileSystem fs;
  const struct {
    const char* name;
    const char* link;  // below the store, to elsewhere/
    const char* key;
  } keys[] = {{"a directory above the key", "store/objects", "objects/x"},
              {"the key's own directory", "store/objects/x", "objects/x"},
              {"the version directory", "store/objects/x/.morvak-versions", "objects/x"}};
  for (const auto& c : keys) {
    testsupport::TempDir dir;
    dir.Dir("store/.morvak-tmp");
    dir.Dir("elsewhere");
    dir.Link(dir.at("elsewhere"), c.link);
    const std::string before = treeOf(dir.at(""));
    for (auto* opener : {&OpenLocal, &OpenExistingLocal}) {
      auto local = (*opener)(fs, dir.at("store"), {});
      ASSERT_TRUE(local) << c.name << ": " << messageOf(local);
      auto set = (*local)->ReadVersions(Context(), c.key);
      ASSERT_FALSE(set) << c.name;
      EXPECT_EQ(ClassOf(set.error()), Kind::kUnavailable) << c.name;
      EXPECT_EQ(set.error().message(), Sprintf("read-versions %q: unavailable: reading versions: %s%s", c.key,
                                               dir.at(c.link), rule));
      auto id = (*local)->Append(Context(), c.key, "v");
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(ClassOf(id.error()), Kind::kUnavailable) << c.name;
      EXPECT_EQ(id.error().message(), Sprintf("append %q: unavailable: preparing version directory: %s%s", c.key,
                                              dir.at(c.link), rule));
      EXPECT_EQ(treeOf(dir.at("")), before) << c.name;
    }
  }

  // A linked temporaries directory: neither opener gives a store to read
  // or write.
  testsupport::TempDir dir;
  dir.Dir("store");
  dir.Dir("elsewhere");
  dir.Link(dir.at("elsewhere"), "store/.morvak-tmp");
  const std::string before = treeOf(dir.at(""));
  for (auto* opener : {&OpenLocal, &OpenExistingLocal}) {
    auto local = (*opener)(fs, dir.at("store"), {});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(), "preparing local backend root: " + dir.at("store/.morvak-tmp") + rule);
  }
  EXPECT_EQ(treeOf(dir.at("")), before);
}

// A regular file where a directory of the key belongs (one above it, or the
// version directory) is refused by the step that finds it, before anything
// is written: the version directory cannot be prepared.
TEST(LocalAppend, AFileWhereAKeyDirectoryBelongsIsRefusedWhereItIsPrepared) {
  PosixStoreFileSystem fs;
  for (const char* file : {"store/a", "store/a/b", "store/a/b/.morvak-versions"}) {
    testsupport::TempDir dir;
    auto local = open(fs, dir.at("store"));
    dir.File(file, "x");
    const std::string before = treeOf(dir.at(""));
    auto id = local->Append(Context(), "a/b", "v");
    ASSERT_FALSE(id) << file;
    EXPECT_EQ(ClassOf(id.error()), Kind::kUnavailable) << file;
    EXPECT_EQ(id.error().message(), "append \"a/b\": unavailable: preparing version directory: opendir " +
                                        dir.at("store/a/b/.morvak-versions") + ": Not a directory");
    EXPECT_EQ(treeOf(dir.at("")), before) << file;
  }
}

// The same file placed by another process after that check, as the
// version is linked in: still refused where the version directory is
// prepared, naming the file in the way, and nothing is left behind.
TEST(LocalAppend, AFileThatComesInTheWayAfterTheCheckIsRefusedWhereItIsPrepared) {
  class PlacesAFileAtTheFirstLink final : public StoreFileSystemWrapper {
   public:
    PlacesAFileAtTheFirstLink(StoreFileSystem& target, const testsupport::TempDir& dir, std::string file)
        : StoreFileSystemWrapper(target), dir_(dir), file_(std::move(file)) {}
    Status LinkOnce(const std::string& from, const std::string& to) override {
      if (!placed_) dir_.File(file_, "x");
      placed_ = true;
      return StoreFileSystemWrapper::LinkOnce(from, to);
    }

   private:
    const testsupport::TempDir& dir_;
    std::string file_;
    bool placed_ = false;
  };
  const struct {
    const char* file;
    const char* failed;  // the step's call and the path it names, below the test's directory
  } cases[] = {
      {"store/a", "mkdir store/a/b"},
      {"store/a/b", "mkdir store/a/b"},
      {"store/a/b/.morvak-versions", "link store/a/b/.morvak-versions/"},
  };
  PosixStoreFileSystem posix;
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    PlacesAFileAtTheFirstLink fs(posix, dir, c.file);
    auto local = open(fs, dir.at("store"));
    auto id = local->Append(Context(), "a/b", "v");
    ASSERT_FALSE(id) << c.file;
    EXPECT_EQ(ClassOf(id.error()), Kind::kUnavailable) << c.file;
    const std::string message = id.error().message();
    const std::string_view failed = c.failed;
    const std::size_t space = failed.find(' ');
    EXPECT_TRUE(message.starts_with("append \"a/b\": unavailable: preparing version directory: " +
                                    std::string(failed.substr(0, space + 1)) +
                                    dir.at(failed.substr(space + 1))))
        << c.file << ": " << message;
    EXPECT_TRUE(message.ends_with(": Not a directory")) << c.file << ": " << message;
    EXPECT_EQ(treeOf(dir.at("store/.morvak-tmp")), "") << c.file;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::backend
