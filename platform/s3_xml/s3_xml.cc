// The shared object the S3 client loads to read XML answers with pugixml.
#include "platform/s3_xml/s3_xml.h"

#include <pugixml.hpp>

namespace morvak::s3::xml {
namespace {

std::optional<std::string> childText(const pugi::xml_node& node, const char* name) {
  const pugi::xml_node c = node.child(name);
  if (!c) return std::nullopt;
  return std::string(c.text().get());
}

}  // namespace
}  // namespace morvak::s3::xml

extern "C" {

// Of type ReadErrorFn.
__attribute__((visibility("default"))) void morvak_s3_xml_read_error(std::string_view body,
                                                                      morvak::s3::xml::ErrorFields* out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return;
  const pugi::xml_node root = doc.child("Error");
  if (!root) return;
  if (const pugi::xml_node c = root.child("Code")) out->code = c.text().get();
  if (const pugi::xml_node m = root.child("Message")) out->message = m.text().get();
}

// Of type ReadListingFn.
__attribute__((visibility("default"))) void morvak_s3_xml_read_listing(std::string_view body,
                                                                        morvak::s3::xml::ListingFields* out) {
  using morvak::s3::xml::childText;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    out->malformed = parsed.description();
    return;
  }
  const pugi::xml_node root = doc.child("ListVersionsResult");
  if (!root) return;
  out->has_root = true;
  for (const pugi::xml_node& node : root.children()) {
    const std::string_view name = node.name();
    if (name != "Version" && name != "DeleteMarker") continue;
    out->entries.push_back({name == "DeleteMarker", childText(node, "Key"), childText(node, "VersionId")});
  }
  out->is_truncated = childText(root, "IsTruncated");
  out->next_key_marker = childText(root, "NextKeyMarker");
  out->next_version_id_marker = childText(root, "NextVersionIdMarker");
}

}  // extern "C"
