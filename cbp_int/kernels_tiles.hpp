// The tiling of the fixed-point engine's vector back-projection, written once for every
// vector width. Included by kernels_avx2.cpp and kernels_avx512.cpp only, each after
// defining ZARKUN_TILES_TARGET (the function attribute of its instruction set) and
// with the vector operations V of its width (kLanes consecutive pixels per register).
//
// The image is swept in tiles of rows that stay in the second-level cache. For each
// tile, the projections go by in blocks of V::kJ: the part of each quantised
// projection of a block that the tile reads goes into a table of packed pairs
// (V::Pack), and every kLanes consecutive pixels
// of a row take their contributions from all kJ projections in registers (V::Sum)
// before one read and one write of their accumulators (V::Accumulate). Integer sums
// are exact in any grouping, so the image is the plain loops' to the bit.
//
// A table entry packs element a = q[e] of the integer projection and the difference
// d = q[e + 1] - q[e] as 16-bit halves (a low). With the weight pair (512, wt),
// vpmaddwd forms 512 a + wt d, the plain loop's contribution, in one step. How a lane
// finds its entry is V's business: the table layout and the permute differ by width.
//
// A tile goes by in column segments, so that the entries the segment's rows read, a
// window of about its diagonal in each projection, stay in the first-level cache from
// one row to the next, and the next block's quantised projections are prefetched while
// a block is back-projected.
//
// V provides:
//   kLanes, kJ, kPrefetchBytes  pixels per register; projections per block; bytes of the
//                               next block prefetched per row segment
//   Setup, Row                  per-block and per-row-segment state
//   Pack(row, N, table, j, lo, hi)  at least entries lo .. hi of the table of projection
//                               j from its quantised row (zeros for a null row)
//   TableBytes(N)               bytes of the tables of a block
//   Prepare(bp, block, N)       the Setup of a block
//   StartRow(setup, bp, block, i, h0)  the Row of row i from column h0
//   Sum(setup, row, table)             the kJ contributions of the next kLanes pixels
//   Shorten(setup, row, count)         before the Sum of a part-register: only count
//                                      pixels are left in the row
//   Accumulate<kWide>(cells32, cells64, sum, count)
#ifndef ZARKUN_TILES_TARGET
#error "define ZARKUN_TILES_TARGET before including kernels_tiles.hpp"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cbp_int/backproject.hpp"

namespace cbp_int {
namespace {

constexpr std::size_t kTileBytes = 512 << 10;  // accumulators per tile
constexpr int kSegment = 256;                  // columns per segment of a tile

template <int kJ>
struct Block {
  std::int64_t base[kJ];  // position of pixel (v1, 0)
  std::int64_t s[kJ];     // s18
  std::int64_t c[kJ];     // c18
};

// Adds the contributions of the block's projections to rows first .. last, column
// segment by column segment, and prefetches the next block's quantised projections
// (next_rows rows from next) meanwhile.
template <class V, bool kWide>
ZARKUN_TILES_TARGET void Rows(const BackProjection& bp, const Block<V::kJ>& block,
                              const std::int32_t* table, int first, int last,
                              const std::int32_t* next, int next_rows) {
  const typename V::Setup setup = V::Prepare(bp, block);
  const std::size_t row_bytes = static_cast<std::size_t>(bp.N) * sizeof(std::int32_t);
  int prefetch_row = 0;
  std::size_t prefetch_byte = 0;

  for (int segment = 0; segment < bp.N; segment += kSegment) {
    for (int i = first; i <= last; ++i) {
      const int row_first = bp.H0[i], row_last = bp.H0[i] + bp.dH[i];
      const int h0 = row_first > segment ? row_first : segment;
      const int h1 = row_last < segment + kSegment - 1 ? row_last : segment + kSegment - 1;
      int count = h1 - h0 + 1;
      if (count <= 0) continue;
      if (prefetch_row < next_rows) {
        const char* line = reinterpret_cast<const char*>(next) + prefetch_row * row_bytes +
                           prefetch_byte;
        for (int b = 0; b < V::kPrefetchBytes; b += 64) _mm_prefetch(line + b, _MM_HINT_T1);
        prefetch_byte += V::kPrefetchBytes;
        if (prefetch_byte >= row_bytes) {
          prefetch_byte = 0;
          ++prefetch_row;
        }
      }
      typename V::Row row = V::StartRow(setup, bp, block, i, h0);
      const std::size_t at = static_cast<std::size_t>(i) * bp.N + h0;
      std::int32_t* cells32 = static_cast<std::int32_t*>(bp.cells) + at;
      std::int64_t* cells64 = static_cast<std::int64_t*>(bp.cells) + at;
      // Whole registers, then the part-register at the row's end, if any.
      for (; count >= V::kLanes; count -= V::kLanes) {
        V::template Accumulate<kWide>(cells32, cells64, V::Sum(setup, row, table), V::kLanes);
        cells32 += V::kLanes;
        cells64 += V::kLanes;
      }
      if (count > 0) {
        V::Shorten(setup, row, count);
        V::template Accumulate<kWide>(cells32, cells64, V::Sum(setup, row, table), count);
      }
    }
  }
}

// The pixels of a tile of rows first .. last lie in the box of those rows and of
// columns h0 .. h1; h0 > h1 when the rows hold no pixel.
struct Box {
  int first, last, h0, h1;
};

inline Box TileBox(const BackProjection& bp, int first, int last) {
  Box box{first, last, bp.N, -1};
  for (int i = first; i <= last; ++i) {
    if (bp.dH[i] < 0) continue;
    box.h0 = std::min(box.h0, bp.H0[i]);
    box.h1 = std::max(box.h1, bp.H0[i] + bp.dH[i]);
  }
  return box;
}

// The entries lo .. hi of a projection (at least those) that the pixels of `box` read:
// positions are linear in row and column, so their extremes over the box are at its
// corners; clamped to 0 .. N, where the positions of disc pixels lie.
struct Entries {
  int lo, hi;
};

inline Entries EntriesRead(const BackProjection& bp, const Box& box, std::int64_t base,
                           std::int64_t s, std::int64_t c) {
  const std::int64_t top = base - (box.first - bp.v1) * s;
  const std::int64_t bottom = base - (box.last - bp.v1) * s;
  const std::int64_t p[] = {top + c * box.h0, top + c * box.h1, bottom + c * box.h0,
                            bottom + c * box.h1};
  const auto [lo, hi] = std::minmax({p[0], p[1], p[2], p[3]});
  return {static_cast<int>(std::max<std::int64_t>(lo >> 18, 0)),
          static_cast<int>(std::min<std::int64_t>(hi >> 18, bp.N))};
}

template <class V, bool kWide>
ZARKUN_TILES_TARGET void BackProjectTiles(const BackProjection& bp) {
  constexpr int kJ = V::kJ;
  const int N = bp.N;
  std::int32_t* table = bp.scratch;
  // Entries outside a tile's window are never picked, but the windows of a register
  // reach a few beyond: they hold zeros or an earlier projection's pairs, not garbage.
  std::memset(table, 0, V::TableBytes(N));
  const std::size_t row_bytes = static_cast<std::size_t>(N) * (kWide ? 8 : 4);
  const int tile_rows = row_bytes >= kTileBytes ? 1 : static_cast<int>(kTileBytes / row_bytes);
  for (int first = bp.v1; first <= bp.v2; first += tile_rows) {
    const int last = bp.v2 - first < tile_rows ? bp.v2 : first + tile_rows - 1;
    const Box box = TileBox(bp, first, last);
    if (box.h0 > box.h1) continue;
    for (int j0 = 0; j0 < bp.M; j0 += kJ) {
      Block<kJ> block;
      for (int j = 0; j < kJ; ++j) {
        // A block beyond the last projection is filled with all-zero tables, which add
        // nothing, at the geometry of the block's first projection.
        const bool real = j0 + j < bp.M;
        const int projection = real ? j0 + j : j0;
        block.base[j] = RowBase(bp, projection);
        block.s[j] = bp.s18[projection];
        block.c[j] = bp.c18[projection];
        // Only the entries the tile reads are packed: at angles far from 0 and 180
        // degrees a tile of rows covers a part of the detector only.
        const Entries window = EntriesRead(bp, box, block.base[j], block.s[j], block.c[j]);
        const std::int32_t* row = bp.quantised + static_cast<std::size_t>(projection) * N;
        V::Pack(real ? row : nullptr, N, table, j, window.lo, window.hi);
      }
      const int next_rows = bp.M - (j0 + kJ) < kJ ? bp.M - (j0 + kJ) : kJ;
      Rows<V, kWide>(bp, block, table, first, last,
                     bp.quantised + static_cast<std::size_t>(next_rows > 0 ? j0 + kJ : 0) * N,
                     next_rows);
    }
  }
}

}  // namespace
}  // namespace cbp_int
