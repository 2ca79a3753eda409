/*
 * Opens shared objects, returning the loader's reason on failure, and ends the process for callers
 * that cannot return one.
 */
#include "platform/library.h"

#include <cstdio>
#include <cstdlib>

namespace morvak {
namespace {

LibraryFailureHandler failureHandler = nullptr;

}  // namespace

void SetLibraryFailureHandler(LibraryFailureHandler handler) { failureHandler = handler; }

void LibraryCannotBeLoaded(const Error& failure) {
  // Should the handler return, the message and abort below still keep the noreturn promise.
  if (failureHandler != nullptr) failureHandler(failure);
  std::fprintf(stderr, "%s\n", failure.message().c_str());
  std::abort();
}

Result<void*> OpenLibrary(const char* soname, std::string_view what) {
  // RTLD_NOW makes unresolved symbols fail here, not at a later call.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Failf("%s cannot be loaded: %s", what, ::dlerror());
  return library;
}

}  // namespace morvak
