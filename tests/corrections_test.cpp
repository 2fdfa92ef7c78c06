// The corrections of a scan, stage by stage (zingers, dead pixels, flats and darks with
// the logarithm, the scan options), then through zarkun_sino on small raw scans with
// faults written into them: a dead column, a stuck one, a zinger, extreme samples; and
// zarkun_volume's scan input, which takes the same options through the same parser.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "scan/corrections.hpp"
#include "scan/options.hpp"
#include "scan/raw_scan.hpp"
#include "scan/scan.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::Result;
using testing_support::RunProgram;
using testing_support::TempDir;

Result Sino(const std::vector<std::string>& args) { return RunProgram(ZARKUN_SINO, args); }
Result Volume(const std::vector<std::string>& args) { return RunProgram(ZARKUN_VOLUME, args); }

// Deterministic noise in [-1, 1] for a sample index.
double Noise(std::uint64_t i) {
  i = (i + 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull;
  i ^= i >> 31;
  i *= 0x94d049bb133111ebull;
  i ^= i >> 29;
  return static_cast<double>(i >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

// A raw sinogram of counts about 5000 with noise of about 20 counts.
std::vector<double> NoisySinogram(std::int64_t M, std::int64_t N) {
  std::vector<double> s(static_cast<std::size_t>(M * N));
  for (std::int64_t j = 0; j < M; ++j) {
    for (std::int64_t k = 0; k < N; ++k) {
      s[j * N + k] = 5000 + 800 * std::sin(0.3 * k + 0.2 * j) + 35 * Noise(j * N + k);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// Stages.

TEST(Normalise, LineIntegralsAndBothEndsClamped) {
  // One projection of six pixels: dark 10, flats as given, raw samples as given.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> flat = {110, 110, 110, 10 + 0.0, 110, tiny};
  const std::vector<double> dark = {10, 10, 10, 10, 10, 0};
  std::vector<double> raw = {60, 110, 5, 50, 1e308, 1};
  std::vector<double> gain(6);
  scan::Gains(flat.data(), dark.data(), 6, gain.data());
  EXPECT_TRUE(std::isnan(gain[3]));  // flat equal to dark
  EXPECT_EQ(gain[0], 1.0 / 100);
  EXPECT_EQ(scan::LineIntegrals(raw.data(), 1, 6, dark.data(), gain.data()), 4);
  const double lo = -std::log(scan::kMinTransmission), hi = -std::log(scan::kMaxTransmission);
  EXPECT_EQ(raw[0], -std::log((60 - 10) * (1.0 / 100)));
  EXPECT_EQ(raw[1], 0.0);
  EXPECT_FALSE(std::signbit(raw[1]));  // +0 for a transmission of 1
  EXPECT_EQ(raw[2], lo);  // below the dark
  EXPECT_EQ(raw[3], lo);  // not a number
  EXPECT_EQ(raw[4], hi);  // a sample of 1e308
  EXPECT_EQ(raw[5], hi);  // a subnormal flat: an infinite gain
}

TEST(DeadPixels, FlatNotAboveDarkAndStuckColumnsButNotAirBesideTheObject) {
  // Columns 0-1: air, constant; 2-11 vary except 5 (stuck) and 8 (flat below dark);
  // 12-17: a long constant run (air), not stuck.
  constexpr std::int64_t M = 8, N = 18;
  std::vector<double> sino(M * N, 700), flat(N, 1000), dark(N, 100);
  for (std::int64_t j = 0; j < M; ++j) {
    for (std::int64_t k = 2; k < 12; ++k) sino[j * N + k] = 400 + 10 * j + k;
    sino[j * N + 5] = 333;
  }
  flat[8] = 90;
  std::vector<std::uint8_t> dead(N);
  EXPECT_EQ(scan::FindDeadPixels(flat.data(), dark.data(), sino.data(), M, N, dead.data()), 2);
  for (std::int64_t k = 0; k < N; ++k) EXPECT_EQ(dead[k], k == 5 || k == 8) << k;
  // Too few projections to tell stuck from still: only the flat counts.
  EXPECT_EQ(scan::FindDeadPixels(flat.data(), dark.data(), sino.data(), 7, N, dead.data()), 1);
  // A neighbour that changes at a few angles only (an object's edge without noise): the
  // constant column beside it is the scene, not a stuck pixel.
  for (std::int64_t j = 0; j < M; ++j) sino[j * N + 4] = j < 2 ? 500 : 501;
  EXPECT_EQ(scan::FindDeadPixels(flat.data(), dark.data(), sino.data(), M, N, dead.data()), 1);
}

TEST(DeadPixels, FilledFromTheNearestLiveNeighbours) {
  std::vector<double> v = {9, 1, 2, 9, 9, 8, 9};
  const std::vector<std::uint8_t> dead = {1, 0, 0, 1, 1, 0, 1};
  EXPECT_TRUE(scan::FillDeadPixels(v.data(), 7, dead.data()));
  EXPECT_EQ(v, (std::vector<double>{1, 1, 2, 4, 6, 8, 8}));
  std::vector<double> all = {3, 4};
  const std::vector<std::uint8_t> none_live = {1, 1};
  EXPECT_FALSE(scan::FillDeadPixels(all.data(), 2, none_live.data()));
  EXPECT_EQ(all, (std::vector<double>{3, 4}));
}

TEST(Zingers, OneBrightSampleFoundAndReplacedButNotNoiseOrAMovingLine) {
  constexpr std::int64_t M = 40, N = 30;
  std::vector<double> sino = NoisySinogram(M, N);
  // A thin bright line moving one column per projection, and a zinger at (17, 12); one
  // at the corner (0, 0) has fewer neighbours.
  for (std::int64_t j = 0; j < M; ++j) sino[j * N + (j % (N - 4)) + 2] += 3000;
  const double zinger_was = sino[17 * N + 22];
  sino[17 * N + 22] += 4000;
  sino[0] += 4000;
  const std::vector<double> read = sino;
  std::vector<std::int64_t> per(M);
  EXPECT_EQ(scan::Zingers(sino.data(), M, N, nullptr, nullptr, 10, false, per.data()), 2);
  EXPECT_EQ(sino, read);  // counted only
  EXPECT_EQ(per[17], 1);
  EXPECT_EQ(per[0], 1);
  EXPECT_EQ(scan::Zingers(sino.data(), M, N, nullptr, nullptr, 10, true, nullptr), 2);
  EXPECT_NEAR(sino[17 * N + 22], zinger_was, 150);
  for (std::size_t i = 0; i < sino.size(); ++i) {
    if (i != 17 * N + 22 && i != 0) {
      EXPECT_EQ(sino[i], read[i]) << i;
    }
  }
  // Noiseless smooth data: nothing.
  std::vector<double> smooth(M * N);
  for (std::int64_t i = 0; i < M * N; ++i) smooth[i] = 3000 + 1000 * std::sin(0.01 * i);
  EXPECT_EQ(scan::Zingers(smooth.data(), M, N, nullptr, nullptr, 10, true, nullptr), 0);
}

TEST(Zingers, MedianOfFramesLeavesOutOneBrightFrame) {
  // Four frames of three pixels: the median is the mean of the middle two.
  const std::vector<double> frames = {100, 200, 300,  102, 201, 9000,  98, 199, 301,
                                      101, 202, 299};
  std::vector<double> out(3);
  EXPECT_EQ(scan::MedianFrames(frames.data(), 4, 3, 10, out.data()), 1);
  EXPECT_EQ(out, (std::vector<double>{100.5, 200.5, 300.5}));
}

TEST(ScanOptions, SharedParserTakesGoodValuesAndRefusesBadOnes) {
  scan::Options o;
  EXPECT_TRUE(scan::ParseScanOption("--zingers", "7.5", &o));
  EXPECT_EQ(o.zingers, 7.5);
  EXPECT_TRUE(scan::ParseScanOption("--projections", "2:9", &o));
  EXPECT_EQ(o.first_projection, 2);
  EXPECT_EQ(o.last_projection, 9);
  EXPECT_TRUE(scan::ParseScanOption("--rings", "none", &o));
  EXPECT_TRUE(scan::ParseScanOption("--flat", "f.h5", &o));
  EXPECT_EQ(o.flat, "f.h5");
  EXPECT_FALSE(scan::ParseScanOption("--rows", "1:2", &o));
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"--zingers", "0"}, {"--zingers", "-3"}, {"--zingers", "x"}, {"--zingers", "nan"},
           {"--zingers", "1e400"}, {"--projections", "3:1"}, {"--projections", "-1:2"},
           {"--rings", "bogus"}}) {
    try {
      scan::ParseScanOption(name, value, &o);
      ADD_FAILURE() << name << " " << value << " was taken";
    } catch (const scan::Error& e) {
      EXPECT_NE(std::string(e.what()).find("bad " + name + " " + value), std::string::npos)
          << e.what();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Whole scans.

constexpr std::int64_t kM = 24, kRows = 3, kN = 20;
constexpr std::int64_t kDeadColumn = 6, kStuckColumn = 13, kZingerProjection = 9,
                       kZingerColumn = 10;

// Projections of a smooth object with noise; flats about 10000, darks about 100; column
// kDeadColumn's flat equals its dark, kStuckColumn reads 777 in every projection, and
// projection kZingerProjection has a zinger in row 1.
void FaultyImage(scan::Role role, std::int64_t index, double* image) {
  for (std::int64_t r = 0; r < kRows; ++r) {
    for (std::int64_t k = 0; k < kN; ++k) {
      const std::uint64_t i = static_cast<std::uint64_t>((index * kRows + r) * kN + k);
      double& v = image[r * kN + k];
      switch (role) {
        case scan::Role::kFlats: v = 10000 + 40 * Noise(i + 1000000); break;
        case scan::Role::kDarks: v = 100 + 3 * Noise(i + 2000000); break;
        default:
          v = 100 + 9900 * std::exp(-0.8 - 0.5 * std::sin(0.25 * k + 0.13 * index + r)) +
              40 * Noise(i);
      }
      if (k == kDeadColumn) v = 100;
      if (role == scan::Role::kProjections && k == kStuckColumn) v = 777;
      if (role == scan::Role::kProjections && index == kZingerProjection && r == 1 &&
          k == kZingerColumn) {
        v = 60000;
      }
    }
  }
}

std::vector<double> Samples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  const std::size_t newline = bytes.find('\n');
  std::vector<double> s((bytes.size() - newline - 1) / 8);
  std::memcpy(s.data(), bytes.data() + newline + 1, s.size() * 8);
  return s;
}

TEST(SinoCorrections, DeadColumnsInterpolatedZingerReplacedOneLineEach) {
  TempDir dir;
  scan::RawLayout l;
  l.rows = kRows;
  l.columns = kN;
  l.projections = kM;
  l.flats = 3;
  l.darks = 3;
  scan::WriteHdf5Scan(dir / "s.h5", l, FaultyImage);

  const Result counted = Sino({dir / "s.h5", dir / "a"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_NE(counted.out.find("dead pixels: 6 interpolated from their neighbours in the row "
                             "(columns 6, 13)\n"),
            std::string::npos)
      << counted.out;
  EXPECT_NE(counted.out.find("zingers: 1 found in the projections (0.0694% of the samples; "
                             "most in projection 9 (1)): replace them with --zingers 10\n"),
            std::string::npos)
      << counted.out;
  EXPECT_NE(counted.out.find("clamped samples (transmission not above 1e-6, or not a "
                             "number): 0\n"),
            std::string::npos)
      << counted.out;

  const Result fixed = Sino({dir / "s.h5", dir / "b", "--zingers", "10"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_NE(fixed.out.find("zingers: 1 replaced in the projections"), std::string::npos)
      << fixed.out;

  const std::vector<double> a = Samples(dir / "a/sino_0001.dat"),
                            b = Samples(dir / "b/sino_0001.dat");
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kM * kN));
  for (std::int64_t j = 0; j < kM; ++j) {
    const double* row = b.data() + j * kN;
    for (std::int64_t k : {kDeadColumn, kStuckColumn}) {
      // Between its neighbours, not the clamp's 13.8 nor the stuck reading.
      EXPECT_LE(row[k], std::max(row[k - 1], row[k + 1]) + 0.02) << j << " " << k;
      EXPECT_GE(row[k], std::min(row[k - 1], row[k + 1]) - 0.02) << j << " " << k;
    }
  }
  const std::int64_t z = kZingerProjection * kN + kZingerColumn;
  EXPECT_LT(a[z], -1.0);  // the zinger as read: far brighter than the flat
  EXPECT_GT(b[z], 0.2);   // replaced: an attenuation like its neighbours'
  EXPECT_NEAR(b[z], 0.5 * (b[z - 1] + b[z + 1]), 0.15);

  // --check finds the zinger left in and suggests the option; none once replaced.
  const Result check = Sino({"--check", dir / "a/sino_0001.dat", dir / "b/sino_0001.dat"});
  EXPECT_NE(check.out.find("  note: zingers: 1 samples far below their neighbours in one "
                           "projection; zarkun_sino --zingers 10 replaces them in the scan\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("zingers", check.out.find("b/sino_0001.dat")), std::string::npos)
      << check.out;

  // zarkun_volume reads the scan alike and says the same.
  // Projections are named by their number in the input.
  const Result v = Volume({"-j", "1", "--zingers", "10", "--projections", "2:23", dir / "s.h5",
                           "0.05", "-9.5", "0", "8", dir / "slices"});
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.err.find("zarkun_volume: dead pixels: 6 interpolated from their neighbours in "
                       "the row (columns 6, 13)\n"),
            std::string::npos)
      << v.err;
  EXPECT_NE(v.err.find("zarkun_volume: zingers: 1 replaced in the projections (0.0758% of "
                       "the samples; most in projection 9 (1)), 0 left out of the flats and "
                       "darks\n"),
            std::string::npos)
      << v.err;
}

TEST(SinoCorrections, ExtremeFloatSamplesGiveFiniteLineIntegrals) {
  TempDir dir;
  scan::RawLayout l;
  l.rows = 1;
  l.columns = 8;
  l.projections = 4;
  l.flats = 1;
  l.darks = 1;
  l.format = scan::SampleFormat::kF64;
  scan::WriteHdf5Scan(dir / "s.h5", l, [](scan::Role role, std::int64_t j, double* image) {
    for (int k = 0; k < 8; ++k) {
      image[k] = role == scan::Role::kFlats ? 1 : role == scan::Role::kDarks ? 0 : 0.5;
    }
    if (role == scan::Role::kFlats) image[3] = std::numeric_limits<double>::denorm_min();
    if (role == scan::Role::kProjections && j == 2) image[5] = 1e308;
  });
  const Result r = Sino({dir / "s.h5", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (double v : Samples(dir / "out/sino_0000.dat")) EXPECT_TRUE(std::isfinite(v)) << v;
  EXPECT_NE(r.out.find("not a number): 5\n"), std::string::npos) << r.out;
}

TEST(SinoCorrections, BadOptionsOneLineStatusOneBeforeAnyWorkInBothPrograms) {
  TempDir dir;
  for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
           {"--zingers", "0"}, {"--zingers", "many"}, {"--rings", "bogus"},
           {"--rings", "none:x=1"}, {"--projections", "4:2"}}) {
    const Result r = Sino({dir / "missing.h5", dir / "out", option, value});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("zarkun_sino: bad " + option + " " + value)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    const Result v = Volume({option, value, dir / "missing.h5", "0.05", "0", "0", "8", dir / "out"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.err.rfind("bad " + option + " " + value, 0), 0u) << v.err;
    EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), 1) << v.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

TEST(ScanMemory, SlabsAndWhatTheScanHoldsStayWithinTheBudget) {
  // Few projections and many rows: the flat, dark and gain of a slab's rows weigh as
  // much as its sinograms and must be counted in the budget.
  TempDir dir;
  scan::RawLayout l;
  l.rows = 16384;
  l.columns = 64;
  l.projections = 4;
  l.flats = 1;
  l.darks = 1;
  scan::WriteHdf5Scan(dir / "s.h5", l, [](scan::Role role, std::int64_t, double* image) {
    std::fill(image, image + 16384 * 64, role == scan::Role::kDarks ? 100 : 1000);
  });
  scan::Options o;
  o.input = dir / "s.h5";
  scan::Scan s(o);
  const std::int64_t budget = std::int64_t{32} << 20, read_block = std::int64_t{16} << 20;
  const std::int64_t slab = s.RowsPerSlab(budget);
  std::vector<double> sinograms(static_cast<std::size_t>(slab * 4 * 64));
  s.ReadSinograms(0, slab, sinograms.data());
  EXPECT_LE(slab * 4 * 64 * 8 + s.held_bytes(), budget + read_block);
}

}  // namespace
