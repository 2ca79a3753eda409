// Standard-stream helpers of the stand-in custody signer programs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace morvak::testsupport {

// Writes all of data to fd; a write error ends the program with exit 2.
inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(2);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Standard input to its end; false (errno set) on a read error.
inline bool ReadAllStdin(std::string& data) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace morvak::testsupport
