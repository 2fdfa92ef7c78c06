// Speed of the fixed-point engine's parts at the size of a realistic scan, 2048 samples
// by 1440 projections, for every kernel level the processor supports:
//   BM_FFT            one transform of length 4096;
//   BM_Filter         pass 1 for one projection (load, forward FFT, spectrum, inverse FFT,
//                     store), the per-projection cost of filtering;
//   BM_BackProject    pass 2 over all projections (quantisation and back-projection);
//                     the counter GUPS is pixel updates (disc pixels x projections)
//                     per second on one core;
//   BM_CBP            a whole reconstruction, InitCBP to TermCBP.
// The sinogram is the analytic projection of a few ellipses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cbp_int/backproject.hpp"
#include "cbp_int/cbp_int.hpp"
#include "filter/cpu.hpp"
#include "filter/disc.hpp"
#include "filter/fft.hpp"
#include "filter/spectrum.hpp"

namespace {

using filter::KernelLevel;

constexpr int kN = 2048;
constexpr int kM = 1440;
constexpr double kPi = 3.141592653589793;

// Projections of four uniform ellipses (centre x, y; semi-axes a, b; rotation; density)
// at angles j pi / M, sampled at detector positions k - (N - 1) / 2.
std::vector<float> Sinogram(int N, int M) {
  struct Ellipse {
    double x, y, a, b, phi, density;
  };
  const double r = N / 2.0;
  const Ellipse ellipses[] = {{0, 0, 0.69 * r, 0.92 * r, 0, 1.0},
                              {0, -0.02 * r, 0.66 * r, 0.87 * r, 0, -0.8},
                              {0.22 * r, 0, 0.11 * r, 0.31 * r, -0.31, -0.2},
                              {-0.22 * r, 0.1 * r, 0.16 * r, 0.41 * r, 0.31, 0.3}};
  std::vector<float> s(static_cast<std::size_t>(N) * M);
  for (int j = 0; j < M; ++j) {
    const double t = j * kPi / M;
    for (int k = 0; k < N; ++k) {
      const double u = k - (N - 1) / 2.0;
      double sum = 0;
      for (const Ellipse& e : ellipses) {
        const double c = std::cos(t - e.phi), sn = std::sin(t - e.phi);
        const double a2 = e.a * e.a * c * c + e.b * e.b * sn * sn;
        const double d = u - (e.x * std::cos(t) + e.y * std::sin(t));
        if (d * d < a2) sum += e.density * 2 * e.a * e.b * std::sqrt(a2 - d * d) / a2;
      }
      s[static_cast<std::size_t>(j) * N + k] = static_cast<float>(sum);
    }
  }
  return s;
}

const std::vector<float>& TheSinogram() {
  static const std::vector<float> sinogram = Sinogram(kN, kM);
  return sinogram;
}

// Runs the benchmark at `level`, or skips it when the processor lacks it.
bool UseLevel(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (filter::ForceKernelLevel(level) != level) {
    state.SkipWithError("kernel level not supported by this processor");
    return false;
  }
  state.SetLabel(filter::KernelLevelName(level));
  return true;
}

void Levels(benchmark::internal::Benchmark* b) {
  b->Arg(static_cast<int>(KernelLevel::kPlain));
  b->Arg(static_cast<int>(KernelLevel::kAvx2));
  b->Arg(static_cast<int>(KernelLevel::kAvx512));
}

struct Spectrum {
  std::size_t L = filter::HalfLength(kN);
  std::vector<double> E = std::vector<double>(4 * L), Z = std::vector<double>(4 * L),
                      G = std::vector<double>(4 * L);
  Spectrum() { filter::BuildSpectrum(L, E.data(), Z.data(), G.data()); }
};

void BM_FFT(benchmark::State& state) {
  if (!UseLevel(state)) return;
  Spectrum s;
  std::vector<double> z(s.G);
  for (auto _ : state) {
    filter::FFT(2 * s.L, s.E.data(), z.data(), filter::Direction::kForward);
    filter::FFT(2 * s.L, s.E.data(), z.data(), filter::Direction::kInverse);
    for (std::size_t k = 0; k < 2; ++k) z[k] *= 1.0 / 16777216;  // keep the values bounded
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_FFT)->Apply(Levels);

void BM_Filter(benchmark::State& state) {
  if (!UseLevel(state)) return;
  const auto level = static_cast<KernelLevel>(state.range(0));
  Spectrum s;
  const std::vector<float>& sinogram = TheSinogram();
  std::vector<float> q(kN);
  float V = 0;
  int j = 0;
  for (auto _ : state) {
    const float* p = sinogram.data() + static_cast<std::size_t>(j) * kN;
    cbp_int::LoadProjection(p, kN, s.L, s.Z.data(), level);
    filter::FFT(2 * s.L, s.E.data(), s.Z.data(), filter::Direction::kForward);
    cbp_int::MultiplySpectrum(s.G.data(), 2 * s.L, s.Z.data(), level);
    filter::FFT(2 * s.L, s.E.data(), s.Z.data(), filter::Direction::kInverse);
    V = cbp_int::StoreFiltered(s.Z.data(), kN, V, q.data(), level);
    j = (j + 1) % kM;
  }
  benchmark::DoNotOptimize(V);
  state.SetItemsProcessed(state.iterations());  // projections
}
BENCHMARK(BM_Filter)->Apply(Levels);

// The state at the start of pass 2: the filtered sinogram, its peak, the angles and the
// disc of a centred axis.
struct Pass2 {
  std::vector<float> Q;
  std::vector<float> work;  // Q, quantised in place by each run
  double A = 0;
  std::vector<std::int32_t> s18, c18, H0, dH;
  std::vector<std::int32_t> cells;
  std::vector<std::int32_t> q;
  std::int32_t* scratch;
  cbp_int::BackProjection bp;
  double updates = 0;

  Pass2()
      : Q(TheSinogram()), s18(kM), c18(kM), H0(kN), dH(kN), cells(kN * kN), q(kN + 2) {
    Spectrum s;
    const KernelLevel level = filter::ActiveKernelLevel();
    float V = 0;
    for (int j = 0; j < kM; ++j) {
      float* row = Q.data() + static_cast<std::size_t>(j) * kN;
      cbp_int::LoadProjection(row, kN, s.L, s.Z.data(), level);
      filter::FFT(2 * s.L, s.E.data(), s.Z.data(), filter::Direction::kForward);
      cbp_int::MultiplySpectrum(s.G.data(), 2 * s.L, s.Z.data(), level);
      filter::FFT(2 * s.L, s.E.data(), s.Z.data(), filter::Direction::kInverse);
      V = cbp_int::StoreFiltered(s.Z.data(), kN, V, row, level);
    }
    double t = 0;
    for (int j = 0; j < kM; ++j, t += kPi / kM) {
      s18[j] = static_cast<std::int32_t>(std::floor(std::sin(t) * 262144.0 + 0.5));
      c18[j] = static_cast<std::int32_t>(std::floor(std::cos(t) * 262144.0 + 0.5));
    }
    const double r0 = -(kN - 1) / 2.0;
    const filter::Disc disc = filter::ReconstructionDisc(kN, r0, H0.data(), dH.data());
    for (int i = disc.v1; i <= disc.v2; ++i) updates += static_cast<double>(dH[i] + 1) * kM;
    scratch = static_cast<std::int32_t*>(
        std::aligned_alloc(64, (cbp_int::ScratchBytes(kN) + 63) / 64 * 64));
    bp.N = kN;
    bp.M = kM;
    A = 1.0 / V * 1024.0;
    bp.s18 = s18.data();
    bp.c18 = c18.data();
    bp.o18 = static_cast<std::int64_t>(std::floor((r0 - 1) * 262144.0 + 0.5));
    bp.v1 = disc.v1;
    bp.v2 = disc.v2;
    bp.H0 = H0.data();
    bp.dH = dH.data();
    bp.cells = cells.data();
    bp.q = q.data();
    bp.scratch = scratch;
  }
  ~Pass2() { std::free(scratch); }
};

void BM_BackProject(benchmark::State& state) {
  if (!UseLevel(state)) return;
  const auto level = static_cast<KernelLevel>(state.range(0));
  Pass2 pass;
  for (auto _ : state) {
    state.PauseTiming();  // fresh accumulators: a sum over many runs would overflow
    std::fill(pass.cells.begin(), pass.cells.end(), 0);
    pass.work = pass.Q;
    state.ResumeTiming();
    pass.bp.quantised = cbp_int::QuantiseInPlace(pass.work.data(), pass.work.size(), pass.A, level);
    cbp_int::BackProject(pass.bp, level);
    benchmark::ClobberMemory();
  }
  state.counters["GUPS"] = benchmark::Counter(
      pass.updates * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BackProject)->Apply(Levels)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CBP(benchmark::State& state) {
  if (!UseLevel(state)) return;
  const std::vector<float>& sinogram = TheSinogram();
  for (auto _ : state) {
    float** P = cbp_int::InitCBP(kN, kM);
    if (!P) {
      state.SkipWithError("out of memory");
      return;
    }
    for (int j = 0; j < kM; ++j) {
      for (int k = 0; k < kN; ++k) P[j][k] = sinogram[static_cast<std::size_t>(j) * kN + k];
    }
    float** F = cbp_int::CBP(1.0, -(kN - 1) / 2.0, 0.0);
    benchmark::DoNotOptimize(F[kN / 2][kN / 2]);
    cbp_int::TermCBP();
  }
}
BENCHMARK(BM_CBP)->Apply(Levels)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
