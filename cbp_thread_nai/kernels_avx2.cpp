// AVX2 back-projection of the threaded engine. Compiled for any x86-64 target: only the
// functions marked ZARKUN_AVX2 use the wider instructions, and the engine calls them
// only when the processor has them.
//
// The sweep (kernels_sweep.hpp) with four rows per register and tiles of 4 x 4 pixels.
// The samples are read per lane, not picked from a window by permutes (AVX2 has no
// two-register permute of doubles, and its one-register permutes are slow on many
// processors). Each block's tables are first rewritten as tables of pairs
// (q[i], d[i]), d[i] = q[i + 1] - q[i] being the reference loop's very subtraction,
// so that one 16-byte load at pair idx brings both numbers a lane needs: the per-pixel
// subtraction goes, for O(N) work per projection against O(N^2) pixel updates. Each
// lane's idx goes to a general register, doubled there (a pair is two doubles); two
// loads fill the halves of a register, and two registers, unpacked, give q[idx] and
// d[idx] of the four lanes. Lanes outside their row's span (edge tiles only) read at
// idx clamped into the table; their results are dropped.
#include "cbp_thread_nai/backproject.hpp"

#if ZARKUN_DOUBLE_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#define ZARKUN_AVX2 __attribute__((target("avx2")))
#define ZARKUN_SWEEP_TARGET ZARKUN_AVX2

#include "cbp_thread_nai/kernels_sweep.hpp"

namespace cbp_thread_nai {
namespace {

struct Avx2 {
  static constexpr int kLanes = 4;
  static constexpr int kChains = 2;
  using Reg = __m256d;

  // The largest idx a load may use (the last pair, N - 1), and the block's pair tables.
  struct Places {
    __m128i top;
    const double* pairs;
    std::size_t length;  // doubles per pair table
  };

  // One projection's pair table.
  struct Projection {
    const double* pairs;
  };

  // All-ones lanes: before the row's first column (the position does not move yet), and
  // off the row's span (the pixel takes nothing).
  struct Masks {
    __m256d early[kLanes], outside[kLanes];
    ZARKUN_AVX2 static Masks Edge(const std::int64_t* first, const std::int64_t* last,
                                  std::int64_t h0) {
      Masks m;
      const __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
      const __m256i l = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
      for (int k = 0; k < kLanes; ++k) {
        const __m256i h = _mm256_set1_epi64x(h0 + k);
        const __m256i before = _mm256_cmpgt_epi64(f, h);
        m.early[k] = _mm256_castsi256_pd(before);
        m.outside[k] = _mm256_castsi256_pd(_mm256_or_si256(before, _mm256_cmpgt_epi64(h, l)));
      }
      return m;
    }
    ZARKUN_AVX2 static Masks None() {
      Masks m;
      for (int k = 0; k < kLanes; ++k) m.early[k] = m.outside[k] = _mm256_setzero_pd();
      return m;
    }
  };

  // Fills the block's pair tables from its tables.
  ZARKUN_AVX2 static void Begin(Places& places, const Target& t, const Block& block) {
    places.top = _mm_set1_epi32(t.N - 1);
    places.pairs = block.pairs;
    places.length = PairTableLength(t.N);
    for (int j = 0; j < block.count; ++j) {
      const double* const q = block.q[j];
      double* const pair = block.pairs + j * places.length;
      for (int i = 0; i < t.N; ++i) {
        pair[2 * i] = q[i];
        pair[2 * i + 1] = q[i + 1] - q[i];
      }
    }
  }
  ZARKUN_AVX2 static void RowGroup(Places&, const Target&, const Block&, int, int, std::int64_t) {}
  ZARKUN_AVX2 static void Tile(Places&, int) {}

  ZARKUN_AVX2 static Projection Load(const Block&, const Places& places, int j) {
    return {places.pairs + j * places.length};
  }

  // The contribution at position pos, by the reference loop's operations: idx = (int)
  // pos; q[idx] + d[idx] * (pos - idx). With kEdge, idx is clamped to 0 .. top for the
  // loads (lanes past their span may have run off the table).
  template <bool kEdge>
  ZARKUN_AVX2 static __m256d Contribution(const Places& places, const Projection& p, __m256d pos) {
    __m128i idx = _mm256_cvttpd_epi32(pos);
    // pos - idx: idx converted back is pos rounded toward zero, exactly.
    const __m256d fraction =
        _mm256_sub_pd(pos, _mm256_round_pd(pos, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    if constexpr (kEdge) idx = _mm_min_epi32(_mm_max_epi32(idx, _mm_setzero_si128()), places.top);
    // The indices of lanes 0 and 1, and of lanes 2 and 3, as two 32-bit halves of a
    // general register each; as 0 <= idx < 2^31, the low half doubled by a 32-bit
    // operation and the whole shifted right by 31 are 2 idx of each lane exactly.
    const std::uint64_t low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(idx));
    const std::uint64_t high = static_cast<std::uint64_t>(_mm_extract_epi64(idx, 1));
    const double* const pairs = p.pairs;
    const __m256d x = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_loadu_pd(pairs + static_cast<std::uint32_t>(low << 1))),
        _mm_loadu_pd(pairs + static_cast<std::uint32_t>(high << 1)), 1);  // lanes 0 and 2
    const __m256d y =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(pairs + (low >> 31))),
                             _mm_loadu_pd(pairs + (high >> 31)), 1);  // lanes 1 and 3
    const __m256d a = _mm256_unpacklo_pd(x, y);  // q[idx] of lanes 0 .. 3
    const __m256d d = _mm256_unpackhi_pd(x, y);  // d[idx]
    return _mm256_add_pd(a, _mm256_mul_pd(d, fraction));
  }

  template <bool kEdge>
  ZARKUN_AVX2 static void Add(__m256d& C, __m256d value, const Masks& m, int k) {
    C = kEdge ? _mm256_blendv_pd(_mm256_add_pd(C, value), C, m.outside[k])
              : _mm256_add_pd(C, value);
  }
  template <bool kEdge>
  ZARKUN_AVX2 static void Move(__m256d& pos, __m256d c, const Masks& m, int k) {
    pos = kEdge ? _mm256_blendv_pd(_mm256_add_pd(pos, c), pos, m.early[k]) : _mm256_add_pd(pos, c);
  }

  ZARKUN_AVX2 static __m256d LoadPositions(const double* p) { return _mm256_load_pd(p); }
  ZARKUN_AVX2 static void StorePositions(double* p, __m256d x) { _mm256_store_pd(p, x); }
  ZARKUN_AVX2 static __m256d Broadcast(double x) { return _mm256_set1_pd(x); }

  // Lanes of the columns h0 .. h0 + width - 1 of a row, for maskload and maskstore.
  ZARKUN_AVX2 static __m256i Columns(int width) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(width), _mm256_setr_epi64x(0, 1, 2, 3));
  }

  // Rows v .. v + rows - 1, columns h0 .. h0 + width - 1 (zeros elsewhere). Whole-width
  // tiles, nearly all of them, use plain loads and stores: masked stores are slow on
  // some processors.
  ZARKUN_AVX2 static void LoadTile(const Target& t, int v, int rows, std::int64_t h0, int width,
                                   __m256d C[4]) {
    const __m256i columns = Columns(width);
    for (int i = 0; i < rows; ++i) {
      // The rows' lines two tiles on: a tile takes long enough for them to arrive.
      const std::uintptr_t ahead =
          reinterpret_cast<std::uintptr_t>(t.rows[v + i] + h0) + 2 * sizeof(C[0]);
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    }
    if (width == kLanes) {
      for (int i = 0; i < kLanes; ++i) {
        C[i] = i < rows ? _mm256_loadu_pd(t.rows[v + i] + h0) : _mm256_setzero_pd();
      }
      return;
    }
    for (int i = 0; i < kLanes; ++i) {
      C[i] = i < rows ? _mm256_maskload_pd(t.rows[v + i] + h0, columns) : _mm256_setzero_pd();
    }
  }
  ZARKUN_AVX2 static void StoreTile(const Target& t, int v, int rows, std::int64_t h0, int width,
                                    const __m256d C[4]) {
    const __m256i columns = Columns(width);
    if (width == kLanes) {
      for (int i = 0; i < rows; ++i) _mm256_storeu_pd(t.rows[v + i] + h0, C[i]);
      return;
    }
    for (int i = 0; i < rows; ++i) _mm256_maskstore_pd(t.rows[v + i] + h0, columns, C[i]);
  }

  // Transposes the 4 x 4 doubles of r: afterwards r[k] holds what were the lanes k.
  ZARKUN_AVX2 static void Transpose(__m256d r[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);  // lanes 0, 2 of rows 0, 1
    const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);  // lanes 1, 3
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
    const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

}  // namespace

ZARKUN_AVX2 void BackProjectAvx2(const Target& t, const Block& block) {
  SweepBlock<Avx2>(t, block);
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
