/*
 * Writes a verb's output to a file descriptor or collects it in a string; failures come back as a
 * Status, which say drops.
 */
#include "cmd/morvak/output.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/format.h"

namespace morvak::cli {

Status FdOutput::Write(std::string_view bytes) {
  // write may take only part of the bytes, so the loop goes on with the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Failf("write %s: %s", name_, std::generic_category().message(errno));
    }
    // Never expected for a count above zero, but it would loop forever.
    if (n == 0) return Failf("write %s: nothing was written", name_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status StringOutput::Write(std::string_view bytes) {
  // A failing stream keeps nothing of the refused write.
  if (failing_) return Failf("write test stream: stream is closed");
  text_.append(bytes);
  return {};
}

void say(Output& out, std::string_view text) { (void)out.Write(text); }

}  // namespace morvak::cli
