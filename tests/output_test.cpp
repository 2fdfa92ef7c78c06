// Value range, description text and quantisation of the tomogram.
#include "driver/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "parts_runners.hpp"

namespace {

using driver::Description;
using driver::MakeWindow;
using driver::OffsetText;
using driver::ValueRange;
using filter::KernelLevel;

constexpr KernelLevel kLevels[] = {KernelLevel::kPlain, KernelLevel::kAvx2, KernelLevel::kAvx512};

TEST(Output, OffsetTextKeepsOnlySignificantDigits) {
  const struct {
    double dr, r0;
    const char* text;
  } cases[] = {
      {0.5, -255.5, "-127.75"}, {2, -100, "-200"},   {5e-1, -255.5, "-127.75"},
      {1, -1.5, "-1.5"},        {0.25, -3, "-0.75"},   {1, -1e-30, "-0"},
      // Micrometre pixels in metres: digits well past the sixth decimal.
      {1e-6, -255.5, "-0.0002555"}, {1e-6, -1023.25, "-0.00102325"},
  };
  for (const auto& c : cases) EXPECT_EQ(OffsetText(c.dr, c.r0), c.text) << c.dr << " " << c.r0;
  // Beyond any fixed buffer: composed whole.
  const std::string huge = OffsetText(1e200, -1e10);
  EXPECT_GT(huge.size(), 210u);
  EXPECT_EQ(huge.find('.'), std::string::npos);
  EXPECT_EQ(huge[0], '-');
}

TEST(Output, DescriptionLines) {
  const ValueRange range{-0.5, 2.25};
  EXPECT_EQ(Description("0.5", "-127.75", 360, "90", range, nullptr, nullptr),
            "0.5\t-127.75\n360\t90\n-0.500000\t2.250000");
  EXPECT_EQ(Description("5e-1", "-127.75", 360, "0", range, "-1e-3", "0.001"),
            "5e-1\t-127.75\n360\t0\n-0.500000\t2.250000\n-1e-3\t0.001");
  // Argument texts of any length go in whole.
  const std::string long_text(100000, '7');
  EXPECT_EQ(Description(long_text.c_str(), "-1", 1, long_text.c_str(), {0, 0}, nullptr, nullptr)
                .size(),
            2 * long_text.size() + std::strlen("\t-1\n1\t\n0.000000\t0.000000"));
}

TEST(Output, ValueRangeStartsAtTheFirstSampleAndSkipsNaN) {
  std::vector<double> a = {0, -0.5, NAN, 2.25, 1, NAN, -0.25, 0, 2};
  std::vector<double*> rows = {a.data(), a.data() + 3, a.data() + 6};
  const ValueRange r = driver::FindValueRange(rows.data(), 3);
  EXPECT_EQ(r.min, -0.5);
  EXPECT_EQ(r.max, 2.25);
  std::vector<float> c(4, 3.0f);
  std::vector<float*> crows = {c.data(), c.data() + 2};
  EXPECT_EQ(driver::FindValueRange(crows.data(), 2).max, 3.0);
}

// Quantises one row of samples in place and returns the levels.
std::vector<std::uint16_t> Levels(std::vector<double> samples, const driver::Window& w,
                                  std::uint16_t maxval) {
  const int n = static_cast<int>(samples.size());
  std::vector<double*> rows(n);
  std::vector<std::vector<double>> storage(n, samples);
  for (int r = 0; r < n; ++r) rows[r] = storage[r].data();
  driver::Quantise(rows.data(), n, w, maxval);
  std::vector<std::uint16_t> levels(n);
  std::memcpy(levels.data(), storage[0].data(), n * sizeof(std::uint16_t));
  return levels;
}

TEST(Output, Windows) {
  const ValueRange range{-1, 3};
  const struct {
    const char* name;
    driver::Window window;
    std::uint16_t maxval;
    std::vector<double> samples;
    std::vector<std::uint16_t> levels;
  } cases[] = {
      {"1 bit over the range", MakeWindow(false, 0, 0, range, 1), 1,
       {-1, 0.99, 1, 3}, {0, 0, 1, 1}},
      {"16 bits over the range", MakeWindow(false, 0, 0, range, 65535), 65535,
       {-1, 3, 1}, {0, 65535, 32768}},
      {"window 0, 0.001 at 8 bits", MakeWindow(true, 0, 0.001, range, 255), 255,
       {0.1234, 0.3, -0.0006, -0.0004, 0.255, 0.2545}, {123, 255, 0, 0, 255, 255}},
      {"constant image", MakeWindow(false, 0, 0, {2, 2}, 255), 255, {2, 2}, {0, 0}},
      {"not a number", MakeWindow(false, 0, 0, range, 255), 255, {NAN, -NAN, 1}, {0, 0, 128}},
      {"infinities", MakeWindow(false, 0, 0, range, 255), 255, {INFINITY, -INFINITY}, {255, 0}},
      {"range of infinite extent", MakeWindow(false, 0, 0, {-INFINITY, INFINITY}, 255), 255,
       {0, 1e300, -INFINITY, INFINITY}, {0, 0, 0, 0}},
      {"step too fine for a double", MakeWindow(true, 0, 5e-324, range, 65535), 65535,
       {1e-300, -1, 0}, {65535, 0, 0}},
  };
  for (const KernelLevel level : kLevels) {
    SCOPED_TRACE(filter::KernelLevelName(filter::ForceKernelLevel(level)));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Levels(c.samples, c.window, c.maxval), c.levels);
    }
  }
  filter::ForceKernelLevel(filter::SupportedKernelLevel());
}

// Float and double images of sizes around the vector code's blocks of samples, with
// numbers, infinities and not-a-numbers, quantised in place at every kernel level: the
// levels of the plain loop, to the bit, whatever the window.
template <class Sample>
void CheckLevelsAtEveryKernelLevel() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> uniform(-2, 3);
  const Sample specials[] = {std::numeric_limits<Sample>::infinity(),
                             -std::numeric_limits<Sample>::infinity(),
                             std::numeric_limits<Sample>::quiet_NaN(), 0, -0.0, 1, -1, 2};
  const std::pair<driver::Window, std::uint16_t> windows[] = {
      {MakeWindow(false, 0, 0, {-1, 2}, 65535), 65535},
      {MakeWindow(false, 0, 0, {-1, 2}, 255), 255},
      {MakeWindow(true, 0.5, 0.001, {-1, 2}, 4095), 4095},
      {MakeWindow(false, 0, 0, {1, 1}, 255), 255}};
  for (const int n : {1, 7, 255, 256, 257, 520}) {
    std::vector<Sample> samples(static_cast<std::size_t>(n) * n);
    for (auto& x : samples) {
      x = rng() % 8 == 0 ? specials[rng() % 8] : static_cast<Sample>(uniform(rng));
    }
    for (const auto& [w, maxval] : windows) {
      std::vector<std::vector<Sample>> results;
      for (const KernelLevel level : kLevels) {
        filter::ForceKernelLevel(level);
        std::vector<Sample> image = samples;
        std::vector<Sample*> rows;
        for (int r = 0; r < n; ++r) rows.push_back(image.data() + static_cast<std::size_t>(r) * n);
        driver::Quantise(rows.data(), n, w, maxval);
        results.push_back(image);
      }
      filter::ForceKernelLevel(filter::SupportedKernelLevel());
      for (std::size_t k = 1; k < results.size(); ++k) {
        EXPECT_EQ(std::memcmp(results[k].data(), results[0].data(), results[0].size() * sizeof(Sample)), 0)
            << n << " x " << n << ", level " << k;
      }
    }
  }
}

TEST(Output, QuantisationIsTheSameAtEveryKernelLevel) {
  CheckLevelsAtEveryKernelLevel<float>();
  CheckLevelsAtEveryKernelLevel<double>();
}

TEST(Output, QuantisationRewritesFloatRowsInPlace) {
  std::vector<float> image = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float*> rows = {image.data(), image.data() + 3, image.data() + 6};
  driver::Quantise(rows.data(), 3, MakeWindow(false, 0, 0, {0, 8}, 8), 8);
  for (int r = 0; r < 3; ++r) {
    std::uint16_t levels[3];
    std::memcpy(levels, rows[r], sizeof levels);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(levels[i], 3 * r + i);
  }
}

using testing_support::Backwards;
using testing_support::OnThreads;

template <class Sample>
bool SameBits(Sample a, Sample b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The range found in parts is the single scan's to the bit, whatever the image holds:
// ties of -0 and +0 (the first one found is kept), NaN as the first sample or filling
// whole bands, infinities; with more parts than rows, some bands are empty.
template <class Sample>
void CheckRangesInParts() {
  const Sample palette[] = {std::numeric_limits<Sample>::quiet_NaN(), Sample(-0.0), Sample(0.0),
                            Sample(1.5), Sample(-2), Sample(3),
                            std::numeric_limits<Sample>::infinity(),
                            -std::numeric_limits<Sample>::infinity()};
  const sif::Parts runners[] = {{2, OnThreads}, {3, OnThreads}, {5, Backwards},
                                {40, Backwards}};
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const int N = 1 + static_cast<int>(rng() % 9);
    const int kinds = 2 + static_cast<int>(rng() % 7);  // a few values per image: many ties
    std::vector<Sample> image(static_cast<std::size_t>(N) * N);
    for (Sample& x : image) x = palette[rng() % kinds];
    std::vector<Sample*> rows(N);
    for (int r = 0; r < N; ++r) rows[r] = image.data() + static_cast<std::size_t>(r) * N;
    const ValueRange expected = driver::FindValueRange(rows.data(), N);
    for (const sif::Parts& parts : runners) {
      const ValueRange got = driver::FindValueRange(rows.data(), N, parts);
      ASSERT_TRUE(SameBits(got.min, expected.min) && SameBits(got.max, expected.max))
          << "trial " << trial << ", N = " << N << ", " << parts.count << " parts: got "
          << got.min << " " << got.max << ", expected " << expected.min << " " << expected.max;
    }
  }
}

TEST(Output, ValueRangeInPartsIsTheSingleScans) {
  CheckRangesInParts<double>();
  CheckRangesInParts<float>();
}

TEST(Output, QuantisationInPartsIsTheSinglePass) {
  const int N = 37;
  std::mt19937 rng(3);
  std::vector<double> image(N * N);
  for (double& x : image) x = static_cast<double>(rng() % 2000) / 1000 - 0.5;
  image[5] = std::nan("");
  const driver::Window window = MakeWindow(true, -0.25, 0.001, {}, 1023);
  std::vector<double> expected = image;
  std::vector<double*> rows(N);
  for (int r = 0; r < N; ++r) rows[r] = expected.data() + r * N;
  driver::Quantise(rows.data(), N, window, 1023);
  for (const sif::Parts& parts : {sif::Parts{2, OnThreads}, sif::Parts{40, Backwards}}) {
    std::vector<double> got = image;
    for (int r = 0; r < N; ++r) rows[r] = got.data() + r * N;
    driver::Quantise(rows.data(), N, window, 1023, parts);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
        << parts.count << " parts";
  }
}

}  // namespace
