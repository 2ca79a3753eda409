// The shared object the S3 client loads to read XML answers with pugixml.
#include "platform/s3_xml/s3_xml.h"

#include <pugixml.hpp>

#include <cstring>
#include <string_view>

namespace {

using morvak::s3::xml::FieldSink;

void hand(FieldSink sink, void* context, int field, const char* text) {
  sink(context, field, text, std::strlen(text));
}

void handChild(FieldSink sink, void* context, int field, const pugi::xml_node& node, const char* name) {
  if (const pugi::xml_node c = node.child(name)) hand(sink, context, field, c.text().get());
}

}  // namespace

extern "C" {

// Of type ReadFn.
__attribute__((visibility("default"))) void morvak_s3_xml_read_error(const char* body, std::size_t size,
                                                                      void* context, FieldSink sink) {
  namespace xml = morvak::s3::xml;
  pugi::xml_document doc;
  if (!doc.load_buffer(body, size)) return;
  const pugi::xml_node root = doc.child("Error");
  if (!root) return;
  handChild(sink, context, xml::kErrorCode, root, "Code");
  handChild(sink, context, xml::kErrorMessage, root, "Message");
}

// Of type ReadFn.
__attribute__((visibility("default"))) void morvak_s3_xml_read_listing(const char* body, std::size_t size,
                                                                        void* context, FieldSink sink) {
  namespace xml = morvak::s3::xml;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body, size);
  if (!parsed) {
    hand(sink, context, xml::kMalformed, parsed.description());
    return;
  }
  const pugi::xml_node root = doc.child("ListVersionsResult");
  if (!root) return;
  sink(context, xml::kListingRoot, "", 0);
  for (const pugi::xml_node& node : root.children()) {
    const std::string_view name = node.name();
    if (name != "Version" && name != "DeleteMarker") continue;
    sink(context, name == "Version" ? xml::kVersion : xml::kDeleteMarker, "", 0);
    handChild(sink, context, xml::kEntryKey, node, "Key");
    handChild(sink, context, xml::kEntryVersionId, node, "VersionId");
  }
  handChild(sink, context, xml::kIsTruncated, root, "IsTruncated");
  handChild(sink, context, xml::kNextKeyMarker, root, "NextKeyMarker");
  handChild(sink, context, xml::kNextVersionIdMarker, root, "NextVersionIdMarker");
}

}  // extern "C"
