#include "filter/spectrum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "filter/fft.hpp"
#include "filter/kernels.hpp"

namespace {

TEST(Kernels, Values) {
  struct Case {
    double (*kernel)(int);
    int n;
    double value;
  } const cases[] = {
      {filter::Chesler, 0, 0.07433940817883111},
      {filter::Chesler, 1, 0.011839408178831112},
      {filter::Chesler, -1, 0.011839408178831112},
      {filter::Chesler, 2, -0.028144773233982717},
      {filter::Chesler, -2, -0.028144773233982717},
      {filter::Chesler, 3, -0.005628954646796543},
      {filter::Chesler, 4, -0.0038276891598216494},
      {filter::Chesler, -4, -0.0038276891598216494},
      {filter::Chesler, -3, -0.005628954646796543},  // odd offsets below -1: -1/(2 pi^2 n^2)
      {filter::Chesler, -5, -0.0020264236728467556},
      {filter::Chesler, -7, -0.0010338896290034466},
      {filter::Ramachandran, 0, 0.25},
      {filter::Ramachandran, 2, 0.0},
      {filter::Ramachandran, -6, 0.0},
      {filter::Ramachandran, 1, -0.10132118364233778},
      {filter::Ramachandran, -1, -0.10132118364233778},
      {filter::Shepp, 0, 0.20264236728467555},
      {filter::Shepp, 1, -0.06754745576155852},
      {filter::Shepp, -1, -0.06754745576155852},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.kernel(c.n), c.value, 1e-17) << c.n;
  // Offsets whose squares leave the range of int.
  EXPECT_NEAR(filter::Chesler(65537), -1.0 / (2 * 9.869604401089358 * 65537.0 * 65537.0), 1e-25);
  EXPECT_LT(filter::Chesler(-100000), 0.0);
}

TEST(HalfLength, IsTheLeastPowerOfTwoNotBelowN) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1}, {2, 2}, {3, 4}, {32, 32}, {300, 512}, {512, 512}, {513, 1024}, {1024, 1024},
      {2048, 2048}, {4097, 8192}, {(std::size_t{1} << 40) + 1, std::size_t{1} << 41}};
  for (auto [N, L] : cases) EXPECT_EQ(filter::HalfLength(N), L) << N;
  EXPECT_EQ(filter::HalfLength(SIZE_MAX), 0u);
}

TEST(Spectrum, TwiddlesAndSpectrumForTwoSamples) {
  std::vector<double> E(8), scratch(8), G(8);
  filter::BuildSpectrum(2, E.data(), scratch.data(), G.data());
  const double g[] = {0.06987345130251062, -0.10248418141281383, 0.022515818587186168,
                      -0.10248418141281383};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(G[2 * k], g[k], 1e-16) << k;
    EXPECT_NEAR(G[2 * k + 1], 0.0, 1e-16) << k;
    EXPECT_EQ(E[2 * k], std::cos(k * (3.141592653589793 / 4)));
    EXPECT_EQ(E[2 * k + 1], std::sin(k * (3.141592653589793 / 4)));
  }
}

// Filters p through the spectrum as the engines do and returns the 2L complex results.
std::vector<double> Filter(const std::vector<double>& p, std::size_t L,
                           filter::Kernel kernel = filter::Kernel::kChesler) {
  std::vector<double> E(4 * L), Z(4 * L), G(4 * L);
  filter::BuildSpectrum(L, E.data(), Z.data(), G.data(), kernel);
  std::fill(Z.begin(), Z.end(), 0.0);
  for (std::size_t j = 0; j < p.size(); ++j) Z[2 * (L + j)] = p[j];
  filter::FFT(2 * L, E.data(), Z.data(), filter::Direction::kForward);
  for (std::size_t k = 0; k < 2 * L; ++k) {
    const double ar = Z[2 * k], ai = Z[2 * k + 1];
    Z[2 * k] = ar * G[2 * k] - ai * G[2 * k + 1];
    Z[2 * k + 1] = ai * G[2 * k] + ar * G[2 * k + 1];
  }
  filter::FFT(2 * L, E.data(), Z.data(), filter::Direction::kInverse);
  return Z;
}

constexpr filter::Kernel kKernels[] = {filter::Kernel::kChesler, filter::Kernel::kRamachandran,
                                       filter::Kernel::kShepp};

TEST(Spectrum, ImpulsesGiveTheKernelTimesTwoL) {
  for (const filter::Kernel kernel : kKernels) {
    SCOPED_TRACE(filter::KernelName(kernel));
    for (std::size_t N : {2u, 5u, 8u, 13u}) {
      for (std::size_t L : {filter::HalfLength(N), 2 * filter::HalfLength(N)}) {
        for (std::size_t j = 0; j < N; ++j) {
          std::vector<double> p(N, 0.0);
          p[j] = 1;
          const auto z = Filter(p, L, kernel);
          for (std::size_t i = 0; i < N; ++i) {
            const double want =
                2.0 * L * filter::KernelValue(kernel, static_cast<int>(i) - static_cast<int>(j));
            EXPECT_NEAR(z[2 * i], want, 1e-13) << N << " " << L << " " << i << " " << j;
            EXPECT_NEAR(z[2 * i + 1], 0.0, 1e-13);
          }
        }
      }
    }
  }
}

// The names users give in CBP_KERNEL and the kernel argument: exact lower-case names only.
TEST(Kernels, Names) {
  for (const filter::Kernel kernel : kKernels) {
    filter::Kernel found = filter::Kernel::kChesler;
    EXPECT_TRUE(filter::KernelFromName(filter::KernelName(kernel), &found));
    EXPECT_EQ(found, kernel);
  }
  EXPECT_STREQ(filter::KernelName(filter::Kernel::kRamachandran), "ramachandran");
  for (const char* bad : {"", "Shepp", "shepp ", " chesler", "ram-lak", "ramachandran\n"}) {
    filter::Kernel found = filter::Kernel::kShepp;
    EXPECT_FALSE(filter::KernelFromName(bad, &found)) << bad;
  }
  filter::Kernel found;
  EXPECT_FALSE(filter::KernelFromName(nullptr, &found));
}

TEST(Spectrum, FilterIdentityIsTheAperiodicConvolution) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> value(0, 1);
  for (std::size_t N : {300u, 512u, 513u}) {
    std::vector<double> p(N);
    for (double& x : p) x = value(rng);
    for (std::size_t L : {filter::HalfLength(N), 2 * filter::HalfLength(N)}) {
      const auto z = Filter(p, L);
      double worst = 0;
      for (std::size_t i = 0; i < N; ++i) {
        long double sum = 0;
        for (std::size_t j = 0; j < N; ++j) {
          sum += p[j] * filter::Chesler(static_cast<int>(i) - static_cast<int>(j));
        }
        worst = std::max(worst, std::fabs(z[2 * i] / (2.0 * L) - static_cast<double>(sum)));
        worst = std::max(worst, std::fabs(z[2 * i + 1] / (2.0 * L)));
      }
      EXPECT_LT(worst, 1e-13) << "N = " << N << ", L = " << L;
    }
  }
}

}  // namespace
