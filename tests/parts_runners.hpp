// Runners for work split into parts (sif::Parts), as callers may provide them: every
// part on a thread of its own (part 0 on the calling thread), or one part after another
// in reverse order.
#pragma once

#include <thread>
#include <vector>

namespace testing_support {

inline void OnThreads(int n, void (*task)(int, void*), void* context) {
  std::vector<std::thread> threads;
  for (int part = 1; part < n; ++part) threads.emplace_back(task, part, context);
  task(0, context);
  for (auto& t : threads) t.join();
}

inline void Backwards(int n, void (*task)(int, void*), void* context) {
  for (int part = n - 1; part >= 0; --part) task(part, context);
}

}  // namespace testing_support
