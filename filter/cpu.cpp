#include "filter/cpu.hpp"

namespace filter {
namespace {

KernelLevel Detect() {
#if defined(__x86_64__) || defined(__i386__)
  // Runs during static initialisation, possibly before the runtime has read the
  // processor's features. The feature tests include the operating system's support
  // for the wider register state.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    return KernelLevel::kAvx512;
  }
  if (__builtin_cpu_supports("avx2")) return KernelLevel::kAvx2;
#endif
  return KernelLevel::kPlain;
}

// Both are set before main runs; until then (a static initialiser of another file
// calling a kernel) they read as plain, which is always safe.
const KernelLevel supported = Detect();
KernelLevel active = supported;

}  // namespace

KernelLevel SupportedKernelLevel() { return supported; }

KernelLevel ActiveKernelLevel() { return active; }

KernelLevel ForceKernelLevel(KernelLevel level) {
  active = level < supported ? level : supported;
  return active;
}

const char* KernelLevelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512:
      return "avx512";
    case KernelLevel::kAvx2:
      return "avx2";
    case KernelLevel::kPlain:
      break;
  }
  return "plain";
}

}  // namespace filter
