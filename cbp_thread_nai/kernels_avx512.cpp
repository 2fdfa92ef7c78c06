// AVX-512 back-projection of the threaded engine. Compiled for any x86-64 target: only
// the functions marked ZARKUN_AVX512 use the wider instructions, and the engine calls
// them only when the processor has them.
//
// A register holds one pixel of each of eight consecutive image rows, so each lane
// carries its own row's position chain with the reference loop's very additions: the
// lane of row v starts at H0[v] c + b(v), b(v) being the row base after v - v1
// subtractions of s, and adds c once per column from H0[v] on. The image is swept in
// tiles of 8 rows x 8 columns: a tile is loaded and transposed (a register per column),
// takes the contributions of every projection of the block in order, and is transposed
// back and stored, so each pixel is read and written once per block.
//
// Within a tile, the positions of one projection span at most 7 (|s| + |c|) < 10
// samples, so one window of 16 consecutive table entries, loaded once per tile and
// projection with the differences of its entries, serves all 64 pixels: vpermt2pd
// picks entry idx from it with index idx - e0, e0 being the window's first entry. The
// window is placed from the pixel geometry with a margin of a sample on either side;
// rounding moves the carried positions by far less than that.
//
// Each pixel thus takes q[idx] + d[idx] * (pos - idx) with d[idx] = q[idx + 1] - q[idx],
// pos and idx being the reference loop's own values: the same operations in the same
// order, so the same doubles (the build never contracts a multiply and an add).
//
// Lanes outside the disc (rows without columns, columns outside a row's span, rows
// past the last disc row) still compute, but neither their sum nor their position
// changes where the reference loop would not visit the pixel.
#include "cbp_thread_nai/backproject.hpp"

#if ZARKUN_DOUBLE_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#define ZARKUN_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

// GCC 12 reports the placeholder operand of unmasked AVX-512 intrinsics
// (_mm512_undefined_*) as (maybe) uninitialised where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace cbp_thread_nai {
namespace {

constexpr int kLanes = 8;    // rows per register, columns per tile
constexpr int kWindow = 16;  // table entries per window

// Transposes the 8 x 8 doubles of r: afterwards r[k] holds what were the lanes k.
ZARKUN_AVX512 inline void Transpose(__m512d r[8]) {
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

// Per-block state of the sweep.
struct Sweep {
  alignas(64) double pos[kBlock][kLanes];   // each projection's position of every lane
  alignas(64) double edge[kBlock];          // lower bound of the tile's positions
  alignas(64) double step[kBlock];          // its change from tile to tile: kLanes c
  alignas(64) std::int64_t window[kBlock];  // first table entry of each window
  double rowbase[kBlock];                   // row base of the tile row group's next row
  alignas(64) std::int64_t first[kLanes];   // first and last column of each lane's row,
  alignas(64) std::int64_t last[kLanes];    //   an empty span for lanes without columns
};

static_assert(kBlock % 8 == 0, "the windows are placed eight projections at a time");

// The windows of the next tile: floor(edge), kept within the table's 0 .. top.
ZARKUN_AVX512 inline void PlaceWindows(Sweep& sweep, int count, std::int64_t top) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i highest = _mm512_set1_epi64(top);
  for (int j = 0; j < count; j += 8) {
    const __m512d edge = _mm512_load_pd(sweep.edge + j);
    const __m512i e0 =
        _mm512_cvttpd_epi64(_mm512_roundscale_pd(edge, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    _mm512_store_si512(sweep.window + j, _mm512_min_epi64(_mm512_max_epi64(e0, zero), highest));
    _mm512_store_pd(sweep.edge + j, _mm512_add_pd(edge, _mm512_load_pd(sweep.step + j)));
  }
}

// One projection's window: the entries e0 .. e0 + 15 of its table and their
// differences, e0 itself, and the cosine.
struct Window {
  __m512d q0, q1, d0, d1;
  __m512i origin;
  __m512d c;
};

ZARKUN_AVX512 inline Window LoadWindow(const Block& block, const Sweep& sweep, int j) {
  const std::int64_t e0 = sweep.window[j];
  const double* const q = block.q[j] + e0;
  Window w;
  w.q0 = _mm512_loadu_pd(q);
  w.q1 = _mm512_loadu_pd(q + 8);
  // The differences q[idx + 1] - q[idx] of the window's entries.
  w.d0 = _mm512_sub_pd(_mm512_loadu_pd(q + 1), w.q0);
  w.d1 = _mm512_sub_pd(_mm512_loadu_pd(q + 9), w.q1);
  w.origin = _mm512_set1_epi64(e0);
  w.c = _mm512_set1_pd(block.c[j]);
  return w;
}

// The contribution at position pos, by the reference loop's operations: idx = (int)
// pos; q[idx] + (q[idx + 1] - q[idx]) * (pos - idx).
ZARKUN_AVX512 inline __m512d Contribution(const Window& w, __m512d pos) {
  const __m512i idx = _mm512_cvttpd_epi64(pos);
  const __m512d fraction = _mm512_sub_pd(pos, _mm512_cvtepi64_pd(idx));
  const __m512i entry = _mm512_sub_epi64(idx, w.origin);
  const __m512d a = _mm512_permutex2var_pd(w.q0, entry, w.q1);
  const __m512d d = _mm512_permutex2var_pd(w.d0, entry, w.d1);
  return _mm512_add_pd(a, _mm512_mul_pd(d, fraction));
}

// Adds the contributions of projections j .. j + kChains - 1 to the transposed tile C
// (C[k]: column h0 + k), each pixel taking them in that order; their position chains
// run side by side. With kEdge the lanes mask themselves: a lane's position moves from
// its first column on (moves), its pixel takes the contribution within its span only
// (adds).
template <bool kEdge, int kChains>
ZARKUN_AVX512 inline void Chains(const Block& block, Sweep& sweep, int j, const __mmask8* moves,
                                 const __mmask8* adds, __m512d C[8]) {
  Window w[kChains];
  __m512d pos[kChains];
#pragma GCC unroll 4
  for (int n = 0; n < kChains; ++n) {
    w[n] = LoadWindow(block, sweep, j + n);
    pos[n] = _mm512_load_pd(sweep.pos[j + n]);
  }
#pragma GCC unroll 8
  for (int k = 0; k < kLanes; ++k) {
    __m512d value[kChains];
#pragma GCC unroll 4
    for (int n = 0; n < kChains; ++n) value[n] = Contribution(w[n], pos[n]);
#pragma GCC unroll 4
    for (int n = 0; n < kChains; ++n) {
      if constexpr (kEdge) {
        C[k] = _mm512_mask_add_pd(C[k], adds[k], C[k], value[n]);
        pos[n] = _mm512_mask_add_pd(pos[n], moves[k], pos[n], w[n].c);
      } else {
        C[k] = _mm512_add_pd(C[k], value[n]);
        pos[n] = _mm512_add_pd(pos[n], w[n].c);
      }
    }
  }
#pragma GCC unroll 4
  for (int n = 0; n < kChains; ++n) _mm512_store_pd(sweep.pos[j + n], pos[n]);
}

// Adds the block's contributions to the transposed tile C, three projections at a time
// (the independent position chains keep the pipelines busy), then the rest.
template <bool kEdge>
ZARKUN_AVX512 inline void Tile(const Block& block, Sweep& sweep, int h0, __m512d C[8]) {
  __mmask8 moves[kLanes] = {}, adds[kLanes] = {};
  if constexpr (kEdge) {
    const __m512i first = _mm512_load_si512(sweep.first);
    const __m512i last = _mm512_load_si512(sweep.last);
    for (int k = 0; k < kLanes; ++k) {
      const __m512i h = _mm512_set1_epi64(h0 + k);
      moves[k] = _mm512_cmple_epi64_mask(first, h);
      adds[k] = _mm512_mask_cmpge_epi64_mask(moves[k], last, h);
    }
  }
  int j = 0;
  for (; j + 3 <= block.count; j += 3) Chains<kEdge, 3>(block, sweep, j, moves, adds, C);
  if (j + 2 <= block.count) {
    Chains<kEdge, 2>(block, sweep, j, moves, adds, C);
    j += 2;
  }
  if (j < block.count) Chains<kEdge, 1>(block, sweep, j, moves, adds, C);
}

}  // namespace

ZARKUN_AVX512 void BackProjectAvx512(const Target& t, const Block& block) {
  const int N = t.N;
  // Windows start at table entries 0 .. N - 16 (0 for N < 16): the disc's positions lie
  // in 0 .. N-1, so moving a window inside the table keeps what its pixels read.
  const std::int64_t top = N > kWindow ? N - kWindow : 0;
  const int count = block.count;
  const int placed = (count + 7) & ~7;  // windows placed, a whole number of registers
  Sweep sweep;
  for (int j = 0; j < placed; ++j) {
    sweep.rowbase[j] = j < count ? block.base[j] : 0.0;
    sweep.step[j] = j < count ? kLanes * block.c[j] : 0.0;
    sweep.edge[j] = 0.0;
  }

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
      // Smallest position of the tile at column hs, from the geometry, less a sample.
      sweep.edge[j] = (static_cast<double>(hs) - t.N12) * c + (t.N12 - v) * s - t.r0 +
                      (kLanes - 1) * std::min(c, 0.0) - (kLanes - 1) * std::max(s, 0.0) - 1.0;
    }
    if (hs > he) continue;

    for (std::int64_t h0 = hs; h0 <= he; h0 += kLanes) {
      PlaceWindows(sweep, count, top);
      const int width = static_cast<int>(std::min<std::int64_t>(kLanes, he - h0 + 1));
      const __mmask8 columns = static_cast<__mmask8>((1u << width) - 1);
      __m512d C[8];
      for (int i = 0; i < rows; ++i) {
        // The rows' lines two tiles on: a tile takes long enough for them to arrive.
        const std::uintptr_t ahead =
            reinterpret_cast<std::uintptr_t>(t.rows[v + i] + h0) + 2 * sizeof(C[0]);
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
      for (int i = 0; i < kLanes; ++i) {
        C[i] = i < rows ? _mm512_maskz_loadu_pd(columns, t.rows[v + i] + h0) : _mm512_setzero_pd();
      }
      Transpose(C);
      if (h0 >= inner_lo && h0 + kLanes - 1 <= inner_hi) {
        Tile<false>(block, sweep, static_cast<int>(h0), C);
      } else {
        Tile<true>(block, sweep, static_cast<int>(h0), C);
      }
      Transpose(C);
      for (int i = 0; i < rows; ++i) _mm512_mask_storeu_pd(t.rows[v + i] + h0, columns, C[i]);
    }
  }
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
