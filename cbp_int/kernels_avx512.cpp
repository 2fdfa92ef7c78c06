// AVX-512 kernels of the fixed-point engine. Compiled for any x86-64 target: only the
// functions marked ZARKUN_AVX512 use the wider instructions, and the engine calls them
// only when the processor has them.
#include "cbp_int/backproject.hpp"

#if ZARKUN_VECTOR_KERNELS

#include <immintrin.h>

#define ZARKUN_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))
#define ZARKUN_TILES_TARGET ZARKUN_AVX512

// GCC 12 reports the placeholder operand of unmasked AVX-512 intrinsics
// (_mm512_undefined_*) as maybe uninitialised where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "cbp_int/kernels_tiles.hpp"

namespace cbp_int {
namespace {

// ---- Back-projection
//
// The tiling of kernels_tiles.hpp with 16 pixels per register and blocks of 8
// projections.
//
// Sixteen consecutive columns move the position by at most 15 x 2^18 (|c18| <= 2^18),
// so their elements lie within the 16 entries from the smallest one, e0, and so within
// the blocks b = e0 / 16 and b + 1 of 16 entries. Slot b of the table holds those two
// blocks, the even-numbered one first: since its entries have bit 4 clear and the
// other block's have it set, vpermt2d, which reads five index bits, picks entry idx
// with idx itself as the index. Each block is thus stored twice, in slots b - 1 and b.
//
// Only the low 23 bits of a position matter to the vector arithmetic (bits 9 .. 17 the
// weight, bits 18 .. 22 the five index bits), so the lanes carry positions shifted left
// by 7 in wrap-around 32-bit arithmetic: the weight is then bits 16 .. 24, already in
// place for the weight pair, and the index bits are 25 .. 29. The slot is located from
// the exact position of the lowest lane, kept in a 64-bit lane: the exact positions of
// the 8 projections go together in one register of 64-bit lanes, and the byte offsets
// of their slots are formed there and read back one by one.
//
// Layout of the table: projection j's slots one after the other, slot b of projection j
// at (j SlotCount(N) + b) 32 entries.

constexpr int kSlot = 32;  // entries per slot

// Slots per projection: b = 0 .. N / 16, since e0 <= N.
std::size_t SlotCount(int N) { return static_cast<std::size_t>(N) / 16 + 1; }

struct Avx512 {
  static constexpr int kLanes = 16;
  static constexpr int kJ = 8;
  static constexpr int kPrefetchBytes = 128;

  struct Setup {
    __m512i s, c, c_negative, low_lane, step, first_slot;
    __m512i base;  // position of pixel (v1, 0)
    __m512i ramp[kJ], p_step[kJ];
  };
  struct Row {
    __m512i ps;     // exact position of the lowest lane
    __m512i p[kJ];  // lane positions x 2^7
  };

  // Quantises 16 filtered samples (lanes of `mask`) as the plain loop does: floor(A q +
  // 0.5) in double, 0 where A q is not finite.
  ZARKUN_AVX512 static __m512i Quantise16(const float* q, __mmask16 mask, __m512d A) {
    const __m512 f = _mm512_maskz_loadu_ps(mask, q);
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d lo = _mm512_mul_pd(A, _mm512_cvtps_pd(_mm512_castps512_ps256(f)));
    const __m512d hi = _mm512_mul_pd(
        A, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(f), 1))));
    // Classes quiet NaN, +infinity, -infinity and signalling NaN.
    const __mmask8 lo_finite = static_cast<__mmask8>(~_mm512_fpclass_pd_mask(lo, 0x99));
    const __mmask8 hi_finite = static_cast<__mmask8>(~_mm512_fpclass_pd_mask(hi, 0x99));
    // Conversion rounding down: the floor and the conversion in one step.
    const __m256i qlo = _mm512_maskz_cvt_roundpd_epi32(lo_finite, _mm512_add_pd(lo, half),
                                                       _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256i qhi = _mm512_maskz_cvt_roundpd_epi32(hi_finite, _mm512_add_pd(hi, half),
                                                       _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    return _mm512_inserti64x4(_mm512_castsi256_si512(qlo), qhi, 1);
  }

  // q[e + 1 .. e + 16] of the integer projection: row[e .. e + 15], 0 from row[N] on.
  ZARKUN_AVX512 static __m512i Load16(const std::int32_t* row, int N, std::size_t e) {
    const std::size_t left = e < static_cast<std::size_t>(N) ? N - e : 0;
    const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    return _mm512_maskz_loadu_epi32(mask, row + e);
  }

  // Packs the pairs of quantised projection `row` (N integers) into the slots of
  // projection j that entries lo .. hi fall in. The integer projection q (q[0] = 0,
  // q[k + 1] = row[k], 0 from N + 1 on) is never laid out: the register of
  // q[e + 1 .. e + 16] and the one before it give q[e .. e + 15] by a lane shift. A null
  // `row` packs zeros.
  ZARKUN_AVX512 static void Pack(const std::int32_t* row, int N, std::int32_t* table, int j,
                                 int lo, int hi) {
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    const std::size_t slots = SlotCount(N);
    // Slots lo / 16 .. hi / 16 hold blocks lo / 16 .. hi / 16 + 1.
    const std::size_t begin = static_cast<std::size_t>(lo) / 16;
    const std::size_t end = std::min(static_cast<std::size_t>(hi) / 16 + 1, slots);
    __m512i previous =
        row && begin > 0 ? Load16(row, N, 16 * (begin - 1)) : _mm512_setzero_si512();
    for (std::size_t b = begin; b <= end; ++b) {
      __m512i pairs = _mm512_setzero_si512();
      if (row) {
        const __m512i next = Load16(row, N, 16 * b);                    // q[e + 1 ..]
        const __m512i first = _mm512_alignr_epi32(next, previous, 15);  // q[e ..]
        const __m512i d = _mm512_slli_epi32(_mm512_sub_epi32(next, first), 16);
        pairs = _mm512_ternarylogic_epi32(first, low, d, 0xEA);  // (first & low) | d
        previous = next;
      }
      // Block b: in slot b and slot b - 1, in the half given by its parity.
      std::int32_t* half = table + (j * slots + b) * kSlot + (b & 1) * 16;
      if (b > 0) _mm512_store_si512(half - kSlot, pairs);
      if (b < slots) _mm512_store_si512(half, pairs);
    }
  }

  static std::size_t TableBytes(int N) { return SlotCount(N) * kJ * kSlot * sizeof(std::int32_t); }

  ZARKUN_AVX512 static Setup Prepare(const BackProjection& bp, const Block<kJ>& block) {
    Setup u;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    u.s = _mm512_loadu_si512(block.s);
    u.c = _mm512_loadu_si512(block.c);
    u.base = _mm512_loadu_si512(block.base);
    u.c_negative = _mm512_maskz_mov_epi64(_mm512_cmplt_epi64_mask(u.c, _mm512_setzero_si512()), u.c);
    // The lane with the smallest position: 0, or 15 when c18 < 0.
    u.low_lane = _mm512_mullo_epi64(u.c_negative, _mm512_set1_epi64(15));
    u.step = _mm512_slli_epi64(u.c, 4);
    // Byte offset of each projection's first slot.
    u.first_slot = _mm512_mullo_epi64(
        _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7),
        _mm512_set1_epi64(static_cast<std::int64_t>(SlotCount(bp.N) * kSlot * sizeof(std::int32_t))));
#pragma GCC unroll 8
    for (int j = 0; j < kJ; ++j) {
      const std::uint32_t cj = static_cast<std::uint32_t>(block.c[j]);
      u.ramp[j] = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(static_cast<std::int32_t>(cj << 7)));
      u.p_step[j] = _mm512_set1_epi32(static_cast<std::int32_t>(cj << 11));
    }
    return u;
  }

  ZARKUN_AVX512 static Row StartRow(const Setup& u, const BackProjection& bp, const Block<kJ>&,
                                    int i, int h0) {
    // Position of pixel (i, h0): the row base of row i and h0 steps of c18.
    const __m512i start = _mm512_add_epi64(
        _mm512_sub_epi64(u.base, _mm512_mullo_epi64(_mm512_set1_epi64(i - bp.v1), u.s)),
        _mm512_mullo_epi64(_mm512_set1_epi64(h0), u.c));
    Row r;
    r.ps = _mm512_add_epi64(start, u.low_lane);
    const __m512i start7 = _mm512_slli_epi64(start, 7);
#pragma GCC unroll 8
    for (int j = 0; j < kJ; ++j) {
      r.p[j] = _mm512_add_epi32(_mm512_permutexvar_epi32(_mm512_set1_epi32(2 * j), start7), u.ramp[j]);
    }
    return r;
  }

  // A part-register: the lowest position of a descending row is in lane count - 1.
  ZARKUN_AVX512 static void Shorten(const Setup& u, Row& r, int count) {
    r.ps = _mm512_sub_epi64(r.ps, _mm512_mullo_epi64(u.c_negative, _mm512_set1_epi64(kLanes - count)));
  }

  ZARKUN_AVX512 static __m512i Sum(const Setup& u, Row& r, const std::int32_t* table) {
    const __m512i weight_bits = _mm512_set1_epi32(0x01FF0000);
    const __m512i weight_512 = _mm512_set1_epi32(512);
    // Byte offset of slot ps >> 22 of each projection.
    alignas(64) std::int64_t offsets[kJ];
    const __m512i slot = _mm512_slli_epi64(_mm512_srai_epi64(r.ps, 22), 7);
    _mm512_store_si512(offsets, _mm512_add_epi64(slot, u.first_slot));
    r.ps = _mm512_add_epi64(r.ps, u.step);
    const char* slots = reinterpret_cast<const char*>(table);
    // Two partial sums, even and odd projections, halve the chain of dependent adds.
    __m512i sums[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 8
    for (int j = 0; j < kJ; ++j) {
      const char* entries = slots + offsets[j];
      const __m512i idx = _mm512_srli_epi32(r.p[j], 25);
      const __m512i pairs = _mm512_permutex2var_epi32(_mm512_load_si512(entries), idx,
                                                      _mm512_load_si512(entries + 64));
      const __m512i weights = _mm512_ternarylogic_epi32(r.p[j], weight_bits, weight_512, 0xEA);
      sums[j & 1] = _mm512_add_epi32(sums[j & 1], _mm512_madd_epi16(pairs, weights));
      r.p[j] = _mm512_add_epi32(r.p[j], u.p_step[j]);
    }
    return _mm512_add_epi32(sums[0], sums[1]);
  }

  template <bool kWide>
  ZARKUN_AVX512 static void Accumulate(std::int32_t* cells32, std::int64_t* cells64, __m512i sum,
                                       int count) {
    const __mmask16 mask = count < kLanes ? static_cast<__mmask16>((1u << count) - 1) : 0xFFFF;
    if constexpr (kWide) {
      const __m512i lo = _mm512_cvtepi32_epi64(_mm512_castsi512_si256(sum));
      const __m512i hi = _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(sum, 1));
      if (mask == 0xFFFF) {
        _mm512_storeu_si512(cells64, _mm512_add_epi64(_mm512_loadu_si512(cells64), lo));
        _mm512_storeu_si512(cells64 + 8, _mm512_add_epi64(_mm512_loadu_si512(cells64 + 8), hi));
      } else {
        const __mmask8 lo_mask = static_cast<__mmask8>(mask);
        const __mmask8 hi_mask = static_cast<__mmask8>(mask >> 8);
        _mm512_mask_storeu_epi64(cells64, lo_mask,
                                 _mm512_add_epi64(_mm512_maskz_loadu_epi64(lo_mask, cells64), lo));
        _mm512_mask_storeu_epi64(
            cells64 + 8, hi_mask, _mm512_add_epi64(_mm512_maskz_loadu_epi64(hi_mask, cells64 + 8), hi));
      }
    } else if (mask == 0xFFFF) {
      _mm512_storeu_si512(cells32, _mm512_add_epi32(_mm512_loadu_si512(cells32), sum));
    } else {
      _mm512_mask_storeu_epi32(cells32, mask,
                               _mm512_add_epi32(_mm512_maskz_loadu_epi32(mask, cells32), sum));
    }
  }
};

}  // namespace

void BackProjectAvx512(const BackProjection& bp) {
  if (bp.wide) {
    BackProjectTiles<Avx512, true>(bp);
  } else {
    BackProjectTiles<Avx512, false>(bp);
  }
}

std::size_t ScratchBytesAvx512(int N) { return Avx512::TableBytes(N); }

ZARKUN_AVX512 void QuantiseAvx512(float* q, std::size_t count, double A) {
  const __m512d a = _mm512_set1_pd(A);
  for (std::size_t k = 0; k < count; k += 16) {
    const std::size_t left = count - k;
    const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    _mm512_mask_storeu_epi32(q + k, mask, Avx512::Quantise16(q + k, mask, a));
  }
}

// ---- Filtering helpers

ZARKUN_AVX512 void LoadProjectionAvx512(const float* p, int N, std::size_t L, double* Z) {
  if (L < 8) {
    LoadProjection(p, N, L, Z, filter::KernelLevel::kPlain);
    return;
  }
  const __m512d zero = _mm512_setzero_pd();
  for (std::size_t k = 0; k < L; k += 4) _mm512_storeu_pd(Z + 2 * k, zero);
  // Positions L .. 2L-1 in registers of eight: the samples, then zeros.
  const __m512i lo = _mm512_setr_epi64(0, 8, 1, 8, 2, 8, 3, 8);
  const __m512i hi = _mm512_setr_epi64(4, 8, 5, 8, 6, 8, 7, 8);
  double* out = Z + 2 * L;
  for (std::size_t k = 0; k < L; k += 8, out += 16) {
    const std::size_t left = k < static_cast<std::size_t>(N) ? N - k : 0;
    const __mmask8 mask = left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1);
    const __m512d x = _mm512_cvtps_pd(_mm256_maskz_loadu_ps(mask, p + k));
    _mm512_storeu_pd(out, _mm512_permutex2var_pd(x, lo, zero));
    _mm512_storeu_pd(out + 8, _mm512_permutex2var_pd(x, hi, zero));
  }
}

ZARKUN_AVX512 void MultiplySpectrumAvx512(const double* G, std::size_t L2, double* Z) {
  std::size_t k = 0;
  for (; k + 4 <= L2; k += 4) {
    const __m512d a = _mm512_loadu_pd(Z + 2 * k);
    const __m512d g = _mm512_loadu_pd(G + 2 * k);
    const __m512d gr = _mm512_unpacklo_pd(g, g);
    const __m512d gi = _mm512_unpackhi_pd(g, g);
    const __m512d p = _mm512_mul_pd(a, gr);                           // ar gr, ai gr
    const __m512d q = _mm512_mul_pd(_mm512_permute_pd(a, 0x55), gi);  // ai gi, ar gi
    _mm512_storeu_pd(Z + 2 * k, _mm512_mask_add_pd(_mm512_sub_pd(p, q), 0xAA, p, q));
  }
  if (k < L2) MultiplySpectrum(G + 2 * k, L2 - k, Z + 2 * k, filter::KernelLevel::kPlain);
}

ZARKUN_AVX512 float StoreFilteredAvx512(const double* Z, int N, float V, float* q) {
  const __m512i real = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256 inf = _mm256_set1_ps(__builtin_inff());
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 peak = _mm256_set1_ps(V);
  for (int k = 0; k < N; k += 8) {
    const int left = N - k;
    const __mmask8 mask = left >= 8 ? __mmask8(0xFF) : __mmask8((1u << left) - 1);
    const __mmask8 lo_mask = left >= 4 ? __mmask8(0xFF) : __mmask8((1u << (2 * left)) - 1);
    const __mmask8 hi_mask = left >= 8  ? __mmask8(0xFF)
                             : left > 4 ? __mmask8((1u << (2 * (left - 4))) - 1)
                                        : __mmask8(0);
    const __m512d z0 = _mm512_maskz_loadu_pd(lo_mask, Z + 2 * k);
    const __m512d z1 = _mm512_maskz_loadu_pd(hi_mask, Z + 2 * k + 8);
    const __m256 f = _mm512_cvtpd_ps(_mm512_permutex2var_pd(z0, real, z1));
    _mm256_mask_storeu_ps(q + k, mask, f);
    const __m256 magnitude = _mm256_and_ps(f, abs_mask);
    const __mmask8 finite = _mm256_mask_cmp_ps_mask(mask, magnitude, inf, _CMP_LT_OQ);
    peak = _mm256_mask_max_ps(peak, finite, peak, magnitude);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, peak);
  for (float x : lanes) {
    if (x > V) V = x;
  }
  return V;
}

}  // namespace cbp_int

#pragma GCC diagnostic pop

#endif  // ZARKUN_VECTOR_KERNELS
