// Double back-projection of the threaded engine at N = 2048, M = 1440 (axis at the
// detector centre), per kernel level:
//
//   BM_Kernel/<level>      the back-projection alone, one worker: blocks of the engine's
//                          size at the angles of a whole run, into one image
//   BM_Engine/<level>/<K>  the whole reconstruction (CBP: filtering, back-projection,
//                          summation) with K workers
//
// Counters: GUPS, pixel updates (disc pixels x projections) per second of wall-clock
// time; GUPS_per_worker = GUPS / K; and GUPS_per_cpu_s, updates per second of the
// process's processor time, what a worker does per second that it runs, which holds
// on a machine that other work shares. Levels the processor lacks are skipped. The
// plain level is slow (seconds per iteration) and runs a single iteration.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "cbp_thread_nai/backproject.hpp"
#include "cbp_thread_nai/cbp_thread_nai.hpp"
#include "filter/cpu.hpp"
#include "filter/disc.hpp"

namespace {

using filter::KernelLevel;

constexpr int kN = 2048;
constexpr int kM = 1440;
constexpr double kR0 = -(kN - 1) / 2.0;

// Pixels of the disc for kN and kR0.
double DiscPixels(std::vector<int>* H0, std::vector<int>* dH, filter::Disc* disc) {
  H0->assign(kN, 0);
  dH->assign(kN, 0);
  *disc = filter::ReconstructionDisc(kN, kR0, H0->data(), dH->data());
  double pixels = 0;
  for (int v = disc->v1; v <= disc->v2; ++v) pixels += (*dH)[v] + 1;
  return pixels;
}

// Runs the benchmark at `level` or skips it; false when skipped.
bool UseLevel(benchmark::State& state, KernelLevel level) {
  if (filter::SupportedKernelLevel() < level) {
    state.SkipWithError("level not supported by this processor");
    return false;
  }
  filter::ForceKernelLevel(level);
  state.SetLabel(filter::KernelLevelName(level));
  return true;
}

// Processor time of the whole process, seconds.
double ProcessSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void SetRates(benchmark::State& state, double updates, int workers, double cpu_seconds) {
  state.counters["GUPS"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsRate);
  state.counters["GUPS_per_worker"] =
      benchmark::Counter(updates * 1e-9 / workers, benchmark::Counter::kIsRate);
  state.counters["GUPS_per_cpu_s"] = updates * 1e-9 / cpu_seconds;
}

void BM_Kernel(benchmark::State& state) {
  const KernelLevel level = static_cast<KernelLevel>(state.range(0));
  if (!UseLevel(state, level)) return;

  std::vector<int> H0, dH;
  filter::Disc disc;
  const double pixels = DiscPixels(&H0, &dH, &disc);
  std::vector<double> image(static_cast<std::size_t>(kN) * kN, 0.0);
  std::vector<double*> rows(kN);
  for (int v = 0; v < kN; ++v) rows[v] = image.data() + static_cast<std::size_t>(v) * kN;
  cbp_thread_nai::Target target;
  target.N = kN;
  target.N12 = disc.N12;
  target.r0 = kR0;
  target.v1 = disc.v1;
  target.v2 = disc.v2;
  target.H0 = H0.data();
  target.dH = dH.data();
  target.rows = rows.data();

  // Smooth filtered projections; the values do not change the speed.
  const std::size_t length = cbp_thread_nai::TableLength(kN);
  std::vector<double> storage(cbp_thread_nai::kBlock * length + 8, 0.0);
  double* tables = storage.data();
  while (reinterpret_cast<std::uintptr_t>(tables) % 64 != 0) ++tables;
  // Room for the pair tables that the AVX2 kernel builds, on a 64-byte line.
  const std::size_t pair_length = cbp_thread_nai::PairTableLength(kN);
  std::vector<double> pair_storage(cbp_thread_nai::kBlock * pair_length + 8);
  cbp_thread_nai::Block block;
  block.pairs = pair_storage.data();
  while (reinterpret_cast<std::uintptr_t>(block.pairs) % 64 != 0) ++block.pairs;
  block.count = cbp_thread_nai::kBlock;
  for (int j = 0; j < cbp_thread_nai::kBlock; ++j) {
    double* q = tables + j * length;
    for (int i = 0; i < kN; ++i) q[i] = std::sin(0.01 * i + j) * 1e-3;
    block.q[j] = q;
  }

  // Each iteration adds the next block of the run, so that the angles go round.
  const double dt = std::numbers::pi / kM;
  int first = 0;
  const double cpu_start = ProcessSeconds();
  for (auto _ : state) {
    for (int j = 0; j < block.count; ++j) {
      const double theta = (first + j) * dt;
      block.s[j] = std::sin(theta);
      block.c[j] = std::cos(theta);
      block.base[j] = cbp_thread_nai::RowBase(target, block.s[j], block.c[j]);
    }
    cbp_thread_nai::BackProjectBlock(target, block, level);
    first = (first + block.count) % kM;
    benchmark::ClobberMemory();
  }
  const double cpu_seconds = ProcessSeconds() - cpu_start;
  SetRates(state, pixels * block.count * static_cast<double>(state.iterations()), 1, cpu_seconds);
  filter::ForceKernelLevel(filter::SupportedKernelLevel());
}

void BM_Engine(benchmark::State& state) {
  const KernelLevel level = static_cast<KernelLevel>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  if (!UseLevel(state, level)) return;
  state.SetLabel(std::string(filter::KernelLevelName(level)) + ", K = " + std::to_string(workers));

  std::vector<int> H0, dH;
  filter::Disc disc;
  const double pixels = DiscPixels(&H0, &dH, &disc);

  setenv("CBP_THREADS", std::to_string(workers).c_str(), 1);
  double** P = cbp_thread_nai::InitCBP(kN, kM);
  if (P == nullptr) {
    state.SkipWithError("InitCBP failed");
    return;
  }
  std::mt19937_64 random(1);
  std::uniform_real_distribution<double> sample(0.0, 1.0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kN) * kM; ++i) P[0][i] = sample(random);

  const double cpu_start = ProcessSeconds();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cbp_thread_nai::CBP(1.0, kR0, 0.0));
    benchmark::ClobberMemory();
  }
  const double cpu_seconds = ProcessSeconds() - cpu_start;
  cbp_thread_nai::TermCBP();
  SetRates(state, pixels * kM * static_cast<double>(state.iterations()), workers, cpu_seconds);
  filter::ForceKernelLevel(filter::SupportedKernelLevel());
}

constexpr int kPlain = static_cast<int>(KernelLevel::kPlain);
constexpr int kAvx2 = static_cast<int>(KernelLevel::kAvx2);
constexpr int kAvx512 = static_cast<int>(KernelLevel::kAvx512);

BENCHMARK(BM_Kernel)->Arg(kPlain)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Kernel)->Arg(kAvx2)->Arg(kAvx512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Engine)
    ->Args({kPlain, 1})
    ->Args({kPlain, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Engine)
    ->Args({kAvx2, 1})
    ->Args({kAvx2, 2})
    ->Args({kAvx512, 1})
    ->Args({kAvx512, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
