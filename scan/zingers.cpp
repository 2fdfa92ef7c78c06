// Zingers: samples far above their neighbours in one image only, found against a robust
// estimate of the noise and replaced by the median of the neighbours.
#include <algorithm>
#include <cmath>
#include <vector>

#include "scan/corrections.hpp"

namespace scan {

namespace {

// Samples drawn for a noise estimate, at most.
constexpr std::int64_t kNoiseSamples = 1 << 16;

double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

// The median of n values (n <= 8), as the mean of the middle two for an even n.
double SmallMedian(double* v, int n) {
  for (int i = 1; i < n; ++i) {  // insertion sort
    const double x = v[i];
    int k = i;
    for (; k > 0 && v[k - 1] > x; --k) v[k] = v[k - 1];
    v[k] = x;
  }
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

double FrameNoise(const double* images, std::int64_t frames, std::int64_t n) {
  if (frames < 2 || n < 1) return 0;
  const std::int64_t pairs = (frames - 1) * n;
  const std::int64_t stride = std::max<std::int64_t>(1, pairs / kNoiseSamples);
  std::vector<double> diff, level;
  diff.reserve(static_cast<std::size_t>(pairs / stride + 1));
  level.reserve(diff.capacity());
  for (std::int64_t i = 0; i < pairs; i += stride) {
    const double a = images[i], b = images[i + n];  // pixel i % n of consecutive frames
    diff.push_back(std::fabs(a - b));
    level.push_back(std::fabs(b));
  }
  const double noise = 1.4826 * Median(diff) / std::sqrt(2.0);
  return std::max(noise, 1e-3 * Median(level));
}

std::int64_t Zingers(double* sino, std::int64_t M, std::int64_t N, double threshold,
                     bool replace, std::int64_t* per_projection) {
  if (M < 1 || N < 1) return 0;
  const double limit = threshold * FrameNoise(sino, M, N);
  // The previous projection and the current one as read, before any replacement.
  std::vector<double> previous(static_cast<std::size_t>(N)), current(sino, sino + N);
  std::int64_t found = 0;
  for (std::int64_t j = 0; j < M; ++j) {
    const double* up = j > 0 ? previous.data() : nullptr;
    const double* down = j + 1 < M ? sino + (j + 1) * N : nullptr;
    double* row = sino + j * N;
    for (std::int64_t k = 0; k < N; ++k) {
      double near[8];
      int n = 0;
      for (std::int64_t c = std::max<std::int64_t>(0, k - 1); c <= std::min(N - 1, k + 1); ++c) {
        if (up) near[n++] = up[c];
        if (c != k) near[n++] = current[static_cast<std::size_t>(c)];
        if (down) near[n++] = down[c];
      }
      if (n == 0) continue;
      const double top = *std::max_element(near, near + n);
      if (!(current[static_cast<std::size_t>(k)] - top > limit)) continue;
      ++found;
      if (per_projection) ++per_projection[j];
      if (replace) row[k] = SmallMedian(near, n);
    }
    std::swap(previous, current);
    if (down) std::copy(down, down + N, current.begin());
  }
  return found;
}

std::int64_t MedianFrames(const double* images, std::int64_t frames, std::int64_t n,
                          double threshold, double* out) {
  if (frames < 1) return 0;
  std::vector<double> v(static_cast<std::size_t>(frames));
  for (std::int64_t p = 0; p < n; ++p) {
    for (std::int64_t f = 0; f < frames; ++f) v[static_cast<std::size_t>(f)] = images[f * n + p];
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    out[p] = frames % 2 ? v[mid] : 0.5 * (v[mid - 1] + v[mid]);
  }
  const double limit = threshold * FrameNoise(images, frames, n);
  std::int64_t zingers = 0;
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t p = 0; p < n; ++p) zingers += images[f * n + p] - out[p] > limit;
  }
  return zingers;
}

}  // namespace scan
