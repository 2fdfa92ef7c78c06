// The phantom tool: exact chord lengths against numerical line integrals of the sampled
// phantom, the noise model, the files the program writes, its argument checks, and the
// round trip through the fixed-point engine, which must give the phantom back the right
// way up and in the right place.
#include "tools/phantom.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cbp_int/cbp_int.hpp"

namespace {

using phantom::Geometry;
using phantom::kPi;

constexpr double kDegree = kPi / 180;

// ---------------------------------------------------------------- running the program

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch path unique to this test and process.
std::string Scratch(const std::string& name) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "phantom_" + info->name() + "_" + std::to_string(getpid()) + "_" +
         name;
}

Outcome Phantom(const std::string& args) {
  const std::string out = Scratch("stdout"), err = Scratch("stderr");
  const std::string command =
      std::string("'") + ZARKUN_PHANTOM + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

std::vector<double> Doubles(const std::string& bytes, std::size_t offset) {
  std::vector<double> values((bytes.size() - offset) / 8);
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::uint64_t bits = 0;
    for (int b = 7; b >= 0; --b) {
      bits = bits << 8 | static_cast<unsigned char>(bytes[offset + 8 * k + b]);
    }
    values[k] = std::bit_cast<double>(bits);
  }
  return values;
}

// ---------------------------------------------------------------- chord lengths

TEST(Chord, CentredDiscHasTheClosedForm) {
  const phantom::Ellipse disc{1.0, 0.4, 0.4, 0.0, 0.0, 0.0};
  for (double t : {0.0, 0.7, kPi / 2, 2.5, -1.1}) {
    for (double s : {0.0, 0.1, -0.25, 0.39, 0.3999999}) {
      EXPECT_NEAR(phantom::Chord(disc, s, t), 2 * std::sqrt(0.16 - s * s), 1e-12) << s << " " << t;
    }
    for (double s : {0.4, -0.4, 0.41, 3.0}) EXPECT_EQ(phantom::Chord(disc, s, t), 0.0) << s;
  }
  // A tilted off-centre ellipse seen along its own axes: chords through the centre are
  // the full axes.
  const phantom::Ellipse e{1.0, 0.3, 0.1, 0.2, -0.4, 30.0};
  const double centre_0 = 0.2 * std::cos(30 * kDegree) - 0.4 * std::sin(30 * kDegree);
  const double centre_90 = 0.2 * std::cos(120 * kDegree) - 0.4 * std::sin(120 * kDegree);
  EXPECT_NEAR(phantom::Chord(e, centre_0, 30 * kDegree), 0.2, 1e-12);    // across the a axis
  EXPECT_NEAR(phantom::Chord(e, centre_90, 120 * kDegree), 0.6, 1e-12);  // along it
}

// The line integral of a sample against a midpoint sum of the point-sampled phantom
// along the same line, in the engines' geometry: checks the ellipses' chords, the
// scale, the detector offset, the start angle and dr together.
TEST(Chord, SamplesMatchNumericalIntegrationOfThePhantom) {
  const Geometry geometries[] = {
      {128, 60, -63.5, 0.0, 1.0, 0.95},
      {101, 45, -42.3, 20 * kDegree, 0.7, 0.8},
  };
  for (const Geometry& g : geometries) {
    const double S = phantom::Scale(g);
    for (int j : {0, g.M / 5, g.M / 3, g.M / 2 + 1, g.M - 1}) {
      const double t = phantom::Angle(g, j);
      for (int k = 0; k < g.N; k += 3) {
        const double s = k + g.r0;
        // Points s (cos t, sin t) + w (-sin t, cos t) of the line, |w| <= S.
        constexpr double dw = 2e-3;
        double sum = 0;
        for (double w = -S + dw / 2; w < S; w += dw) {
          sum += phantom::Value((s * std::cos(t) - w * std::sin(t)) / S,
                                (s * std::sin(t) + w * std::cos(t)) / S);
        }
        EXPECT_NEAR(phantom::Sample(g, j, k), sum * dw * g.dr, 0.02 * g.dr)
            << "N " << g.N << " j " << j << " k " << k;
      }
    }
  }
}

// ---------------------------------------------------------------- noise

TEST(Noise, PoissonDeviatesHaveTheRightDistribution) {
  std::mt19937_64 rng(12345);
  // Both sides of the switch from products of uniforms to transformed rejection.
  for (double mean : {0.3, 4.0, 9.99, 10.0, 57.5, 20000.0}) {
    constexpr int kDraws = 500000;
    // Bins: below lo, each value lo .. hi, above hi.
    const int lo = static_cast<int>(std::max(0.0, mean - 4 * std::sqrt(mean)));
    const int hi = static_cast<int>(mean + 4 * std::sqrt(mean)) + 1;
    std::vector<double> observed(hi - lo + 3, 0.0), expected(hi - lo + 3, 0.0);
    double sum = 0;
    for (int n = 0; n < kDraws; ++n) {
      const double k = phantom::Poisson(mean, rng);
      ASSERT_EQ(k, std::floor(k));
      ASSERT_GE(k, 0);
      sum += k;
      observed[k < lo ? 0 : k > hi ? hi - lo + 2 : static_cast<int>(k) - lo + 1] += 1;
    }
    EXPECT_NEAR(sum / kDraws, mean, 5 * std::sqrt(mean / kDraws)) << mean;
    double inside = 0;
    for (int k = 0; k <= hi; ++k) {
      const double p = std::exp(k * std::log(mean) - mean - std::lgamma(k + 1.0));
      expected[k < lo ? 0 : k - lo + 1] += p * kDraws;
      inside += p;
    }
    expected.back() = (1 - inside) * kDraws;
    // Pearson's statistic over the bins that expect enough draws.
    double chi2 = 0;
    int bins = 0;
    for (std::size_t b = 0; b < observed.size(); ++b) {
      if (expected[b] < 5) continue;
      chi2 += (observed[b] - expected[b]) * (observed[b] - expected[b]) / expected[b];
      ++bins;
    }
    EXPECT_LT(chi2, bins + 6 * std::sqrt(2.0 * bins)) << mean << ", " << bins << " bins";
  }
  EXPECT_EQ(phantom::Poisson(0.0, rng), 0.0);
}

// The program's noisy sinogram: the same seed gives the same bytes, another seed other
// bytes, and the deviations from the clean samples have the spread of the model.
TEST(Noise, SeededAndScaledAsDocumented) {
  const std::string clean = Scratch("clean"), a = Scratch("a"), b = Scratch("b"), c = Scratch("c");
  auto write = [](const std::string& path, const std::string& noise) {
    return Phantom("64 40 '" + path + "' --offset -30.2 --dr 0.5" + noise).status;
  };
  ASSERT_EQ(write(clean, ""), 0);
  ASSERT_EQ(write(a, " --photons 10000 --seed 7"), 0);
  ASSERT_EQ(write(b, " --photons 10000 --seed 7"), 0);
  ASSERT_EQ(write(c, " --photons 10000 --seed 8"), 0);
  const std::string bytes = ReadFile(a);
  EXPECT_EQ(bytes, ReadFile(b));
  EXPECT_NE(bytes, ReadFile(c));
  ASSERT_EQ(bytes.size(), ReadFile(clean).size());

  const std::vector<double> p = Doubles(ReadFile(clean), 6), noisy = Doubles(bytes, 6);
  const double pmax = *std::max_element(p.begin(), p.end());
  const double scale = 2 / pmax;
  // Var(-ln(n / I0) / a) = 1 / (a^2 I0 exp(-a p)) for many counts.
  double chi2 = 0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double sigma = 1 / (scale * std::sqrt(1e4 * std::exp(-scale * p[k])));
    chi2 += (noisy[k] - p[k]) * (noisy[k] - p[k]) / (sigma * sigma);
  }
  EXPECT_NEAR(chi2 / p.size(), 1.0, 0.12);
  for (const auto& path : {clean, a, b, c}) std::remove(path.c_str());
}

// ---------------------------------------------------------------- the files

TEST(Program, WritesTheSinogramAndTheImage) {
  const std::string sino = Scratch("sino"), image = Scratch("image");
  const std::string options = " --offset=-20.75 --t0 -35 --dr 1.5 --size 0.7";
  const Outcome run = Phantom("48 30 '" + sino + "'" + options + " --image '" + image + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const Geometry g{48, 30, -20.75, -35 * kPi / 180, 1.5, 0.7};  // as the program converts

  const std::string bytes = ReadFile(sino);
  ASSERT_EQ(bytes.size(), 6 + 48 * 30 * 8u);
  EXPECT_EQ(bytes.substr(0, 6), "48 30\n");
  const std::vector<double> samples = Doubles(bytes, 6);
  for (int j = 0; j < g.M; ++j) {
    for (int k = 0; k < g.N; ++k) {
      ASSERT_EQ(samples[j * g.N + k], phantom::Sample(g, j, k)) << j << " " << k;
    }
  }
  const std::vector<double> pixels = Doubles(ReadFile(image), 0);
  ASSERT_EQ(pixels.size(), 48 * 48u);
  for (int i = 0; i < g.N; ++i) {
    for (int h = 0; h < g.N; ++h) ASSERT_EQ(pixels[i * g.N + h], phantom::Pixel(g, i, h));
  }

  // "-" sends the same bytes to standard output.
  const Outcome piped = Phantom("48 30 -" + options);
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, bytes);
  std::remove(sino.c_str());
  std::remove(image.c_str());
}

// The image the right way up: the phantom's top (Y = +1) towards row 0, its left
// (X = -1) towards column 0.
TEST(Program, ImageIsTheRightWayUp) {
  const std::string image = Scratch("image");
  ASSERT_EQ(Phantom("129 4 - --image '" + image + "'").status, 0);
  const std::vector<double> pixels = Doubles(ReadFile(image), 0);
  ASSERT_EQ(pixels.size(), 129 * 129u);
  const double S = 0.95 * 64;
  auto at = [&](double X, double Y) {  // nearest pixel to the unit point (X, Y)
    const long i = std::lround(64 - Y * S), h = std::lround(64 + X * S);
    return pixels[i * 129 + h];
  };
  EXPECT_NEAR(at(0, 0.35), 0.3, 1e-12);   // the bright ellipse above the centre
  EXPECT_NEAR(at(0, -0.35), 0.2, 1e-12);  // nothing in its mirror image
  EXPECT_NEAR(at(-0.36, 0), 0.0, 1e-12);  // the larger dark ellipse on the left
  EXPECT_NEAR(at(0.36, 0), 0.2, 1e-12);   // beside the smaller one on the right
  EXPECT_NEAR(at(0, 0.89), 1.0, 1e-12);   // the skull is thicker at the top ...
  EXPECT_NEAR(at(0, -0.89), 0.2, 1e-12);  // ... than at the bottom
  std::remove(image.c_str());
}

TEST(Program, RejectsBadArguments) {
  const std::string out = Scratch("out");
  const std::string cases[] = {
      "",
      "64 30",
      "64 30 '" + out + "' extra",
      "1 30 '" + out + "'",
      "64.5 30 '" + out + "'",
      "abc 30 '" + out + "'",
      "64 0 '" + out + "'",
      "64 30 '" + out + "' --offset 0",
      "64 30 '" + out + "' --offset -63",
      "64 30 '" + out + "' --offset 2",
      "64 30 '" + out + "' --offset x",
      "64 30 '" + out + "' --t0 ten",
      "64 30 '" + out + "' --dr 0",
      "64 30 '" + out + "' --dr -1",
      "64 30 '" + out + "' --size 0",
      "64 30 '" + out + "' --size 4.01",
      "64 30 '" + out + "' --photons 0",
      "64 30 '" + out + "' --photons inf",
      "64 30 '" + out + "' --photons 100 --seed -3",
      "64 30 '" + out + "' --seed 3",
      "64 30 '" + out + "' --colour red",
      "64 30 '" + out + "' --dr",
      "64 30 - --image -",
      "64 30 '" + out + "' --image '" + out + ".tif'",
      "64 30 /nonexistent-directory/sino.dat",
      "64 30 '" + out + "' --tilt 2",
      "64 30 --scan '" + out + "' --tilt x",
      "64 30 --scan '" + out + "' --tilt 65",
  };
  for (const std::string& args : cases) {
    const Outcome run = Phantom(args);
    EXPECT_EQ(run.status, 1) << args;
    EXPECT_EQ(run.out, "") << args;
    ASSERT_FALSE(run.err.empty()) << args;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << args << ": " << run.err;
    EXPECT_FALSE(std::ifstream(out).good()) << args;
  }
  // Accepted limits: an offset just inside the interval, the full disc, and a phantom
  // four times the disc.
  for (const char* options : {" --offset -62.99 --size 1", " --size 4"}) {
    const Outcome ok = Phantom("64 3 '" + out + "'" + options);
    EXPECT_EQ(ok.status, 0) << options << ": " << ok.err;
  }
  std::remove(out.c_str());
}

// ---------------------------------------------------------------- round trip

// Reconstructs the sample function's sinogram with the fixed-point engine and returns
// the RMSE against `expected` over the reconstruction disc, and over the disc's pixels
// that lie at least three pixels from every edge of the phantom.
struct Errors {
  double disc;
  double flat;
};

template <class Samples, class Expected>
Errors Reconstruct(const Geometry& g, Samples samples, Expected expected) {
  float** P = cbp_int::InitCBP(g.N, g.M);
  if (!P) {
    ADD_FAILURE() << "InitCBP failed";
    return {INFINITY, INFINITY};
  }
  for (int j = 0; j < g.M; ++j) {
    for (int k = 0; k < g.N; ++k) P[j][k] = static_cast<float>(samples(j, k));
  }
  float** F = cbp_int::CBP(g.dr, g.r0, g.t0);
  const double N12 = (g.N - 1) * 0.5, R = std::min(-g.r0, g.N - 1 + g.r0);
  const double S = phantom::Scale(g);
  double disc = 0, flat = 0;
  long disc_count = 0, flat_count = 0;
  for (int i = 0; i < g.N; ++i) {
    for (int h = 0; h < g.N; ++h) {
      const double x = h - N12, y = N12 - i;
      if (x * x + y * y > R * R) continue;
      const double e = F[i][h] - expected(i, h);
      disc += e * e;
      ++disc_count;
      bool edge = false;
      for (double dx : {-3.0, -1.5, 0.0, 1.5, 3.0}) {
        for (double dy : {-3.0, -1.5, 0.0, 1.5, 3.0}) {
          edge = edge || phantom::Value((x + dx) / S, (y + dy) / S) != phantom::Value(x / S, y / S);
        }
      }
      if (edge) continue;
      flat += e * e;
      ++flat_count;
    }
  }
  cbp_int::TermCBP();
  return {std::sqrt(disc / disc_count), std::sqrt(flat / flat_count)};
}

// Measured: about 0.064 to 0.068 over the disc, where the edges dominate, and 0.0052
// away from the edges.
constexpr double kDiscBound = 0.071;
constexpr double kFlatBound = 0.0065;

TEST(RoundTrip, FixedPointEngineGivesThePhantomBack) {
  const Geometry geometries[] = {
      {256, 180, -127.5, 0.0, 1.0, 0.95},
      {256, 180, -110.3, 30 * kDegree, 0.5, 0.95},
      {255, 181, -140.0, -75 * kDegree, 2.0, 0.9},
  };
  for (const Geometry& g : geometries) {
    const auto sample = [&](int j, int k) { return phantom::Sample(g, j, k); };
    const auto pixel = [&](int i, int h) { return phantom::Pixel(g, i, h); };
    const Errors e = Reconstruct(g, sample, pixel);
    EXPECT_LT(e.disc, kDiscBound) << "N " << g.N << " r0 " << g.r0;
    EXPECT_LT(e.flat, kFlatBound) << "N " << g.N << " r0 " << g.r0;
  }
}

// The bounds above are tight enough to catch a flipped image or a detector half an
// interval off.
TEST(RoundTrip, FlipsAndShiftsExceedTheBounds) {
  const Geometry g{256, 180, -127.5, 0.0, 1.0, 0.95};
  const double S = phantom::Scale(g);
  const auto sample = [&](int j, int k) { return phantom::Sample(g, j, k); };
  const auto upside_down = [&](int i, int h) { return phantom::Pixel(g, g.N - 1 - i, h); };
  const auto mirrored = [&](int i, int h) { return phantom::Pixel(g, i, g.N - 1 - h); };
  const auto shifted = [&](int j, int k) {
    return phantom::LineIntegral((k + g.r0 + 0.5) / S, phantom::Angle(g, j)) * S * g.dr;
  };
  const auto pixel = [&](int i, int h) { return phantom::Pixel(g, i, h); };
  EXPECT_GT(Reconstruct(g, sample, upside_down).flat, 8 * kFlatBound);
  EXPECT_GT(Reconstruct(g, sample, mirrored).flat, 4 * kFlatBound);
  const Errors half = Reconstruct(g, shifted, pixel);
  EXPECT_GT(half.flat, 1.2 * kFlatBound);
  EXPECT_GT(half.disc, kDiscBound);
}

}  // namespace
