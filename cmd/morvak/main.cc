// The morvak program: the words after the program name, the environment,
// standard output and standard error go to run, whose result is the exit
// code.
#include "cmd/morvak/dispatch.h"
#include "platform/allocator.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  return morvak::cli::programMain(argc, argv, morvak::UtcClock());
}
