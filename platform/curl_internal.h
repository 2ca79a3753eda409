// Pieces the two libcurl clients share (http.cc and s3_client.cc): the header and
// body callbacks, header text handling, the transfer handle and every option
// set on it, and libcurl itself, which is loaded at its first use rather
// than when the program starts, so that a verb making no HTTP request maps
// none of it (nor the TLS, Kerberos, LDAP, SSH... libraries it needs).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"

namespace morvak::curl_internal {

// The libcurl functions the clients call, each resolved once; their types
// are libcurl's own declarations.
struct Library {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The shared object loaded.
inline constexpr char kLibraryName[] = "libcurl.so.4";

// Loads libcurl, resolves every function of Library and runs
// curl_global_init, on the first call; every call gives that call's answer.
// The failure names the library.
Result<const Library*> Load();
// The library a successful Load gave; called only after one.
const Library& curl();

// Equal when equal after ASCII lower-casing.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Without leading blanks and tabs, and without trailing blanks, tabs and
// line ends.
std::string_view TrimOWS(std::string_view s);
// Adds a trimmed "Name: value" header line to headers; a line without a
// colon adds nothing.
void AddHeaderLine(http::Headers& headers, std::string_view trimmed);
// The status code of a status line ("HTTP/1.1 404 Not Found"), 0 when it
// carries none.
long StatusOfLine(std::string_view line);

// What one transfer's header and body callbacks collect. Each client derives
// its own, for what it decides when the head has ended and before the body.
struct Transfer {
  virtual ~Transfer() = default;

  long status = 0;
  http::Headers headers;
  bool head_done = false;  // the final status's header block ended
  std::size_t cap = 0;     // the body is read up to this many bytes
  std::string body;
  bool capped = false;     // the transfer was stopped at the cap
  // What a callback threw (an allocation failure as a body grows or a header
  // line is copied), kept here rather than thrown through libcurl's C code.
  std::exception_ptr caught;

  // The final status's header block ended (head_done is set): false ends the
  // transfer before any of the body.
  virtual bool HeadDone() { return true; }
  // Whether the body is read at all: false ends the transfer at its first
  // piece.
  virtual bool WantsBody() const { return true; }
};

// libcurl's CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION, whose user
// pointer is the Transfer (passed as a Transfer*, not a derived one). A
// status line starts a new header block, so only the last one counts (after
// 100 Continue, or a proxy's CONNECT answer); a blank line ends the head when
// the block's status is final (200 and up, or none). The body grows by
// doubling but never past the cap, so a body at the cap holds about the cap,
// not twice it; a piece past the cap is cut there and stops the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept;
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) noexcept;

// A callback's work, run so that nothing is thrown into libcurl: what work
// throws is kept on t and failed, a value that ends the transfer, is
// returned instead.
template <class R, class Work>
R Guarded(Transfer* t, R failed, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    t->caught = std::current_exception();
    return failed;
  }
}

// After the transfer has returned: throws again what a callback kept, so
// that it goes on on our side as it would have without libcurl between.
void RethrowCaught(const Transfer& t);

// One transfer's handle and the header list it sends, both freed with it.
struct Easy {
  CURL* h = curl().easy_init();
  curl_slist* list = nullptr;
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    curl().slist_free_all(list);
    curl().easy_cleanup(h);
  }
};

// Every option either client sets on a transfer.
struct TransferOptions {
  const char* url = nullptr;
  curl_slist* headers = nullptr;
  long connect_limit_ms = 0;
  long request_limit_ms = 0;
  Transfer* transfer = nullptr;  // for OnHeader and OnBody
  curl_xferinfo_callback progress = nullptr;
  void* progress_data = nullptr;
  char* error_buffer = nullptr;  // CURL_ERROR_SIZE bytes
  // A PUT of upload_size bytes read through upload_read; without it a GET.
  curl_read_callback upload_read = nullptr;
  void* upload_data = nullptr;
  curl_off_t upload_size = 0;
  // "host:port:address" entries that libcurl resolves as given, or null.
  curl_slist* resolve = nullptr;
  // A connection of the transfer's own, closed after it.
  bool fresh_connection = false;
};

// Sets o on h, with HTTP and HTTPS the only protocols, no redirect followed
// by libcurl (a client follows its own), the path sent as given, no signals
// and the progress callback switched on.
void SetTransferOptions(CURL* h, const TransferOptions& o);

}  // namespace morvak::curl_internal
