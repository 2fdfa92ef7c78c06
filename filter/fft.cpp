#include "filter/fft.hpp"

#include <utility>

namespace filter {
namespace {

// Bit-reversal permutation with the reversed index j carried along by a decrement in
// reversed bit order, so no index is ever reversed from scratch.
void BitReverse(std::size_t n, double* Z) {
  if (n <= 2) return;
  std::size_t j = n - 1;
  for (std::size_t i = n - 2; i >= 1; --i) {
    std::size_t b = n / 2;
    while ((j & b) == 0) {
      j |= b;
      b >>= 1;
    }
    j &= ~b;
    if (j > i) {
      std::swap(Z[2 * i], Z[2 * j]);
      std::swap(Z[2 * i + 1], Z[2 * j + 1]);
    }
  }
}

// Decimation-in-time butterflies; the forward direction uses the conjugate twiddle.
template <bool kForward>
void Butterflies(std::size_t n, const double* E, double* Z) {
  for (std::size_t m = 1; m < n; m *= 2) {
    const std::size_t stride = n / m;
    for (std::size_t j = 0; j < m; ++j) {
      const double wr = E[2 * j * stride];
      const double wi = E[2 * j * stride + 1];
      for (std::size_t g = j; g < n; g += 2 * m) {
        double* a = Z + 2 * g;
        double* x = Z + 2 * (g + m);
        double tr, ti;
        if constexpr (kForward) {
          tr = wr * x[0] + wi * x[1];
          ti = wr * x[1] - wi * x[0];
        } else {
          tr = wr * x[0] - wi * x[1];
          ti = wr * x[1] + wi * x[0];
        }
        const double ar = a[0], ai = a[1];
        x[0] = ar - tr;
        x[1] = ai - ti;
        a[0] = ar + tr;
        a[1] = ai + ti;
      }
    }
  }
}

}  // namespace

void FFT(std::size_t n, const double* E, double* Z, Direction direction) {
  BitReverse(n, Z);
  if (direction == Direction::kForward) {
    Butterflies<true>(n, E, Z);
  } else {
    Butterflies<false>(n, E, Z);
  }
}

}  // namespace filter
