// Stand-ins for the S3 client's XML reader (platform/s3_xml/s3_xml.h) that
// the program must refuse to load: built as an earlier build left it, with
// the readers' names but no interface version, or, with
// MORVAK_S3_XML_OTHER_INTERFACE defined, answering another version than
// the program's. Their readers are never to be called: each ends the
// process.
#include <cstddef>
#include <cstdlib>

#include "platform/s3_xml/s3_xml.h"

extern "C" {

#ifdef MORVAK_S3_XML_OTHER_INTERFACE
__attribute__((visibility("default"))) int morvak_s3_xml_interface() noexcept {
  return morvak::s3::xml::kInterfaceVersion + 1;
}
#endif

__attribute__((visibility("default"))) void morvak_s3_xml_read_error(const char*, std::size_t, void*, void*) {
  std::abort();
}

__attribute__((visibility("default"))) void morvak_s3_xml_read_listing(const char*, std::size_t, void*, void*) {
  std::abort();
}

}  // extern "C"
