// The fuzz targets' assertion: prints what was expected and aborts, so that libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

// For the targets' own checking code: no coverage feedback (which would only steer the
// fuzzer toward the checker) and no comparison tracing (which would only slow it down).
#define FUZZ_CHECKER __attribute__((no_sanitize("coverage")))

#define FUZZ_CHECK(condition, ...)                                              \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__,   \
                   #condition);                                                 \
      std::fprintf(stderr, __VA_ARGS__);                                        \
      std::fputc('\n', stderr);                                                 \
      std::abort();                                                             \
    }                                                                           \
  } while (false)
