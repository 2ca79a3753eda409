// Coverage feed for libFuzzer under g++. g++ instruments basic blocks only
// with -fsanitize-coverage=trace-pc, whose hook current libFuzzer refuses
// to run; the fuzz link redirects that hook here (-Wl,--wrap), where each
// block entry bumps an edge counter in a table libFuzzer reads as if the
// compiler had emitted inline 8-bit counters. Built without sanitizers or
// coverage: it runs on every block and must not instrument itself.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);
}

namespace {

constexpr unsigned kSlotBits = 16;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

// libFuzzer wants one PC-table entry per counter; the entry keeps a block
// seen on that edge so coverage reports can name a place. 64K slots, as AFL
// uses: libFuzzer scans them all after every input, so more costs speed.
struct PcEntry {
  uintptr_t pc;
  uintptr_t flags;
};

alignas(4096) uint8_t counters[kSlots];
alignas(4096) PcEntry pcs[kSlots];
// Edges rather than blocks, as AFL does: the slot mixes the previous block.
__thread uintptr_t previous_block;

__attribute__((constructor)) void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(&pcs[0].pc, &pcs[0].pc + 2 * kSlots);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits);
  const std::size_t slot = block ^ previous_block;
  previous_block = block >> 1;
  uint8_t& counter = counters[slot];
  if (counter == 0) pcs[slot].pc = pc;
  ++counter;
}

// Each input starts a fresh path, so the same input always yields the same
// edges; the fuzz link routes libFuzzer's calls through here (-Wl,--wrap).
int __real_LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
int __wrap_LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  previous_block = 0;
  return __real_LLVMFuzzerTestOneInput(data, size);
}

// g++ emits floating-point comparison hooks that libFuzzer does not define.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
