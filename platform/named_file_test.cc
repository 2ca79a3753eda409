#include "platform/named_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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
      {"dir", "open " + t.at("dir") + ": Is a directory", false},
      {"dirlink", "open " + t.at("dirlink") + ": Is a directory", false},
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

// Whether thread tid of this process is in a read system call now; true
// when that cannot be told, so a caller waiting for it goes on.
bool InRead(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  if (!(in >> call)) return true;
  return call == std::to_string(SYS_read);
}

// Waits, without a fixed sleep, until done() holds.
void AwaitTrue(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A writer that pauses between two halves is read whole: the second half is
// written only once the first is consumed and the reader waits in its next
// read (or has given up), so a read that does not wait for it fails.
TEST(ReadNamedFile, AWriterThatPausesIsReadWhole) {
  Pipe p;
  const std::string first(1000, 'a');
  const std::string second(1000, 'b');
  ASSERT_EQ(::write(p.write, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  const pid_t reader = ::gettid();
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    AwaitTrue([&] {
      int queued = 0;
      return returned || (::ioctl(p.write, FIONREAD, &queued) == 0 && queued == 0);
    });
    AwaitTrue([&] { return returned || InRead(reader); });
    (void)!::write(p.write, second.data(), second.size());
    p.CloseWrite();
  });
  const auto r = ReadNamedFile(p.ReadPath(), 100000);
  returned = true;
  writer.join();
  ASSERT_TRUE(r) << messageOf(r);
  EXPECT_EQ(r->bytes, first + second);
  EXPECT_FALSE(r->cut);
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
