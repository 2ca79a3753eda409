#include "platform/filesystem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/faulty_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak {
namespace {

using testsupport::FaultyFileSystem;
using testsupport::messageOf;
using testsupport::TempDir;

// One tree with a file of each kind.
void buildKinds(const TempDir& t) {
  t.File("file", "abc");
  t.Dir("dir");
  t.Link("file", "link");
  t.Link("dir", "dirlink");
  t.Link("nowhere", "dangling");
  t.Fifo("fifo");
}

TEST(PosixFileSystem, StatDoesNotFollowLinks) {
  TempDir t;
  buildKinds(t);
  PosixFileSystem fs;
  const struct {
    const char* name;
    FileType want;
  } cases[] = {{"file", FileType::kRegular}, {"dir", FileType::kDirectory}, {"link", FileType::kSymlink},
               {"dirlink", FileType::kSymlink}, {"dangling", FileType::kSymlink}, {"fifo", FileType::kOther}};
  for (const auto& c : cases) {
    const auto st = fs.Stat(t.at(c.name));
    ASSERT_TRUE(st) << c.name << ": " << messageOf(st);
    EXPECT_EQ(st->type, c.want) << c.name;
  }
  // Absent: a missing entry, and a path through a regular file.
  for (const char* rel : {"missing", "file/below"}) {
    const auto st = fs.Stat(t.at(rel));
    ASSERT_FALSE(st) << rel;
    EXPECT_TRUE(st.error().Is(kFileSystemDomain, kAbsent)) << rel << ": " << st.error().message();
  }
}

TEST(PosixFileSystem, ListSortsByByteAndRefusesLinks) {
  TempDir t;
  for (const char* name : {"b", "\xc3\xa9", "a.json", "B", ".hidden", "a"}) t.File(name, "");
  t.Dir("sub");
  PosixFileSystem fs;
  const auto names = fs.List(t.path());
  ASSERT_TRUE(names) << messageOf(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "a.json", "b", "sub", "\xc3\xa9"}));

  t.Link("sub", "sublink");
  for (const char* rel : {"sublink", "a", "missing"}) EXPECT_FALSE(fs.List(t.at(rel))) << rel;
}

TEST(PosixFileSystem, OpenOnlyRegularFiles) {
  TempDir t;
  buildKinds(t);
  PosixFileSystem fs;
  // A FIFO with no writer would block an ordinary open for ever.
  for (const char* rel : {"link", "dirlink", "dangling", "dir", "fifo", "missing"}) {
    const auto f = fs.Open(t.at(rel));
    EXPECT_FALSE(f) << rel;
  }
  EXPECT_EQ(messageOf(fs.Open(t.at("fifo"))), "open " + t.at("fifo") + ": not a regular file");
  EXPECT_EQ(messageOf(fs.Open(t.at("dir"))), "open " + t.at("dir") + ": not a regular file");

  auto f = fs.Open(t.at("file"));
  ASSERT_TRUE(f) << messageOf(f);
  const auto two = (*f)->Read(2);
  ASSERT_TRUE(two) << messageOf(two);
  EXPECT_EQ(*two, "ab");
  const auto rest = (*f)->Read(100);
  ASSERT_TRUE(rest) << messageOf(rest);
  EXPECT_EQ(*rest, "c");
  EXPECT_EQ(messageOf((*f)->Close()), "");
  EXPECT_EQ(messageOf((*f)->Close()), "");  // a second close does nothing
  EXPECT_FALSE((*f)->Read(1));
}

TEST(PosixFileSystem, CappedAndWholeReads) {
  TempDir t;
  const std::string big(200000, 'x');  // more than one read buffer
  t.File("big", big);
  t.File("empty", "");
  PosixFileSystem fs;
  const struct {
    const char* name;
    const char* file;
    std::size_t cap;
    std::size_t want;
  } cases[] = {{"under the cap", "big", 300000, 200000}, {"at the size", "big", 200000, 200000},
               {"cut", "big", 199999, 199999}, {"zero cap", "big", 0, 0}, {"empty", "empty", 10, 0}};
  for (const auto& c : cases) {
    const auto r = fs.ReadCapped(t.at(c.file), c.cap);
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_EQ(r->size(), c.want) << c.name;
  }
  const auto whole = fs.ReadWhole(t.at("big"));
  ASSERT_TRUE(whole) << messageOf(whole);
  EXPECT_EQ(*whole, big);
  EXPECT_FALSE(fs.ReadWhole(t.at("missing")));
}

TEST(PosixFileSystem, WorkingDirectoryIsAbsolute) {
  PosixFileSystem fs;
  const auto cwd = fs.WorkingDirectory();
  ASSERT_TRUE(cwd) << messageOf(cwd);
  EXPECT_TRUE(cwd->starts_with('/')) << *cwd;
}

TEST(FaultyFileSystem, FailsTheNthCallOfEachKind) {
  TempDir t;
  t.File("f", "data");
  PosixFileSystem real;
  using Call = FaultyFileSystem::Call;
  const std::string f = t.at("f");
  for (const Call call : {Call::kWorkingDirectory, Call::kStat, Call::kList, Call::kOpen, Call::kRead, Call::kClose}) {
    FaultyFileSystem fs(real);
    const std::string label = FaultyFileSystem::name(call);
    // Each call made twice: the first passes, the second fails.
    fs.FailNth(call, 2);
    std::vector<std::string> errors;
    for (int round = 0; round < 2; ++round) {
      errors.push_back(messageOf(fs.WorkingDirectory()));
      errors.push_back(messageOf(fs.Stat(f)));
      errors.push_back(messageOf(fs.List(t.path())));
      auto file = fs.Open(f);
      errors.push_back(messageOf(file));
      if (file) {
        errors.push_back(messageOf((*file)->Read(10)));
        errors.push_back(messageOf((*file)->Close()));
      } else {
        errors.push_back("");
        errors.push_back("");
      }
    }
    // The path each slot of a round names.
    const std::string paths[FaultyFileSystem::kCalls] = {"", f, t.path(), f, f, f};
    const std::size_t failed = FaultyFileSystem::kCalls + static_cast<std::size_t>(call);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      const std::string want = i == failed ? "injected " + label + " failure: " + paths[i % FaultyFileSystem::kCalls] : "";
      EXPECT_EQ(errors[i], want) << label << " #" << i;
    }
    EXPECT_EQ(fs.Count(call), 2u) << label;
  }
}

}  // namespace
}  // namespace morvak
