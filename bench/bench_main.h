// The body of every benchmark program's main: the process's allocator policy
// as the morvak program sets it, then Google Benchmark over the arguments.
#pragma once

#include <benchmark/benchmark.h>

#include "platform/allocator.h"

namespace morvak::bench {

inline int Main(int argc, char** argv) {
  RetainFreedMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace morvak::bench
