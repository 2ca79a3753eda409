/*
 * Fills a string from OpenSSL's RAND_bytes chunk by chunk and hands it over only when every chunk
 * succeeded.
 */
#include "platform/random.h"

#include <algorithm>
#include <climits>

#include "platform/crypto_library.h"
#include "platform/format.h"

namespace morvak {

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count, so larger requests go in chunks.
  std::size_t done = 0;
  while (done < n) {
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (Crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      // The earliest queued error is taken and the rest dropped, lest a later caller on this
      // thread read them; 0 means none was queued.
      const unsigned long code = Crypto().ERR_get_error();
      Crypto().ERR_clear_error();
      if (code == 0) return Failf("random source: RAND_bytes failed for %d bytes", n);
      char reason[256];
      Crypto().ERR_error_string_n(code, reason, sizeof reason);
      return Failf("random source: RAND_bytes failed for %d bytes: %s", n, reason);
    }
    done += chunk;
  }
  return out;
}

}  // namespace morvak
