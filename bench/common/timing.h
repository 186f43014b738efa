#pragma once
// The one timing loop of the benchmarks: the mean wall time of one call.
#include <chrono>

namespace bench {

// Calls `f` in batches of `batch` (so that a quick call is not drowned by reading the clock)
// until at least `at_least` has passed, and answers the mean time of one call.
template <class F>
std::chrono::duration<double> time_per_call(F&& f, std::chrono::milliseconds at_least, int batch = 1) {
  using clock = std::chrono::steady_clock;
  long calls = 0;
  const auto start = clock::now();
  auto now = start;
  do {
    for (int i = 0; i < batch; ++i) f();
    calls += batch;
    now = clock::now();
  } while (now - start < at_least);
  return std::chrono::duration<double>(now - start) / calls;
}

}  // namespace bench
