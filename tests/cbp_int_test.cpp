// The fixed-point engine against a straightforward model of the same arithmetic: pass 1
// filters in double and keeps single precision, pass 2 quantises with one factor and
// back-projects with 18-bit fixed-point positions into exact 64-bit sums. The engine's
// image must equal the model's to the bit, whatever paths and widths it uses inside.
#include "cbp_int/cbp_int.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "filter/disc.hpp"
#include "filter/fft.hpp"
#include "filter/spectrum.hpp"

namespace {

constexpr double kPi = 3.141592653589793;

// Keeps the peak filtered magnitude, each quantised projection, the raw integer sums and the
// scaled image, so tests can inspect every stage.
struct Model {
  // Largest finite magnitude among the filtered samples; stays 0 when none is finite and nonzero.
  float V = 0;
  std::vector<std::vector<std::int32_t>> quantised;  // N + 2 elements, guards at both ends
  std::vector<std::int64_t> sums;                    // N x N exact accumulators
  std::vector<float> image;                          // N x N tomogram
};

// Pass 1 filters each projection through the spectrum G and records V. Pass 2 quantises with A =
// 1024 / V and sums interpolated values at 18-bit positions. Pass 3 scales the sums by B. If a
// position falls outside the quantised projection, it flags a test failure and returns early.
Model Reconstruct(const std::vector<float>& sinogram, int N, int M, double dr, double r0,
                  double t0, filter::Kernel kernel = filter::Kernel::kChesler) {
  Model model;
  const std::size_t L = filter::HalfLength(N);
  std::vector<double> E(4 * L), Z(4 * L), G(4 * L);
  filter::BuildSpectrum(L, E.data(), Z.data(), G.data(), kernel);
  std::vector<float> Q(sinogram.size());
  for (int j = 0; j < M; ++j) {
    std::fill(Z.begin(), Z.end(), 0.0);
    // Z holds 2L interleaved complex values. Sample k goes to the real part of element L + k, and
    // every other element is zero.
    for (int k = 0; k < N; ++k) Z[2 * (L + k)] = sinogram[static_cast<std::size_t>(j) * N + k];
    filter::FFT(2 * L, E.data(), Z.data(), filter::Direction::kForward);
    // Complex product of each bin with G: (ar + i ai)(gr + i gi).
    for (std::size_t k = 0; k < 2 * L; ++k) {
      const double ar = Z[2 * k], ai = Z[2 * k + 1];
      Z[2 * k] = ar * G[2 * k] - ai * G[2 * k + 1];
      Z[2 * k + 1] = ai * G[2 * k] + ar * G[2 * k + 1];
    }
    filter::FFT(2 * L, E.data(), Z.data(), filter::Direction::kInverse);
    for (int k = 0; k < N; ++k) {
      // Filtered values are the real parts of the first N elements, rounded to float before both V
      // and the quantisation use them.
      const float q = static_cast<float>(Z[2 * k]);
      Q[static_cast<std::size_t>(j) * N + k] = q;
      if (std::isfinite(q) && std::fabs(q) > model.V) model.V = std::fabs(q);
    }
  }
  // The largest finite filtered magnitude quantises to ±1024; when V is 0, every quantised value
  // is 0.
  const double A = model.V > 0 ? 1.0 / model.V * 1024.0 : 0.0;
  const double dt = kPi / M;
  std::vector<int> H0(N), dH(N);
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0.data(), dH.data());
  // Positions are measured from r0 - 1, so detector sample k lands at q[k + 1] and a position just
  // below sample 0 reads the zero guard q[0]. For r0 = -1.5, o18 = -2.5 x 2^18 = -655360.
  const std::int64_t o18 = static_cast<std::int64_t>(std::floor((r0 - 1) * 262144.0 + 0.5));
  model.sums.assign(static_cast<std::size_t>(N) * N, 0);
  double t = t0;
  for (int j = 0; j < M; ++j, t += dt) {
    // Guards at 0 and N + 1 stay zero, so interpolation toward either end ramps to zero.
    std::vector<std::int32_t> q(N + 2, 0);
    for (int k = 0; k < N; ++k) {
      const double x = A * Q[static_cast<std::size_t>(j) * N + k];
      // Non-finite products quantise to 0, which drops a projection that filtered to NaN or
      // infinity.
      q[k + 1] = std::isfinite(x) ? static_cast<std::int32_t>(std::floor(x + 0.5)) : 0;
    }
    const std::int64_t s18 = static_cast<std::int64_t>(std::floor(std::sin(t) * 262144.0 + 0.5));
    const std::int64_t c18 = static_cast<std::int64_t>(std::floor(std::cos(t) * 262144.0 + 0.5));
    // Position of pixel (v1, 0): (s18 - c18)(N - 1) / 2, with the +1 rounding the half, then moved
    // back v1 rows at -s18 each. Worked example, N = 4, t = 0: (-786432 + 1) / 2 = -393215 in C++
    // division, plus 655360 gives 262145.
    std::int64_t base = ((s18 - c18) * (N - 1) + 1) / 2 - disc.v1 * s18 - o18;
    for (int i = disc.v1; i <= disc.v2; ++i, base -= s18) {
      // Columns advance by c18 across row i, from H0[i] to H0[i] + dH[i].
      std::int64_t p = base + c18 * H0[i];
      for (int h = H0[i]; h <= H0[i] + dH[i]; ++h, p += c18) {
        // The integer part selects the sample pair; the top 9 fractional bits give a weight of
        // 0..511. Worked example, h = 1: p = 524289, so idx = 2, wt = 0, and the pixel reads q[2]
        // = 315.
        const std::int64_t idx = p >> 18, wt = (p >> 9) & 511;
        // idx may reach N but no further, so q[idx + 1] stays within the N + 2 elements.
        if (idx < 0 || idx > N) {
          ADD_FAILURE() << "position outside the integer projection";
          return model;
        }
        const std::int64_t a = q[idx], b = q[idx + 1];
        // Linear interpolation scaled by 512, exact in 64 bits: 512 a at wt = 0, approaching 512 b
        // as wt nears 512.
        model.sums[static_cast<std::size_t>(i) * N + h] += 512 * a + wt * (b - a);
      }
    }
    model.quantised.push_back(q);
  }
  // Undoes the 1024 / V quantisation and the 512 weight scale (2^19 together), applies dt / dr and
  // divides by 2L. In the worked example 2L = 8, so B = V pi / 8 x 2^-19.
  const double B = model.V * dt / (2.0 * L * dr) * std::ldexp(1.0, -19);
  model.image.reserve(model.sums.size());
  // Each pixel is scaled in double and rounded once to float.
  for (std::int64_t s : model.sums) model.image.push_back(static_cast<float>(static_cast<double>(s) * B));
  return model;
}

// Runs the engine on the same inputs and returns its image flattened row by row, or an empty
// vector when InitCBP fails.
std::vector<float> RunEngine(const std::vector<float>& sinogram, int N, int M, double dr,
                             double r0, double t0,
                             filter::Kernel kernel = filter::Kernel::kChesler) {
  float** P = cbp_int::InitCBP(N, M, kernel);
  EXPECT_NE(P, nullptr);
  if (P == nullptr) return {};
  for (int j = 0; j < M; ++j) {
    std::memcpy(P[j], sinogram.data() + static_cast<std::size_t>(j) * N, N * sizeof(float));
  }
  float** F = cbp_int::CBP(dr, r0, t0);
  std::vector<float> image;
  image.reserve(static_cast<std::size_t>(N) * N);
  // F[i] is image row i of N floats; flattening row-major matches the model's i * N + h indexing.
  for (int i = 0; i < N; ++i) image.insert(image.end(), F[i], F[i] + N);
  // The image is copied out before TermCBP ends the run.
  cbp_int::TermCBP();
  return image;
}

// Bitwise comparison: -0.0 and 0.0 differ, as do two NaNs of different payload.
void ExpectSameBits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  int wrong = 0;
  // Reports at most the first five mismatching pixels.
  for (std::size_t k = 0; k < got.size() && wrong < 5; ++k) {
    if (std::memcmp(&got[k], &want[k], sizeof(float)) != 0) {
      ADD_FAILURE() << "pixel " << k << ": " << got[k] << " != " << want[k];
      ++wrong;
    }
  }
}

std::vector<float> Random(int N, int M, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1, 3);
  std::vector<float> s(static_cast<std::size_t>(N) * M);
  for (float& x : s) x = value(rng);
  return s;
}

TEST(FixedPointEngine, WorkedExample) {
  const std::vector<float> sinogram = {1, 2, 3, 4};
  const Model model = Reconstruct(sinogram, 4, 1, 1, -1.5, 0);
  EXPECT_NEAR(model.V, 2.1676588, 1e-6);
  // Guards come first and last; the largest magnitude, at sample 3, quantises to exactly 1024.
  EXPECT_EQ(model.quantised[0], (std::vector<std::int32_t>{0, -34, 315, 1005, 1024, 0}));
  // Only rows 1 and 2, columns 1 and 2 gather anything: 161280 = 512 x 315 and 514560 = 512 x
  // 1005, both at weight 0.
  const std::vector<std::int64_t> sums = {0, 0, 0, 0, 0, 161280, 514560, 0,
                                          0, 161280, 514560, 0, 0, 0, 0, 0};
  EXPECT_EQ(model.sums, sums);
  const std::vector<float> image = RunEngine(sinogram, 4, 1, 1, -1.5, 0);
  ExpectSameBits(image, model.image);
  EXPECT_NEAR(image[5], 0.2618553, 1e-6);
  EXPECT_NEAR(image[6], 0.8354432, 1e-6);
  const double B = model.V * kPi / 8 * std::ldexp(1.0, -19);
  // Pixel 9 must be the exact product of its sum and B, rounded once to float.
  EXPECT_EQ(image[9], static_cast<float>(161280 * B));
}

TEST(FixedPointEngine, WorkedExampleAtQuarterTurn) {
  // s18 = 2^18, c18 = 0: row 1 reads sample 2 and row 2 sample 1, both columns, weight 0.
  const std::vector<float> sinogram = {1, 2, 3, 4};
  const Model model = Reconstruct(sinogram, 4, 1, 1, -1.5, kPi / 2);
  const std::vector<float> image = RunEngine(sinogram, 4, 1, 1, -1.5, kPi / 2);
  ExpectSameBits(image, model.image);
  EXPECT_EQ(model.sums[5], 512 * 1005);
  EXPECT_EQ(model.sums[6], 512 * 1005);
  EXPECT_EQ(model.sums[9], 512 * 315);
  EXPECT_EQ(model.sums[10], 512 * 315);
}

TEST(FixedPointEngine, MatchesTheModelBitForBit) {
  // Covers N from 2 upward, odd and even N, off-centre r0 and angles beyond one turn.
  const struct {
    int N, M;
    double dr, r0, t0;
  } cases[] = {
      {2, 3, 1, -0.5, 0},        {3, 1, 1, -1, 0.3},         {16, 7, 0.5, -7.5, 0},
      {17, 12, 2, -8, 1.0},      {33, 20, 1, -3.25, -0.7},   {64, 45, 0.1, -60.6, 2.5},
      {101, 30, 1, -50, 12.0},   {128, 100, 1, -63.5, 0},    {255, 17, 0.25, -0.75, 0.1},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N = " << c.N << ", M = " << c.M << ", r0 = " << c.r0);
    const auto sinogram = Random(c.N, c.M, seed++);
    ExpectSameBits(RunEngine(sinogram, c.N, c.M, c.dr, c.r0, c.t0),
                   Reconstruct(sinogram, c.N, c.M, c.dr, c.r0, c.t0).image);
  }
}

// The image is defined to the bit whichever kernel the spectrum is built from.
TEST(FixedPointEngine, EveryKernelMatchesTheModelBitForBit) {
  const struct {
    int N, M;
    double dr, r0, t0;
  } cases[] = {{16, 7, 0.5, -7.5, 0}, {33, 20, 1, -3.25, -0.7}, {100, 64, 1, -49.5, 0.2}};
  unsigned seed = 20;
  for (const filter::Kernel kernel : {filter::Kernel::kRamachandran, filter::Kernel::kShepp}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << filter::KernelName(kernel) << ", N = " << c.N);
      const auto sinogram = Random(c.N, c.M, seed++);
      const auto image = RunEngine(sinogram, c.N, c.M, c.dr, c.r0, c.t0, kernel);
      ExpectSameBits(image, Reconstruct(sinogram, c.N, c.M, c.dr, c.r0, c.t0, kernel).image);
      // A kernel that is not Chesler's gives another image.
      EXPECT_NE(image, RunEngine(sinogram, c.N, c.M, c.dr, c.r0, c.t0));
    }
  }
}

TEST(FixedPointEngine, PixelsOutsideTheDiscAreZero) {
  const int N = 40;
  const double r0 = -12.25;
  const auto image = RunEngine(Random(N, 25, 9), N, 25, 1, r0, 0.2);
  std::vector<int> H0(N), dH(N);
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0.data(), dH.data());
  int nonzero = 0;
  for (int i = 0; i < N; ++i) {
    for (int h = 0; h < N; ++h) {
      // Same membership test as the model's loops: rows v1..v2 and, in row i, columns H0[i] to
      // H0[i] + dH[i].
      const bool inside = i >= disc.v1 && i <= disc.v2 && h >= H0[i] && h <= H0[i] + dH[i];
      const float v = image[static_cast<std::size_t>(i) * N + h];
      if (!inside) {
        // Outside pixels must be +0.0; a -0.0 compares equal to zero but fails here.
        EXPECT_EQ(std::signbit(v), false);
        EXPECT_EQ(v, 0.0f) << i << " " << h;
      }
      nonzero += v != 0;
    }
  }
  // Requires some nonzero pixel, so an all-zero image cannot pass.
  EXPECT_GT(nonzero, 0);
}

TEST(FixedPointEngine, ScalingByAPowerOfTwoScalesExactly) {
  const int N = 50, M = 36;
  auto sinogram = Random(N, M, 4);
  const auto once = RunEngine(sinogram, N, M, 1, -24.5, 0);
  for (float& x : sinogram) x *= 8;
  const auto eight = RunEngine(sinogram, N, M, 1, -24.5, 0);
  // In the model's arithmetic, scaling by 8 scales every filtered value and V by exactly 8. A then
  // falls by 8, the quantised values and sums stay the same, and only B grows by 8.
  for (std::size_t k = 0; k < once.size(); ++k) ASSERT_EQ(eight[k], once[k] * 8) << k;
}

TEST(FixedPointEngine, ZeroSinogramGivesZeroTomogram) {
  const int N = 20, M = 9;
  // V is 0 here, so A is 0 and every quantised value and sum is 0.
  const auto image = RunEngine(std::vector<float>(N * M, 0.0f), N, M, 1, -9.5, 0);
  for (float v : image) ASSERT_EQ(v, 0.0f);
}

TEST(FixedPointEngine, NonFiniteSamplesAddNothing) {
  // A projection holding NaN or infinity filters to non-numbers; it contributes nothing,
  // and the other projections reconstruct as if it were all zeros.
  const int N = 24, M = 6;
  auto sinogram = Random(N, M, 5);
  auto zeroed = sinogram;
  for (int k = 0; k < N; ++k) zeroed[2 * N + k] = 0;
  sinogram[2 * N + 3] = NAN;
  sinogram[4 * N + 1] = INFINITY;
  for (int k = 0; k < N; ++k) zeroed[4 * N + k] = 0;
  const auto image = RunEngine(sinogram, N, M, 1, -11.5, 0);
  for (float v : image) ASSERT_TRUE(std::isfinite(v));
  ExpectSameBits(image, RunEngine(zeroed, N, M, 1, -11.5, 0));
}

TEST(FixedPointEngine, ManyProjectionsSumBeyondThirtyTwoBits) {
  // Every projection is an impulse at the centre sample, which filters to the peak, and
  // the centre pixel reads it with weight 0 at every angle: M x 2^19. 4095 projections
  // are the most that 32-bit accumulators hold; from 4096 on the sum needs more bits.
  const int N = 9;
  for (int M : {4095, 4096, 5000}) {
    SCOPED_TRACE(M);
    std::vector<float> sinogram(static_cast<std::size_t>(N) * M, 0.0f);
    for (int j = 0; j < M; ++j) sinogram[static_cast<std::size_t>(j) * N + 4] = 1;
    const Model model = Reconstruct(sinogram, N, M, 1, -4, 0);
    // Each of the M projections adds 512 x 1024 to the centre pixel.
    EXPECT_EQ(model.sums[4 * N + 4], std::int64_t{M} * 512 * 1024);
    const auto image = RunEngine(sinogram, N, M, 1, -4, 0);
    ExpectSameBits(image, model.image);
    EXPECT_GT(image[4 * N + 4], 0.0f);
  }
}

TEST(FixedPointEngine, LargeImagesBeyondThirtyTwoBitPositions) {
  // At 135 degrees the row-base product leaves 32 bits above N = 5793, and positions
  // themselves pass 2^31 from N = 8192 on.
  for (int N : {6000, 8200}) {
    SCOPED_TRACE(N);
    const int M = 2;
    const auto sinogram = Random(N, M, static_cast<unsigned>(N));
    // At 135 degrees, sine and cosine have opposite signs, so s18 - c18 in the row base is near
    // its largest.
    const double t0 = 3 * kPi / 4;
    ExpectSameBits(RunEngine(sinogram, N, M, 1, -(N - 1) / 2.0, t0),
                   Reconstruct(sinogram, N, M, 1, -(N - 1) / 2.0, t0).image);
  }
}

TEST(FixedPointEngine, ImpossibleSizesFailAllocation) {
  // Both requests must be refused with a null pointer.
  EXPECT_EQ(cbp_int::InitCBP(2000000000, 2000000000), nullptr);
  EXPECT_EQ(cbp_int::InitCBP(2147483647, 1), nullptr);
}

}  // namespace
