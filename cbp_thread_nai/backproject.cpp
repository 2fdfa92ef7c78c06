#include "cbp_thread_nai/backproject.hpp"

namespace cbp_thread_nai {

using filter::KernelLevel;

std::size_t TableLength(int N) {
  const std::size_t used = static_cast<std::size_t>(N) + 1;
  return ((used < 17 ? 17 : used) + 7) & ~std::size_t{7};
}

std::size_t PairTableLength(int N) {
  return (2 * static_cast<std::size_t>(N) + 8 + 7) & ~std::size_t{7};
}

void BackProjectPlain(const Target& t, const double* q, double s, double c) {
  // Detector position of pixel (v, h): (h - N12) c + (N12 - v) s - r0, carried by
  // additions: the row base b falls by s per row (empty rows included), the position
  // rises by c per column. Samples never enter it: it is finite for a finite angle and
  // an admissible r0, and lies within 0 .. N-1 up to rounding, so the truncation is
  // defined and idx + 1 <= N.
  double b = RowBase(t, s, c);
  for (int v = t.v1; v <= t.v2; ++v, b -= s) {
    double* const row = t.rows[v];
    const int end = t.H0[v] + t.dH[v];
    double pos = t.H0[v] * c + b;
    for (int h = t.H0[v]; h <= end; ++h, pos += c) {
      const int idx = static_cast<int>(pos);
      row[h] += q[idx] + (q[idx + 1] - q[idx]) * (pos - idx);
    }
  }
}

KernelLevel DoubleKernelLevel(KernelLevel level) {
#if ZARKUN_DOUBLE_KERNELS
  if (level >= KernelLevel::kAvx512) return KernelLevel::kAvx512;
  if (level >= KernelLevel::kAvx2) return KernelLevel::kAvx2;
#else
  static_cast<void>(level);
#endif
  return KernelLevel::kPlain;
}

void BackProjectBlock(const Target& t, const Block& block, KernelLevel level) {
#if ZARKUN_DOUBLE_KERNELS
  switch (DoubleKernelLevel(level)) {
    case KernelLevel::kAvx512:
      return BackProjectAvx512(t, block);
    case KernelLevel::kAvx2:
      return BackProjectAvx2(t, block);
    default:
      break;
  }
#else
  static_cast<void>(level);
#endif
  for (int j = 0; j < block.count; ++j) BackProjectPlain(t, block.q[j], block.s[j], block.c[j]);
}

void LoadProjection(const double* p, int N, std::size_t L, double* X, KernelLevel level) {
#if ZARKUN_DOUBLE_KERNELS
  switch (DoubleKernelLevel(level)) {
    case KernelLevel::kAvx512:
      return LoadProjectionAvx512(p, N, L, X);
    case KernelLevel::kAvx2:
      return LoadProjectionAvx2(p, N, L, X);
    default:
      break;
  }
#else
  static_cast<void>(level);
#endif
  const std::size_t n = static_cast<std::size_t>(N);
  for (std::size_t i = 0; i < 2 * L; ++i) X[i] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    X[2 * (L + i)] = p[i];
    X[2 * (L + i) + 1] = 0.0;
  }
  for (std::size_t i = 2 * (L + n); i < 4 * L; ++i) X[i] = 0.0;
}

void MultiplySpectrum(const double* G, std::size_t L2, double* X, KernelLevel level) {
#if ZARKUN_DOUBLE_KERNELS
  switch (DoubleKernelLevel(level)) {
    case KernelLevel::kAvx512:
      return MultiplySpectrumAvx512(G, L2, X);
    case KernelLevel::kAvx2:
      return MultiplySpectrumAvx2(G, L2, X);
    default:
      break;
  }
#else
  static_cast<void>(level);
#endif
  for (std::size_t i = 0; i < L2; ++i) {
    const double xr = X[2 * i], xi = X[2 * i + 1];
    const double gr = G[2 * i], gi = G[2 * i + 1];
    X[2 * i] = xr * gr - xi * gi;
    X[2 * i + 1] = xi * gr + xr * gi;
  }
}

void StoreFiltered(const double* X, int N, double dtq, double* q, std::size_t end,
                   KernelLevel level) {
#if ZARKUN_DOUBLE_KERNELS
  switch (DoubleKernelLevel(level)) {
    case KernelLevel::kAvx512:
      return StoreFilteredAvx512(X, N, dtq, q, end);
    case KernelLevel::kAvx2:
      return StoreFilteredAvx2(X, N, dtq, q, end);
    default:
      break;
  }
#else
  static_cast<void>(level);
#endif
  // Ascending: q[i] lies at or before the real part it is read from.
  const std::size_t n = static_cast<std::size_t>(N);
  for (std::size_t i = 0; i < n; ++i) q[i] = dtq * X[2 * i];
  for (std::size_t i = n; i < end; ++i) q[i] = 0.0;  // the last sample interpolates against zero
}

}  // namespace cbp_thread_nai
