// Dead pixels: found from the flats and darks and from samples that never change, and
// filled from their neighbours in the row.
#include <cmath>

#include "scan/corrections.hpp"

namespace scan {

namespace {

// The longest run of stuck columns taken as dead; longer constant runs are taken as
// the scene (air, or a part of the sample the same at every angle).
constexpr std::int64_t kMaxStuckRun = 3;
// Projections needed to call a pixel stuck.
constexpr std::int64_t kMinStuckProjections = 8;

// Column k of sino holds the same value in every projection.
bool Constant(const double* sino, std::int64_t M, std::int64_t N, std::int64_t k) {
  for (std::int64_t j = 1; j < M; ++j) {
    if (sino[j * N + k] != sino[k]) return false;
  }
  return true;
}

// Column k of sino changes from one projection to the next at least every other time,
// as a live pixel's noise makes it (a scene that changes at a few angles only, the edge
// of an object in a noiseless scan, does not).
bool Varies(const double* sino, std::int64_t M, std::int64_t N, std::int64_t k) {
  std::int64_t changes = 0;
  for (std::int64_t j = 1; j < M; ++j) changes += sino[j * N + k] != sino[(j - 1) * N + k];
  return 2 * changes >= M - 1;
}

}  // namespace

std::int64_t FindDeadPixels(const double* flat, const double* dark, const double* sino,
                            std::int64_t M, std::int64_t N, std::uint8_t* dead) {
  std::int64_t count = 0;
  for (std::int64_t k = 0; k < N; ++k) {
    const double d = flat[k] - dark[k];
    dead[k] = !(d > 0 && std::isfinite(d));
    count += dead[k];
  }
  if (M < kMinStuckProjections) return count;
  std::int64_t k = 0;
  while (k < N) {
    if (!Constant(sino, M, N, k)) {
      ++k;
      continue;
    }
    std::int64_t end = k + 1;
    while (end < N && end - k <= kMaxStuckRun && Constant(sino, M, N, end)) ++end;
    // [k, end) is constant; it is stuck when short and between varying columns.
    if (k > 0 && end < N && end - k <= kMaxStuckRun && Varies(sino, M, N, k - 1) &&
        Varies(sino, M, N, end)) {
      for (std::int64_t c = k; c < end; ++c) {
        count += !dead[c];
        dead[c] = 1;
      }
    }
    while (end < N && Constant(sino, M, N, end)) ++end;  // the rest of a long run
    k = end;
  }
  return count;
}

bool FillDeadPixels(double* values, std::int64_t N, const std::uint8_t* dead) {
  std::int64_t left = -1;  // the last live pixel before k
  std::int64_t k = 0;
  while (k < N) {
    if (!dead[k]) {
      left = k++;
      continue;
    }
    std::int64_t right = k;
    while (right < N && dead[right]) ++right;
    if (left < 0 && right == N) return false;  // no live pixel in the row
    for (std::int64_t c = k; c < right; ++c) {
      if (left < 0) {
        values[c] = values[right];
      } else if (right == N) {
        values[c] = values[left];
      } else {
        const double w = static_cast<double>(c - left) / static_cast<double>(right - left);
        values[c] = values[left] + w * (values[right] - values[left]);
      }
    }
    k = right;
  }
  return true;
}

}  // namespace scan
