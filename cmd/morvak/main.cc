// The morvak program: the words after the program name, standard output and
// standard error go to run, whose result is the exit code.
#include <string>
#include <vector>

#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/output.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  morvak::cli::FdOutput out(1, "/dev/stdout");
  morvak::cli::FdOutput err(2, "/dev/stderr");
  return morvak::cli::run(args, out, err);
}
