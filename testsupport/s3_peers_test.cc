#include "testsupport/s3_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/processes.h"
#include "testsupport/registry_peer.h"
#include "testsupport/temp_dir.h"

namespace morvak::testsupport {
namespace {
namespace MORVAK_TEST_UNIT {

// A TCP socket of this process bound to address at a free port, listening
// when listen is set; fd -1 when the address cannot be bound here.
struct Bound {
  int fd = -1;
  int port = 0;
};

Bound bindTo(int family, const char* address, bool listen) {
  Bound b;
  b.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    len = sizeof *in6;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  if (b.fd < 0 || ::bind(b.fd, addr, len) != 0 || (listen && ::listen(b.fd, 1) != 0) ||
      ::getsockname(b.fd, addr, &len) != 0) {
    if (b.fd >= 0) ::close(b.fd);
    return {};
  }
  b.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(addr)->sin6_port);
  return b;
}

bool listed(const std::vector<Listener>& all, const std::string& address, int port) {
  for (const Listener& l : all) {
    if (l.address == address && l.port == port) return true;
  }
  return false;
}

// Every socket this process listens on is found with the address and port
// it was bound to, and none it only bound; a listener on any address but
// 127.0.0.1, loopback ones included, is named as beyond it.
TEST(Listeners, FoundByTheAddressTheyWereBoundTo) {
  const Bound loopback = bindTo(AF_INET, "127.0.0.1", true);
  const Bound quiet = bindTo(AF_INET, "127.0.0.1", false);
  ASSERT_GE(loopback.fd, 0);
  ASSERT_GE(quiet.fd, 0);
  const pid_t self = ::getpid();
  EXPECT_EQ(NotOnTheLoopbackAlone(self), std::nullopt);
  struct Row {
    int family;
    const char* address;
  };
  for (const Row& row : {Row{AF_INET, "127.0.0.2"}, Row{AF_INET6, "::1"}}) {
    const Bound other = bindTo(row.family, row.address, true);
    if (other.fd < 0) continue;  // no IPv6 loopback here
    const std::vector<Listener> all = Listeners(self);
    EXPECT_TRUE(listed(all, "127.0.0.1", loopback.port)) << row.address;
    EXPECT_TRUE(listed(all, row.address, other.port)) << row.address;
    EXPECT_FALSE(listed(all, "127.0.0.1", quiet.port)) << row.address;
    EXPECT_EQ(NotOnTheLoopbackAlone(self), "process " + std::to_string(self) + " listens beyond 127.0.0.1: " +
                                               row.address + " port " + std::to_string(other.port));
    ::close(other.fd);
  }
  ::close(loopback.fd);
  EXPECT_EQ(NotOnTheLoopbackAlone(self), "process " + std::to_string(self) + " listens nowhere");
  ::close(quiet.fd);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The processes whose command line or environment names a path below dir:
// the peer's daemons, its watcher and the start with its clients.
std::vector<pid_t> processesBelow(const std::string& dir) {
  const std::string needle = dir + "/";
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
    const std::string name = e->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readWhole(e->path().string() + "/cmdline").find(needle) != std::string::npos ||
        readWhole(e->path().string() + "/environ").find(needle) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

std::string joined(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t p : pids) {
    out += " " + std::to_string(p) + " (" + readWhole("/proc/" + std::to_string(p) + "/cmdline") + ")";
  }
  return out;
}

// A process forked to own a radosgw peer of its own under work: it starts
// the peer and then waits to be killed; said gets "started" or the reason
// it did not.
pid_t forkOwner(const std::string& work, int said) {
  const pid_t owner = ::fork();
  if (owner != 0) return owner;
  RadosgwPeer peer(work);
  std::string why;
  const std::string text = peer.peer(&why) != nullptr ? "started" : "not started: " + why;
  (void)!::write(said, text.data(), text.size());
  ::close(said);
  for (;;) ::pause();
}

std::optional<std::string> radosgwMissing() {
  for (const char* program : {"radosgw", "ceph-mon", "ceph-osd"}) {
    if (!FindProgram(program)) return std::string("radosgw is not installed (") + program + " not found)";
  }
  return std::nullopt;
}

// Kills the owner of a test that stopped early, so its peer goes too.
struct OwnerKiller {
  pid_t pid;
  ~OwnerKiller() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Every daemon of a started peer listens on 127.0.0.1 alone; killing its
// owner with SIGKILL, so that no code of the owner runs again, ends every
// process of the peer.
TEST(RadosgwPeer, ListensOnTheLoopbackAloneAndEndsWithItsOwner) {
  if (const auto why = radosgwMissing()) GTEST_SKIP() << *why;
  TempDir t;
  const std::string work = std::filesystem::canonical(t.path()).string();
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  OwnerKiller owner{forkOwner(work, said[1])};
  ::close(said[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(said[0]);
  ASSERT_EQ(text, "started");

  std::vector<pid_t> daemons;
  for (const std::string name : {"mon.a", "osd.0", "client.rgw"}) {
    const std::vector<pid_t> pid = Pids(readWhole(work + "/cluster/run/" + name + ".pid"));
    ASSERT_EQ(pid.size(), 1u) << name;
    EXPECT_EQ(NotOnTheLoopbackAlone(pid[0]), std::nullopt) << name;
    daemons.push_back(pid[0]);
  }
  EXPECT_GE(processesBelow(work).size(), daemons.size());

  ::kill(owner.pid, SIGKILL);
  ASSERT_EQ(::waitpid(owner.pid, nullptr, 0), owner.pid);
  owner.pid = -1;
  EXPECT_TRUE(WaitUntil([&] { return processesBelow(work).empty(); })) << joined(processesBelow(work));
  for (const pid_t d : daemons) EXPECT_TRUE(Ended(d)) << d;
}

// An owner killed while its peer starts, once the monitor runs, leaves no
// process of the peer behind either: the start itself, the daemons it had
// started and the clients it was running all end.
TEST(RadosgwPeer, EndsWithAnOwnerKilledWhileItStarts) {
  if (const auto why = radosgwMissing()) GTEST_SKIP() << *why;
  TempDir t;
  const std::string work = std::filesystem::canonical(t.path()).string();
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  OwnerKiller owner{forkOwner(work, said[1])};
  ::close(said[1]);
  // The owner says something only once the start has ended: too late.
  pollfd early{said[0], POLLIN, 0};
  std::vector<pid_t> pid;
  ASSERT_TRUE(WaitUntil([&] {
    pid = Pids(readWhole(work + "/cluster/run/mon.a.pid"));
    return pid.size() == 1 || ::poll(&early, 1, 0) != 0;
  }));
  ::close(said[0]);
  ASSERT_EQ(pid.size(), 1u) << "the start ended before the monitor was seen";

  ::kill(owner.pid, SIGKILL);
  ASSERT_EQ(::waitpid(owner.pid, nullptr, 0), owner.pid);
  owner.pid = -1;
  EXPECT_TRUE(WaitUntil([&] { return processesBelow(work).empty(); })) << joined(processesBelow(work));
  EXPECT_TRUE(Ended(pid[0]));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
