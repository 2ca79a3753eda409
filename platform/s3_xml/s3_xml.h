// The S3 client's reading of the service's XML answers lives in a small
// shared object of its own, linked to pugixml and loaded by the client when
// it is made, so that only a program that talks to S3 maps an XML library.
// The two share a C interface, so that no C++ object crosses between the
// program and the shared object (which need not share a C++ runtime): the
// shared object hands over each text it finds, and every check and message
// stays with the client (platform/s3_client.cc).
#pragma once

#include <cstddef>

namespace morvak::s3::xml {

// What a handed-over text is.
enum Field : int {
  // The document is not well-formed; the text is the parser's description.
  kMalformed = 0,
  // An Error document's Code and Message.
  kErrorCode = 1,
  kErrorMessage = 2,
  // The document is a ListVersionsResult (no text).
  kListingRoot = 3,
  // A Version or DeleteMarker child begins (no text); its Key and
  // VersionId follow it, each when present.
  kVersion = 4,
  kDeleteMarker = 5,
  kEntryKey = 6,
  kEntryVersionId = 7,
  // The listing's own elements, each when present.
  kIsTruncated = 8,
  kNextKeyMarker = 9,
  kNextVersionIdMarker = 10,
};

// What a sink and a reader answer. Nothing is thrown across this interface,
// in either direction: each side catches what its own code throws and
// answers it instead.
enum Outcome : int {
  // Read whole; from a sink: go on.
  kRead = 0,
  // A sink's failure (what it caught stays with its context): the reader
  // stops at once and answers this.
  kStopped = 1,
  // The reader could not allocate.
  kOutOfMemory = 2,
  // Anything else went wrong inside the reader.
  kFailed = 3,
};

// Receives one field; text is not NUL-terminated, and lives until the
// reader returns. Answers kRead to go on, kStopped to end the reading.
using FieldSink = int (*)(void* context, int field, const char* text, std::size_t size) noexcept;

// Reads an Error document, or a ListVersionsResult, handing each field
// found to sink in document order; answers an Outcome.
using ReadFn = int (*)(const char* body, std::size_t size, void* context, FieldSink sink) noexcept;

// The version of everything above: raised with any change of a type, a
// value or a meaning, so that a reader of another build beside the program
// is refused instead of called through the wrong function type. The first
// interface had no version; its sinks returned nothing.
inline constexpr int kInterfaceVersion = 2;

// Answers the kInterfaceVersion the shared object was built with. Its name
// and type never change: the loader asks it before it resolves any other.
using InterfaceFn = int (*)() noexcept;

// The shared object, found beside the running program, its version entry
// point (of type InterfaceFn) and its two readers (both of type ReadFn).
inline constexpr char kModuleName[] = "morvak-s3-xml.so";
inline constexpr char kInterfaceSymbol[] = "morvak_s3_xml_interface";
inline constexpr char kReadErrorSymbol[] = "morvak_s3_xml_read_error";
inline constexpr char kReadListingSymbol[] = "morvak_s3_xml_read_listing";

}  // namespace morvak::s3::xml
