// The coverage hooks of the instrumented libraries for every program that is
// not a fuzz target (tests, the morvak program): they do nothing. The
// sanitizer runtime already answers the comparison hooks; g++ also calls the
// block hook and the floating-point comparison hooks, which it does not
// define. A fuzz target's link sends the block hook to fuzz/gcc_coverage.cc
// instead, so this file is never linked into one. Built without sanitizers
// or coverage: the block hook runs on every block and must not call itself.
extern "C" {

void __sanitizer_cov_trace_pc() {}
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
