/*
 * Collects HTTP responses through libcurl callbacks and binds libcurl itself at run time. Load
 * fills one static table of function pointers and publishes it through loaded; curl() reads that
 * pointer, so Load must succeed before any handle is made or option set. SetTransferOptions hands
 * the same Transfer to OnHeader and OnBody, which libcurl then calls as data arrives, and a return
 * value other than the piece's length makes libcurl stop. An exception from either waits in the
 * Transfer until RethrowCaught is called once libcurl has returned.
 */
#include "platform/curl_internal.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/format.h"
#include "platform/library.h"
#include "platform/read_budget.h"

namespace morvak::curl_internal {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of b as a holds. The casts
  // keep bytes above 0x7f from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void AddHeaderLine(http::Headers& headers, std::string_view trimmed) {
  const std::size_t colon = trimmed.find(':');
  // Only the first colon splits, so "Host: a:80" gives the name "Host" and the value "a:80".
  if (colon != std::string_view::npos)
    headers.Add(std::string(trimmed.substr(0, colon)), std::string(TrimOWS(trimmed.substr(colon + 1))));
}

long StatusOfLine(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  // At most three digits are read, so code cannot overflow: in "HTTP/1.1 404 Not Found" sp is 8, i
  // runs from 9 to 11 and code goes 4, 40, 404.
  for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

namespace {

std::size_t onHeader(Transfer* t, char* data, std::size_t size, std::size_t n) {
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers = http::Headers();
    t->head_done = false;
    t->status = StatusOfLine(line);
    return size * n;
  }
  const std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty()) {
    // An interim block, such as one with status 100, falls through with head_done still false, and
    // the next status line starts over.
    if (t->status >= 200 || t->status < 100) {
      t->head_done = true;
      if (!t->HeadDone()) return 0;  // ends the transfer before any of the body
    }
    return size * n;
  }
  AddHeaderLine(t->headers, trimmed);
  return size * n;
}

std::size_t onBody(Transfer* t, char* data, std::size_t size, std::size_t n) {
  const std::size_t len = size * n;
  if (!t->WantsBody()) return 0;
  // The min keeps the subtraction from wrapping. With a cap of 10 and 8 bytes held, room is 2: a
  // piece of 5 is cut to 2 and sets capped, while a piece of exactly 2 fits and does not.
  const std::size_t room = t->cap - std::min(t->cap, t->body.size());
  if (const std::size_t need = t->body.size() + std::min(len, room); need > t->body.capacity()) {
    // With size and capacity 100, a cap of 150 and a piece of 30, need is 130, doubling gives 200
    // and the cap brings grown to 150. Only the 50 bytes of growth are put to the read budget,
    // before they are reserved.
    const std::size_t grown = std::min(t->cap, std::max(need, 2 * t->body.capacity()));
    // A body the thread's read budget refuses ends the transfer unread.
    if (!AdmitRead(grown - t->body.capacity())) return 0;
    t->body.reserve(grown);
  }
  if (len > room) {
    t->body.append(data, room);
    t->capped = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  t->body.append(data, len);
  return len;
}

}  // namespace

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return Guarded(t, std::size_t{0}, [&] { return onHeader(t, data, size, n); });
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return Guarded(t, std::size_t{0}, [&] { return onBody(t, data, size, n); });
}

void RethrowCaught(const Transfer& t) {
  if (t.caught) std::rethrow_exception(t.caught);
}

// libcurl copies the URL but keeps the lists, the error buffer and the callback data as pointers,
// so those must outlive the transfer.
void SetTransferOptions(CURL* h, const TransferOptions& o) {
  curl().easy_setopt(h, CURLOPT_URL, o.url);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // easy_setopt is variadic and converts nothing, so each number must already have the type
  // libcurl reads: long here, curl_off_t for the upload size.
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connect_limit_ms);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, o.request_limit_ms);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, o.headers);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, o.transfer);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, o.transfer);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, o.progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, o.progress_data);
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, o.error_buffer);
  if (o.upload_read != nullptr) {
    curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, o.upload_size);
    curl().easy_setopt(h, CURLOPT_READFUNCTION, o.upload_read);
    curl().easy_setopt(h, CURLOPT_READDATA, o.upload_data);
  } else {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (o.resolve != nullptr) curl().easy_setopt(h, CURLOPT_RESOLVE, o.resolve);
  if (o.fresh_connection) {
    // The first option avoids taking a pooled connection, the second avoids leaving this one in
    // the pool.
    curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
}

namespace {

constexpr std::string_view kWhat = "the HTTP library";

Result<const Library*> LoadOnce() {
  MORVAK_ASSIGN_OR_RETURN(void* handle, OpenLibrary(kLibraryName, kWhat));
  // Static, because the returned pointer is used for the rest of the process.
  static Library lib;
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.global_init, "curl_global_init"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.easy_init, "curl_easy_init"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.easy_cleanup, "curl_easy_cleanup"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.easy_setopt, "curl_easy_setopt"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.easy_perform, "curl_easy_perform"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.easy_strerror, "curl_easy_strerror"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.slist_append, "curl_slist_append"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.slist_free_all, "curl_slist_free_all"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.url, "curl_url"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.url_cleanup, "curl_url_cleanup"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.url_set, "curl_url_set"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.url_get, "curl_url_get"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.url_strerror, "curl_url_strerror"));
  MORVAK_TRY(ResolveFunction(handle, kWhat, lib.free, "curl_free"));
  if (const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Failf("the HTTP library %s cannot start: %s", kLibraryName, lib.easy_strerror(rc));
  }
  return &lib;
}

const Library* loaded = nullptr;

}  // namespace

Result<const Library*> Load() {
  // Threads that race here wait for one run of the lambda. A failure is stored as well, so later
  // calls do not try again.
  static const Result<const Library*> once = [] {
    Result<const Library*> lib = LoadOnce();
    if (lib) loaded = *lib;
    return lib;
  }();
  return once;
}

const Library& curl() { return *loaded; }

}  // namespace morvak::curl_internal
