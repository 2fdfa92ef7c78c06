#include "filter/spectrum.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "filter/fft.hpp"
#include "filter/kernels.hpp"

namespace filter {

std::size_t HalfLength(std::size_t N) {
  std::size_t L = 1;
  while (L < N) {
    if (L > std::numeric_limits<std::size_t>::max() / 2) return 0;
    L *= 2;
  }
  return L;
}

void BuildSpectrum(std::size_t L, double* E, double* scratch, double* G, Kernel kernel) {
  constexpr double kPi = 3.141592653589793;
  const std::size_t n = 2 * L;
  const double d = kPi / static_cast<double>(n);
  const long long half = static_cast<long long>(L);
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = static_cast<double>(k) * d;
    E[2 * k] = std::cos(angle);
    E[2 * k + 1] = std::sin(angle);
    scratch[2 * k] = KernelValue(kernel, static_cast<int>(static_cast<long long>(k) - half));
    scratch[2 * k + 1] = 0.0;
  }
  FFT(n, E, scratch, Direction::kForward);
  std::memcpy(G, scratch, n * 2 * sizeof(double));
}

}  // namespace filter
