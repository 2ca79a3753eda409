// An HTTP client double that answers from a list and records each request,
// for the failures a real connection cannot be made to produce on demand
// (a body that breaks after its head). Header-only.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/http.h"

namespace morvak::testsupport {

class ScriptedHTTPClient final : public http::Client {
 public:
  // What the client has seen, shared with the test after the client has
  // been handed to a reader.
  struct Log {
    std::vector<http::Request> requests;
  };

  explicit ScriptedHTTPClient(std::vector<Result<http::Response>> answers)
      : answers_(std::move(answers)), log_(std::make_shared<Log>()) {}

  std::shared_ptr<Log> log() const { return log_; }

  // The next answer, its body cut at the request's cap as the real client
  // does; past the end of the list, a failure. A context that no longer
  // allows work fails the request before it is recorded or answered, as the
  // real client makes no request then.
  Result<http::Response> Get(const Context& ctx, const http::Request& request) override {
    if (Status err = ctx.Err(); !err) return Failf("GET %q: %w", request.url, err.error());
    log_->requests.push_back(request);
    if (next_ >= answers_.size()) return Failf("GET %q: no scripted answer left", request.url);
    Result<http::Response> r = answers_[next_++];
    if (r && r->body.size() > request.body_cap) r->body.resize(request.body_cap);
    return r;
  }

 private:
  std::vector<Result<http::Response>> answers_;
  std::size_t next_ = 0;
  std::shared_ptr<Log> log_;
};

}  // namespace morvak::testsupport
