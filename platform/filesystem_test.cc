/*
 * Runs the POSIX file system against real temporary trees, and the fault-injecting double on top
 * of it. Most tests build a tree, open its root as a Directory and then work through that object,
 * comparing whole error messages so that the operation, the path and the cause are all pinned. The
 * expected causes are the texts Linux gives. messageOf yields an empty string for a success, which
 * lets one comparison cover both outcomes. The last test plays the same sequence of calls twice
 * for each fault and checks that a single chosen call fails.
 */
#include "platform/filesystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/format.h"
#include "testsupport/faulty_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::FaultyFileSystem;
using testsupport::messageOf;
using testsupport::TempDir;

// One tree with a file of each kind.
void buildKinds(const TempDir& t) {
  t.File("file", "abc");
  t.Dir("dir");
  // The target comes first, then the name of the new link.
  t.Link("file", "link");
  t.Link("dir", "dirlink");
  t.Link("nowhere", "dangling");
  t.Fifo("fifo");
}

// Returns null after recording the failure, since a gtest ASSERT cannot be used in a function that
// returns a value. Callers therefore check for null before they use the result.
std::unique_ptr<Directory> openDir(FileSystem& fs, const std::string& path) {
  auto dir = fs.OpenDirectory(path);
  EXPECT_TRUE(dir) << path << ": " << messageOf(dir);
  return dir ? *std::move(dir) : nullptr;
}

TEST(PosixFileSystem, StatDoesNotFollowLinks) {
  TempDir t;
  buildKinds(t);
  PosixFileSystem fs;
  const auto dir = openDir(fs, t.path());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Path(), t.path());
  const struct {
    const char* name;
    FileType want;
  } cases[] = {{"file", FileType::kRegular}, {"dir", FileType::kDirectory}, {"link", FileType::kSymlink},
               {"dirlink", FileType::kSymlink}, {"dangling", FileType::kSymlink}, {"fifo", FileType::kOther}};
  for (const auto& c : cases) {
    const auto st = dir->Stat(c.name);
    ASSERT_TRUE(st) << c.name << ": " << messageOf(st);
    EXPECT_EQ(st->type, c.want) << c.name;
  }
  const auto st = dir->Stat("missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kFileSystemDomain, kAbsent)) << st.error().message();
  EXPECT_EQ(st.error().message(), "lstat " + t.at("missing") + ": No such file or directory");
}

TEST(PosixFileSystem, ListSortsByByteAndTwiceGivesTheSame) {
  TempDir t;
  for (const char* name : {"b", "\xc3\xa9", "a.json", "B", ".hidden", "a"}) t.File(name, "");
  t.Dir("sub");
  PosixFileSystem fs;
  const auto dir = openDir(fs, t.path());
  ASSERT_NE(dir, nullptr);
  // '.' is 0x2e, 'B' 0x42, 'a' 0x61 and the last name starts with 0xc3. "a" precedes "a.json" as
  // its prefix. A comparison of signed chars would put the 0xc3 name first.
  const std::vector<std::string> want = {".hidden", "B", "a", "a.json", "b", "sub", "\xc3\xa9"};
  // The second listing depends on the rewind in List: the duplicated descriptor shares its
  // position with the original, which the first round left at the end.
  for (int round = 0; round < 2; ++round) {
    const auto names = dir->List();
    ASSERT_TRUE(names) << round << ": " << messageOf(names);
    EXPECT_EQ(*names, want) << round;
  }
}

// Only a directory that is none of the links opens as one, from the file
// system and from an open directory alike; the names an entry cannot have
// are refused before the system sees them.
TEST(PosixFileSystem, OpenDirectoryRefusesLinksAndOtherKinds) {
  TempDir t;
  buildKinds(t);
  t.File("dir/inner", "x");
  PosixFileSystem fs;
  const auto top = openDir(fs, t.path());
  ASSERT_NE(top, nullptr);
  struct Case {
    const char* name;
    std::string err;  // empty: opens
    bool absent = false;
  };
  const Case cases[] = {
      {"dir", ""},
      // Linux gives "Not a directory" for any link opened as a directory.
      {"dirlink", "open " + t.at("dirlink") + ": Not a directory", true},
      {"link", "open " + t.at("link") + ": Not a directory", true},
      {"dangling", "open " + t.at("dangling") + ": Not a directory", true},
      {"file", "open " + t.at("file") + ": Not a directory", true},
      {"fifo", "open " + t.at("fifo") + ": Not a directory", true},
      {"missing", "open " + t.at("missing") + ": No such file or directory", true},
  };
  for (const auto& c : cases) {
    // Both ways of opening must give the same message, because the relative one reports the joined
    // path.
    for (const bool relative : {false, true}) {
      const std::string label = std::string(c.name) + (relative ? " (relative)" : "");
      auto d = relative ? top->OpenDirectory(c.name) : fs.OpenDirectory(t.at(c.name));
      EXPECT_EQ(messageOf(d), c.err) << label;
      if (!d) {
        EXPECT_EQ(d.error().Is(kFileSystemDomain, kAbsent), c.absent) << label;
        continue;
      }
      EXPECT_EQ((*d)->Path(), t.at(c.name)) << label;
      const auto names = (*d)->List();
      // A failed List turns into an empty vector, which differs from the expected one and so fails
      // the check.
      EXPECT_EQ(names.value_or(std::vector<std::string>{}), std::vector<std::string>{"inner"}) << label;
    }
  }
  // "dir/inner" does exist, so its refusal comes from the name check and not from a failed lookup.
  // The explicit length 5 keeps the NUL and the "x" after it in the last name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "dir/inner", "dirlink/inner", std::string("dir\0x", 5)}) {
    const std::string path = t.path() + "/" + bad;
    const std::string want = "open " + TerminalSafe(path) + ": not the name of a directory entry";
    // The same wording is expected from all three calls, Stat included, since the message comes
    // from the shared name check.
    EXPECT_EQ(messageOf(top->OpenDirectory(bad)), want) << TerminalSafe(bad);
    EXPECT_EQ(messageOf(top->Open(bad)), want) << TerminalSafe(bad);
    EXPECT_EQ(messageOf(top->Stat(bad)), want) << TerminalSafe(bad);
  }
}

TEST(PosixFileSystem, OpenOnlyRegularFiles) {
  TempDir t;
  buildKinds(t);
  PosixFileSystem fs;
  const auto dir = openDir(fs, t.path());
  ASSERT_NE(dir, nullptr);
  // A FIFO with no writer would block an ordinary open for ever.
  const struct {
    const char* name;
    const char* err;
  } refused[] = {{"link", "Too many levels of symbolic links"},
                 {"dirlink", "Too many levels of symbolic links"},
                 {"dangling", "Too many levels of symbolic links"},
                 {"dir", "not a regular file"},
                 {"fifo", "not a regular file"},
                 {"missing", "No such file or directory"}};
  for (const auto& c : refused) {
    EXPECT_EQ(messageOf(dir->Open(c.name)), "open " + t.at(c.name) + ": " + c.err) << c.name;
  }

  auto f = dir->Open("file");
  ASSERT_TRUE(f) << messageOf(f);
  const auto two = (*f)->Read(2);
  ASSERT_TRUE(two) << messageOf(two);
  EXPECT_EQ(*two, "ab");
  // The position carries over between reads: 2 bytes of "abc" were taken, so only "c" is left,
  // well under the limit.
  const auto rest = (*f)->Read(100);
  ASSERT_TRUE(rest) << messageOf(rest);
  EXPECT_EQ(*rest, "c");
  EXPECT_EQ(messageOf((*f)->Close()), "");
  EXPECT_EQ(messageOf((*f)->Close()), "");  // a second close does nothing
  EXPECT_EQ(messageOf((*f)->Read(1)), "read " + t.at("file") + ": file is closed");
}

TEST(PosixFileSystem, CappedReads) {
  TempDir t;
  // With full reads, 200000 bytes take three buffers of 65536 (196608) and a fourth read for the
  // remaining 3392.
  const std::string big(200000, 'x');  // more than one read buffer
  t.File("big", big);
  t.File("empty", "");
  PosixFileSystem fs;
  const auto dir = openDir(fs, t.path());
  ASSERT_NE(dir, nullptr);
  const struct {
    const char* name;
    const char* file;
    std::size_t cap;
    std::size_t want;
  } cases[] = {{"under the cap", "big", 300000, 200000}, {"at the size", "big", 200000, 200000},
               {"cut", "big", 199999, 199999}, {"zero cap", "big", 0, 0}, {"empty", "empty", 10, 0}};
  for (const auto& c : cases) {
    auto f = dir->Open(c.file);
    ASSERT_TRUE(f) << c.name << ": " << messageOf(f);
    const auto r = (*f)->Read(c.cap);
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_EQ(r->size(), c.want) << c.name;
    // Comparing the contents of the whole reads catches chunks that are lost, repeated or
    // misplaced while the size still fits.
    if (c.want == big.size()) {
      EXPECT_EQ(*r, big) << c.name;
    }
  }
}

// A directory opened and then moved keeps naming the same directory: what
// takes its old place is not what its entries are looked up in.
TEST(PosixFileSystem, OpenDirectoryHoldsOnAcrossARename) {
  TempDir t;
  t.File("cat/a.json", "inside");
  t.File("outside/a.json", "outside");
  PosixFileSystem fs;
  auto cat = fs.OpenDirectory(t.at("cat"));
  ASSERT_TRUE(cat) << messageOf(cat);
  ASSERT_EQ(std::rename(t.at("cat").c_str(), t.at("moved").c_str()), 0);
  // The old path now leads to the other tree, so a lookup by path would read "outside" instead of
  // "inside".
  t.Link(t.at("outside"), "cat");
  auto f = (*cat)->Open("a.json");
  ASSERT_TRUE(f) << messageOf(f);
  EXPECT_EQ((*f)->Read(100).value_or(""), "inside");
}

TEST(FileSystemMessages, PathsAreTerminalSafe) {
  TempDir t;
  const std::string name = "a\x1b]0;x\x07\nb";
  // A FIFO makes Open fail after the descriptor is there, and OpenDirectory fail in the system
  // call, so both ways of building a message are tested with one entry.
  t.Fifo(name);
  PosixFileSystem fs;
  const auto dir = openDir(fs, t.path());
  ASSERT_NE(dir, nullptr);
  // ESC has no short escape and becomes \x1b, while BEL and newline become \a and \n. The
  // printable characters between them stay as they are.
  EXPECT_EQ(messageOf(dir->Open(name)), "open " + t.path() + "/a\\x1b]0;x\\a\\nb: not a regular file");
  EXPECT_EQ(messageOf(dir->OpenDirectory(name)), "open " + t.path() + "/a\\x1b]0;x\\a\\nb: Not a directory");
  // The added byte is not valid UTF-8 and is written as \xff. It also makes the name one that does
  // not exist, so that Stat fails.
  EXPECT_EQ(messageOf(dir->Stat(name + "\xff")), "lstat " + t.path() + "/a\\x1b]0;x\\a\\nb\\xff: No such file or directory");
  // A dir that already ends in "/" gets no second one.
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("/a", "x"), "/a/x");
  EXPECT_EQ(JoinPath("/a/", "x"), "/a/x");
}

TEST(PosixFileSystem, WorkingDirectoryIsAbsolute) {
  PosixFileSystem fs;
  const auto cwd = fs.WorkingDirectory();
  ASSERT_TRUE(cwd) << messageOf(cwd);
  EXPECT_TRUE(cwd->starts_with('/')) << *cwd;
}

// Each round makes eight calls and records one message per call, sixteen in all. The first round
// must pass untouched, the chosen call must fail in the second, and the calls after it must
// succeed again.
TEST(FaultyFileSystem, FailsTheNthCallOfEachKind) {
  TempDir t;
  t.File("d/f", "data");
  PosixFileSystem real;
  using Call = FaultyFileSystem::Call;
  const std::string d = t.at("d");
  const std::string f = t.at("d/f");
  // One round of calls fills these slots; each case fails one call of the
  // second round, which is slot + kSlots of all the messages.
  constexpr std::size_t kSlots = 8;
  // The path each call's message should name, in the order the calls are made below;
  // WorkingDirectory takes none.
  const std::string paths[kSlots] = {"", t.path(), d, f, d, f, f, f};
  const struct {
    Call call;
    std::size_t nth;
    std::size_t slot;
  } cases[] = {
      {Call::kWorkingDirectory, 2, 0}, {Call::kOpenDirectory, 3, 1},  // the file system's
      {Call::kOpenDirectory, 4, 2},                                   // a directory's
      {Call::kStat, 2, 3}, {Call::kList, 2, 4}, {Call::kOpen, 2, 5}, {Call::kRead, 2, 6}, {Call::kClose, 2, 7},
  };
  for (const auto& c : cases) {
    FaultyFileSystem fs(real);
    const std::string label = std::string(FaultyFileSystem::name(c.call)) + " #" + std::to_string(c.nth);
    fs.FailNth(c.call, c.nth);
    std::vector<std::string> errors;
    for (int round = 0; round < 2; ++round) {
      errors.push_back(messageOf(fs.WorkingDirectory()));
      auto top = fs.OpenDirectory(t.path());
      errors.push_back(messageOf(top));
      // When the injected failure hit top, the real file system supplies the directory, so that
      // the rest of the round can still run.
      auto dir = top ? (*top)->OpenDirectory("d") : real.OpenDirectory(d);
      // Records an entry even when the call was replaced, or the later slots would shift by one.
      errors.push_back(top ? messageOf(dir) : "");
      ASSERT_TRUE(top || dir) << label;
      // Goes to real rather than fs, so the replacement does not add to the calls being counted.
      if (!dir) dir = real.OpenDirectory(d);
      errors.push_back(messageOf((*dir)->Stat("f")));
      errors.push_back(messageOf((*dir)->List()));
      auto file = (*dir)->Open("f");
      errors.push_back(messageOf(file));
      // The temporary directory is gone after this statement; the file stays usable because it
      // owns its own descriptor.
      if (!file) file = real.OpenDirectory(d).value()->Open("f");
      errors.push_back(messageOf((*file)->Read(10)));
      errors.push_back(messageOf((*file)->Close()));
    }
    // Fatal, because the loop below maps each index to a slot and would compare the wrong messages
    // if one were missing.
    ASSERT_EQ(errors.size(), 2 * kSlots) << label;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      // For kStat, slot 3, the failure belongs at index 8 + 3 = 11, and i % kSlots gives 3 again
      // to find its path. The other fifteen entries must be empty.
      const std::string want = i == kSlots + c.slot ? "injected " + std::string(FaultyFileSystem::name(c.call)) +
                                                          " failure: " + paths[i % kSlots]
                                                    : "";
      EXPECT_EQ(errors[i], want) << label << " slot " << i;
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
