#include "cbp_int/backproject.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace cbp_int {
namespace {

using filter::KernelLevel;

// Back-projects one integer projection `q` (elements 0 .. N+1, guards at both ends)
// into the accumulators. Position p of pixel (i, h) is 2^18 (u + 1), carried by adding
// c18 per column and subtracting s18 per row; element p >> 18 and the next one are
// interpolated with the weight in bits 9 .. 17 of p.
template <class Position, class Accumulator>
void BackProjectOne(const BackProjection& bp, const std::int32_t* q, Accumulator* cells,
                    std::int32_t s18, std::int32_t c18, std::int64_t base) {
  for (int i = bp.v1; i <= bp.v2; ++i, base -= s18) {
    Accumulator* row = cells + static_cast<std::size_t>(i) * bp.N;
    Position p = static_cast<Position>(base + static_cast<std::int64_t>(c18) * bp.H0[i]);
    const int end = bp.H0[i] + bp.dH[i];
    for (int h = bp.H0[i]; h <= end; ++h, p += static_cast<Position>(c18)) {
      // Carried in wrap-around arithmetic: the visited positions themselves fit.
      const auto sp = static_cast<std::make_signed_t<Position>>(p);
      const auto idx = sp >> 18;
      const std::int32_t wt = static_cast<std::int32_t>((sp >> 9) & 511);
      const std::int32_t a = q[idx];
      const std::int32_t b = q[idx + 1];
      row[h] += 512 * a + wt * (b - a);
    }
  }
}

// Positions run up to N x 2^18 inside the disc: 32 bits hold them below N = 8192.
constexpr int kMaxSize32 = 8191;

template <class Accumulator>
void BackProjectAll(const BackProjection& bp, Accumulator* cells) {
  std::int32_t* q = bp.q;
  q[0] = 0;
  q[bp.N + 1] = 0;
  for (int j = 0; j < bp.M; ++j) {
    const std::int32_t* quantised = bp.quantised + static_cast<std::size_t>(j) * bp.N;
    for (int k = 0; k < bp.N; ++k) q[k + 1] = quantised[k];
    const std::int64_t base = RowBase(bp, j);
    if (bp.N <= kMaxSize32) {
      BackProjectOne<std::uint32_t>(bp, q, cells, bp.s18[j], bp.c18[j], base);
    } else {
      BackProjectOne<std::uint64_t>(bp, q, cells, bp.s18[j], bp.c18[j], base);
    }
  }
}

}  // namespace

std::int32_t Quantise(double A, float q) {
  // Samples that are not finite (a projection holding NaN or infinity) add nothing.
  const double x = A * q;
  return std::isfinite(x) ? static_cast<std::int32_t>(std::floor(x + 0.5)) : 0;
}

std::int32_t* QuantiseInPlace(float* q, std::size_t count, double A, KernelLevel level) {
#if ZARKUN_VECTOR_KERNELS
  if (level == KernelLevel::kAvx512) {
    QuantiseAvx512(q, count, A);
    return reinterpret_cast<std::int32_t*>(q);
  }
  if (level == KernelLevel::kAvx2) {
    QuantiseAvx2(q, count, A);
    return reinterpret_cast<std::int32_t*>(q);
  }
#else
  static_cast<void>(level);
#endif
  // Each float is read before its integer is written over it, byte for byte.
  unsigned char* bytes = reinterpret_cast<unsigned char*>(q);
  for (std::size_t k = 0; k < count; ++k) {
    float x;
    std::memcpy(&x, bytes + k * sizeof x, sizeof x);
    const std::int32_t n = Quantise(A, x);
    std::memcpy(bytes + k * sizeof n, &n, sizeof n);
  }
  return reinterpret_cast<std::int32_t*>(q);
}

std::size_t ScratchBytes(int N) {
#if ZARKUN_VECTOR_KERNELS
  const std::size_t avx2 = ScratchBytesAvx2(N), avx512 = ScratchBytesAvx512(N);
  return avx2 > avx512 ? avx2 : avx512;
#else
  static_cast<void>(N);
  return 0;
#endif
}

void BackProjectPlain(const BackProjection& bp) {
  if (bp.wide) {
    BackProjectAll(bp, static_cast<std::int64_t*>(bp.cells));
  } else {
    BackProjectAll(bp, static_cast<std::int32_t*>(bp.cells));
  }
}

void BackProject(const BackProjection& bp, KernelLevel level) {
#if ZARKUN_VECTOR_KERNELS
  if (level == KernelLevel::kAvx512) return BackProjectAvx512(bp);
  if (level == KernelLevel::kAvx2) return BackProjectAvx2(bp);
#else
  static_cast<void>(level);
#endif
  BackProjectPlain(bp);
}

void LoadProjection(const float* p, int N, std::size_t L, double* Z, KernelLevel level) {
#if ZARKUN_VECTOR_KERNELS
  if (level == KernelLevel::kAvx512) return LoadProjectionAvx512(p, N, L, Z);
  if (level == KernelLevel::kAvx2) return LoadProjectionAvx2(p, N, L, Z);
#else
  static_cast<void>(level);
#endif
  std::memset(Z, 0, L * 2 * sizeof(double));
  for (int k = 0; k < N; ++k) {
    Z[2 * (L + k)] = p[k];
    Z[2 * (L + k) + 1] = 0.0;
  }
  for (std::size_t k = L + N; k < 2 * L; ++k) Z[2 * k] = Z[2 * k + 1] = 0.0;
}

void MultiplySpectrum(const double* G, std::size_t L2, double* Z, KernelLevel level) {
#if ZARKUN_VECTOR_KERNELS
  if (level == KernelLevel::kAvx512) return MultiplySpectrumAvx512(G, L2, Z);
  if (level == KernelLevel::kAvx2) return MultiplySpectrumAvx2(G, L2, Z);
#else
  static_cast<void>(level);
#endif
  for (std::size_t k = 0; k < L2; ++k) {
    const double ar = Z[2 * k], ai = Z[2 * k + 1];
    const double gr = G[2 * k], gi = G[2 * k + 1];
    Z[2 * k] = ar * gr - ai * gi;
    Z[2 * k + 1] = ai * gr + ar * gi;
  }
}

float StoreFiltered(const double* Z, int N, float V, float* q, KernelLevel level) {
#if ZARKUN_VECTOR_KERNELS
  if (level == KernelLevel::kAvx512) return StoreFilteredAvx512(Z, N, V, q);
  if (level == KernelLevel::kAvx2) return StoreFilteredAvx2(Z, N, V, q);
#else
  static_cast<void>(level);
#endif
  for (int k = 0; k < N; ++k) {
    q[k] = static_cast<float>(Z[2 * k]);
    const float magnitude = std::fabs(q[k]);
    if (magnitude > V && std::isfinite(magnitude)) V = magnitude;
  }
  return V;
}

}  // namespace cbp_int
