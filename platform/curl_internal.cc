#include "platform/curl_internal.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/format.h"

namespace morvak::curl_internal {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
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
  if (colon != std::string_view::npos)
    headers.Add(std::string(trimmed.substr(0, colon)), std::string(TrimOWS(trimmed.substr(colon + 1))));
}

long StatusOfLine(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

namespace {

Result<const Library*> LoadOnce() {
  // Never closed: the functions are used until the process ends.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Failf("the HTTP library cannot be loaded: %s", ::dlerror());
  static Library lib;
  std::optional<Error> missing;
  auto resolve = [&](auto& fn, const char* name) {
    if (missing) return;
    void* sym = ::dlsym(handle, name);
    if (sym == nullptr) {
      missing = Errorf("the HTTP library cannot be loaded: %s", ::dlerror());
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  resolve(lib.global_init, "curl_global_init");
  resolve(lib.easy_init, "curl_easy_init");
  resolve(lib.easy_cleanup, "curl_easy_cleanup");
  resolve(lib.easy_setopt, "curl_easy_setopt");
  resolve(lib.easy_perform, "curl_easy_perform");
  resolve(lib.easy_strerror, "curl_easy_strerror");
  resolve(lib.slist_append, "curl_slist_append");
  resolve(lib.slist_free_all, "curl_slist_free_all");
  resolve(lib.url, "curl_url");
  resolve(lib.url_cleanup, "curl_url_cleanup");
  resolve(lib.url_set, "curl_url_set");
  resolve(lib.url_get, "curl_url_get");
  resolve(lib.url_strerror, "curl_url_strerror");
  resolve(lib.free, "curl_free");
  if (missing) return Fail(*std::move(missing));
  if (const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Failf("the HTTP library %s cannot start: %s", kLibraryName, lib.easy_strerror(rc));
  }
  return &lib;
}

const Library* loaded = nullptr;

}  // namespace

Result<const Library*> Load() {
  static const Result<const Library*> once = [] {
    Result<const Library*> lib = LoadOnce();
    if (lib) loaded = *lib;
    return lib;
  }();
  return once;
}

const Library& curl() { return *loaded; }

}  // namespace morvak::curl_internal
