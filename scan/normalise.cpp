// Flats, darks and the logarithm: raw samples to line integrals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

FieldSeries FindSeries(const std::vector<std::int64_t>& frames,
                       const std::vector<std::int64_t>& projections) {
  FieldSeries series;
  const std::int64_t n = static_cast<std::int64_t>(frames.size());
  if (n == 0) return series;
  std::vector<std::int64_t> sorted = projections;
  std::sort(sorted.begin(), sorted.end());
  bool increasing = true;
  for (std::int64_t i = 1; i < n; ++i) increasing = increasing && frames[i - 1] < frames[i];
  series.bounds.push_back(0);
  for (std::int64_t i = 1; increasing && i < n; ++i) {
    // A projection numbered between images i - 1 and i.
    const auto next = std::upper_bound(sorted.begin(), sorted.end(), frames[i - 1]);
    if (next != sorted.end() && *next < frames[i]) series.bounds.push_back(i);
  }
  series.bounds.push_back(n);
  for (std::size_t s = 0; s + 1 < series.bounds.size(); ++s) {
    const std::int64_t first = series.bounds[s], last = series.bounds[s + 1] - 1;
    series.at.push_back(0.5 * static_cast<double>(frames[first] + frames[last]));
  }
  return series;
}

void Interpolate(const std::vector<double>& at, double x, std::int64_t* series,
                 double* weight) {
  const std::int64_t n = static_cast<std::int64_t>(at.size());
  *series = 0;
  *weight = 0;
  if (n <= 1 || x <= at[0]) return;
  if (x >= at[n - 1]) {
    *series = n - 1;
    return;
  }
  std::int64_t s = 0;
  while (s + 2 < n && at[s + 1] <= x) ++s;
  *series = s;
  *weight = (x - at[s]) / (at[s + 1] - at[s]);
}

void RescaleProjection(double* p, std::int64_t n, const double* flat, const double* dark,
                       const double* flat_j, const double* dark_j, double beam) {
  for (std::int64_t k = 0; k < n; ++k) {
    if (flat_j[k] == flat[k] && dark_j[k] == dark[k] && beam == 1) continue;
    const double reference = flat[k] - dark[k], own = (flat_j[k] - dark_j[k]) * beam;
    if (reference > 0 && own > 0 && std::isfinite(reference) && std::isfinite(own)) {
      p[k] = dark[k] + (p[k] - dark_j[k]) * (reference / own);
    }
  }
}

std::int64_t FindAir(const double* sino, std::int64_t M, std::int64_t N, std::uint8_t* air) {
  std::fill(air, air + N, std::uint8_t{0});
  if (M <= 0 || N <= 0) return 0;
  std::vector<double> excess(static_cast<std::size_t>(N), 0.0);
  for (std::int64_t j = 0; j < M; ++j) {
    const double* row = sino + j * N;
    const double low = *std::min_element(row, row + N);
    for (std::int64_t k = 0; k < N; ++k) excess[k] = std::max(excess[k], row[k] - low);
  }
  const double largest = *std::max_element(excess.begin(), excess.end());
  if (!(largest > 0)) return 0;
  const double threshold = kAirShare * largest;
  std::int64_t left = 0, right = 0;
  while (left < N && excess[left] < threshold) air[left++] = 1;
  while (right < N - left && excess[N - 1 - right] < threshold) air[N - 1 - right++] = 1;
  return left + right;
}

double NormaliseAir(double* sino, std::int64_t M, std::int64_t N, const std::uint8_t* air) {
  const std::int64_t count = std::count(air, air + N, std::uint8_t{1});
  if (count == 0) return 0;
  double lowest = 0, highest = 0;
  for (std::int64_t j = 0; j < M; ++j) {
    double* row = sino + j * N;
    double sum = 0;
    for (std::int64_t k = 0; k < N; ++k) {
      if (air[k]) sum += row[k];
    }
    const double mean = sum / static_cast<double>(count);
    for (std::int64_t k = 0; k < N; ++k) row[k] -= mean;
    lowest = j == 0 ? mean : std::min(lowest, mean);
    highest = j == 0 ? mean : std::max(highest, mean);
  }
  return highest - lowest;
}

}  // namespace scan
