// AVX2 back-projection of the threaded engine. Compiled for any x86-64 target: only the
// functions marked ZARKUN_AVX2 use the wider instructions, and the engine calls them
// only when the processor has them.
//
// The sweep of the AVX-512 kernel (kernels_avx512.cpp) with four rows per register and
// tiles of 4 x 4 pixels: each lane carries its own row's position chain with the
// reference loop's additions, and a tile takes every projection of the block in order
// between one load and one store.
//
// The samples are read per lane, not picked from a window by permutes (AVX2 has no
// two-register permute of doubles, and its one-register permutes are slow on many
// processors): each lane's idx goes to a general register, and one 16-byte load at
// q + idx brings q[idx] and q[idx + 1] together. Two such loads fill the halves of a
// register; two registers, unpacked, give q[idx] and q[idx + 1] of the four lanes, and
// their difference is the reference loop's d. Lanes outside their row's span (edge
// tiles only) read at idx clamped into the table; their results are dropped.
#include "cbp_thread_nai/backproject.hpp"

#if ZARKUN_DOUBLE_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#define ZARKUN_AVX2 __attribute__((target("avx2")))

namespace cbp_thread_nai {
namespace {

constexpr int kLanes = 4;  // rows per register, columns per tile

// Transposes the 4 x 4 doubles of r: afterwards r[k] holds what were the lanes k.
ZARKUN_AVX2 inline void Transpose(__m256d r[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);  // lanes 0, 2 of rows 0, 1
  const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);  // lanes 1, 3
  const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
  const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Per-block state of the sweep.
struct Sweep {
  alignas(32) double pos[kBlock][kLanes];  // each projection's position of every lane
  double rowbase[kBlock];                  // row base of the tile row group's next row
  alignas(32) std::int64_t first[kLanes];  // first and last column of each lane's row,
  alignas(32) std::int64_t last[kLanes];   //   an empty span for lanes without columns
};

// The contribution at position pos, by the reference loop's operations: idx = (int)
// pos; q[idx] + (q[idx + 1] - q[idx]) * (pos - idx). With kEdge, idx is clamped to
// 0 .. top for the loads (lanes past their span may have run off the table).
template <bool kEdge>
ZARKUN_AVX2 inline __m256d Contribution(const double* q, __m256d pos, __m128i top) {
  __m128i idx = _mm256_cvttpd_epi32(pos);
  // pos - idx: idx converted back is pos rounded toward zero, exactly.
  const __m256d fraction =
      _mm256_sub_pd(pos, _mm256_round_pd(pos, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  if constexpr (kEdge) idx = _mm_min_epi32(_mm_max_epi32(idx, _mm_setzero_si128()), top);
  const std::uint64_t low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(idx));
  const std::uint64_t high = static_cast<std::uint64_t>(_mm_extract_epi64(idx, 1));
  const double* const q0 = q + static_cast<std::uint32_t>(low);
  const double* const q1 = q + (low >> 32);
  const double* const q2 = q + static_cast<std::uint32_t>(high);
  const double* const q3 = q + (high >> 32);
  const __m256d x = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(q0)), _mm_loadu_pd(q2), 1);
  const __m256d y = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(q1)), _mm_loadu_pd(q3), 1);
  const __m256d a = _mm256_unpacklo_pd(x, y);  // q[idx] of lanes 0 .. 3
  const __m256d b = _mm256_unpackhi_pd(x, y);  // q[idx + 1]
  return _mm256_add_pd(a, _mm256_mul_pd(_mm256_sub_pd(b, a), fraction));
}

// Adds the contributions of projections j .. j + kChains - 1 to the transposed tile C
// (C[k]: column h0 + k), each pixel taking them in that order; their position chains
// run side by side. With kEdge the lanes mask themselves: a lane's position moves from
// its first column on (not early), its pixel takes the contribution within its span
// only (not outside).
template <bool kEdge, int kChains>
ZARKUN_AVX2 inline void Chains(const Block& block, Sweep& sweep, int j, const __m256d* early,
                               const __m256d* outside, __m128i top, __m256d C[4]) {
  const double* q[kChains];
  __m256d pos[kChains], c[kChains];
#pragma GCC unroll 4
  for (int n = 0; n < kChains; ++n) {
    q[n] = block.q[j + n];
    pos[n] = _mm256_load_pd(sweep.pos[j + n]);
    c[n] = _mm256_set1_pd(block.c[j + n]);
  }
#pragma GCC unroll 4
  for (int k = 0; k < kLanes; ++k) {
    __m256d value[kChains];
#pragma GCC unroll 4
    for (int n = 0; n < kChains; ++n) value[n] = Contribution<kEdge>(q[n], pos[n], top);
#pragma GCC unroll 4
    for (int n = 0; n < kChains; ++n) {
      if constexpr (kEdge) {
        C[k] = _mm256_blendv_pd(_mm256_add_pd(C[k], value[n]), C[k], outside[k]);
        pos[n] = _mm256_blendv_pd(_mm256_add_pd(pos[n], c[n]), pos[n], early[k]);
      } else {
        C[k] = _mm256_add_pd(C[k], value[n]);
        pos[n] = _mm256_add_pd(pos[n], c[n]);
      }
    }
  }
#pragma GCC unroll 4
  for (int n = 0; n < kChains; ++n) _mm256_store_pd(sweep.pos[j + n], pos[n]);
}

// Adds the block's contributions to the transposed tile C, two projections at a
// time (independent position chains keep the pipelines busy), then the rest.
template <bool kEdge>
ZARKUN_AVX2 inline void Tile(const Block& block, Sweep& sweep, std::int64_t h0, __m128i top,
                             __m256d C[4]) {
  __m256d early[kLanes], outside[kLanes];  // all-ones lanes: before the span, off it
  if constexpr (kEdge) {
    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(sweep.first));
    const __m256i last = _mm256_load_si256(reinterpret_cast<const __m256i*>(sweep.last));
    for (int k = 0; k < kLanes; ++k) {
      const __m256i h = _mm256_set1_epi64x(h0 + k);
      const __m256i before = _mm256_cmpgt_epi64(first, h);
      early[k] = _mm256_castsi256_pd(before);
      outside[k] = _mm256_castsi256_pd(_mm256_or_si256(before, _mm256_cmpgt_epi64(h, last)));
    }
  } else {
    for (int k = 0; k < kLanes; ++k) early[k] = outside[k] = _mm256_setzero_pd();
  }
  int j = 0;
  for (; j + 2 <= block.count; j += 2) Chains<kEdge, 2>(block, sweep, j, early, outside, top, C);
  if (j < block.count) Chains<kEdge, 1>(block, sweep, j, early, outside, top, C);
}

// Lanes of the columns h0 .. h0 + width - 1 of a row, for maskload and maskstore.
ZARKUN_AVX2 inline __m256i ColumnMask(int width) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(width), _mm256_setr_epi64x(0, 1, 2, 3));
}

}  // namespace

ZARKUN_AVX2 void BackProjectAvx2(const Target& t, const Block& block) {
  const int N = t.N;
  // Loads at q + idx read q[idx] and q[idx + 1]: idx at most N - 1 (q[N] = 0).
  const __m128i top = _mm_set1_epi32(N - 1);
  const int count = block.count;
  Sweep sweep;
  for (int j = 0; j < count; ++j) sweep.rowbase[j] = block.base[j];

  for (int v = t.v1; v <= t.v2; v += kLanes) {
    const int rows = std::min(kLanes, t.v2 - v + 1);
    std::int64_t hs = INT_MAX, he = INT_MIN;              // columns of the group's tiles
    std::int64_t inner_lo = INT_MIN, inner_hi = INT_MAX;  // columns all lanes take
    for (int i = 0; i < kLanes; ++i) {
      if (i < rows && t.dH[v + i] >= 0) {
        sweep.first[i] = t.H0[v + i];
        sweep.last[i] = t.H0[v + i] + t.dH[v + i];
      } else {
        sweep.first[i] = INT_MAX;
        sweep.last[i] = INT_MIN;
      }
      hs = std::min(hs, sweep.first[i]);
      he = std::max(he, sweep.last[i]);
      inner_lo = std::max(inner_lo, sweep.first[i]);
      inner_hi = std::min(inner_hi, sweep.last[i]);
    }
    // Each lane's start H0 c + b, the row base carried down the rows by subtracting s.
    for (int j = 0; j < count; ++j) {
      const double s = block.s[j], c = block.c[j];
      double b = sweep.rowbase[j];
      for (int i = 0; i < kLanes; ++i) {
        sweep.pos[j][i] = 0.0;
        if (i < rows) {
          if (sweep.first[i] <= sweep.last[i]) sweep.pos[j][i] = t.H0[v + i] * c + b;
          b -= s;
        }
      }
      sweep.rowbase[j] = b;
    }
    if (hs > he) continue;

    for (std::int64_t h0 = hs; h0 <= he; h0 += kLanes) {
      const int width = static_cast<int>(std::min<std::int64_t>(kLanes, he - h0 + 1));
      const __m256i columns = ColumnMask(width);
      __m256d C[4];
      for (int i = 0; i < rows; ++i) {
        // The rows' lines two tiles on: a tile takes long enough for them to arrive.
        const std::uintptr_t ahead =
            reinterpret_cast<std::uintptr_t>(t.rows[v + i] + h0) + 2 * sizeof(C[0]);
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
      for (int i = 0; i < kLanes; ++i) {
        C[i] = i < rows ? _mm256_maskload_pd(t.rows[v + i] + h0, columns) : _mm256_setzero_pd();
      }
      Transpose(C);
      if (h0 >= inner_lo && h0 + kLanes - 1 <= inner_hi) {
        Tile<false>(block, sweep, h0, top, C);
      } else {
        Tile<true>(block, sweep, h0, top, C);
      }
      Transpose(C);
      for (int i = 0; i < rows; ++i) _mm256_maskstore_pd(t.rows[v + i] + h0, columns, C[i]);
    }
  }
}

// ---- Filtering steps

ZARKUN_AVX2 void LoadProjectionAvx2(const double* p, int N, std::size_t L, double* X) {
  if (L < 4) return LoadProjection(p, N, L, X, filter::KernelLevel::kPlain);
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t i = 0; i < 2 * L; i += 4) _mm256_storeu_pd(X + i, zero);
  // Positions L .. 2L-1 four at a time: the samples, then zeros.
  const std::size_t n = static_cast<std::size_t>(N);
  double* out = X + 2 * L;
  for (std::size_t i = 0; i < L; i += 4, out += 8) {
    const std::int64_t left = i < n ? static_cast<std::int64_t>(n - i) : 0;
    const __m256i mask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), _mm256_setr_epi64x(0, 1, 2, 3));
    const __m256d x = _mm256_maskload_pd(p + i, mask);                   // x0 x1 x2 x3
    const __m256d even = _mm256_unpacklo_pd(x, zero);                    // x0 0 x2 0
    const __m256d odd = _mm256_unpackhi_pd(x, zero);                     // x1 0 x3 0
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(even, odd, 0x20));      // x0 0 x1 0
    _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(even, odd, 0x31));  // x2 0 x3 0
  }
}

ZARKUN_AVX2 void MultiplySpectrumAvx2(const double* G, std::size_t L2, double* X) {
  std::size_t i = 0;
  for (; i + 2 <= L2; i += 2) {
    const __m256d x = _mm256_loadu_pd(X + 2 * i);
    const __m256d g = _mm256_loadu_pd(G + 2 * i);
    const __m256d p = _mm256_mul_pd(x, _mm256_unpacklo_pd(g, g));  // xr gr, xi gr
    const __m256d q =
        _mm256_mul_pd(_mm256_permute_pd(x, 0x5), _mm256_unpackhi_pd(g, g));  // xi gi, xr gi
    _mm256_storeu_pd(X + 2 * i, _mm256_blend_pd(_mm256_sub_pd(p, q), _mm256_add_pd(p, q), 0xA));
  }
  if (i < L2) MultiplySpectrum(G + 2 * i, L2 - i, X + 2 * i, filter::KernelLevel::kPlain);
}

ZARKUN_AVX2 void StoreFilteredAvx2(const double* X, int N, double dtq, double* q, std::size_t end) {
  const __m256d scale = _mm256_set1_pd(dtq);
  const std::size_t n = static_cast<std::size_t>(N);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d a = _mm256_loadu_pd(X + 2 * i);                                // r0 i0 r1 i1
    const __m256d b = _mm256_loadu_pd(X + 2 * i + 4);                            // r2 i2 r3 i3
    const __m256d real = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);  // r0 r1 r2 r3
    _mm256_storeu_pd(q + i, _mm256_mul_pd(scale, real));
  }
  for (; i < n; ++i) q[i] = dtq * X[2 * i];
  for (; i < end; ++i) q[i] = 0.0;
}

}  // namespace cbp_thread_nai

#endif  // ZARKUN_DOUBLE_KERNELS
