// Flats, darks and the logarithm: raw samples to line integrals.
#include <cmath>
#include <limits>

#include "scan/corrections.hpp"

namespace scan {

void Gains(const double* flat, const double* dark, std::int64_t n, double* gain) {
  for (std::int64_t p = 0; p < n; ++p) {
    const double d = flat[p] - dark[p];
    gain[p] = d > 0 && std::isfinite(d) ? 1.0 / d : std::numeric_limits<double>::quiet_NaN();
  }
}

std::int64_t LineIntegrals(double* sino, std::int64_t M, std::int64_t N, const double* dark,
                           const double* gain) {
  std::int64_t clamped = 0;
  for (std::int64_t j = 0; j < M; ++j) {
    double* row = sino + j * N;
    for (std::int64_t k = 0; k < N; ++k) {
      double t = (row[k] - dark[k]) * gain[k];
      if (!(t >= kMinTransmission)) {  // NaN too
        t = kMinTransmission;
        ++clamped;
      } else if (t > kMaxTransmission) {  // +inf too
        t = kMaxTransmission;
        ++clamped;
      }
      row[k] = 0.0 - std::log(t);  // +0, not -0, for a transmission of 1
    }
  }
  return clamped;
}

}  // namespace scan
