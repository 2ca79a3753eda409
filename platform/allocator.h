// The process's allocator policy, set once by each program's main.
#pragma once

namespace morvak {

// Keeps memory the process frees for its own reuse, instead of handing it
// back to the system after every read: a run of record reads then touches
// the same pages again rather than faulting in fresh ones. Allocations up to
// 32 MiB come from the heap, and free memory at its top is returned only
// past 256 MiB. Under an address-space limit every thread allocates from
// one arena. Call it first thing in main, before any other thread runs.
void RetainFreedMemory();

// Hands the memory freed so far back to the system, that of every thread's
// arena. A thread that read large values and goes on with small ones calls
// it: what its own arena retains is counted apart from the others', so
// threads that each once held a large value would otherwise keep one each.
void ReturnFreedMemory();

}  // namespace morvak
