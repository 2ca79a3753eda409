// The shared object the S3 client loads to read XML answers with pugixml.
#include "platform/s3_xml/s3_xml.h"

#include <pugixml.hpp>

#include <cstring>
#include <new>
#include <string_view>

namespace {

namespace xml = morvak::s3::xml;
using xml::FieldSink;

// The text still belongs to the parsed document, so a sink that wants to keep it must copy it
// before the reader returns.
int hand(FieldSink sink, void* context, int field, const char* text) {
  return sink(context, field, text, std::strlen(text));
}

// Hands over the first child of that name. A missing child makes no call to the sink and counts as
// success, while an empty one is handed over with size 0, which is how the caller tells the two
// apart.
int handChild(FieldSink sink, void* context, int field, const pugi::xml_node& node, const char* name) {
  if (const pugi::xml_node c = node.child(name)) return hand(sink, context, field, c.text().get());
  return xml::kRead;
}

// Runs one reading with nothing escaping it: an exception ends here as the
// answer the caller reads.
template <class Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return xml::kOutOfMemory;
  } catch (...) {
    return xml::kFailed;
  }
}

}  // namespace

extern "C" {

// Of type InterfaceFn.
__attribute__((visibility("default"))) int morvak_s3_xml_interface() noexcept { return xml::kInterfaceVersion; }

// Of type ReadFn.
__attribute__((visibility("default"))) int morvak_s3_xml_read_error(const char* body, std::size_t size, void* context,
                                                                     FieldSink sink) noexcept {
  // The casts to int in the body give every return the same type, which a lambda with a deduced
  // return type requires.
  return guarded([&] {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(body, size);
    // pugixml reports a failed allocation of its own as a parse status, not as an exception, so
    // guarded would not see it.
    if (parsed.status == pugi::status_out_of_memory) return static_cast<int>(xml::kOutOfMemory);
    // A body that is no XML, or has no Error root, is read as having no fields: the sink is never
    // called and the answer is kRead.
    if (!parsed) return static_cast<int>(xml::kRead);
    const pugi::xml_node root = doc.child("Error");
    if (!root) return static_cast<int>(xml::kRead);
    if (const int r = handChild(sink, context, xml::kErrorCode, root, "Code"); r != xml::kRead) return r;
    return handChild(sink, context, xml::kErrorMessage, root, "Message");
  });
}

// Of type ReadFn.
__attribute__((visibility("default"))) int morvak_s3_xml_read_listing(const char* body, std::size_t size,
                                                                       void* context, FieldSink sink) noexcept {
  return guarded([&] {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(body, size);
    // Not a fault of the document: the answer may be well-formed.
    if (parsed.status == pugi::status_out_of_memory) return static_cast<int>(xml::kOutOfMemory);
    if (!parsed) return hand(sink, context, xml::kMalformed, parsed.description());
    const pugi::xml_node root = doc.child("ListVersionsResult");
    // The caller learns of a different root only by never receiving kListingRoot.
    if (!root) return static_cast<int>(xml::kRead);
    if (const int r = sink(context, xml::kListingRoot, "", 0); r != xml::kRead) return r;
    for (const pugi::xml_node& node : root.children()) {
      const std::string_view name = node.name();
      if (name != "Version" && name != "DeleteMarker") continue;
      // The entry is announced before its fields, so a Key or VersionId belongs to the entry
      // announced last, and an entry with neither still counts.
      if (const int r = sink(context, name == "Version" ? xml::kVersion : xml::kDeleteMarker, "", 0); r != xml::kRead) {
        return r;
      }
      if (const int r = handChild(sink, context, xml::kEntryKey, node, "Key"); r != xml::kRead) return r;
      if (const int r = handChild(sink, context, xml::kEntryVersionId, node, "VersionId"); r != xml::kRead) return r;
    }
    // These are looked up after the loop and so reach the sink after all entries, even when they
    // stand first in the document.
    if (const int r = handChild(sink, context, xml::kIsTruncated, root, "IsTruncated"); r != xml::kRead) return r;
    if (const int r = handChild(sink, context, xml::kNextKeyMarker, root, "NextKeyMarker"); r != xml::kRead) return r;
    return handChild(sink, context, xml::kNextVersionIdMarker, root, "NextVersionIdMarker");
  });
}

}  // extern "C"
