// Zingers: samples far above their neighbours in one image only, found against a robust
// estimate of the noise and replaced by the median of the neighbours.
#include <algorithm>
#include <cmath>
#include <limits>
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

namespace {

// The noise of frames images of n samples, sample i read as value(i).
template <typename Value>
double Noise(std::int64_t frames, std::int64_t n, const Value& value) {
  if (frames < 2 || n < 1) return 0;
  const std::int64_t pairs = (frames - 1) * n;
  const std::int64_t stride = std::max<std::int64_t>(1, pairs / kNoiseSamples);
  std::vector<double> diff, level;
  diff.reserve(static_cast<std::size_t>(pairs / stride + 1));
  level.reserve(diff.capacity());
  for (std::int64_t i = 0; i < pairs; i += stride) {
    const double a = value(i), b = value(i + n);  // pixel i % n of consecutive frames
    if (std::isnan(a) || std::isnan(b)) continue;
    diff.push_back(std::fabs(a - b));
    level.push_back(std::fabs(b));
  }
  const double noise = 1.4826 * Median(diff) / std::sqrt(2.0);
  return std::max(noise, 1e-3 * Median(level));
}

}  // namespace

double FrameNoise(const double* images, std::int64_t frames, std::int64_t n) {
  return Noise(frames, n, [images](std::int64_t i) { return images[i]; });
}

std::int64_t Zingers(double* sino, std::int64_t M, std::int64_t N, const double* dark,
                     const double* gain, double threshold, bool replace,
                     std::int64_t* per_projection) {
  if (M < 1 || N < 1) return 0;
  // Samples compared on the scale of transmissions, free of the pixels' gains.
  auto scaled = [&](std::int64_t i) {
    const std::int64_t k = i % N;
    return dark ? (sino[i] - dark[k]) * gain[k] : sino[i];
  };
  const double limit = threshold * Noise(M, N, scaled);
  // Projections j - 1, j and j + 1 as read (before any replacement), scaled.
  std::vector<double> rows[3];
  for (std::vector<double>& r : rows) r.resize(static_cast<std::size_t>(N));
  auto load = [&](std::int64_t j, std::vector<double>& r) {
    const double* p = sino + j * N;
    if (!dark) {
      std::copy(p, p + N, r.begin());
      return;
    }
    for (std::int64_t k = 0; k < N; ++k) r[static_cast<std::size_t>(k)] = (p[k] - dark[k]) * gain[k];
  };
  std::vector<double>*up = &rows[0], *current = &rows[1], *down = &rows[2];
  load(0, *current);
  std::int64_t found = 0;
  for (std::int64_t j = 0; j < M; ++j) {
    if (j + 1 < M) load(j + 1, *down);
    const double* u = j > 0 ? up->data() : nullptr;
    const double* c = current->data();
    const double* d = j + 1 < M ? down->data() : nullptr;
    for (std::int64_t k = 0; k < N; ++k) {
      if (std::isnan(c[k])) continue;  // a dead pixel, for the next stage
      // The highest neighbour first (fmax passes over NaN); the list only for a zinger.
      const std::int64_t x0 = std::max<std::int64_t>(0, k - 1), x1 = std::min(N - 1, k + 1);
      double top = -std::numeric_limits<double>::infinity();
      for (std::int64_t x = x0; x <= x1; ++x) {
        if (u) top = std::fmax(top, u[x]);
        if (x != k) top = std::fmax(top, c[x]);
        if (d) top = std::fmax(top, d[x]);
      }
      if (!(c[k] - top > limit)) continue;
      ++found;
      if (per_projection) ++per_projection[j];
      if (!replace) continue;
      double near[8];
      int n = 0;
      auto add = [&](double v) {
        if (!std::isnan(v)) near[n++] = v;
      };
      for (std::int64_t x = x0; x <= x1; ++x) {
        if (u) add(u[x]);
        if (x != k) add(c[x]);
        if (d) add(d[x]);
      }
      const double m = SmallMedian(near, n);
      sino[j * N + k] = dark ? dark[k] + m / gain[k] : m;
    }
    std::swap(up, current);
    std::swap(current, down);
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
