// Shared libraries the program loads at their first use rather than when
// it starts (libcurl, libcrypto, ICU), so a verb maps only what it asks:
// loading and resolving, each once, and what becomes of a process that
// asks where no failure can be returned (a digest, a character's class)
// and then cannot load the library.
#pragma once

#include <dlfcn.h>

#include <string_view>

#include "platform/error.h"
#include "platform/format.h"

namespace morvak {

// The handler is given the failure, which names the library, and must not
// return. Without one the failure is written to standard error and the
// process aborts.
using LibraryFailureHandler = void (*)(const Error& failure);
void SetLibraryFailureHandler(LibraryFailureHandler handler);

// Ends the process with failure, through the handler when one is set.
[[noreturn]] void LibraryCannotBeLoaded(const Error& failure);

// Opens the shared object soname, never to be closed; what names it in the
// failure ("the HTTP library").
Result<void*> OpenLibrary(const char* soname, std::string_view what);

// Resolves name in the opened library into fn, a pointer of the function's
// own declared type.
template <class Fn>
Status ResolveFunction(void* library, std::string_view what, Fn& fn, const char* name) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) return Failf("%s cannot be loaded: %s", what, ::dlerror());
  fn = reinterpret_cast<Fn>(symbol);
  return {};
}

}  // namespace morvak
