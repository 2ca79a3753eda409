// Pieces the two libcurl clients share (http.cc and s3.cc): header text
// handling and the library's one-time set-up.
#pragma once

#include <string_view>

#include "platform/http.h"

namespace morvak::curl_internal {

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
// curl_global_init, once per process.
void GlobalInit();

}  // namespace morvak::curl_internal
