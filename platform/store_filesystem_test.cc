// One table of the store file-system contract, run against the real file
// system and the in-memory double, then the double's own fault and crash
// switches.
#include "platform/store_filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "testsupport/forked.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using Op = MemoryStoreFileSystem::Op;

// One implementation under test, with the directory its cases build in. dir is null for the
// in-memory double; for the real file system it keeps ownership of the temporary directory that
// root names, for as long as the subject lives.
struct Subject {
  std::string name;
  std::string root;
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<StoreFileSystem> fs;
};

// Factories rather than ready subjects, so every test starts from a fresh tree. A Subject holds
// unique_ptrs and cannot be copied out of a braced list, while a std::function can.
std::vector<std::function<Subject()>> subjects() {
  return {
      [] {
        auto dir = std::make_unique<testsupport::TempDir>();
        // Copied out before dir is moved into the Subject below; after the move the pointer is
        // null and could not be asked for its path.
        std::string root = dir->path();
        return Subject{"posix", root, std::move(dir), std::make_unique<PosixStoreFileSystem>()};
      },
      [] {
        auto fs = std::make_unique<MemoryStoreFileSystem>();
        // The cases create temporaries and directories straight under root, so the double needs it
        // in place first, as the temporary directory already is for posix.
        fs->PutDir("/t");
        return Subject{"memory", "/t", nullptr, std::move(fs)};
      },
  };
}

// Success and an unclassified failure such as EIO both come out as kOther. A test that expects
// kOther therefore has to check success in another way if the difference matters.
FileErrorClass classOf(const Status& st) { return st ? FileErrorClass::kOther : ClassOfFileError(st.error()); }
template <class T>
FileErrorClass classOf(const Result<T>& r) {
  return r ? FileErrorClass::kOther : ClassOfFileError(r.error());
}

// What a read gave: the bytes, or the failure's text and class.
template <class T>
std::string outcome(const Result<T>& r, std::string (*show)(const T&)) {
  if (r) return show(*r);
  // Class and whole message both go in, so two outcomes are equal only when the failures agree in
  // each. A missing file starts "failed 0: ", kMissing being the first enumerator.
  return "failed " + std::to_string(static_cast<int>(ClassOfFileError(r.error()))) + ": " + r.error().message();
}
std::string showBytes(const std::string& b) { return b; }
// Name and type number of each entry in listing order, each followed by a space: files a and b and
// a directory sub give "a=0 b=0 sub=1 ", trailing space included.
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

// Follows the life of a stored file: written under a temporary name, linked to its final name,
// then the temporary name removed. The steps share one tree, so each depends on those before it.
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
    // The name already belongs to this very file, and the second link still fails: what counts is
    // that the name is taken, not what it leads to.
    EXPECT_EQ(classOf(fs.Link(temp->path, s.root + "/a/b/c/z")), FileErrorClass::kExists) << s.name;
    EXPECT_EQ(classOf(fs.Link(temp->path, s.root + "/nope/z")), FileErrorClass::kMissing) << s.name;
    // Removing the first name leaves the file alive under the second. The read that follows thus
    // proves that the link carries the bytes by itself.
    ASSERT_TRUE(fs.Remove(temp->path)) << s.name;
    EXPECT_EQ(*fs.ReadFile(s.root + "/a/b/c/z", 100), "hello\nworld") << s.name;
    EXPECT_EQ(classOf(fs.ReadFile(s.root + "/a/missing", 100)), FileErrorClass::kMissing) << s.name;
    EXPECT_FALSE(fs.ReadFile(s.root + "/a/b", 100)) << s.name << ": a directory is not read";
    // Made after z but sorted before it: 'A' is 0x41 and 'z' is 0x7A, so a listing in creation
    // order would fail the comparison below.
    ASSERT_TRUE(fs.MakeDirs(s.root + "/a/b/c/A", 0750)) << s.name;
    auto list = fs.ListDirectory(s.root + "/a/b/c");
    ASSERT_TRUE(list) << s.name;
    EXPECT_EQ(*list, (std::vector<DirEntry>{{"A", EntryType::kDirectory}, {"z", EntryType::kRegular}})) << s.name;
    EXPECT_EQ(classOf(fs.ListDirectory(s.root + "/none")), FileErrorClass::kMissing) << s.name;
    EXPECT_TRUE(fs.SyncDirectory(s.root + "/a/b/c")) << s.name;
    EXPECT_EQ(classOf(fs.SyncDirectory(s.root + "/none")), FileErrorClass::kMissing) << s.name;
    ASSERT_TRUE(fs.Remove(s.root + "/a/b/c/A")) << s.name << ": an empty directory";
    // b still holds c. The system's ENOTEMPTY is classed as exists, so a caller sees the same
    // class here as for a name that is taken.
    EXPECT_EQ(classOf(fs.Remove(s.root + "/a/b")), FileErrorClass::kExists) << s.name << ": not empty";
    EXPECT_EQ(classOf(fs.Remove(s.root + "/a/gone")), FileErrorClass::kMissing) << s.name;
  }
}

// One directory, never its parents: a missing parent stays missing.
TEST(StoreFileSystem, MakeDirectoryMakesOnlyThatDirectory) {
  for (const auto& make : subjects()) {
    Subject s = make();
    StoreFileSystem& fs = *s.fs;
    ASSERT_TRUE(fs.MakeDirectory(s.root + "/a", 0750)) << s.name;
    ASSERT_TRUE(fs.MakeDirectory(s.root + "/a", 0750)) << s.name << ": an existing directory is fine";
    EXPECT_EQ(classOf(fs.MakeDirectory(s.root + "/gone/b", 0750)), FileErrorClass::kMissing) << s.name;
    // The failed call must leave nothing behind, so the parent is looked for as well as the error
    // class.
    EXPECT_EQ(classOf(fs.ListDirectory(s.root + "/gone")), FileErrorClass::kMissing) << s.name << ": made";
    auto temp = fs.CreateTemp(s.root, "f-");
    ASSERT_TRUE(temp) << s.name;
    ASSERT_TRUE(temp->file->Close()) << s.name;
    // mkdir answers EEXIST for a name of any type, so an implementation has to look at what is
    // there: a directory is success, a file is not-directory rather than exists.
    EXPECT_EQ(classOf(fs.MakeDirectory(temp->path, 0750)), FileErrorClass::kNotDirectory) << s.name;
    EXPECT_EQ(classOf(fs.MakeDirectory(temp->path + "/c", 0750)), FileErrorClass::kNotDirectory) << s.name;
    auto list = fs.ListDirectory(s.root + "/a");
    ASSERT_TRUE(list) << s.name << ": " << messageOf(list);
    EXPECT_TRUE(list->empty()) << s.name;
  }
}

TEST(StoreFileSystem, RenameNeverReplacesEvenAnEmptyDirectory) {
  for (const auto& make : subjects()) {
    Subject s = make();
    StoreFileSystem& fs = *s.fs;
    ASSERT_TRUE(fs.MakeDirs(s.root + "/from/x", 0750)) << s.name;
    // Left empty on purpose: a plain POSIX rename would silently replace an empty directory, so
    // only a rename that refuses to replace passes.
    ASSERT_TRUE(fs.MakeDirs(s.root + "/taken", 0750)) << s.name;
    EXPECT_EQ(classOf(fs.Rename(s.root + "/from", s.root + "/taken")), FileErrorClass::kExists) << s.name;
    // Also shows that the refused rename left its source whole, since the same directory is moved
    // here, and its one entry x is then found under the new name.
    ASSERT_TRUE(fs.Rename(s.root + "/from", s.root + "/to")) << s.name;
    EXPECT_EQ(fs.ListDirectory(s.root + "/to")->size(), 1u) << s.name;
    EXPECT_EQ(classOf(fs.ListDirectory(s.root + "/from")), FileErrorClass::kMissing) << s.name;
  }
}

// A file is read through the cap, never to its end: at most max + 1 bytes.
TEST(StoreFileSystem, ReadFileStopsOneBytePastItsBound) {
  for (const auto& make : subjects()) {
    Subject s = make();
    StoreFileSystem& fs = *s.fs;
    auto temp = fs.CreateTemp(s.root, "f-");
    ASSERT_TRUE(temp) << s.name;
    ASSERT_TRUE(temp->file->Write("hello world")) << s.name;
    ASSERT_TRUE(temp->file->Close()) << s.name;
    // The file has 11 bytes. A max of 11 returns all of them, within the bound; a max of 10
    // returns the same 11, one more than asked, which is how a caller learns the file is too long.
    // A max of 4 gives 5 bytes and a max of 0 gives 1.
    for (const auto& [max, want] : std::vector<std::pair<std::size_t, std::string>>{
             {100, "hello world"}, {11, "hello world"}, {10, "hello world"}, {4, "hello"}, {0, "h"}}) {
      auto got = fs.ReadFile(temp->path, max);
      ASSERT_TRUE(got) << s.name << ": " << messageOf(got);
      EXPECT_EQ(*got, want) << s.name << ", max " << max;
    }
  }
}

TEST(StoreFileSystem, PosixReadsAHugeSparseFileOnlyUpToItsBound) {
  testsupport::TempDir dir;
  // 4 shifted by 30 is 4 GiB, 4294967296 bytes, which does not fit a 32-bit int; the shift is
  // therefore done in off_t.
  dir.Sparse("huge", off_t{4} << 30);
  PosixStoreFileSystem fs;
  auto got = fs.ReadFile(dir.at("huge"), 1000);
  ASSERT_TRUE(got) << messageOf(got);
  // The bound of 1000 plus the one extra byte. Holes in a sparse file read as zeros, hence a
  // string built by count and not from a literal.
  EXPECT_EQ(*got, std::string(1001, '\0'));
}

// One path below a base and what listing it must give. The same rows run against the real file
// system and the double, so rel and link are both relative to whichever base is used.
struct BelowCase {
  const char* rel;
  FileErrorClass want;  // kOther: listed
  const char* link = "";  // the link named, for kSymbolicLink
};
// The first link on the way ends the walk, so a/dangling/b names a/dangling and not the component
// after it. A link in the last place is refused too, and an empty rel lists the base itself.
const BelowCase kBelowCases[] = {
    {"a/b", FileErrorClass::kOther},
    {"", FileErrorClass::kOther},
    {"a/none", FileErrorClass::kMissing},
    {"none/b", FileErrorClass::kMissing},
    {"a/plain", FileErrorClass::kNotDirectory},
    {"a/plain/b", FileErrorClass::kNotDirectory},
    {"a/linked", FileErrorClass::kSymbolicLink, "a/linked"},
    {"linked/b", FileErrorClass::kSymbolicLink, "linked"},
    {"a/dangling", FileErrorClass::kSymbolicLink, "a/dangling"},
    {"a/dangling/b", FileErrorClass::kSymbolicLink, "a/dangling"},
    {"a/b/f", FileErrorClass::kNotDirectory},
};

// real/ holds a/b/f, a file a/plain, links a/linked and linked to
// directories, a dangling link a/dangling; base is a link to real.
void buildBelowTree(const testsupport::TempDir& dir) {
  dir.File("real/a/b/f", "x");
  dir.File("real/a/plain", "x");
  // A real directory outside real. Both linked/b and a/linked would list it without error if links
  // were followed, so their refusal cannot be mistaken for a missing target.
  dir.Dir("elsewhere/b");
  dir.Link(dir.at("real"), "base");
  dir.Link(dir.at("elsewhere"), "real/linked");
  dir.Link(dir.at("elsewhere/b"), "real/a/linked");
  dir.Link(dir.at("nowhere"), "real/a/dangling");
}

// Every case's outcome below base, a line each: its class and message.
std::string listedBelow(StoreFileSystem& fs, const std::string& base) {
  // The report is one string so that a forked child can hand it back and the parent can compare it
  // whole.
  std::string out;
  for (const BelowCase& c : kBelowCases) {
    auto listed = fs.ListDirectoryBelow(base, c.rel);
    // Failure messages contain the path, so two reports match only when made with the same base.
    // The quotes keep the empty rel visible.
    out += Sprintf("%q: %d %s\n", c.rel, static_cast<int>(classOf(listed)),
                   listed ? Sprintf("%d entries", listed->size()) : listed.error().message());
  }
  return out;
}

// Below the base no link is followed, dangling or not, and a file or a link
// on the way is "not-directory", apart from a name that is missing.
TEST(StoreFileSystem, ListDirectoryBelowFollowsNoLink) {
  testsupport::TempDir dir;
  buildBelowTree(dir);
  // Used at the end as a base that is itself a file.
  dir.File("file", "x");
  PosixStoreFileSystem posix;
  MemoryStoreFileSystem memory;
  memory.PutFile("/real/a/b/f", "x");
  memory.PutFile("/real/a/plain", "x");
  // The double is given only a type for a link and no target, so it has to refuse by type alone.
  // Its base is a plain directory; following a linked base is checked on posix only.
  memory.PutSpecial("/real/linked", EntryType::kSymlink);
  memory.PutSpecial("/real/a/linked", EntryType::kSymlink);
  memory.PutSpecial("/real/a/dangling", EntryType::kSymlink);
  for (const BelowCase& c : kBelowCases) {
    // The base itself is a link to real, and is followed.
    auto listed = posix.ListDirectoryBelow(dir.at("base"), c.rel);
    EXPECT_EQ(classOf(listed), c.want) << "posix " << c.rel << ": " << messageOf(listed);
    EXPECT_EQ(classOf(memory.ListDirectoryBelow("/real", c.rel)), c.want) << "memory " << c.rel;
    if (!listed) {
      const std::string whole = dir.at("base") + (*c.rel == '\0' ? "" : "/" + std::string(c.rel));
      if (c.want == FileErrorClass::kSymbolicLink) {
        // The link is named where it is, the base as given.
        EXPECT_EQ(listed.error().message(), dir.at("base") + "/" + c.link +
                                                " is a symbolic link; a store holds none below its root");
        EXPECT_EQ(messageOf(memory.ListDirectoryBelow("/real", c.rel)),
                  std::string("/real/") + c.link + " is a symbolic link; a store holds none below its root");
        // Probing and listing must refuse a link in the same words, so a caller may switch between
        // them without its messages changing.
        EXPECT_EQ(messageOf(posix.ProbeDirectoryBelow(dir.at("base"), c.rel)), messageOf(listed)) << c.rel;
      } else {
        // Wherever the walk stopped, the message names the whole path asked for: none/b fails as
        // "opendir <base>/none/b: ", although none is the missing part.
        EXPECT_TRUE(listed.error().message().starts_with("opendir " + whole + ": ")) << listed.error().message();
      }
    }
    EXPECT_EQ(classOf(posix.ProbeDirectoryBelow(dir.at("base"), c.rel)), c.want) << "probe " << c.rel;
  }
  EXPECT_EQ(*posix.ListDirectoryBelow(dir.at("base"), "a/b"), (std::vector<DirEntry>{{"f", EntryType::kRegular}}));
  // The base has its own failures: a file there is not-directory and an absent one is missing,
  // just as for a component below it.
  EXPECT_EQ(classOf(posix.ListDirectoryBelow(dir.at("file"), "a")), FileErrorClass::kNotDirectory);
  EXPECT_EQ(classOf(posix.ListDirectoryBelow(dir.at("none"), "a")), FileErrorClass::kMissing);
}

// Where openat2 is missing (ENOSYS), a sandbox refuses it (EPERM) or the
// file system does not take its flags (EINVAL), the directories are walked
// one at a time, with the same outcomes. A seccomp filter in a child makes
// the call answer so.
TEST(StoreFileSystem, ListDirectoryBelowWalksWhereOpenat2IsRefused) {
  testsupport::TempDir dir;
  buildBelowTree(dir);
  PosixStoreFileSystem posix;
  // Taken in the parent, before any filter exists. The table test above checks these outcomes one
  // by one; here it only matters that the walk gives the same ones.
  const std::string want = listedBelow(posix, dir.at("base"));
  for (const int err : {ENOSYS, EPERM, EINVAL}) {
    // An installed seccomp filter cannot be removed from a process, so each errno needs a child of
    // its own, and the parent stays unfiltered.
    const testsupport::ChildEnd end = testsupport::RunForked([&]() -> std::string {
      // Loads the system call number and compares it with openat2. On a match the jump offset is 0
      // and the next instruction returns the errno; otherwise offset 1 skips it and the call is
      // allowed. The errno travels in the low bits of the return value, hence the mask.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
      // The order matters: without no_new_privs the kernel refuses a filter from a process that
      // lacks CAP_SYS_ADMIN.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return "no seccomp";
      }
      open_how how{};
      how.flags = O_RDONLY | O_DIRECTORY;
      // Confirms that the filter really answers with err. Without this, a filter that had no
      // effect would let openat2 run and the comparison would pass without the walk being tried.
      if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != err) return "openat2 answered";
      PosixStoreFileSystem fs;
      return listedBelow(fs, dir.at("base"));
    });
    EXPECT_EQ(end.exitCode, 0) << err;
    // Checked before the comparison, since a child that could not install the filter returns this
    // text in place of a report.
    if (end.out == "no seccomp") GTEST_SKIP() << "seccomp filters cannot be installed here";
    EXPECT_EQ(end.out, want) << err;
  }
}

// Reaching a directory below a base needs only search permission on the
// base and on each directory above it (read permission on the listed one
// alone), and a denial names the directory that denied. Run as another user
// in a child, where the test runs as root.
TEST(StoreFileSystem, ListingBelowNeedsOnlySearchPermissionAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempDir dir;
  dir.File("base/open/b/f", "x");
  dir.File("base/shut/b/f", "x");
  dir.Dir("base/unlisted");
  // 0711 lets another user pass through a directory but not list it; 0700 on shut stops even
  // passing. The temporary directory itself gets 0755 so the child can reach base at all.
  for (const auto& [rel, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"", 0755}, {"base", 0711}, {"base/open", 0711}, {"base/shut", 0700}, {"base/unlisted", 0711}}) {
    ASSERT_EQ(::chmod(dir.at(rel).c_str(), mode), 0) << rel;
  }
  const std::string base = dir.at("base");
  const std::string denied = Sprintf("%d", static_cast<int>(FileErrorClass::kDenied));
  // The lines follow the order of the child's loop. shut/b blames shut, which refused the search,
  // while unlisted and the base blame themselves: they can be reached but not read. kDenied prints
  // as 1 and kOther, meaning listed, as 7.
  const std::string want = Sprintf("\"open/b\" %d: 1 entries\n", static_cast<int>(FileErrorClass::kOther)) +
                           "\"shut/b\" " + denied + ": opendir " + base + "/shut: Permission denied\n" +
                           "\"unlisted\" " + denied + ": opendir " + base + "/unlisted: Permission denied\n" +
                           "\"\" " + denied + ": opendir " + base + ": Permission denied\n";
  // With openat2, then walked one directory at a time, as where openat2 is
  // refused.
  for (const bool walked : {false, true}) {
    const testsupport::ChildEnd end = testsupport::RunForked([&]() -> std::string {
      // The group goes first: once the user is no longer root, the process may not change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "no setuid";
      if (walked) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The child has already given up root here, so no_new_privs is what allows it to install
        // the filter.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
          return "no seccomp";
        }
      }
      PosixStoreFileSystem fs;
      std::string out;
      for (const char* rel : {"open/b", "shut/b", "unlisted", ""}) {
        auto listed = fs.ListDirectoryBelow(base, rel);
        out += Sprintf("%q %d: %s\n", rel, static_cast<int>(classOf(listed)),
                       listed ? Sprintf("%d entries", listed->size()) : listed.error().message());
      }
      return out;
    });
    ASSERT_EQ(end.exitCode, 0) << end.out;
    // A failed change of user is an error, because the test already knows it runs as root; a
    // missing seccomp below only skips, and only after the openat2 pass has been compared.
    ASSERT_NE(end.out, "no setuid");
    if (end.out == "no seccomp") GTEST_SKIP() << "seccomp filters cannot be installed here";
    EXPECT_EQ(end.out, want) << (walked ? "walked" : "openat2");
  }
}

TEST(StoreFileSystem, PosixListsLinksAndFifosWithoutFollowing) {
  testsupport::TempDir dir;
  dir.Dir("d/sub");
  dir.File("d/f", "x");
  // The target f is relative to d and readable, so a read through l would succeed if the link were
  // followed.
  dir.Link("f", "d/l");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; an
  // implementation that did so would hang the test.
  dir.Fifo("d/p");
  PosixStoreFileSystem fs;
  auto list = fs.ListDirectory(dir.at("d"));
  ASSERT_TRUE(list) << messageOf(list);
  EXPECT_EQ(*list, (std::vector<DirEntry>{{"f", EntryType::kRegular},
                                          {"l", EntryType::kSymlink},
                                          {"p", EntryType::kOther},
                                          {"sub", EntryType::kDirectory}}));
  EXPECT_FALSE(fs.ReadFile(dir.at("d/l"), 100)) << "a link is not followed";
  EXPECT_FALSE(fs.ReadFile(dir.at("d/p"), 100)) << "a FIFO is refused without blocking";
  auto reader = fs.OpenDirectoryReader(dir.at("d"), "");
  ASSERT_TRUE(reader) << messageOf(reader);
  EXPECT_EQ(outcome((*reader)->List(), showList), outcome(list, showList));
  // The reader is given only an entry name, yet its failure must carry the whole path, as the read
  // by path does.
  EXPECT_EQ(messageOf((*reader)->ReadFile("l", 100)), messageOf(fs.ReadFile(dir.at("d/l"), 100)));
  EXPECT_EQ(messageOf((*reader)->ReadFile("p", 100)), messageOf(fs.ReadFile(dir.at("d/p"), 100)));
}

TEST(StoreFileSystem, DirectoryReaderAnswersAsListingAndReadingByPath) {
  for (const auto& make : subjects()) {
    Subject s = make();
    // Declared after s and so destroyed before it, which keeps the wrapper's target alive for as
    // long as the wrapper needs it.
    PassThrough wrapped(*s.fs);
    // Both passes work on the same tree, the second finding what the first left. There v/b and v/a
    // already exist, so the link in the loop below fails and its result is dropped; the bytes are
    // the same either way.
    for (StoreFileSystem* fs : {s.fs.get(), static_cast<StoreFileSystem*>(&wrapped)}) {
      const std::string name = s.name + (fs == &wrapped ? " wrapped" : "");
      ASSERT_TRUE(fs->MakeDirs(s.root + "/v/sub", 0750)) << name;
      // b is made before a so that creation order differs from the sorted order expected below.
      for (const char* f : {"b", "a"}) {
        auto temp = fs->CreateTemp(s.root, "t-");
        ASSERT_TRUE(temp && temp->file->Write(std::string("bytes of ") + f) && temp->file->Close()) << name;
        (void)fs->Link(temp->path, s.root + "/v/" + f);
        ASSERT_TRUE(fs->Remove(temp->path)) << name;
      }
      auto reader = fs->OpenDirectoryReader(s.root, "v");
      ASSERT_TRUE(reader) << name << ": " << messageOf(reader);
      EXPECT_EQ(outcome((*reader)->List(), showList), outcome(fs->ListDirectory(s.root + "/v"), showList)) << name;
      // A reader can list more than once: an implementation that keeps the directory open must
      // start again from the first entry, or this listing would come back empty.
      EXPECT_EQ(outcome((*reader)->List(), showList), "a=0 b=0 sub=1 ") << name << ": a second listing";
      // sub and missing are there for their failures, whose text and class must match those of the
      // read by path.
      for (const char* f : {"a", "b", "sub", "missing"}) {
        EXPECT_EQ(outcome((*reader)->ReadFile(f, 100), showBytes), outcome(fs->ReadFile(s.root + "/v/" + f, 100), showBytes))
            << name << ": " << f;
      }
      // A directory that is not there fails at the open or at the listing,
      // as the listing by path does.
      auto none = fs->OpenDirectoryReader(s.root, "none");
      // Folds the two places of failure into one result: the error of the open if it failed,
      // otherwise whatever the listing says.
      const Result<std::vector<DirEntry>> listed = none ? (*none)->List() : Fail(none.error());
      EXPECT_EQ(outcome(listed, showList), outcome(fs->ListDirectory(s.root + "/none"), showList)) << name;
    }
  }
}

TEST(MemoryStoreFileSystem, DirectoryReaderRecordsAndFailsEachCallAsByPath) {
  MemoryStoreFileSystem fs;
  fs.PutFile("/d/f", "x");
  // Starts the record empty, so the comparison at the end sees only what the reader did.
  fs.ClearCalls();
  auto reader = fs.OpenDirectoryReader("/d", "");
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->List());
  // Hits the next read only, which is why the same read succeeds straight afterwards.
  fs.FailOnce(Op::kRead, EACCES);
  EXPECT_EQ(messageOf((*reader)->ReadFile("f", 100)), "open /d/f: Permission denied");
  EXPECT_EQ(*(*reader)->ReadFile("f", 100), "x");
  std::vector<std::string> calls;
  for (const auto& c : fs.Calls()) calls.push_back(std::string(MemoryStoreFileSystem::Name(c.op)) + " " + c.path);
  // Opening the reader leaves no record of its own, and the read that was made to fail is recorded
  // like the one that worked.
  EXPECT_EQ(calls, (std::vector<std::string>{"list /d", "read /d/f", "read /d/f"}));
}

TEST(StoreFileSystem, ErrnoClasses) {
  struct Case {
    int err;
    FileErrorClass want;
  };
  for (const Case& c : std::vector<Case>{{ENOENT, FileErrorClass::kMissing},
                                         {ENOTDIR, FileErrorClass::kNotDirectory},
                                         {EACCES, FileErrorClass::kDenied},
                                         {EPERM, FileErrorClass::kDenied},
                                         {EEXIST, FileErrorClass::kExists},
                                         {ENOTEMPTY, FileErrorClass::kExists},
                                         {EINTR, FileErrorClass::kInterrupted},
                                         {EINVAL, FileErrorClass::kUnsupported},
                                         {ENOSYS, FileErrorClass::kUnsupported},
                                         {EIO, FileErrorClass::kOther},
                                         {ENOSPC, FileErrorClass::kOther}}) {
    const Error e = FileSystemError("link", "/x/y", c.err);
    EXPECT_EQ(ClassOfFileError(e), c.want) << c.err;
    // Only the prefix is compared for every errno; one full text, with the system's wording, is
    // checked after the loop.
    EXPECT_TRUE(e.message().starts_with("link /x/y: ")) << e.message();
  }
  EXPECT_EQ(FileSystemError("write", "/f", ENOSPC).message(), "write /f: No space left on device");
  // An error that did not come from the file system has no class of its own and falls back to
  // kOther.
  EXPECT_EQ(ClassOfFileError(Errorf("plain")), FileErrorClass::kOther);
}

TEST(MemoryStoreFileSystem, LinkRepeatsWhileInterrupted) {
  MemoryStoreFileSystem fs;
  fs.PutFile("/a", "x");
  fs.FailOnce(Op::kLink, EINTR);
  ASSERT_TRUE(fs.Link("/a", "/b"));
  // The interrupted attempt and the one that succeeded; PutFile is not counted. Taken before the
  // read below, which would add a call.
  EXPECT_EQ(fs.Calls().size(), 2u);
  EXPECT_EQ(*fs.ReadFile("/b", 100), "x");
}

TEST(MemoryStoreFileSystem, FailNthAndEvery) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/d");
  // Counts calls from here, whatever their kind: the first listing passes, the second fails with
  // EACCES, and the third passes again because the fault is spent.
  fs.FailNth(2, EACCES);
  EXPECT_TRUE(fs.ListDirectory("/d"));
  EXPECT_EQ(classOf(fs.ListDirectory("/d")), FileErrorClass::kDenied);
  EXPECT_TRUE(fs.ListDirectory("/d"));
  fs.FailEvery(Op::kSync, EIO);
  EXPECT_FALSE(fs.SyncDirectory("/d"));
  EXPECT_FALSE(fs.SyncDirectory("/d"));
  // An errno of 0 lifts the standing fault; until then every flush fails, however often it is
  // tried.
  fs.FailEvery(Op::kSync, 0);
  EXPECT_TRUE(fs.SyncDirectory("/d"));
}

// What survives a power loss: flushed bytes, and entries whose directory
// was flushed; a new directory lives only once its parent was flushed.
TEST(MemoryStoreFileSystem, CrashKeepsOnlyWhatWasFlushed) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/r");
  // Writes through a temporary and links it into place, making the parent on the way; sync decides
  // whether the bytes are flushed before the link. A failed ASSERT inside returns from this lambda
  // only, not from the test.
  auto write = [&](const std::string& path, const std::string& bytes, bool sync) {
    auto t = fs.CreateTemp("/r", "t-");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->file->Write(bytes));
    if (sync) {
      ASSERT_TRUE(t->file->Sync());
    }
    ASSERT_TRUE(t->file->Close());
    // Everything before the last slash: "/r/a/flushed" gives "/r/a".
    ASSERT_TRUE(fs.MakeDirs(path.substr(0, path.rfind('/')), 0750));
    ASSERT_TRUE(fs.Link(t->path, path));
  };
  write("/r/a/flushed", "one", true);
  write("/r/a/unflushed-bytes", "two", false);
  write("/r/b/dir-not-flushed", "three", true);
  ASSERT_TRUE(fs.SyncDirectory("/r/a"));
  ASSERT_TRUE(fs.SyncDirectory("/r"));
  ASSERT_TRUE(fs.SyncDirectory("/r/b"));
  // Made after /r was flushed. Flushing c afterwards covers the entries inside c, not c's own
  // entry in /r, so the crash takes the directory away.
  ASSERT_TRUE(fs.MakeDirs("/r/c", 0750));
  ASSERT_TRUE(fs.SyncDirectory("/r/c"));
  fs.Crash();
  EXPECT_EQ(fs.Lookup("/r/a/flushed")->bytes, "one");
  // Flushing /r/a made the name durable, but the file itself was written without a flush, so it
  // comes back empty.
  EXPECT_EQ(fs.Lookup("/r/a/unflushed-bytes")->bytes, "") << "the name survives, the bytes do not";
  EXPECT_EQ(fs.Lookup("/r/b/dir-not-flushed")->bytes, "three") << "b's entry was flushed with /r";
  EXPECT_FALSE(fs.Lookup("/r/c")) << "made after the root was flushed";
  // t-1 is the name the double gave the first temporary; write leaves the temporaries in place, so
  // the flush of /r covered their entries.
  EXPECT_TRUE(fs.Lookup("/r/t-1")) << "the temporaries were flushed in with /r";
}

TEST(MemoryStoreFileSystem, RenameReachesTheDiskAsOneStep) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/r/tmp");
  ASSERT_TRUE(fs.MakeDirs("/r/tmp/stage", 0750));
  // Makes the old name durable first; otherwise its absence after the crash would prove nothing
  // about the rename.
  ASSERT_TRUE(fs.SyncDirectory("/r/tmp"));
  ASSERT_TRUE(fs.Rename("/r/tmp/stage", "/r/placed"));
  // Only the new parent is flushed, not /r/tmp, and yet the old name must be gone after the crash:
  // the directory may not turn up under both names or under neither.
  ASSERT_TRUE(fs.SyncDirectory("/r"));
  fs.Crash();
  EXPECT_TRUE(fs.Lookup("/r/placed"));
  EXPECT_FALSE(fs.Lookup("/r/tmp/stage"));
}

TEST(MemoryStoreFileSystem, PowerOffFailsEveryLaterCall) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/d");
  // The second call from here is the first to fail: making x succeeds, making y fails, and the
  // listing after it fails too.
  fs.PowerOffAt(2);
  EXPECT_TRUE(fs.MakeDirs("/d/x", 0750));
  EXPECT_FALSE(fs.MakeDirs("/d/y", 0750));
  EXPECT_FALSE(fs.ListDirectory("/d"));
  EXPECT_TRUE(fs.PoweredOff());
  // Also restores the power, so the double can be inspected as after a restart.
  fs.Crash();
  EXPECT_FALSE(fs.PoweredOff());
  // x was made before the power went but its parent was not flushed, so it is lost, while /d from
  // PutDir is still there.
  EXPECT_TRUE(fs.ListDirectory("/d")->empty());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
