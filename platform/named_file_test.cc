#include "platform/named_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::TempDir;

TEST(ReadNamedFile, FollowsLinksToRegularFilesOnly) {
  TempDir t;
  t.File("file", "abc");
  t.Dir("dir");
  t.Link("file", "link");
  t.Link("dir", "dirlink");
  t.Link("nowhere", "dangling");
  t.Fifo("fifo");
  struct Case {
    const char* name;
    std::string want;  // the content, or the message
    bool ok;
  };
  const Case cases[] = {
      {"file", "abc", true},
      {"link", "abc", true},
      {"dir", "open " + t.at("dir") + ": not a regular file", false},
      {"dirlink", "open " + t.at("dirlink") + ": not a regular file", false},
      {"fifo", "open " + t.at("fifo") + ": not a regular file", false},
      {"dangling", "open " + t.at("dangling") + ": No such file or directory", false},
      {"missing", "open " + t.at("missing") + ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    const auto r = ReadNamedFile(t.at(c.name), 100);
    EXPECT_EQ(r ? r->bytes : messageOf(r), c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    // The same open without the read.
    EXPECT_EQ(messageOf(CheckNamedFile(t.at(c.name))), c.ok ? "" : c.want) << c.name;
  }
  EXPECT_TRUE(ReadNamedFile(t.at("missing"), 100).error().Is(kFileSystemDomain, kAbsent));
  EXPECT_TRUE(CheckNamedFile(t.at("missing")).error().Is(kFileSystemDomain, kAbsent));
}

TEST(ReadNamedFile, StopsAtTheCapAndNamesTheFileSize) {
  TempDir t;
  t.File("ten", "0123456789");
  t.File("empty", "");
  t.Sparse("huge", off_t{1} << 40);
  struct Case {
    const char* name;
    const char* file;
    std::size_t cap;
    std::string bytes;
    std::uint64_t size;
    bool cut;
  };
  const Case cases[] = {
      {"under the cap", "ten", 11, "0123456789", 10, false},
      {"one past the cap", "ten", 9, "012345678", 10, true},
      {"exactly the cap", "ten", 10, "0123456789", 10, true},
      {"empty", "empty", 1, "", 0, false},
      {"a terabyte, sparse", "huge", 4, std::string(4, '\0'), std::uint64_t{1} << 40, true},
  };
  for (const auto& c : cases) {
    const auto r = ReadNamedFile(t.at(c.file), c.cap);
    ASSERT_TRUE(r) << c.name << ": " << messageOf(r);
    EXPECT_EQ(r->bytes, c.bytes) << c.name;
    EXPECT_EQ(r->size, c.size) << c.name;
    EXPECT_EQ(r->cut, c.cut) << c.name;
  }
}

TEST(ReadNamedFile, AFileReportingNoSizeIsStillCut) {
  // /proc files report a size of 0 whatever they hold.
  const auto r = ReadNamedFile("/proc/self/maps", 8);
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_EQ(r->bytes.size(), 8u);
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->size, 8u);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
