// Internal to the threaded engine: the back-projection of filtered projections into a
// worker's image, as the per-pixel reference loop and as vector kernels that give the
// same image to the bit. The engine picks the variant of filter::ActiveKernelLevel.
//
// The reference loop adds one projection at a time. The vector kernels take a block of
// up to kBlock projections (in the worker's order) and add, to each pixel, the
// contributions of the block's projections one after the other in that order, each one
// computed by exactly the operations of the reference loop (including the carried
// position and row base), so every pixel sees the same sequence of roundings.
#pragma once

#include <cstddef>

#include "filter/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define ZARKUN_DOUBLE_KERNELS 1
#else
#define ZARKUN_DOUBLE_KERNELS 0
#endif

namespace cbp_thread_nai {

// Projections per pass of the vector kernels over the image.
constexpr int kBlock = 16;

// The image and the disc that a worker back-projects into.
struct Target {
  int N = 0;                      // image width and height; samples per projection
  double N12 = 0;                 // image centre (N - 1) / 2
  double r0 = 0;                  // detector offset, detector intervals
  int v1 = 0, v2 = -1;            // disc rows
  const int* H0 = nullptr;        // first column of each disc row
  const int* dH = nullptr;        // column count minus one of each disc row
  double* const* rows = nullptr;  // the image, N rows of N doubles
};

// A block of filtered projections for the vector kernels, each in a table of
// TableLength(N) doubles.
struct Block {
  int count = 0;            // projections in the block, 1 .. kBlock
  const double* q[kBlock];  // q[i]: filtered sample i (i < N); q[N] = 0; zeros after
  double s[kBlock];         // sine and cosine of the projection angle
  double c[kBlock];
  double base[kBlock];  // row base of row v1: N12 (s - c) - v1 s - r0
  // Room for kBlock tables of PairTableLength(N) doubles, on a 64-byte line, that the
  // AVX2 kernel fills from q (required at that level; the others leave it alone).
  double* pairs = nullptr;
};

// Doubles in each table of a block: q[0 .. N] and zeros after it, at least 17 doubles
// (the widest window that the kernels load, and the entry after it), rounded up to
// whole 64-byte lines.
std::size_t TableLength(int N);

// Doubles in each pair table of a block: (q[i], q[i + 1] - q[i]) for i = 0 .. N-1, side
// by side, and one 64-byte line more, so that the tables of the usual N (powers of two)
// do not lie a power of two apart and compete for the same cache sets.
std::size_t PairTableLength(int N);

// Row base of row v1 for a projection with sine s and cosine c.
inline double RowBase(const Target& t, double s, double c) {
  return t.N12 * (s - c) - t.v1 * s - t.r0;
}

// The reference loop: adds one filtered projection q[0 .. N] (q[N] = 0) at sine s and
// cosine c to the disc pixels, rows ascending, columns ascending, each pixel
//   F[v][h] += q[idx] + (q[idx + 1] - q[idx]) * (pos - idx),  idx = (int) pos,
// with pos carried by additions: the row base b starts at RowBase and falls by s per
// row, pos starts at H0[v] c + b and rises by c per column.
void BackProjectPlain(const Target& t, const double* q, double s, double c);

// Adds the block's projections in order: the reference loop for each at kPlain, the
// vector kernel of `level` otherwise (the reference loop when the build has none).
void BackProjectBlock(const Target& t, const Block& block, filter::KernelLevel level);

// The kernel level that BackProjectBlock runs for `level`: kPlain, kAvx2 or kAvx512.
filter::KernelLevel DoubleKernelLevel(filter::KernelLevel level);

// Steps of the filtering around the transforms, over the FFT buffer X of 2L complex
// values; the variant of `level`, all giving the same doubles.
//   LoadProjection: X = (0, 0) at 0 .. L-1, (p[i], 0) at L + i, (0, 0) from L + N on.
//   MultiplySpectrum: X[i] = X[i] G[i] (complex): xr gr - xi gi, xi gr + xr gi.
//   StoreFiltered: q[i] = dtq (real part of X[i]) for i < N, then zeros up to q[end - 1]
//     (end > N); at kPlain q may be X itself.
void LoadProjection(const double* p, int N, std::size_t L, double* X, filter::KernelLevel level);
void MultiplySpectrum(const double* G, std::size_t L2, double* X, filter::KernelLevel level);
void StoreFiltered(const double* X, int N, double dtq, double* q, std::size_t end,
                   filter::KernelLevel level);

#if ZARKUN_DOUBLE_KERNELS
void BackProjectAvx2(const Target& t, const Block& block);
void BackProjectAvx512(const Target& t, const Block& block);
void LoadProjectionAvx2(const double* p, int N, std::size_t L, double* X);
void LoadProjectionAvx512(const double* p, int N, std::size_t L, double* X);
void MultiplySpectrumAvx2(const double* G, std::size_t L2, double* X);
void MultiplySpectrumAvx512(const double* G, std::size_t L2, double* X);
void StoreFilteredAvx2(const double* X, int N, double dtq, double* q, std::size_t end);
void StoreFilteredAvx512(const double* X, int N, double dtq, double* q, std::size_t end);
#endif

}  // namespace cbp_thread_nai
