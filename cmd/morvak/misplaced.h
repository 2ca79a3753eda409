// What a file handed to a verb is, when it is not what the verb reads: a
// document is told by its `kind` member, a document without one (an
// artifact provenance, a verb's answer) by its members, from the structure
// descriptions. A refusal then names the file's kind before any member the
// wanted document lacks.
#pragma once

#include <string>
#include <string_view>

namespace morvak::cli {

// The words a verb writes before its refusal of bytes it could not read as
// the document of kind wanted (a `kind` value such as "CompileInput", or ""
// for a record of any kind): "this is a delivery policy, not a compile input:
// " when the bytes are recognisably another document, else nothing.
std::string misplacedDocument(std::string_view bytes, std::string_view wanted);

}  // namespace morvak::cli
