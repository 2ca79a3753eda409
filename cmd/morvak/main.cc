#include <cstdio>
#include <cstring>

#include "platform/allocator.h"

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", MORVAK_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: morvak version\n");
  return 2;
}
