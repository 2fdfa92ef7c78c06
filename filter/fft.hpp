// Radix-2 complex FFT over interleaved doubles (re, im, re, im, ...), in place,
// unscaled in both directions, with every twiddle taken from a precomputed table.
#pragma once

#include <cstddef>

namespace filter {

enum class Direction { kForward, kInverse };

// Transforms the n complex values of Z in place; n is a power of two, at least 1.
// E is the twiddle table of length n: E[k] = (cos(pi k / n), sin(pi k / n)); only
// the entries of even index are read.
//   forward: Z[k] <- sum_t Z[t] exp(-2 pi i t k / n)
//   inverse: Z[t] <- sum_k Z[k] exp(+2 pi i t k / n)
// A forward transform followed by an inverse one multiplies the input by n.
void FFT(std::size_t n, const double* E, double* Z, Direction direction);

// Fills the twiddle table E of length n (2n doubles) that FFT reads.
void Twiddles(std::size_t n, double* E);

// Two-dimensional transform of the rows x cols complex values of Z (row by row, each row
// cols interleaved complex values), in place and unscaled: every row is transformed, then
// every column. Er and Ec are the twiddle tables of lengths rows and cols; column is
// scratch of rows complex values. The order of the operations is fixed, so the result is
// the same bytes whatever the machine.
void FFT2(std::size_t rows, std::size_t cols, const double* Er, const double* Ec, double* Z,
          Direction direction, double* column);

}  // namespace filter
