// The two streams a verb is handed. A verb writes only to these, so a test
// can hand it strings and the program hands it its standard output and
// standard error.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace morvak::cli {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of bytes, or fails with the cause.
  virtual Status Write(std::string_view bytes) = 0;
};

// A file descriptor of this process, written directly (no buffer to flush
// at exit). The descriptor is not closed.
class FdOutput final : public Output {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

// Collects what is written: for tests, and for a step whose refusal is not
// the verb's; `failing` makes every write fail.
class StringOutput final : public Output {
 public:
  StringOutput() = default;
  explicit StringOutput(bool failing) : failing_(failing) {}
  Status Write(std::string_view bytes) override;
  const std::string& text() const { return text_; }

 private:
  bool failing_ = false;
  std::string text_;
};

// Writes a diagnostic. There is no one left to tell when standard error
// itself cannot be written, so the failure is dropped here, once.
void say(Output& out, std::string_view text);

}  // namespace morvak::cli
