#include "cbp_thread_nai/cbp_thread_nai.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "driver/error.hpp"
#include "filter/disc.hpp"
#include "filter/fft.hpp"
#include "filter/spectrum.hpp"
#include "platform/thread.hpp"

namespace cbp_thread_nai {
namespace {

// Engine state, from InitCBP to TermCBP. While workers run, worker k writes only Z[k]
// and the rows of F[k]; everything else is written before the first thread starts.
platform::ThreadSlot* T;  // thread records of workers 1 .. K-1; slot 0 is never used
double** P;               // projection rows, one block of M x N doubles
double* E;                // twiddle table, 2L complex values
double** Z;               // FFT buffer of each worker, 2L complex values, one block
double* G;                // filter spectrum, 2L complex values
int* H0;                  // first column of each disc row
int* dH;                  // column count minus one of each disc row
double*** F;              // image rows of each worker: K x N rows of N doubles, one block
int N;                    // samples per projection; width and height of the image
int M;                    // number of projections
int K;                    // number of workers, the calling thread included
std::size_t L;            // half transform length, the least power of two >= N
std::size_t L2;           // transform length 2L
double dt;                // angle step pi / M
double dtq;               // scale of the filtered projections, dt / (dr L2)
double t0;                // angle of projection 0, radians
double r0;                // detector offset, detector intervals
double N12;               // image centre (N - 1) / 2
int v1;                   // first disc row
int v2;                   // last disc row

constexpr double kPi = 3.141592653589793;
constexpr int kDefaultThreads = 2;

// malloc of sizeof(Type) times the counts; null when memory runs out or the size does
// not fit in a size_t.
template <class Type>
Type* Allocate(std::initializer_list<std::size_t> counts) {
  std::size_t bytes = sizeof(Type);
  for (const std::size_t count : counts) {
    if (!filter::MultiplySize(bytes, count, &bytes)) return nullptr;
  }
  return static_cast<Type*>(std::malloc(bytes));
}

// The number of workers: CBP_THREADS read as atoi reads it (leading white space, an
// optional sign, decimal digits up to the first other character, 0 without digits),
// except that a value beyond the range of int saturates to INT_MIN or INT_MAX.
int ThreadCount() {
  const char* text = std::getenv("CBP_THREADS");
  if (text == nullptr) return kDefaultThreads;
  const long value = std::strtol(text, nullptr, 10);  // saturates at the long limits
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

double** InitCBP(int n, int m) {
  const std::size_t half = filter::HalfLength(static_cast<std::size_t>(n));
  const std::size_t length = 2 * half;

  K = ThreadCount();
  if (K < 1 || m < K) Error("bad number of CBP_THREADS.");

  const std::size_t k = static_cast<std::size_t>(K);
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t projections = static_cast<std::size_t>(m);
  if (!(T = Allocate<platform::ThreadSlot>({k}))) return nullptr;
  if (!(P = Allocate<double*>({projections}))) return nullptr;
  if (!(P[0] = Allocate<double>({projections, rows}))) return nullptr;
  if (!(E = Allocate<double>({length, 2}))) return nullptr;
  if (!(Z = Allocate<double*>({k}))) return nullptr;
  if (!(Z[0] = Allocate<double>({k, length, 2}))) return nullptr;
  if (!(G = Allocate<double>({length, 2}))) return nullptr;
  if (!(H0 = Allocate<int>({rows}))) return nullptr;
  if (!(dH = Allocate<int>({rows}))) return nullptr;
  if (!(F = Allocate<double**>({k}))) return nullptr;
  if (!(F[0] = Allocate<double*>({k, rows}))) return nullptr;
  if (!(F[0][0] = Allocate<double>({k, rows, rows}))) return nullptr;

  for (int j = 1; j < m; ++j) P[j] = P[0] + static_cast<std::size_t>(j) * rows;
  for (int r = 1; r < n; ++r) F[0][r] = F[0][0] + static_cast<std::size_t>(r) * rows;
  for (int w = 1; w < K; ++w) {
    Z[w] = Z[w - 1] + 2 * length;
    F[w] = F[w - 1] + n;
    for (int r = 0; r < n; ++r) F[w][r] = F[w - 1][r] + rows * rows;
  }

  // Worker 0's FFT buffer serves as the scratch array of the spectrum.
  filter::BuildSpectrum(half, E, Z[0], G);
  N = n;
  M = m;
  return P;
}

double** CBP(double dr, double detector_offset, double start_angle) {
  double** const result = F[0];
  r0 = detector_offset;
  t0 = start_angle;
  L = filter::HalfLength(static_cast<std::size_t>(N));
  L2 = 2 * L;
  dt = kPi / M;
  dtq = dt / (static_cast<double>(L2) * dr);
  N12 = (N - 1) * 0.5;
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0, dH);
  v1 = disc.v1;
  v2 = disc.v2;

  if (K < 2) {
    CBP_thread(0);
    return result;
  }
  for (int i = 1; i < K; ++i) {
    if (!platform::StartThread(&T[i], CBP_thread, i)) Error("can not create CBP_thread.");
  }
  CBP_thread(0);
  // Join in worker order and add each finished image at once, while later workers may
  // still run: the result is ((image 0 + image 1) + image 2) + ..., the same for every
  // run with the same K.
  for (int j = 1; j < K; ++j) {
    if (!platform::WaitThread(&T[j])) Error("can not join CBP_thread.");
    if (!platform::ReleaseThread(&T[j])) Error("can not join CBP_thread.");
    for (int r = 0; r < N; ++r) {
      double* const sum = F[0][r];
      const double* const part = F[j][r];
      for (int c = 0; c < N; ++c) sum[c] += part[c];
    }
  }
  return result;
}

void TermCBP() {
  std::free(F[0][0]);
  std::free(F[0]);
  std::free(F);
  std::free(dH);
  std::free(H0);
  std::free(G);
  std::free(Z[0]);
  std::free(Z);
  std::free(E);
  std::free(P[0]);
  std::free(P);
  std::free(T);
}

int CBP_thread(int k) {
  double** const image = F[k];
  for (int v = 0; v < N; ++v) {
    for (int h = 0; h < N; ++h) image[v][h] = 0.0;
  }

  // The FFT buffer, 2L complex values; after the inverse transform the filtered
  // projection q[0 .. N] is compacted into the front of the same storage.
  double* const X = Z[k];
  double* const q = X;
  const std::size_t n = static_cast<std::size_t>(N);

  // 64-bit projection index: j + K must not overflow for M near INT_MAX.
  for (std::int64_t j = k; j < M; j += K) {
    // Zero-filled projection at positions L .. L+N-1.
    for (std::size_t i = 0; i < 2 * L; ++i) X[i] = 0.0;
    const double* const p = P[j];
    for (std::size_t i = 0; i < n; ++i) {
      X[2 * (L + i)] = p[i];
      X[2 * (L + i) + 1] = 0.0;
    }
    for (std::size_t i = 2 * (L + n); i < 2 * L2; ++i) X[i] = 0.0;

    filter::FFT(L2, E, X, filter::Direction::kForward);
    for (std::size_t i = 0; i < L2; ++i) {
      const double xr = X[2 * i], xi = X[2 * i + 1];
      const double gr = G[2 * i], gi = G[2 * i + 1];
      X[2 * i] = xr * gr - xi * gi;
      X[2 * i + 1] = xi * gr + xr * gi;
    }
    filter::FFT(L2, E, X, filter::Direction::kInverse);

    // Compact in ascending order: q[i] lies at or before the real part it is read from.
    for (std::size_t i = 0; i < n; ++i) q[i] = dtq * X[2 * i];
    q[n] = 0.0;  // the last sample interpolates against zero

    const double theta = t0 + static_cast<double>(j) * dt;
    const double s = std::sin(theta);
    const double c = std::cos(theta);

    // Detector position of pixel (v, h): (h - N12) c + (N12 - v) s - r0, carried by
    // additions: the row base b falls by s per row (empty rows included), the position
    // rises by c per column. Samples never enter it: it is finite for a finite t0 and an
    // admissible r0, and lies within 0 .. N-1 up to rounding, so the truncation is
    // defined and idx + 1 <= N.
    double b = N12 * (s - c) - v1 * s - r0;
    for (int v = v1; v <= v2; ++v, b -= s) {
      double* const row = image[v];
      const int end = H0[v] + dH[v];
      double pos = H0[v] * c + b;
      for (int h = H0[v]; h <= end; ++h, pos += c) {
        const int idx = static_cast<int>(pos);
        row[h] += q[idx] + (q[idx + 1] - q[idx]) * (pos - idx);
      }
    }
  }
  return 0;
}

namespace testing {

int WorkerCount() { return K; }

double** WorkerImage(int k) { return F[k]; }

}  // namespace testing

}  // namespace cbp_thread_nai
