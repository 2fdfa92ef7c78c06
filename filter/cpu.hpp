// Instruction-set level of the vector kernels, chosen once from the processor's
// features. Every kernel with vector variants asks ActiveKernelLevel() and runs the
// variant of that level; all variants give bit-identical results.
#pragma once

namespace filter {

enum class KernelLevel {
  kPlain = 0,   // portable C++ loops
  kAvx2 = 1,    // AVX2
  kAvx512 = 2,  // AVX-512 F, BW, DQ and VL
};

// The best level this processor (and this build) can run.
KernelLevel SupportedKernelLevel();

// The level the kernels use now: the supported level unless a lower one was forced.
KernelLevel ActiveKernelLevel();

// Makes the kernels use `level`, or the supported level when that is lower, and
// returns the level now in effect. For tests and benchmarks: call it only while no
// kernel runs on another thread.
KernelLevel ForceKernelLevel(KernelLevel level);

// "plain", "avx2" or "avx512".
const char* KernelLevelName(KernelLevel level);

}  // namespace filter
