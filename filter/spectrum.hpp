// Half transform length, twiddle table and filter spectrum of the convolution step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/kernels.hpp"

namespace filter {

// L: the least power of two not below N (N >= 1), computed exactly. Both engines take
// their zero-padded transform length 2L from this one function, in set-up and in the
// reconstruction alike. Returns 0 when the power of two would not fit in a size_t.
std::size_t HalfLength(std::size_t N);

// Fills the twiddle table E and the filter spectrum G, 2L complex values each
// (interleaved doubles), using scratch (2L complex values) as work space.
// E[k] = (cos(pi k / 2L), sin(pi k / 2L)); G is the forward transform of the kernel
// (Chesler unless told otherwise) sampled at offsets -L .. L-1, offset 0 at position L, without circular shift.
// Placing a projection at positions L .. L+N-1 of a zero-filled array, transforming it
// forward, multiplying by G and transforming back yields at position i (0 <= i < N)
// 2L times its aperiodic convolution with the kernel.
void BuildSpectrum(std::size_t L, double* E, double* scratch, double* G,
                   Kernel kernel = Kernel::kChesler);

// Overflow-checked size arithmetic for allocations: the product a * b, or false when it
// does not fit, or exceeds the largest object size (PTRDIFF_MAX), which no allocation
// can deliver.
inline bool MultiplySize(std::size_t a, std::size_t b, std::size_t* product) {
  return !__builtin_mul_overflow(a, b, product) &&
         *product <= static_cast<std::size_t>(PTRDIFF_MAX);
}

}  // namespace filter
