/*
 * Starts local S3 servers for tests and sends them signed requests. Radosgw() and Moto() build
 * their shared state on the first call and afterwards give back the same peer or the same failure
 * reason. The radosgw side runs a shell script to its end and reads the connection details from
 * the peer.env it wrote, while moto_server runs as a direct child and gets its buckets through
 * S3Request(). That function leaves the signing to a Python script and parses its output;
 * ListedVersions() builds on it.
 */
#include "testsupport/s3_peers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/registry_peer.h"
#include "testsupport/temp_dir.h"

namespace morvak::testsupport {
namespace {

// A file that cannot be opened gives an empty string, which callers use as "nothing written".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv to its end with its output in log; true on exit status 0.
bool Run(const std::vector<std::string>& argv, const std::string& log) {
  PeerProcess p(argv, log);
  int status = 0;
  if (::waitpid(p.pid(), &status, 0) != p.pid()) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the end of a log, and the size test stops the subtraction from wrapping when the text is
// shorter than n.
std::string Tail(const std::string& text, std::size_t n) { return text.size() <= n ? text : text.substr(text.size() - n); }

constexpr char kVersioning[] =
    "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Enabled</Status>"
    "</VersioningConfiguration>";

// dir is declared before process, so the server is stopped before the directory holding its log is
// removed.
struct MotoState {
  TempDir dir;
  S3Peer peer;
  std::optional<PeerProcess> process;
  bool started = false;
  std::string why;

  MotoState() {
    const auto program = FindProgram("moto_server");
    if (!program) {
      why = "moto_server is not installed: the fast local S3 peer is skipped (radosgw covers the same rows)";
      return;
    }
    const int port = FreePort();
    process.emplace(std::vector<std::string>{*program, "-H", "127.0.0.1", "-p", std::to_string(port)},
                    dir.at("moto.log"));
    if (!WaitForPort(port, process->pid(), dir.at("moto.log"))) {
      why = "moto_server did not start: " + Tail(ReadAll(dir.at("moto.log")), 2000);
      return;
    }
    peer = {"moto", "http://127.0.0.1:" + std::to_string(port), "us-east-1", "testing", "testing", "", "", "",
            "versioned", "unversioned"};
    std::string body;
    // A bucket must exist before its versioning can be set. The chain stops at the first refusal,
    // so body then holds that answer for the message below.
    started = S3Request(peer, "PUT", "/versioned", "", &body) == 200 &&
              S3Request(peer, "PUT", "/versioned", "versioning", &body, kVersioning) == 200 &&
              S3Request(peer, "PUT", "/unversioned", "", &body) == 200;
    if (!started) why = "moto_server refused the bucket set-up: " + body + Tail(ReadAll(dir.at("moto.log")), 2000);
  }
};

}  // namespace

RadosgwPeer::RadosgwPeer(const std::string& work_dir) : work_dir_(work_dir) {
  for (const char* program :
       {"radosgw", "radosgw-admin", "ceph-mon", "ceph-osd", "ceph", "ceph-authtool", "monmaptool", "python3"}) {
    if (!FindProgram(program)) {
      why_ = std::string("radosgw is not installed (") + program +
             " not found): install the Debian packages radosgw, ceph-mon, ceph-osd and ceph-common";
      return;
    }
  }
  // The peer's watcher holds the read end: the write end closes with this
  // process, however it ends, and no program it starts inherits it.
  int owner[2];
  if (::pipe2(owner, O_CLOEXEC) != 0) {
    why_ = "radosgw: no pipe for its watcher";
    return;
  }
  // Set before the start is tried, so the destructor also runs the stop script after a failed
  // start; the earlier returns leave -1 and nothing to stop.
  owner_ = owner[1];
  const auto begun = std::chrono::steady_clock::now();
  const std::string log = work_dir_ + "/start.log";
  bool ran = false;
  {
    // The read end becomes the child's descriptor 3, which the last argument, "3", names to the
    // script.
    PeerProcess start({"/bin/bash", MORVAK_RADOSGW_PEER_VALUE, "start", cluster(), "3"}, log, owner[0]);
    ::close(owner[0]);
    int status = 0;
    ran = ::waitpid(start.pid(), &status, 0) == start.pid() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!ran) {
    why_ = "radosgw did not start: " + Tail(ReadAll(log), 2000);
    return;
  }
  std::istringstream env(ReadAll(cluster() + "/peer.env"));
  for (std::string line; std::getline(env, line);) {
    // Splits at the first '=' only, so a value may contain more: "temp_token=ab==" gives the value
    // "ab==".
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "endpoint") peer_.endpoint = v;
    if (k == "region") peer_.region = v;
    if (k == "access_key") peer_.access_key = v;
    if (k == "secret_key") peer_.secret_key = v;
    if (k == "temp_access_key") peer_.temp_access_key = v;
    if (k == "temp_secret_key") peer_.temp_secret_key = v;
    if (k == "temp_token") peer_.temp_token = v;
    if (k == "versioned_bucket") peer_.versioned_bucket = v;
    if (k == "unversioned_bucket") peer_.unversioned_bucket = v;
  }
  peer_.name = "radosgw";
  // The endpoint alone decides success. A missing peer.env reads as empty text and so ends up here
  // with no endpoint.
  started_ = !peer_.endpoint.empty();
  if (!started_) why_ = "radosgw started but wrote no peer.env";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  std::fprintf(stderr, "[radosgw peer started in %lld ms at %s]\n", static_cast<long long>(took.count()),
               peer_.endpoint.c_str());
}

RadosgwPeer::~RadosgwPeer() {
  if (owner_ < 0) return;
  // The stop script runs while the write end is still open, because closing it is the sign to the
  // watcher that the owner has gone.
  Run({"/bin/bash", MORVAK_RADOSGW_PEER_VALUE, "stop", cluster()}, work_dir_ + "/stop.log");
  ::close(owner_);
}

const S3Peer* RadosgwPeer::peer(std::string* why) const {
  if (!started_) {
    *why = why_;
    return nullptr;
  }
  return &peer_;
}

const S3Peer* Radosgw(std::string* why) {
  // The peer works inside dir, so dir must be declared first: it is then created before the peer
  // and removed after it.
  struct Shared {
    TempDir dir;
    RadosgwPeer peer{dir.path()};
  };
  static std::once_flag once;
  static std::unique_ptr<Shared> shared;
  // A failed start is kept too: later calls report the same reason and do not try again.
  std::call_once(once, [] { shared = std::make_unique<Shared>(); });
  return shared->peer.peer(why);
}

const S3Peer* Moto(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<MotoState> state;
  // The server is a child of the thread that makes this first call and dies with it, so that
  // thread must outlive the peer's use.
  std::call_once(once, [] { state = std::make_unique<MotoState>(); });
  if (!state->started) {
    *why = state->why;
    return nullptr;
  }
  return &state->peer;
}

int S3Request(const S3Peer& peer, std::string_view method, std::string_view path, std::string_view query,
              std::string* body, std::string_view payload) {
  TempDir dir;
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "S3_ACCESS_KEY=" + peer.access_key,
                                   "S3_SECRET_KEY=" + peer.secret_key,
                                   "python3",
                                   MORVAK_S3_REQUEST_VALUE,
                                   peer.endpoint,
                                   peer.region,
                                   "s3",
                                   std::string(method),
                                   std::string(path),
                                   std::string(query)};
  if (!payload.empty()) argv.emplace_back(payload);
  // The exit status is ignored; whether the request was made is judged from the output below.
  Run(argv, dir.at("out"));
  const std::string out = ReadAll(dir.at("out"));
  // The script's output is a status line followed by the body: "200\n<a/>" gives 200 and "<a/>".
  const auto nl = out.find('\n');
  if (nl == std::string::npos) {
    *body = out;
    return 0;
  }
  *body = out.substr(nl + 1);
  int status = 0;
  const auto [end, ec] = std::from_chars(out.data(), out.data() + nl, status);
  // The whole first line must be a number. An error text there gives 0, with the full output in
  // *body to explain it.
  if (ec != std::errc() || end != out.data() + nl) {
    *body = out;
    return 0;
  }
  return status;
}

std::vector<std::string> ListedVersions(const S3Peer& peer, const std::string& bucket, const std::string& prefix) {
  std::string body;
  const int status = S3Request(peer, "GET", "/" + bucket, "prefix=" + prefix + "&versions", &body);
  if (status != 200) ADD_FAILURE() << "listing " << bucket << " under " << prefix << ": " << status << " " << body;
  if (body.find("<IsTruncated>true</IsTruncated>") != std::string::npos) {
    ADD_FAILURE() << "listing " << bucket << " under " << prefix << " was cut short";
  }
  std::vector<std::string> names;
  // Each <Version> and <DeleteMarker> entry carries one <Key>.
  for (std::size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at)) {
    // Skips the five characters of "<Key>", so at marks the name's start and the next search moves
    // forward.
    at += 5;
    const std::size_t end = body.find("</Key>", at);
    if (end == std::string::npos) break;
    names.push_back(body.substr(at, end - at));
  }
  return names;
}

std::string UniquePrefix(std::string_view stem) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // The process id and clock part separate processes, and the counter separates calls within one,
  // even in the same clock tick.
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(now % 1000000007) + "-" +
         std::to_string(counter++);
}

}  // namespace morvak::testsupport
