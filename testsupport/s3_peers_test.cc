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
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/forked.h"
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

// What can be read of a file under /proc, empty when its process ends first
// (a read there then fails with ESRCH, which a stream would throw for).
std::string readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out = forked_internal::drain(fd);
  ::close(fd);
  return out;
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

std::optional<std::string> radosgwMissing() {
  for (const char* program : {"radosgw", "ceph-mon", "ceph-osd"}) {
    if (!FindProgram(program)) return std::string("radosgw is not installed (") + program + " not found)";
  }
  return std::nullopt;
}

// A radosgw peer of its own under work, owned by a forked child that starts
// it and then waits to be killed; the child writes "started", or the reason
// it did not start, to said once the start has ended. A test that stops
// early kills the child on the way out, so the peer goes too.
struct OwnedPeer {
  TempDir t;
  std::string work = std::filesystem::canonical(t.path()).string();
  int said = -1;
  pid_t owner = -1;

  OwnedPeer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    owner = ::fork();
    if (owner < 0) std::abort();
    if (owner == 0) {
      ::close(fds[0]);
      RadosgwPeer peer(work);
      std::string why;
      const std::string text = peer.peer(&why) != nullptr ? "started" : "not started: " + why;
      (void)!::write(fds[1], text.data(), text.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    said = fds[0];
  }
  ~OwnedPeer() {
    KillOwner();
    ::close(said);
  }
  // What the owner said, once it has said it all.
  std::string Said() const {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(said, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // SIGKILL, so that no code of the owner runs again; then waits for every
  // process of the peer to end (false when one is left at the limit).
  bool KillOwner() {
    if (owner <= 0) return true;
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    owner = -1;
    return WaitUntil([&] { return processesBelow(work).empty(); });
  }
};

// Every daemon of a started peer listens on 127.0.0.1 alone; killing its
// owner with SIGKILL ends every process of the peer.
TEST(RadosgwPeer, ListensOnTheLoopbackAloneAndEndsWithItsOwner) {
  if (const auto why = radosgwMissing()) GTEST_SKIP() << *why;
  OwnedPeer p;
  ASSERT_EQ(p.Said(), "started");
  std::vector<pid_t> daemons;
  for (const std::string name : {"mon.a", "osd.0", "client.rgw"}) {
    const std::vector<pid_t> pid = Pids(readWhole(p.work + "/cluster/run/" + name + ".pid"));
    ASSERT_EQ(pid.size(), 1u) << name;
    EXPECT_EQ(NotOnTheLoopbackAlone(pid[0]), std::nullopt) << name;
    daemons.push_back(pid[0]);
  }
  EXPECT_GE(processesBelow(p.work).size(), daemons.size());

  EXPECT_TRUE(p.KillOwner()) << joined(processesBelow(p.work));
  for (const pid_t d : daemons) EXPECT_TRUE(Ended(d)) << d;
}

// An owner killed while its peer starts, once the monitor runs, leaves no
// process of the peer behind either: the start itself, the daemons it had
// started and the clients it was running all end.
TEST(RadosgwPeer, EndsWithAnOwnerKilledWhileItStarts) {
  if (const auto why = radosgwMissing()) GTEST_SKIP() << *why;
  OwnedPeer p;
  // The owner says something only once the start has ended: too late.
  pollfd early{p.said, POLLIN, 0};
  std::vector<pid_t> monitor;
  ASSERT_TRUE(WaitUntil([&] {
    monitor = Pids(readWhole(p.work + "/cluster/run/mon.a.pid"));
    return monitor.size() == 1 || ::poll(&early, 1, 0) != 0;
  }));
  ASSERT_EQ(monitor.size(), 1u) << "the start ended before the monitor was seen: " << p.Said();

  EXPECT_TRUE(p.KillOwner()) << joined(processesBelow(p.work));
  EXPECT_TRUE(Ended(monitor[0]));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::testsupport
