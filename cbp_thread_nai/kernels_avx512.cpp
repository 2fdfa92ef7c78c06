// AVX-512 back-projection of the threaded engine. Compiled for any x86-64 target: only
// the functions marked ZARKUN_AVX512 use the wider instructions, and the engine calls
// them only when the processor has them.
//
// The sweep (kernels_sweep.hpp) with eight rows per register and tiles of 8 x 8 pixels.
// Within a tile, the positions of one projection span at most 7 (|s| + |c|) < 10
// samples, so one window of 16 consecutive table entries, loaded once per tile and
// projection with the differences of its entries, serves all 64 pixels: vpermt2pd
// picks entry idx from it with index idx - e0, e0 being the window's first entry. The
// window is placed from the pixel geometry with a margin of a sample on either side;
// rounding moves the carried positions by far less than that.
#include "cbp_thread_nai/backproject.hpp"

#if ZARKUN_DOUBLE_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#define ZARKUN_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))
#define ZARKUN_SWEEP_TARGET ZARKUN_AVX512

// GCC 12 reports the placeholder operand of unmasked AVX-512 intrinsics
// (_mm512_undefined_*) as (maybe) uninitialised where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "cbp_thread_nai/kernels_sweep.hpp"

namespace cbp_thread_nai {
namespace {

constexpr int kWindow = 16;  // table entries per window

static_assert(kBlock % 8 == 0, "the windows are placed eight projections at a time");

struct Avx512 {
  static constexpr int kLanes = 8;
  static constexpr int kChains = 3;  // +6 % over one chain
  using Reg = __m512d;

  // Window placement: the lower bound of each projection's positions in the next tile,
  // its change from tile to tile, and the window's first entry.
  struct Places {
    alignas(64) double edge[kBlock];
    alignas(64) double step[kBlock];
    alignas(64) std::int64_t window[kBlock];
    std::int64_t top;  // last first entry: the window inside the table
  };

  // One projection's window: the entries e0 .. e0 + 15 of its table and their
  // differences, and e0 itself.
  struct Projection {
    __m512d q0, q1, d0, d1;
    __m512i origin;
  };

  // The lanes whose position moves at column h0 + k (from the row's first column on)
  // and those whose pixel takes the contribution (within the row's span).
  struct Masks {
    __mmask8 moves[kLanes], adds[kLanes];
    ZARKUN_AVX512 static Masks Edge(const std::int64_t* first, const std::int64_t* last,
                                    std::int64_t h0) {
      Masks m;
      const __m512i f = _mm512_load_si512(first);
      const __m512i l = _mm512_load_si512(last);
      for (int k = 0; k < kLanes; ++k) {
        const __m512i h = _mm512_set1_epi64(h0 + k);
        m.moves[k] = _mm512_cmple_epi64_mask(f, h);
        m.adds[k] = _mm512_mask_cmpge_epi64_mask(m.moves[k], l, h);
      }
      return m;
    }
    ZARKUN_AVX512 static Masks None() { return Masks{}; }
  };

  ZARKUN_AVX512 static void Begin(Places& places, const Target& t, const Block& block) {
    // Windows start at table entries 0 .. N - 16 (0 for N < 16): the disc's positions
    // lie in 0 .. N-1, so moving a window inside the table keeps what its pixels read.
    places.top = t.N > kWindow ? t.N - kWindow : 0;
    const int placed = (block.count + 7) & ~7;  // a whole number of registers
    for (int j = 0; j < placed; ++j) {
      places.step[j] = j < block.count ? kLanes * block.c[j] : 0.0;
      places.edge[j] = 0.0;
    }
  }

  // Smallest position of the row group's first tile (column hs), from the geometry,
  // less a sample.
  ZARKUN_AVX512 static void RowGroup(Places& places, const Target& t, const Block& block, int j,
                                     int v, std::int64_t hs) {
    const double s = block.s[j], c = block.c[j];
    places.edge[j] = (static_cast<double>(hs) - t.N12) * c + (t.N12 - v) * s - t.r0 +
                     (kLanes - 1) * std::min(c, 0.0) - (kLanes - 1) * std::max(s, 0.0) - 1.0;
  }

  // The windows of the next tile: floor(edge), kept within the table's 0 .. top.
  ZARKUN_AVX512 static void Tile(Places& places, int count) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i highest = _mm512_set1_epi64(places.top);
    for (int j = 0; j < count; j += 8) {
      const __m512d edge = _mm512_load_pd(places.edge + j);
      const __m512i e0 = _mm512_cvttpd_epi64(
          _mm512_roundscale_pd(edge, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
      _mm512_store_si512(places.window + j, _mm512_min_epi64(_mm512_max_epi64(e0, zero), highest));
      _mm512_store_pd(places.edge + j, _mm512_add_pd(edge, _mm512_load_pd(places.step + j)));
    }
  }

  ZARKUN_AVX512 static Projection Load(const Block& block, const Places& places, int j) {
    const std::int64_t e0 = places.window[j];
    const double* const q = block.q[j] + e0;
    Projection w;
    w.q0 = _mm512_loadu_pd(q);
    w.q1 = _mm512_loadu_pd(q + 8);
    // The differences q[idx + 1] - q[idx] of the window's entries.
    w.d0 = _mm512_sub_pd(_mm512_loadu_pd(q + 1), w.q0);
    w.d1 = _mm512_sub_pd(_mm512_loadu_pd(q + 9), w.q1);
    w.origin = _mm512_set1_epi64(e0);
    return w;
  }

  // The contribution at position pos, by the reference loop's operations: idx = (int)
  // pos; q[idx] + (q[idx + 1] - q[idx]) * (pos - idx).
  template <bool kEdge>
  ZARKUN_AVX512 static __m512d Contribution(const Places&, const Projection& w, __m512d pos) {
    const __m512i idx = _mm512_cvttpd_epi64(pos);
    const __m512d fraction = _mm512_sub_pd(pos, _mm512_cvtepi64_pd(idx));
    const __m512i entry = _mm512_sub_epi64(idx, w.origin);
    const __m512d a = _mm512_permutex2var_pd(w.q0, entry, w.q1);
    const __m512d d = _mm512_permutex2var_pd(w.d0, entry, w.d1);
    return _mm512_add_pd(a, _mm512_mul_pd(d, fraction));
  }

  template <bool kEdge>
  ZARKUN_AVX512 static void Add(__m512d& C, __m512d value, const Masks& m, int k) {
    C = kEdge ? _mm512_mask_add_pd(C, m.adds[k], C, value) : _mm512_add_pd(C, value);
  }
  template <bool kEdge>
  ZARKUN_AVX512 static void Move(__m512d& pos, __m512d c, const Masks& m, int k) {
    pos = kEdge ? _mm512_mask_add_pd(pos, m.moves[k], pos, c) : _mm512_add_pd(pos, c);
  }

  ZARKUN_AVX512 static __m512d LoadPositions(const double* p) { return _mm512_load_pd(p); }
  ZARKUN_AVX512 static void StorePositions(double* p, __m512d x) { _mm512_store_pd(p, x); }
  ZARKUN_AVX512 static __m512d Broadcast(double x) { return _mm512_set1_pd(x); }

  // Rows v .. v + rows - 1, columns h0 .. h0 + width - 1 (zeros elsewhere).
  ZARKUN_AVX512 static void LoadTile(const Target& t, int v, int rows, std::int64_t h0, int width,
                                     __m512d C[8]) {
    const __mmask8 columns = static_cast<__mmask8>((1u << width) - 1);
    for (int i = 0; i < rows; ++i) {
      // The rows' lines two tiles on: a tile takes long enough for them to arrive.
      const std::uintptr_t ahead =
          reinterpret_cast<std::uintptr_t>(t.rows[v + i] + h0) + 2 * sizeof(C[0]);
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    }
    for (int i = 0; i < kLanes; ++i) {
      C[i] = i < rows ? _mm512_maskz_loadu_pd(columns, t.rows[v + i] + h0) : _mm512_setzero_pd();
    }
  }
  ZARKUN_AVX512 static void StoreTile(const Target& t, int v, int rows, std::int64_t h0,
                                      int width, const __m512d C[8]) {
    const __mmask8 columns = static_cast<__mmask8>((1u << width) - 1);
    for (int i = 0; i < rows; ++i) _mm512_mask_storeu_pd(t.rows[v + i] + h0, columns, C[i]);
  }

  // Transposes the 8 x 8 doubles of r: afterwards r[k] holds what were the lanes k.
  ZARKUN_AVX512 static void Transpose(__m512d r[8]) {
    const __m512i even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512d t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm512_unpacklo_pd(r[i], r[i + 1]);      // lanes 0, 2, 4, 6 of rows i, i+1
      t[i + 1] = _mm512_unpackhi_pd(r[i], r[i + 1]);  // lanes 1, 3, 5, 7
    }
    for (int i = 0; i < 8; i += 4) {
      u[i] = _mm512_permutex2var_pd(t[i], even, t[i + 2]);          // lanes 0, 4 of 4 rows
      u[i + 1] = _mm512_permutex2var_pd(t[i + 1], even, t[i + 3]);  // lanes 1, 5
      u[i + 2] = _mm512_permutex2var_pd(t[i], odd, t[i + 2]);       // lanes 2, 6
      u[i + 3] = _mm512_permutex2var_pd(t[i + 1], odd, t[i + 3]);   // lanes 3, 7
    }
    for (int k = 0; k < 4; ++k) {
      r[k] = _mm512_shuffle_f64x2(u[k], u[k + 4], 0x44);
      r[k + 4] = _mm512_shuffle_f64x2(u[k], u[k + 4], 0xEE);
    }
  }
};

}  // namespace

ZARKUN_AVX512 void BackProjectAvx512(const Target& t, const Block& block) {
  SweepBlock<Avx512>(t, block);
}

// ---- Filtering steps

ZARKUN_AVX512 void LoadProjectionAvx512(const double* p, int N, std::size_t L, double* X) {
  if (L < 8) return LoadProjection(p, N, L, X, filter::KernelLevel::kPlain);
  const __m512d zero = _mm512_setzero_pd();
  for (std::size_t i = 0; i < 2 * L; i += 8) _mm512_storeu_pd(X + i, zero);
  // Positions L .. 2L-1 eight at a time: the samples, then zeros.
  const __m512i lo = _mm512_setr_epi64(0, 8, 1, 8, 2, 8, 3, 8);
  const __m512i hi = _mm512_setr_epi64(4, 8, 5, 8, 6, 8, 7, 8);
  const std::size_t n = static_cast<std::size_t>(N);
  double* out = X + 2 * L;
  for (std::size_t i = 0; i < L; i += 8, out += 16) {
    const std::size_t left = i < n ? n - i : 0;
    const __mmask8 mask = left >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << left) - 1);
    const __m512d x = _mm512_maskz_loadu_pd(mask, p + i);
    _mm512_storeu_pd(out, _mm512_permutex2var_pd(x, lo, zero));
    _mm512_storeu_pd(out + 8, _mm512_permutex2var_pd(x, hi, zero));
  }
}

ZARKUN_AVX512 void MultiplySpectrumAvx512(const double* G, std::size_t L2, double* X) {
  std::size_t i = 0;
  for (; i + 4 <= L2; i += 4) {
    const __m512d x = _mm512_loadu_pd(X + 2 * i);
    const __m512d g = _mm512_loadu_pd(G + 2 * i);
    const __m512d p = _mm512_mul_pd(x, _mm512_unpacklo_pd(g, g));  // xr gr, xi gr
    const __m512d q =
        _mm512_mul_pd(_mm512_permute_pd(x, 0x55), _mm512_unpackhi_pd(g, g));  // xi gi, xr gi
    _mm512_storeu_pd(X + 2 * i, _mm512_mask_add_pd(_mm512_sub_pd(p, q), 0xAA, p, q));
  }
  if (i < L2) MultiplySpectrum(G + 2 * i, L2 - i, X + 2 * i, filter::KernelLevel::kPlain);
}

ZARKUN_AVX512 void StoreFilteredAvx512(const double* X, int N, double dtq, double* q,
                                       std::size_t end) {
  const __m512i real = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512d scale = _mm512_set1_pd(dtq);
  const std::size_t n = static_cast<std::size_t>(N);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x =
        _mm512_permutex2var_pd(_mm512_loadu_pd(X + 2 * i), real, _mm512_loadu_pd(X + 2 * i + 8));
    _mm512_storeu_pd(q + i, _mm512_mul_pd(scale, x));
  }
  for (; i < n; ++i) q[i] = dtq * X[2 * i];
  for (; i < end; ++i) q[i] = 0.0;
}

}  // namespace cbp_thread_nai

#pragma GCC diagnostic pop

#endif  // ZARKUN_DOUBLE_KERNELS
