// What the S3 client reads out of the service's XML answers, and the two
// functions that read it. They live in a small shared object of their own,
// linked to pugixml and loaded by the client when it is created, so that
// only a program that talks to S3 maps an XML library. Plain data only:
// every check and message stays with the client (platform/s3.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvak::s3::xml {

// An Error document's Code and Message texts; a document that is not
// well-formed or has no Error root gives neither.
struct ErrorFields {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// One Version or DeleteMarker child, in document order.
struct ListingEntry {
  bool delete_marker = false;
  std::optional<std::string> key;
  std::optional<std::string> version_id;
};

// A ListVersionsResult document; an element absent from it is nothing.
struct ListingFields {
  // The parser's description when the document is not well-formed.
  std::optional<std::string> malformed;
  bool has_root = false;
  std::vector<ListingEntry> entries;
  std::optional<std::string> is_truncated;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_version_id_marker;
};

using ReadErrorFn = void (*)(std::string_view body, ErrorFields* out);
using ReadListingFn = void (*)(std::string_view body, ListingFields* out);

// The shared object, found beside the running program, and its two
// entry points (of types ReadErrorFn and ReadListingFn).
inline constexpr char kModuleName[] = "morvak-s3-xml.so";
inline constexpr char kReadErrorSymbol[] = "morvak_s3_xml_read_error";
inline constexpr char kReadListingSymbol[] = "morvak_s3_xml_read_listing";

}  // namespace morvak::s3::xml
