// A scripted HTTP/1.1 server for tests of the HTTP client and the
// observers: it runs in a child process listening on 127.0.0.1 at a free
// port, records each request's raw request line and header block exactly as
// the bytes arrived (nothing decoded, so "%2F" stays "%2F"), and answers
// each connection from a script: any status and header fields, bodies of
// any size, endless bodies, stalls before or inside an answer, raw bytes.
// The object's end kills the child by its process id. Not for the fuzz
// targets (it uses GoogleTest-free POSIX calls only, but forks).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace morvak::testsupport {

struct ScriptedAnswer {
  int status = 200;
  std::string reason = "OK";
  // Sent as given, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A Content-Length field is added unless headers carry one or the body
  // is endless.
  bool content_length = true;
  // After the head, body is sent again and again until the client goes.
  bool endless = false;
  enum class Stall { kNone, kBeforeHead, kAfterHead, kInsideBody };
  // kAfterHead sends the head and stops; kInsideBody sends the head and the
  // first half of the body and stops; the connection is then held open.
  Stall stall = Stall::kNone;
  // When set, these bytes are the whole answer, sent verbatim.
  std::string raw;
  // The raw bytes (none when raw is empty) and then a reset of the
  // connection instead of its close.
  bool reset = false;

  static ScriptedAnswer Json(int status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.reason = status == 200 ? "OK" : "Status";
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = std::move(body);
    return a;
  }
  static ScriptedAnswer Redirect(int status, std::string location) {
    ScriptedAnswer a;
    a.status = status;
    a.reason = "Redirect";
    a.headers.emplace_back("Location", std::move(location));
    return a;
  }
};

// Gives the answer to the index-th request (0 first) of raw head request.
using Script = std::function<ScriptedAnswer(std::size_t index, std::string_view request)>;

class ScriptedHTTPServer {
 public:
  explicit ScriptedHTTPServer(Script script);
  // Every request answered with the same answer.
  explicit ScriptedHTTPServer(ScriptedAnswer answer)
      : ScriptedHTTPServer([answer = std::move(answer)](std::size_t, std::string_view) { return answer; }) {}
  ~ScriptedHTTPServer();
  ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
  ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Each request's head (request line through the blank line, CRLFs kept),
  // in arrival order. A request is recorded before its answer is sent.
  std::vector<std::string> requests() const;
  // Wait until at least n requests were recorded, or until n answers were
  // sent as far as they go: whole, or up to their stall (a stall before the
  // head at once, a stall inside the body once its first half was sent).
  // Each gives up with false after kWaitLimit (processes.h).
  bool WaitForRequests(std::size_t n) const;
  bool WaitForAnswers(std::size_t n) const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The request line of a raw head ("GET /x HTTP/1.1").
std::string RequestLine(std::string_view head);
// The header lines of a raw head, without the request line, as sent.
std::vector<std::string> HeaderLines(std::string_view head);

}  // namespace morvak::testsupport
