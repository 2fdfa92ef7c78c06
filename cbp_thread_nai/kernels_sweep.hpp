// The sweep of the threaded engine's vector back-projection, written once for every
// vector width. Included by kernels_avx2.cpp and kernels_avx512.cpp only, each after
// defining ZARKUN_SWEEP_TARGET (the function attribute of its instruction set) and
// with the vector operations V of its width (kLanes rows per register).
//
// A register holds one pixel of each of kLanes consecutive image rows, so each lane
// carries its own row's position chain with the reference loop's very additions: the
// lane of row v starts at H0[v] c + b(v), b(v) being the row base after v - v1
// subtractions of s, and adds c once per column from H0[v] on. The image is swept in
// tiles of kLanes rows x kLanes columns: a tile is loaded and transposed (a register
// per column), takes the contributions of every projection of the block in order, and
// is transposed back and stored, so each pixel is read and written once per block.
//
// Each pixel thus takes q[idx] + (q[idx + 1] - q[idx]) * (pos - idx), pos and idx
// being the reference loop's own values: the same operations in the same order, so
// the same doubles (the build never contracts a multiply and an add). How a lane finds
// q[idx] and q[idx + 1] is V's business (V::Projection and V::Contribution).
//
// Lanes outside the disc (rows without columns, columns outside a row's span, rows
// past the last disc row) still compute, but neither their sum nor their position
// changes where the reference loop would not visit the pixel (V::Add and V::Move under
// the tile's edge masks).
//
// V provides:
//   kLanes, kChains          rows per register; projections whose chains run side by side
//   Reg                      a register of kLanes doubles
//   Masks                    a tile's edge masks; Masks::Edge(first, last, h0), Masks::None()
//   Places                   per-block state of the lookup (window placement, clamps)
//   Projection               one projection's lookup state within a tile
//   Begin(places, t, block)  once per block
//   RowGroup(places, t, block, j, v, hs)  a row group's start, per projection
//   Tile(places, count)      before each tile
//   Load(block, places, j)   the Projection of projection j for the tile
//   Contribution<kEdge>(places, projection, pos)
//   Add<kEdge>(C, value, masks, k), Move<kEdge>(pos, c, masks, k)
//   LoadPositions, StorePositions, Broadcast, LoadTile, StoreTile, Transpose
#ifndef ZARKUN_SWEEP_TARGET
#error "define ZARKUN_SWEEP_TARGET before including kernels_sweep.hpp"
#endif

#include <algorithm>
#include <climits>
#include <cstdint>

#include "cbp_thread_nai/backproject.hpp"

namespace cbp_thread_nai {
namespace {

template <class V>
struct Sweep {
  alignas(64) double pos[kBlock][V::kLanes];  // each projection's position of every lane
  double rowbase[kBlock];                     // row base of the tile row group's next row
  alignas(64) std::int64_t first[V::kLanes];  // first and last column of each lane's row,
  alignas(64) std::int64_t last[V::kLanes];   //   an empty span for lanes without columns
  typename V::Places places;
};

// Adds the contributions of projections j .. j + kChains - 1 to the transposed tile C
// (C[k]: column h0 + k), each pixel taking them in that order; their position chains
// run side by side.
template <class V, bool kEdge, int kChains>
ZARKUN_SWEEP_TARGET inline void Chains(const Block& block, Sweep<V>& sweep, int j,
                                       const typename V::Masks& masks, typename V::Reg* C) {
  using Reg = typename V::Reg;
  typename V::Projection p[kChains];
  Reg pos[kChains], c[kChains];
#pragma GCC unroll 4
  for (int n = 0; n < kChains; ++n) {
    p[n] = V::Load(block, sweep.places, j + n);
    pos[n] = V::LoadPositions(sweep.pos[j + n]);
    c[n] = V::Broadcast(block.c[j + n]);
  }
#pragma GCC unroll 8
  for (int k = 0; k < V::kLanes; ++k) {
    Reg value[kChains];
#pragma GCC unroll 4
    for (int n = 0; n < kChains; ++n) {
      value[n] = V::template Contribution<kEdge>(sweep.places, p[n], pos[n]);
    }
#pragma GCC unroll 4
    for (int n = 0; n < kChains; ++n) {
      V::template Add<kEdge>(C[k], value[n], masks, k);
      V::template Move<kEdge>(pos[n], c[n], masks, k);
    }
  }
#pragma GCC unroll 4
  for (int n = 0; n < kChains; ++n) V::StorePositions(sweep.pos[j + n], pos[n]);
}

// Adds the block's contributions to the transposed tile C, V::kChains projections at a
// time (independent position chains keep the pipelines busy), then the rest.
template <class V, bool kEdge>
ZARKUN_SWEEP_TARGET inline void Tile(const Block& block, Sweep<V>& sweep, std::int64_t h0,
                                     typename V::Reg* C) {
  const typename V::Masks masks =
      kEdge ? V::Masks::Edge(sweep.first, sweep.last, h0) : V::Masks::None();
  int j = 0;
  if constexpr (V::kChains >= 3) {
    for (; j + 3 <= block.count; j += 3) Chains<V, kEdge, 3>(block, sweep, j, masks, C);
  }
  for (; j + 2 <= block.count; j += 2) Chains<V, kEdge, 2>(block, sweep, j, masks, C);
  if (j < block.count) Chains<V, kEdge, 1>(block, sweep, j, masks, C);
}

template <class V>
ZARKUN_SWEEP_TARGET void SweepBlock(const Target& t, const Block& block) {
  constexpr int kLanes = V::kLanes;
  const int count = block.count;
  Sweep<V> sweep;
  V::Begin(sweep.places, t, block);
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
      V::RowGroup(sweep.places, t, block, j, v, hs);
    }
    if (hs > he) continue;

    for (std::int64_t h0 = hs; h0 <= he; h0 += kLanes) {
      V::Tile(sweep.places, count);
      const int width = static_cast<int>(std::min<std::int64_t>(kLanes, he - h0 + 1));
      typename V::Reg C[kLanes];
      V::LoadTile(t, v, rows, h0, width, C);
      V::Transpose(C);
      if (h0 >= inner_lo && h0 + kLanes - 1 <= inner_hi) {
        Tile<V, false>(block, sweep, h0, C);
      } else {
        Tile<V, true>(block, sweep, h0, C);
      }
      V::Transpose(C);
      V::StoreTile(t, v, rows, h0, width, C);
    }
  }
}

}  // namespace
}  // namespace cbp_thread_nai
