#include "cbp_thread_nai/cbp_thread_nai.hpp"

#include <gtest/gtest.h>

#include "threads_variable.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter/disc.hpp"
#include "filter/kernels.hpp"
#include "platform/thread.hpp"

// Heap calls made by code linked into this program (the engine, the filter, the thread
// layer) are routed through these counters by the linker (--wrap, see CMakeLists.txt).
namespace {
std::atomic<long> malloc_calls{0};
std::atomic<long> new_calls{0};
}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);

void* __wrap_malloc(std::size_t size) {
  malloc_calls.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  malloc_calls.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
  malloc_calls.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(block, size);
}
void* __wrap__Znwm(std::size_t size) {
  new_calls.fetch_add(1, std::memory_order_relaxed);
  return __real__Znwm(size);
}
void* __wrap__Znam(std::size_t size) {
  new_calls.fetch_add(1, std::memory_order_relaxed);
  return __real__Znam(size);
}
}

namespace {

using cbp_thread_nai::CBP;
using cbp_thread_nai::InitCBP;
using cbp_thread_nai::TermCBP;

constexpr double kPi = 3.141592653589793;

using testing_support::ThreadsVariable;

struct Geometry {
  int N;
  int M;
  double dr;
  double r0;
  double t0;
  filter::Kernel kernel = filter::Kernel::kChesler;
};

std::vector<double> RandomSinogram(int N, int M, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> sample(-1.0, 2.0);
  std::vector<double> sinogram(static_cast<std::size_t>(N) * M);
  for (double& x : sinogram) x = sample(random);
  return sinogram;
}

// The worker images of one run, each N x N row by row; images[0] is the result.
using Images = std::vector<std::vector<double>>;

// Runs InitCBP, fills the projections with one block copy, runs CBP and collects every
// worker image before TermCBP.
Images Reconstruct(const Geometry& g, const std::vector<double>& sinogram, const char* threads) {
  ThreadsVariable variable(threads);
  double** P = InitCBP(g.N, g.M, g.kernel);
  if (P == nullptr) {
    ADD_FAILURE() << "InitCBP failed";
    return {};
  }
  for (int j = 0; j < g.M; ++j) EXPECT_EQ(P[j], P[0] + static_cast<std::size_t>(j) * g.N);
  std::copy(sinogram.begin(), sinogram.end(), P[0]);
  double** result = CBP(g.dr, g.r0, g.t0);
  EXPECT_EQ(result, cbp_thread_nai::testing::WorkerImage(0));
  Images images(cbp_thread_nai::testing::WorkerCount());
  for (std::size_t k = 0; k < images.size(); ++k) {
    double** rows = cbp_thread_nai::testing::WorkerImage(static_cast<int>(k));
    for (int v = 0; v < g.N; ++v) images[k].insert(images[k].end(), rows[v], rows[v] + g.N);
  }
  TermCBP();
  return images;
}

double MaxMagnitude(const std::vector<double>& image) {
  double peak = 0;
  for (double x : image) peak = std::max(peak, std::fabs(x));
  return peak;
}

// Which pixels the disc holds.
std::vector<bool> DiscMask(int N, double r0) {
  std::vector<int> H0(N), dH(N);
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0.data(), dH.data());
  std::vector<bool> inside(static_cast<std::size_t>(N) * N, false);
  for (int v = disc.v1; v <= disc.v2; ++v) {
    for (int h = H0[v]; h <= H0[v] + dH[v]; ++h) inside[static_cast<std::size_t>(v) * N + h] = true;
  }
  return inside;
}

// The tomogram straight from its definition: at each disc pixel, dt / dr times the sum
// over the projections of the aperiodic convolution with the kernel, linearly
// interpolated at the pixel's detector position (0 beyond the last sample); 0 outside.
std::vector<double> DirectReconstruction(const Geometry& g, const std::vector<double>& sinogram) {
  const int N = g.N;
  const double dt = kPi / g.M;
  const double N12 = (N - 1) * 0.5;
  const std::vector<bool> inside = DiscMask(N, g.r0);
  std::vector<double> image(static_cast<std::size_t>(N) * N, 0.0);
  std::vector<double> q(N + 1, 0.0);
  for (int j = 0; j < g.M; ++j) {
    const double* p = &sinogram[static_cast<std::size_t>(j) * N];
    for (int m = 0; m < N; ++m) {
      double sum = 0;
      for (int i = 0; i < N; ++i) sum += p[i] * filter::KernelValue(g.kernel, m - i);
      q[m] = sum;
    }
    const double theta = g.t0 + j * dt;
    for (int v = 0; v < N; ++v) {
      for (int h = 0; h < N; ++h) {
        if (!inside[static_cast<std::size_t>(v) * N + h]) continue;
        const double pos = (h - N12) * std::cos(theta) + (N12 - v) * std::sin(theta) - g.r0;
        const int idx = static_cast<int>(pos);  // pos > -1 inside the disc
        const double value = q[idx] + (q[idx + 1] - q[idx]) * (pos - idx);
        image[static_cast<std::size_t>(v) * N + h] += dt / g.dr * value;
      }
    }
  }
  return image;
}

// Death tests re-execute the test program rather than fork it: a forked child of a
// process that has run threads must not start threads of its own (ThreadSanitizer
// refuses it), and the engine's death paths do.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Engine, ThreadCountComesFromTheVariable) {
  struct Case {
    const char* value;  // null: unset
    int M;
    int workers;  // 0: the run ends with the message
  };
  const Case cases[] = {
      {nullptr, 10, 2},
      {nullptr, 1, 0},
      {"1", 1, 1},
      {"0", 10, 0},
      {"-3", 10, 0},
      {"many", 10, 0},
      {"", 10, 0},
      {"4x", 10, 4},
      {" \t+3", 10, 3},
      {"5", 5, 5},
      {"6", 5, 0},
      {"1000000000000", 10, 0},
      {"-1000000000000", 10, 0},
      {"4294967297", 10, 0},  // 2^32 + 1: a cut to 32 bits would give 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("CBP_THREADS=\"") + c.value + "\"" : "CBP_THREADS unset");
    SCOPED_TRACE("M = " + std::to_string(c.M));
    ThreadsVariable variable(c.value);
    if (c.workers == 0) {
      EXPECT_EXIT(InitCBP(8, c.M), ::testing::ExitedWithCode(1),
                  "^bad number of CBP_THREADS\\.\n$");
    } else {
      ASSERT_NE(InitCBP(8, c.M), nullptr);
      EXPECT_EQ(cbp_thread_nai::testing::WorkerCount(), c.workers);
      TermCBP();
    }
  }
}

TEST_F(Engine, ThreadFailuresEndTheRun) {
  struct Case {
    platform::testing::Fault fault;
    const char* message;
  };
  const Case cases[] = {
      {platform::testing::Fault::kStart, "^can not create CBP_thread\\.\n$"},
      {platform::testing::Fault::kWait, "^can not join CBP_thread\\.\n$"},
      {platform::testing::Fault::kRelease, "^can not join CBP_thread\\.\n$"},
  };
  const Geometry g{8, 4, 1.0, -3.5, 0.0};
  const std::vector<double> sinogram = RandomSinogram(g.N, g.M, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ThreadsVariable variable("2");
    double** P = InitCBP(g.N, g.M);
    ASSERT_NE(P, nullptr);
    std::copy(sinogram.begin(), sinogram.end(), P[0]);
    platform::testing::SetFault(c.fault);
    EXPECT_EXIT(CBP(g.dr, g.r0, g.t0), ::testing::ExitedWithCode(1), c.message);
    platform::testing::SetFault(platform::testing::Fault::kNone);
    TermCBP();
  }
}

// Worker k takes projections k, k + K, ...: a sinogram with only projection j nonzero
// leaves a nonzero image with worker j % K alone, and the sum equals that image.
TEST_F(Engine, ProjectionsAreDealtOutInTurn) {
  struct Case {
    int M;
    const char* threads;
    int K;
  };
  for (const Case& c : {Case{10, "3", 3}, Case{4, "4", 4}}) {
    const Geometry g{12, c.M, 1.0, -5.5, 0.25};
    const std::vector<double> full = RandomSinogram(g.N, g.M, 2);
    for (int j = 0; j < c.M; ++j) {
      SCOPED_TRACE("M = " + std::to_string(c.M) + ", K = " + c.threads +
                   ", projection " + std::to_string(j));
      std::vector<double> sinogram(full.size(), 0.0);
      std::copy_n(full.begin() + static_cast<std::ptrdiff_t>(j) * g.N, g.N,
                  sinogram.begin() + static_cast<std::ptrdiff_t>(j) * g.N);
      const Images images = Reconstruct(g, sinogram, c.threads);
      ASSERT_EQ(images.size(), static_cast<std::size_t>(c.K));
      EXPECT_GT(MaxMagnitude(images[0]), 0.0);
      for (int k = 1; k < c.K; ++k) {
        if (k == j % c.K) {
          EXPECT_EQ(images[k], images[0]) << "worker " << k;
        } else {
          EXPECT_EQ(MaxMagnitude(images[k]), 0.0) << "worker " << k;
        }
      }
    }
  }
}

// The result is ((image 0 + image 1) + image 2), added in worker order. Image 0 is
// obtained alone by a run on worker 0's projections only; images 1 and 2 survive in
// their workers' buffers.
TEST_F(Engine, ImagesAreSummedInWorkerOrder) {
  const Geometry g{16, 10, 0.8, -7.25, 1.0};
  const std::vector<double> full = RandomSinogram(g.N, g.M, 3);
  std::vector<double> share0(full.size(), 0.0);
  for (int j = 0; j < g.M; j += 3) {
    std::copy_n(full.begin() + static_cast<std::ptrdiff_t>(j) * g.N, g.N,
                share0.begin() + static_cast<std::ptrdiff_t>(j) * g.N);
  }
  const std::vector<double> image0 = Reconstruct(g, share0, "3")[0];
  const Images images = Reconstruct(g, full, "3");
  ASSERT_EQ(images.size(), 3u);
  std::vector<double> expected(image0.size());
  for (std::size_t e = 0; e < expected.size(); ++e) {
    expected[e] = (image0[e] + images[1][e]) + images[2][e];
  }
  EXPECT_EQ(images[0], expected);
}

// Against the direct evaluation, over geometries that cover a centred axis with
// integer positions at t0 = 0 (the last sample read against the zero past it), N equal
// to its power of two, odd N, an off-centre axis, and N = 2 with an empty disc.
TEST_F(Engine, MatchesDirectEvaluationAndLeavesOutsideZero) {
  const Geometry geometries[] = {
      {16, 8, 1.0, -7.5, 0.0},
      {24, 12, 0.7, -11.3, 0.3},
      {17, 9, 1.5, -5.2, -2.0},
      {20, 6, 0.5, -13.9, 4.0},
      {2, 3, 1.0, -0.5, 0.0},
      {24, 12, 0.7, -11.3, 0.3, filter::Kernel::kRamachandran},
      {17, 9, 1.5, -5.2, -2.0, filter::Kernel::kShepp},
  };
  for (const Geometry& g : geometries) {
    const std::vector<double> sinogram = RandomSinogram(g.N, g.M, static_cast<unsigned>(g.N));
    const std::vector<double> expected = DirectReconstruction(g, sinogram);
    const std::vector<bool> inside = DiscMask(g.N, g.r0);
    const double tolerance = 1e-12 * MaxMagnitude(expected);
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE("N = " + std::to_string(g.N) + ", r0 = " + std::to_string(g.r0) + ", K = " +
                   threads + ", " + filter::KernelName(g.kernel));
      const Images images = Reconstruct(g, sinogram, threads);
      ASSERT_FALSE(images.empty());
      for (std::size_t e = 0; e < expected.size(); ++e) {
        ASSERT_NEAR(images[0][e], expected[e], tolerance) << "pixel " << e;
      }
      for (std::size_t k = 0; k < images.size(); ++k) {
        for (std::size_t e = 0; e < inside.size(); ++e) {
          if (!inside[e]) {
            ASSERT_EQ(images[k][e], 0.0) << "worker " << k << ", pixel " << e;
          }
        }
      }
    }
  }
}

TEST_F(Engine, WorkerCountsAgreeAndRepeatExactly) {
  const Geometry g{32, 12, 0.9, -15.7, 0.1};
  const std::vector<double> sinogram = RandomSinogram(g.N, g.M, 4);
  const std::vector<double> one = Reconstruct(g, sinogram, "1")[0];
  const double tolerance = 1e-12 * MaxMagnitude(one);
  for (const char* threads : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(std::string("K = ") + threads);
    const std::vector<double> first = Reconstruct(g, sinogram, threads)[0];
    const std::vector<double> second = Reconstruct(g, sinogram, threads)[0];
    EXPECT_EQ(first, second);
    for (std::size_t e = 0; e < one.size(); ++e) {
      ASSERT_NEAR(first[e], one[e], tolerance) << "pixel " << e;
    }
  }
}

// A filtered sample that is not finite contributes nothing. One NaN or infinity spreads
// over its whole filtered projection, so the image is bit for bit that of the sinogram
// with those projections all zeros, for every worker count; the rest stays 0.
TEST_F(Engine, NonFiniteSamplesDropTheirProjections) {
  const Geometry g{12, 6, 1.0, -5.5, 0.0};
  const std::vector<double> clean = RandomSinogram(g.N, g.M, 5);
  std::vector<double> sinogram = clean, zeroed = clean;
  sinogram[2 * g.N + 4] = std::numeric_limits<double>::quiet_NaN();
  sinogram[5 * g.N + 7] = std::numeric_limits<double>::infinity();
  std::fill_n(zeroed.begin() + 2 * g.N, g.N, 0.0);
  std::fill_n(zeroed.begin() + 5 * g.N, g.N, 0.0);
  for (const char* threads : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("K = ") + threads);
    const std::vector<double> image = Reconstruct(g, sinogram, threads)[0];
    EXPECT_EQ(image, Reconstruct(g, zeroed, threads)[0]);
    const std::vector<bool> inside = DiscMask(g.N, g.r0);
    for (std::size_t e = 0; e < image.size(); ++e) {
      ASSERT_TRUE(std::isfinite(image[e])) << "pixel " << e;
      if (!inside[e]) {
        ASSERT_EQ(image[e], 0.0) << "pixel " << e;
      }
    }
  }
}

// CBP takes no memory of its own: no heap call at all with one worker, and with three
// only the start record that the thread library makes for each started thread.
TEST_F(Engine, ReconstructionAllocatesNothing) {
  const Geometry g{16, 9, 1.0, -7.5, 0.0};
  const std::vector<double> sinogram = RandomSinogram(g.N, g.M, 6);
  for (const int K : {1, 3}) {
    SCOPED_TRACE("K = " + std::to_string(K));
    ThreadsVariable variable(std::to_string(K).c_str());
    double** P = InitCBP(g.N, g.M);
    ASSERT_NE(P, nullptr);
    std::copy(sinogram.begin(), sinogram.end(), P[0]);
    const long mallocs = malloc_calls.load();
    const long news = new_calls.load();
    CBP(g.dr, g.r0, g.t0);
    EXPECT_EQ(malloc_calls.load() - mallocs, 0);
    EXPECT_LE(new_calls.load() - news, K - 1);
    TermCBP();
  }
  // The counters do see the engine: InitCBP allocates each of its 12 buffers.
  ThreadsVariable variable("1");
  const long mallocs = malloc_calls.load();
  ASSERT_NE(InitCBP(g.N, g.M), nullptr);
  EXPECT_EQ(malloc_calls.load() - mallocs, 12);
  TermCBP();
}

// The output stage's parts: each asked-for part runs once (at most K of them), part 0 on
// the calling thread and the others on threads of their own; when no thread can be
// started, all run on the calling thread; a thread that cannot be waited for ends the
// run.
struct PartLog {
  std::atomic<int> calls[3];
  std::thread::id where[3];
};

void LogPart(int part, void* context) {
  auto& log = *static_cast<PartLog*>(context);
  log.calls[part].fetch_add(1);
  log.where[part] = std::this_thread::get_id();
}

TEST_F(Engine, OutputPartsRunOnTheWorkersThreads) {
  const Geometry g{8, 4, 1.0, -3.5, 0.0};
  const std::vector<double> sinogram = RandomSinogram(g.N, g.M, 2);
  ThreadsVariable variable("3");
  double** P = InitCBP(g.N, g.M);
  ASSERT_NE(P, nullptr);
  std::copy(sinogram.begin(), sinogram.end(), P[0]);
  CBP(g.dr, g.r0, g.t0);
  ASSERT_EQ(cbp_thread_nai::PartCount(), 3);
  struct Case {
    int asked, runs;  // parts asked for, parts that run
    bool threads_fail;
  };
  for (const Case c : {Case{3, 3, false}, Case{2, 2, false}, Case{10, 3, false}, Case{0, 1, false},
                       Case{3, 3, true}}) {
    SCOPED_TRACE(std::to_string(c.asked) + " parts asked for" +
                 (c.threads_fail ? ", no thread can be started" : ""));
    PartLog log{};
    if (c.threads_fail) platform::testing::SetFault(platform::testing::Fault::kStart);
    cbp_thread_nai::RunParts(c.asked, LogPart, &log);
    platform::testing::SetFault(platform::testing::Fault::kNone);
    for (int part = 0; part < 3; ++part) {
      EXPECT_EQ(log.calls[part].load(), part < c.runs ? 1 : 0) << "part " << part;
      if (part < c.runs) {
        EXPECT_EQ(log.where[part] == std::this_thread::get_id(), part == 0 || c.threads_fail)
            << "part " << part;
      }
    }
  }
  PartLog log{};
  platform::testing::SetFault(platform::testing::Fault::kWait);
  EXPECT_EXIT(cbp_thread_nai::RunParts(3, LogPart, &log), ::testing::ExitedWithCode(1),
              "^can not join CBP_thread\\.\n$");
  platform::testing::SetFault(platform::testing::Fault::kNone);
  TermCBP();
}

}  // namespace
