#include "cmd/morvak/conventions.h"

#include "platform/filesystem.h"

namespace morvak::cli {

std::optional<std::string> readFile(std::string_view path, Output& err) {
  // Links are followed; only regular files are read, so a pipe or a
  // terminal named here never stalls the verb.
  auto bytes = ReadNamedFile(std::string(path));
  if (!bytes) {
    refuse(err, "reading %s: %v", path, bytes.error());
    return std::nullopt;
  }
  return *std::move(bytes);
}

std::string kindOf(const delivery::Record& record) {
  auto ref = delivery::RefTo(record);
  return ref ? ref->kind : "unknown";
}

int emitLine(Output& out, Output& err, const Result<std::string>& encoded) {
  if (!encoded) {
    say(err, Sprintf("could not render the answer: %v\n", encoded.error()));
    return kExitRefused;
  }
  if (auto w = out.Write(*encoded + "\n"); !w) {
    say(err, Sprintf("could not render the answer: %v\n", w.error()));
    return kExitRefused;
  }
  return kExitOk;
}

int writeExact(Output& out, Output& err, std::string_view bytes) {
  if (auto w = out.Write(bytes); !w) {
    say(err, Sprintf("writing the answer: %v\n", w.error()));
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace morvak::cli
