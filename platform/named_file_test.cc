#include "platform/named_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "platform/filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/temp_dir.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::TempDir;

TEST(ReadNamedFile, FollowsLinksToAnythingButADirectory) {
  TempDir t;
  t.File("file", "abc");
  t.Dir("dir");
  t.Link("file", "link");
  t.Link("dir", "dirlink");
  t.Link("nowhere", "dangling");
  t.Link("/dev/null", "null");
  struct Case {
    const char* name;
    std::string want;  // the content, or the message
    bool ok;
  };
  const Case cases[] = {
      {"file", "abc", true},
      {"link", "abc", true},
      {"null", "", true},
      {"dir", "open " + t.at("dir") + ": not a regular file", false},
      {"dirlink", "open " + t.at("dirlink") + ": not a regular file", false},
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

// Each end of a pipe as a descriptor of this process; both closed at the end.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    ::close(read);
  }
  void CloseWrite() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
  std::string ReadPath() const { return "/dev/fd/" + std::to_string(read); }
};

TEST(ReadNamedFile, ReadsPipesAsTheShellHandsThemOn) {
  {
    // <(cat file): the writer has written and gone.
    Pipe p;
    ASSERT_EQ(::write(p.write, "abc", 3), 3);
    p.CloseWrite();
    const auto r = ReadNamedFile(p.ReadPath(), 100);
    ASSERT_TRUE(r) << messageOf(r);
    EXPECT_EQ(r->bytes, "abc");
    EXPECT_EQ(r->size, 3u);
    EXPECT_FALSE(r->cut);
  }
  {
    // The writer still writing: read to its end, no further than the cap.
    Pipe p;
    std::thread writer([&] {
      for (int i = 0; i < 64; ++i) {
        const std::string chunk(1024, static_cast<char>('a' + i % 26));
        if (::write(p.write, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      }
      p.CloseWrite();
    });
    const auto r = ReadNamedFile(p.ReadPath(), 100000);
    writer.join();
    ASSERT_TRUE(r) << messageOf(r);
    EXPECT_EQ(r->bytes.size(), 65536u);
    EXPECT_EQ(r->bytes.substr(64512, 3), "lll");
    EXPECT_FALSE(r->cut);
  }
  {
    // A FIFO whose writer opens it only once it has a reader.
    TempDir t;
    t.Fifo("fifo");
    std::thread writer([&] {
      const int fd = ::open(t.at("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)!::write(fd, "abc", 3);
      ::close(fd);
    });
    const auto r = ReadNamedFile(t.at("fifo"), 100);
    // A reader of our own, so a writer the read did not wait for is not
    // left blocked in its open.
    const int unblock = ::open(t.at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(unblock);
    ASSERT_TRUE(r) << messageOf(r);
    EXPECT_EQ(r->bytes, "abc");
    // Only opened: no writer is waited for.
    EXPECT_EQ(messageOf(CheckNamedFile(t.at("fifo"))), "");
  }
  {
    // A device that never ends stops at the cap.
    const auto r = ReadNamedFile("/dev/zero", 10);
    ASSERT_TRUE(r) << messageOf(r);
    EXPECT_EQ(r->bytes, std::string(10, '\0'));
    EXPECT_TRUE(r->cut);
    EXPECT_EQ(r->size, 10u);
  }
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
