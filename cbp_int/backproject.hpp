// Internal to the fixed-point engine: the back-projection of pass 2 and the filtering
// helpers of pass 1, each as a plain loop (the definition) and as vector kernels that
// give bit-identical results. The engine picks the variant of filter::ActiveKernelLevel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define ZARKUN_VECTOR_KERNELS 1
#else
#define ZARKUN_VECTOR_KERNELS 0
#endif

namespace cbp_int {

// Pass 2 over all projections: add the fixed-point interpolation of each quantised
// projection into the accumulators of the disc pixels.
struct BackProjection {
  int N = 0;                          // samples per projection; image width and height
  int M = 0;                          // projections
  const std::int32_t* quantised = nullptr;  // the quantised projections (Quantise with
                                            //   A = 1024 / V), M rows of N one after another
  const std::int32_t* s18 = nullptr;  // per projection: sine and cosine of its angle,
  const std::int32_t* c18 = nullptr;  //   scaled by 2^18 and rounded
  std::int64_t o18 = 0;               // r0 - 1 scaled by 2^18 and rounded
  int v1 = 0, v2 = -1;                // disc rows
  const int* H0 = nullptr;            // first column of each disc row
  const int* dH = nullptr;            // column count minus one of each disc row
  bool wide = false;                  // 64-bit accumulators (else 32-bit)
  void* cells = nullptr;              // N x N accumulators, row by row
  std::int32_t* q = nullptr;          // plain loop: the integer projection, N + 2 ints
  std::int32_t* scratch = nullptr;    // vector kernels: ScratchBytes(N) bytes, 64-aligned
};

// Position of pixel (v1, 0) at projection j, 2^18 (u + 1) up to rounding: the row
// base of row v1, with the halved product truncated toward zero.
inline std::int64_t RowBase(const BackProjection& bp, int j) {
  const std::int64_t s = bp.s18[j], c = bp.c18[j];
  return ((s - c) * (bp.N - 1) + 1) / 2 - bp.v1 * s - bp.o18;
}

// Quantisation of one filtered sample to -1024 .. 1024: floor(A q + 0.5) in double;
// a sample that is not finite gives 0.
std::int32_t Quantise(double A, float q);

// Quantises `count` filtered samples in place: each float becomes the 32-bit integer
// Quantise(A, q) at the same address. Returns the block as integers.
std::int32_t* QuantiseInPlace(float* q, std::size_t count, double A, filter::KernelLevel level);

// Bytes of scratch the vector kernels need for projections of N samples.
std::size_t ScratchBytes(int N);

// Plain per-projection, per-pixel loops: the definition of the image.
void BackProjectPlain(const BackProjection& bp);

// The variant of `level` (the plain loops when the build has no vector code).
void BackProject(const BackProjection& bp, filter::KernelLevel level);

// Pass 1 helpers over the FFT buffer Z of 2L complex values.
//   Load: Z = (0, 0) at 0 .. L-1, (p[k], 0) at L + k, (0, 0) from L + N on.
//   MultiplySpectrum: Z[k] = Z[k] G[k], complex, as re = ar gr - ai gi, im = ai gr + ar gi.
//   Store: q[k] = float(Z[k].re) for k < N; returns the largest finite |q[k]| and V.
void LoadProjection(const float* p, int N, std::size_t L, double* Z, filter::KernelLevel level);
void MultiplySpectrum(const double* G, std::size_t L2, double* Z, filter::KernelLevel level);
float StoreFiltered(const double* Z, int N, float V, float* q, filter::KernelLevel level);

#if ZARKUN_VECTOR_KERNELS
// The vector variants.
std::size_t ScratchBytesAvx2(int N);
std::size_t ScratchBytesAvx512(int N);
void BackProjectAvx2(const BackProjection& bp);
void BackProjectAvx512(const BackProjection& bp);
void QuantiseAvx2(float* q, std::size_t count, double A);
void QuantiseAvx512(float* q, std::size_t count, double A);
void LoadProjectionAvx2(const float* p, int N, std::size_t L, double* Z);
void LoadProjectionAvx512(const float* p, int N, std::size_t L, double* Z);
void MultiplySpectrumAvx2(const double* G, std::size_t L2, double* Z);
void MultiplySpectrumAvx512(const double* G, std::size_t L2, double* Z);
float StoreFilteredAvx2(const double* Z, int N, float V, float* q);
float StoreFilteredAvx512(const double* Z, int N, float V, float* q);
#endif

}  // namespace cbp_int
