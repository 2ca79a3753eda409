// One table of the store file-system contract, run against the real file
// system and the in-memory double, then the double's own fault and crash
// switches.
#include "platform/store_filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using Op = MemoryStoreFileSystem::Op;

struct Subject {
  std::string name;
  std::string root;
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<StoreFileSystem> fs;
};

std::vector<std::function<Subject()>> subjects() {
  return {
      [] {
        auto dir = std::make_unique<testsupport::TempDir>();
        std::string root = dir->path();
        return Subject{"posix", root, std::move(dir), std::make_unique<PosixStoreFileSystem>()};
      },
      [] {
        auto fs = std::make_unique<MemoryStoreFileSystem>();
        fs->PutDir("/t");
        return Subject{"memory", "/t", nullptr, std::move(fs)};
      },
  };
}

FileErrorClass classOf(const Status& st) { return st ? FileErrorClass::kOther : ClassOfFileError(st.error()); }
template <class T>
FileErrorClass classOf(const Result<T>& r) {
  return r ? FileErrorClass::kOther : ClassOfFileError(r.error());
}

// What a read gave: the bytes, or the failure's text and class.
template <class T>
std::string outcome(const Result<T>& r, std::string (*show)(const T&)) {
  if (r) return show(*r);
  return "failed " + std::to_string(static_cast<int>(ClassOfFileError(r.error()))) + ": " + r.error().message();
}
std::string showBytes(const std::string& b) { return b; }
std::string showList(const std::vector<DirEntry>& list) {
  std::string out;
  for (const DirEntry& e : list) out += e.name + "=" + std::to_string(static_cast<int>(e.type)) + " ";
  return out;
}

// A double that keeps every call but changes none: its directory reader is
// the default, which reads by path.
class PassThrough final : public StoreFileSystemWrapper {
 public:
  using StoreFileSystemWrapper::StoreFileSystemWrapper;
};

TEST(StoreFileSystem, WriteLinkListReadRemove) {
  for (const auto& make : subjects()) {
    Subject s = make();
    StoreFileSystem& fs = *s.fs;
    ASSERT_TRUE(fs.MakeDirs(s.root + "/a/b/c", 0750)) << s.name;
    ASSERT_TRUE(fs.MakeDirs(s.root + "/a/b/c", 0750)) << s.name << ": an existing directory is fine";
    auto temp = fs.CreateTemp(s.root + "/a", "object-");
    ASSERT_TRUE(temp) << s.name << ": " << messageOf(temp);
    EXPECT_TRUE(temp->path.starts_with(s.root + "/a/object-")) << s.name << ": " << temp->path;
    ASSERT_TRUE(temp->file->SetMode(0640)) << s.name;
    ASSERT_TRUE(temp->file->Write("hello\n")) << s.name;
    ASSERT_TRUE(temp->file->Write("world")) << s.name;
    ASSERT_TRUE(temp->file->Sync()) << s.name;
    ASSERT_TRUE(temp->file->Close()) << s.name;
    ASSERT_TRUE(fs.Link(temp->path, s.root + "/a/b/c/z")) << s.name;
    EXPECT_EQ(classOf(fs.Link(temp->path, s.root + "/a/b/c/z")), FileErrorClass::kExists) << s.name;
    EXPECT_EQ(classOf(fs.Link(temp->path, s.root + "/nope/z")), FileErrorClass::kMissing) << s.name;
    ASSERT_TRUE(fs.Remove(temp->path)) << s.name;
    EXPECT_EQ(*fs.ReadFile(s.root + "/a/b/c/z"), "hello\nworld") << s.name;
    EXPECT_EQ(classOf(fs.ReadFile(s.root + "/a/missing")), FileErrorClass::kMissing) << s.name;
    EXPECT_FALSE(fs.ReadFile(s.root + "/a/b")) << s.name << ": a directory is not read";
    ASSERT_TRUE(fs.MakeDirs(s.root + "/a/b/c/A", 0750)) << s.name;
    auto list = fs.ListDirectory(s.root + "/a/b/c");
    ASSERT_TRUE(list) << s.name;
    EXPECT_EQ(*list, (std::vector<DirEntry>{{"A", EntryType::kDirectory}, {"z", EntryType::kRegular}})) << s.name;
    EXPECT_EQ(classOf(fs.ListDirectory(s.root + "/none")), FileErrorClass::kMissing) << s.name;
    EXPECT_TRUE(fs.SyncDirectory(s.root + "/a/b/c")) << s.name;
    EXPECT_EQ(classOf(fs.SyncDirectory(s.root + "/none")), FileErrorClass::kMissing) << s.name;
    ASSERT_TRUE(fs.Remove(s.root + "/a/b/c/A")) << s.name << ": an empty directory";
    EXPECT_EQ(classOf(fs.Remove(s.root + "/a/b")), FileErrorClass::kExists) << s.name << ": not empty";
    EXPECT_EQ(classOf(fs.Remove(s.root + "/a/gone")), FileErrorClass::kMissing) << s.name;
  }
}

TEST(StoreFileSystem, RenameNeverReplacesEvenAnEmptyDirectory) {
  for (const auto& make : subjects()) {
    Subject s = make();
    StoreFileSystem& fs = *s.fs;
    ASSERT_TRUE(fs.MakeDirs(s.root + "/from/x", 0750)) << s.name;
    ASSERT_TRUE(fs.MakeDirs(s.root + "/taken", 0750)) << s.name;
    EXPECT_EQ(classOf(fs.Rename(s.root + "/from", s.root + "/taken")), FileErrorClass::kExists) << s.name;
    ASSERT_TRUE(fs.Rename(s.root + "/from", s.root + "/to")) << s.name;
    EXPECT_EQ(fs.ListDirectory(s.root + "/to")->size(), 1u) << s.name;
    EXPECT_EQ(classOf(fs.ListDirectory(s.root + "/from")), FileErrorClass::kMissing) << s.name;
  }
}

TEST(StoreFileSystem, PosixListsLinksAndFifosWithoutFollowing) {
  testsupport::TempDir dir;
  dir.Dir("d/sub");
  dir.File("d/f", "x");
  dir.Link("f", "d/l");
  dir.Fifo("d/p");
  PosixStoreFileSystem fs;
  auto list = fs.ListDirectory(dir.at("d"));
  ASSERT_TRUE(list) << messageOf(list);
  EXPECT_EQ(*list, (std::vector<DirEntry>{{"f", EntryType::kRegular},
                                          {"l", EntryType::kSymlink},
                                          {"p", EntryType::kOther},
                                          {"sub", EntryType::kDirectory}}));
  EXPECT_FALSE(fs.ReadFile(dir.at("d/l"))) << "a link is not followed";
  EXPECT_FALSE(fs.ReadFile(dir.at("d/p"))) << "a FIFO is refused without blocking";
  auto reader = fs.OpenDirectoryReader(dir.at("d"));
  ASSERT_TRUE(reader) << messageOf(reader);
  EXPECT_EQ(outcome((*reader)->List(), showList), outcome(list, showList));
  EXPECT_EQ(messageOf((*reader)->ReadFile("l")), messageOf(fs.ReadFile(dir.at("d/l"))));
  EXPECT_EQ(messageOf((*reader)->ReadFile("p")), messageOf(fs.ReadFile(dir.at("d/p"))));
}

TEST(StoreFileSystem, DirectoryReaderAnswersAsListingAndReadingByPath) {
  for (const auto& make : subjects()) {
    Subject s = make();
    PassThrough wrapped(*s.fs);
    for (StoreFileSystem* fs : {s.fs.get(), static_cast<StoreFileSystem*>(&wrapped)}) {
      const std::string name = s.name + (fs == &wrapped ? " wrapped" : "");
      ASSERT_TRUE(fs->MakeDirs(s.root + "/v/sub", 0750)) << name;
      for (const char* f : {"b", "a"}) {
        auto temp = fs->CreateTemp(s.root, "t-");
        ASSERT_TRUE(temp && temp->file->Write(std::string("bytes of ") + f) && temp->file->Close()) << name;
        (void)fs->Link(temp->path, s.root + "/v/" + f);
        ASSERT_TRUE(fs->Remove(temp->path)) << name;
      }
      auto reader = fs->OpenDirectoryReader(s.root + "/v");
      ASSERT_TRUE(reader) << name << ": " << messageOf(reader);
      EXPECT_EQ(outcome((*reader)->List(), showList), outcome(fs->ListDirectory(s.root + "/v"), showList)) << name;
      EXPECT_EQ(outcome((*reader)->List(), showList), "a=0 b=0 sub=1 ") << name << ": a second listing";
      for (const char* f : {"a", "b", "sub", "missing"}) {
        EXPECT_EQ(outcome((*reader)->ReadFile(f), showBytes), outcome(fs->ReadFile(s.root + "/v/" + f), showBytes))
            << name << ": " << f;
      }
      // A directory that is not there fails at the open or at the listing,
      // as the listing by path does.
      auto none = fs->OpenDirectoryReader(s.root + "/none");
      const Result<std::vector<DirEntry>> listed = none ? (*none)->List() : Fail(none.error());
      EXPECT_EQ(outcome(listed, showList), outcome(fs->ListDirectory(s.root + "/none"), showList)) << name;
    }
  }
}

TEST(MemoryStoreFileSystem, DirectoryReaderRecordsAndFailsEachCallAsByPath) {
  MemoryStoreFileSystem fs;
  fs.PutFile("/d/f", "x");
  fs.ClearCalls();
  auto reader = fs.OpenDirectoryReader("/d");
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->List());
  fs.FailOnce(Op::kRead, EACCES);
  EXPECT_EQ(messageOf((*reader)->ReadFile("f")), "open /d/f: Permission denied");
  EXPECT_EQ(*(*reader)->ReadFile("f"), "x");
  std::vector<std::string> calls;
  for (const auto& c : fs.Calls()) calls.push_back(std::string(MemoryStoreFileSystem::Name(c.op)) + " " + c.path);
  EXPECT_EQ(calls, (std::vector<std::string>{"list /d", "read /d/f", "read /d/f"}));
}

TEST(StoreFileSystem, ErrnoClasses) {
  struct Case {
    int err;
    FileErrorClass want;
  };
  for (const Case& c : std::vector<Case>{{ENOENT, FileErrorClass::kMissing},
                                         {ENOTDIR, FileErrorClass::kMissing},
                                         {EACCES, FileErrorClass::kDenied},
                                         {EPERM, FileErrorClass::kDenied},
                                         {EEXIST, FileErrorClass::kExists},
                                         {ENOTEMPTY, FileErrorClass::kExists},
                                         {EINTR, FileErrorClass::kInterrupted},
                                         {EIO, FileErrorClass::kOther},
                                         {ENOSPC, FileErrorClass::kOther}}) {
    const Error e = FileSystemError("link", "/x/y", c.err);
    EXPECT_EQ(ClassOfFileError(e), c.want) << c.err;
    EXPECT_TRUE(e.message().starts_with("link /x/y: ")) << e.message();
  }
  EXPECT_EQ(FileSystemError("write", "/f", ENOSPC).message(), "write /f: No space left on device");
  EXPECT_EQ(ClassOfFileError(Errorf("plain")), FileErrorClass::kOther);
}

TEST(MemoryStoreFileSystem, LinkRepeatsWhileInterrupted) {
  MemoryStoreFileSystem fs;
  fs.PutFile("/a", "x");
  fs.FailOnce(Op::kLink, EINTR);
  ASSERT_TRUE(fs.Link("/a", "/b"));
  EXPECT_EQ(fs.Calls().size(), 2u);
  EXPECT_EQ(*fs.ReadFile("/b"), "x");
}

TEST(MemoryStoreFileSystem, FailNthAndEvery) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/d");
  fs.FailNth(2, EACCES);
  EXPECT_TRUE(fs.ListDirectory("/d"));
  EXPECT_EQ(classOf(fs.ListDirectory("/d")), FileErrorClass::kDenied);
  EXPECT_TRUE(fs.ListDirectory("/d"));
  fs.FailEvery(Op::kSync, EIO);
  EXPECT_FALSE(fs.SyncDirectory("/d"));
  EXPECT_FALSE(fs.SyncDirectory("/d"));
  fs.FailEvery(Op::kSync, 0);
  EXPECT_TRUE(fs.SyncDirectory("/d"));
}

// What survives a power loss: flushed bytes, and entries whose directory
// was flushed; a new directory lives only once its parent was flushed.
TEST(MemoryStoreFileSystem, CrashKeepsOnlyWhatWasFlushed) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/r");
  auto write = [&](const std::string& path, const std::string& bytes, bool sync) {
    auto t = fs.CreateTemp("/r", "t-");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->file->Write(bytes));
    if (sync) {
      ASSERT_TRUE(t->file->Sync());
    }
    ASSERT_TRUE(t->file->Close());
    ASSERT_TRUE(fs.MakeDirs(path.substr(0, path.rfind('/')), 0750));
    ASSERT_TRUE(fs.Link(t->path, path));
  };
  write("/r/a/flushed", "one", true);
  write("/r/a/unflushed-bytes", "two", false);
  write("/r/b/dir-not-flushed", "three", true);
  ASSERT_TRUE(fs.SyncDirectory("/r/a"));
  ASSERT_TRUE(fs.SyncDirectory("/r"));
  ASSERT_TRUE(fs.SyncDirectory("/r/b"));
  ASSERT_TRUE(fs.MakeDirs("/r/c", 0750));
  ASSERT_TRUE(fs.SyncDirectory("/r/c"));
  fs.Crash();
  EXPECT_EQ(fs.Lookup("/r/a/flushed")->bytes, "one");
  EXPECT_EQ(fs.Lookup("/r/a/unflushed-bytes")->bytes, "") << "the name survives, the bytes do not";
  EXPECT_EQ(fs.Lookup("/r/b/dir-not-flushed")->bytes, "three") << "b's entry was flushed with /r";
  EXPECT_FALSE(fs.Lookup("/r/c")) << "made after the root was flushed";
  EXPECT_TRUE(fs.Lookup("/r/t-1")) << "the temporaries were flushed in with /r";
}

TEST(MemoryStoreFileSystem, RenameReachesTheDiskAsOneStep) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/r/tmp");
  ASSERT_TRUE(fs.MakeDirs("/r/tmp/stage", 0750));
  ASSERT_TRUE(fs.SyncDirectory("/r/tmp"));
  ASSERT_TRUE(fs.Rename("/r/tmp/stage", "/r/placed"));
  ASSERT_TRUE(fs.SyncDirectory("/r"));
  fs.Crash();
  EXPECT_TRUE(fs.Lookup("/r/placed"));
  EXPECT_FALSE(fs.Lookup("/r/tmp/stage"));
}

TEST(MemoryStoreFileSystem, PowerOffFailsEveryLaterCall) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/d");
  fs.PowerOffAt(2);
  EXPECT_TRUE(fs.MakeDirs("/d/x", 0750));
  EXPECT_FALSE(fs.MakeDirs("/d/y", 0750));
  EXPECT_FALSE(fs.ListDirectory("/d"));
  EXPECT_TRUE(fs.PoweredOff());
  fs.Crash();
  EXPECT_FALSE(fs.PoweredOff());
  EXPECT_TRUE(fs.ListDirectory("/d")->empty());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
