#include "cbp_int/cbp_int.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filter/disc.hpp"
#include "filter/fft.hpp"
#include "filter/spectrum.hpp"

namespace cbp_int {
namespace {

// Engine state, from InitCBP to TermCBP.
float** P;         // projection rows, one block of M x N floats
float** Q;         // filtered projections, one block of M x N floats
float** F;         // image rows: integer accumulators during CBP, floats on return
void* image;       // the image block: N x N cells of 32 bits, or of 64 bits when M > 4095
double* E;         // twiddle table, 2L complex values
double* Z;         // FFT work buffer, 2L complex values; then the integer projection
double* G;         // filter spectrum, 2L complex values
int* H0;           // first column of each disc row
int* dH;           // column count minus one of each disc row
int N;
int M;

constexpr double kPi = 3.141592653589793;
constexpr double kOne18 = 262144.0;  // 2^18: fraction bits of positions, sines, cosines

// Each projection adds at most 2^19 in magnitude to an accumulator, so 32-bit
// accumulators hold any sum of up to 4095 projections; beyond that they are 64-bit.
constexpr int kMaxProjections32 = 4095;
// Positions run up to N x 2^18 inside the disc: 32 bits hold them below N = 8192.
constexpr int kMaxSize32 = 8191;

bool WideAccumulators(int m) { return m > kMaxProjections32; }

void* Allocate(std::size_t count, std::size_t size) {
  std::size_t bytes;
  if (!filter::MultiplySize(count, size, &bytes)) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// Rounding to nearest with halves toward plus infinity.
double RoundHalfUp(double x) { return std::floor(x + 0.5); }

// Back-projects one integer projection `q` (elements 0 .. N+1, guards at both ends)
// into the accumulators. Position p of pixel (i, h) is 2^18 (u + 1), carried by adding
// c18 per column and subtracting s18 per row; element p >> 18 and the next one are
// interpolated with the weight in bits 9 .. 17 of p.
template <class Position, class Accumulator>
void BackProject(const std::int32_t* q, Accumulator* cells, int n, const filter::Disc& disc,
                 std::int32_t s18, std::int32_t c18, std::int64_t base) {
  for (int i = disc.v1; i <= disc.v2; ++i, base -= s18) {
    Accumulator* row = cells + static_cast<std::size_t>(i) * n;
    Position p = static_cast<Position>(base + static_cast<std::int64_t>(c18) * H0[i]);
    const int end = H0[i] + dH[i];
    for (int h = H0[i]; h <= end; ++h, p += static_cast<Position>(c18)) {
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

template <class Accumulator>
void BackProjectAll(std::int32_t* q, Accumulator* cells, double r0, double t0, double dt,
                    double A, const filter::Disc& disc) {
  // o18: r0 - 1 in fixed point; the interval of offset matches the guard element 0.
  const std::int64_t o18 = static_cast<std::int64_t>(RoundHalfUp((r0 - 1) * kOne18));
  double t = t0;
  for (int j = 0; j < M; ++j, t += dt) {
    const float* filtered = Q[j];
    for (int k = 0; k < N; ++k) {
      // Samples that are not finite (a projection holding NaN or infinity) add nothing.
      const double x = A * filtered[k];
      q[k + 1] = std::isfinite(x) ? static_cast<std::int32_t>(RoundHalfUp(x)) : 0;
    }
    const auto s18 = static_cast<std::int32_t>(RoundHalfUp(std::sin(t) * kOne18));
    const auto c18 = static_cast<std::int32_t>(RoundHalfUp(std::cos(t) * kOne18));
    // Row base of row v1: the halved product is within one unit of (s18 - c18) N12; the
    // division truncates toward zero.
    const std::int64_t product = static_cast<std::int64_t>(s18 - c18) * (N - 1);
    const std::int64_t base = (product + 1) / 2 - static_cast<std::int64_t>(disc.v1) * s18 - o18;
    if (N <= kMaxSize32) {
      BackProject<std::uint32_t>(q, cells, N, disc, s18, c18, base);
    } else {
      BackProject<std::uint64_t>(q, cells, N, disc, s18, c18, base);
    }
  }
}

// Scales the accumulators by B into floats, in place and in ascending order: float k
// lies at or before the cell it is computed from.
template <class Accumulator>
void Scale(void* block, double B) {
  const std::size_t count = static_cast<std::size_t>(N) * static_cast<std::size_t>(N);
  unsigned char* bytes = static_cast<unsigned char*>(block);
  for (std::size_t k = 0; k < count; ++k) {
    Accumulator cell;
    std::memcpy(&cell, bytes + k * sizeof cell, sizeof cell);
    const float value = static_cast<float>(static_cast<double>(cell) * B);
    std::memcpy(bytes + k * sizeof value, &value, sizeof value);
  }
}

}  // namespace

float** InitCBP(int n, int m) {
  const std::size_t L = filter::HalfLength(static_cast<std::size_t>(n));
  const std::size_t L2 = 2 * L;
  const std::size_t cell = WideAccumulators(m) ? sizeof(std::int64_t) : sizeof(std::int32_t);
  std::size_t mn = 0, nn = 0;
  if (L == 0 || L2 < L || !filter::MultiplySize(static_cast<std::size_t>(m), n, &mn) ||
      !filter::MultiplySize(static_cast<std::size_t>(n), n, &nn)) {
    return nullptr;
  }
  float** p = static_cast<float**>(Allocate(m, sizeof(float*)));
  if (!p) return nullptr;
  P = p;
  if (!(P[0] = static_cast<float*>(Allocate(mn, sizeof(float))))) return nullptr;
  if (!(E = static_cast<double*>(Allocate(L2, 2 * sizeof(double))))) return nullptr;
  if (!(Z = static_cast<double*>(Allocate(L2, 2 * sizeof(double))))) return nullptr;
  if (!(G = static_cast<double*>(Allocate(L2, 2 * sizeof(double))))) return nullptr;
  if (!(Q = static_cast<float**>(Allocate(m, sizeof(float*))))) return nullptr;
  if (!(Q[0] = static_cast<float*>(Allocate(mn, sizeof(float))))) return nullptr;
  if (!(H0 = static_cast<int*>(Allocate(n, sizeof(int))))) return nullptr;
  if (!(dH = static_cast<int*>(Allocate(n, sizeof(int))))) return nullptr;
  if (!(F = static_cast<float**>(Allocate(n, sizeof(float*))))) return nullptr;
  if (!(image = Allocate(nn, cell))) return nullptr;
  F[0] = static_cast<float*>(image);

  for (int j = 1; j < m; ++j) {
    P[j] = P[0] + static_cast<std::size_t>(j) * n;
    Q[j] = Q[0] + static_cast<std::size_t>(j) * n;
  }
  for (int i = 1; i < n; ++i) F[i] = F[0] + static_cast<std::size_t>(i) * n;

  filter::BuildSpectrum(L, E, Z, G);
  N = n;
  M = m;
  return P;
}

float** CBP(double dr, double r0, double t0) {
  const std::size_t L = filter::HalfLength(static_cast<std::size_t>(N));
  const std::size_t L2 = 2 * L;
  const double dt = kPi / M;
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0, dH);
  const bool wide = WideAccumulators(M);
  const std::size_t cell = wide ? sizeof(std::int64_t) : sizeof(std::int32_t);
  std::memset(image, 0, static_cast<std::size_t>(N) * N * cell);

  // Pass 1: filter every projection, keep it in single precision and find the peak
  // magnitude V over the whole sinogram.
  float V = 0;
  for (int j = 0; j < M; ++j) {
    std::memset(Z, 0, L * 2 * sizeof(double));
    for (int k = 0; k < N; ++k) {
      Z[2 * (L + k)] = P[j][k];
      Z[2 * (L + k) + 1] = 0.0;
    }
    for (std::size_t k = L + N; k < L2; ++k) Z[2 * k] = Z[2 * k + 1] = 0.0;
    filter::FFT(L2, E, Z, filter::Direction::kForward);
    for (std::size_t k = 0; k < L2; ++k) {
      const double ar = Z[2 * k], ai = Z[2 * k + 1];
      const double gr = G[2 * k], gi = G[2 * k + 1];
      Z[2 * k] = ar * gr - ai * gi;
      Z[2 * k + 1] = ai * gr + ar * gi;
    }
    filter::FFT(L2, E, Z, filter::Direction::kInverse);
    float* filtered = Q[j];
    for (int k = 0; k < N; ++k) {
      filtered[k] = static_cast<float>(Z[2 * k]);
      const float magnitude = std::fabs(filtered[k]);
      if (magnitude > V && std::isfinite(magnitude)) V = magnitude;
    }
  }

  // Pass 2: quantise each filtered projection to -1024 .. 1024 with the one factor A and
  // back-project it. The integer projection lies over the FFT buffer, guards at both ends.
  const double A = V > 0 ? 1.0 / V * 1024.0 : 0.0;
  std::int32_t* q = reinterpret_cast<std::int32_t*>(Z);
  q[0] = 0;
  q[N + 1] = 0;
  if (wide) {
    BackProjectAll(q, static_cast<std::int64_t*>(image), r0, t0, dt, A, disc);
  } else {
    BackProjectAll(q, static_cast<std::int32_t*>(image), r0, t0, dt, A, disc);
  }

  // Final scaling: an accumulator holds 2^19 x 1024 / V times the sum over projections
  // of the interpolated filtered samples, which carry the factor 2L of the unscaled
  // inverse transform; B undoes both and applies dt / dr.
  const double B = V * dt / (static_cast<double>(L2) * dr) * std::ldexp(1.0, -19);
  if (wide) {
    Scale<std::int64_t>(image, B);
  } else {
    Scale<std::int32_t>(image, B);
  }
  return F;
}

void TermCBP() {
  std::free(image);
  std::free(F);
  std::free(dH);
  std::free(H0);
  std::free(Q[0]);
  std::free(Q);
  std::free(G);
  std::free(Z);
  std::free(E);
  std::free(P[0]);
  std::free(P);
}

}  // namespace cbp_int
