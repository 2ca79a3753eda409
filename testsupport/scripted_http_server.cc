/*
 * Forks a child that takes loopback connections one at a time, reads one request head from each
 * and plays back the answer the script gives. Parent and child share no memory after the fork: the
 * child appends to two files in the temporary directory, and the parent learns of progress by
 * reading them. The request log holds length-prefixed heads, the answer log one byte per answer.
 * The socket listens before the fork, so the port is known and clients can connect as soon as the
 * constructor returns.
 */
#include "testsupport/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport/processes.h"

namespace morvak::testsupport {
namespace {

// Prints the text of errno, so it has to be called straight after the call that failed. In the
// child, the abort ends only the child.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// One send may take only part of the bytes, so the rest is sent again until none is left. False
// means the connection can take no more; MSG_NOSIGNAL turns a lost peer into an error instead of a
// signal.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Since pause returns after a handled signal, it is called in a loop. The child serves one
// connection at a time, so once it holds one, later connections get no answer.
[[noreturn]] void HoldForever() {
  for (;;) ::pause();
}

// Counts an answer sent as far as it goes, for WaitForAnswers.
void MarkSent(int log) {
  if (::write(log, "a", 1) != 1) Die("write answer log");
}

// Sends the answer and marks it sent (before any stall).
void Answer(int fd, const ScriptedAnswer& a, int sent) {
  if (!a.raw.empty() || a.reset) {
    SendAll(fd, a.raw);
    MarkSent(sent);
    return;
  }
  if (a.stall == ScriptedAnswer::Stall::kBeforeHead) {
    MarkSent(sent);
    HoldForever();
  }
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : a.headers) {
    head += name + ": " + value + "\r\n";
    if (name == "Content-Length") has_length = true;
  }
  // A Content-Length among the headers wins even when it differs from the body's size, so a script
  // can announce a length it does not deliver.
  if (a.content_length && !has_length && !a.endless) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  const bool head_sent = SendAll(fd, head);
  if (head_sent && a.stall == ScriptedAnswer::Stall::kAfterHead) {
    MarkSent(sent);
    HoldForever();
  }
  if (head_sent && a.stall == ScriptedAnswer::Stall::kInsideBody) {
    // A body of 5 bytes sends 2 here, while the computed Content-Length still says 5, so the
    // client goes on waiting for the rest.
    SendAll(fd, std::string_view(a.body).substr(0, a.body.size() / 2));
    MarkSent(sent);
    HoldForever();
  }
  if (head_sent && a.endless) {
    // An empty chunk would count as sent at once and the loop would spin without writing a byte,
    // so an empty body is replaced by filler.
    const std::string chunk = a.body.empty() ? std::string(65536, 'x') : a.body;
    while (SendAll(fd, chunk)) {
    }
  } else if (head_sent) {
    SendAll(fd, a.body);
  }
  MarkSent(sent);
}

[[noreturn]] void Serve(int listener, const std::string& log_path, const std::string& sent_path,
                        const Script& script) {
  ::signal(SIGPIPE, SIG_IGN);
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) Die("open request log");
  const int sent = ::open(sent_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (sent < 0) Die("open answer log");
  for (std::size_t index = 0;; ++index) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      Die("accept");
    }
    std::string head;
    char buf[4096];
    // Reading stops at the blank line, at about 1 MiB, or when the client closes or fails;
    // whatever arrived by then is still recorded and answered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) head.resize(end + 4);
    // One write per record, so a reader never sees half of one.
    const std::string record = std::to_string(head.size()) + "\n" + head;
    if (::write(log, record.data(), record.size()) != static_cast<ssize_t>(record.size())) Die("write request log");
    // The script runs in the child on a forked copy of its captures, so changes it makes to them
    // are not seen by the test.
    const ScriptedAnswer answer = script(index, head);
    Answer(fd, answer, sent);
    if (answer.reset) {
      // A zero linger time makes close send a reset.
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(fd);
      continue;
    }
    ::shutdown(fd, SHUT_WR);
    // Drain what the client still sends, so closing does not reset the
    // connection before the client read the answer.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

ScriptedHTTPServer::ScriptedHTTPServer(Script script) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(listener, 64) != 0) Die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
  port_ = ntohs(addr.sin_port);
  const std::string log_path = dir_.at("requests.log");
  // Taken before the fork: if the parent ends before the child asks for its death signal, no
  // signal comes, and the changed parent id is what tells the child to exit.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    // Never outlive the test process, even when it ends without unwinding.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    Serve(listener, log_path, dir_.at("answers.log"), script);
  }
  ::close(listener);
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child, so no zombie stays and it is gone before the members, dir_ among
    // them, are destroyed.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::string> ScriptedHTTPServer::requests() const {
  std::ifstream in(dir_.at("requests.log"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    // Heads contain line feeds themselves, so the count before the first one sets where a record
    // ends: "18\n" is followed by the 18 bytes of "GET / HTTP/1.1" and its two CRLFs.
    const std::size_t n = std::stoul(all.substr(at, nl - at));
    out.push_back(all.substr(nl + 1, n));
    at = nl + 1 + n;
  }
  return out;
}

bool ScriptedHTTPServer::WaitForRequests(std::size_t n) const {
  return WaitUntil([&] { return requests().size() >= n; });
}

bool ScriptedHTTPServer::WaitForAnswers(std::size_t n) const {
  const std::string path = dir_.at("answers.log");
  // The file's size is the number of answers, one byte for each. Until the child has created the
  // file, stat fails and the wait goes on.
  return WaitUntil([&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= n;
  });
}

std::string RequestLine(std::string_view head) { return std::string(head.substr(0, head.find("\r\n"))); }

std::vector<std::string> HeaderLines(std::string_view head) {
  std::vector<std::string> out;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    // Two CRLFs in a row leave end equal to at, which is the blank line closing the head.
    if (end == std::string_view::npos || end == at) break;
    out.emplace_back(head.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace morvak::testsupport
