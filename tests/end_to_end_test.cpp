// Whole runs of both programs on the phantom: the TIFF read back by libtiff, converted to
// values through the window, compared with the phantom and between the two engines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/disc.hpp"
#include "read_tiff.hpp"
#include "run_program.hpp"
#include "tools/phantom.hpp"

namespace {

using testing_support::RunProgram;
using testing_support::TempDir;

using testing_support::kZarkun;
using testing_support::kZarkunMt;

// The tomogram as libtiff reads it; every tomogram here has 16 bits per sample.
testing_support::Tiff ReadImage(const std::string& path) {
  testing_support::Tiff image = testing_support::ReadTiff(path);
  EXPECT_TRUE(image.read) << "libtiff cannot read " << path;
  EXPECT_EQ(image.bits, 16);
  return image;
}

// Writes the phantom's sinogram for the geometry; returns its path.
std::string WriteSinogram(const TempDir& dir, const phantom::Geometry& g) {
  std::vector<double> samples;
  for (int j = 0; j < g.M; ++j) {
    for (int k = 0; k < g.N; ++k) samples.push_back(phantom::Sample(g, j, k));
  }
  const std::string path = dir / "sino.dat";
  testing_support::WriteFile(
      path, testing_support::Sinogram(std::to_string(g.N) + " " + std::to_string(g.M) + "\n",
                                      samples));
  return path;
}

// The window used below: level 0 at -0.5, 2^14 levels per unit.
constexpr double kF0 = -0.5;
constexpr double kDf = 1.0 / 16384;

struct Outcome {
  std::string range;
  testing_support::Tiff image;
};

Outcome Reconstruct(const std::string& program, const std::string& sinogram,
                const phantom::Geometry& g, const std::string& out) {
  const auto r = RunProgram(program,
                            {sinogram, std::to_string(g.dr), std::to_string(g.r0),
                             std::to_string(g.t0 * 180 / phantom::kPi), "-0.5", "0.00006103515625",
                             "16", out},
                            std::nullopt, {{"CBP_THREADS", "2"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return {r.out, ReadImage(out)};
}

// RMSE against the phantom over the reconstruction disc.
double DiscRmse(const testing_support::Tiff& image, const phantom::Geometry& g) {
  std::vector<int> H0(g.N), dH(g.N);
  const filter::Disc disc = filter::ReconstructionDisc(g.N, g.r0, H0.data(), dH.data());
  double sum = 0;
  int count = 0;
  for (int i = disc.v1; i <= disc.v2; ++i) {
    for (int h = H0[i]; h <= H0[i] + dH[i]; ++h) {
      const double value = kF0 + kDf * image.levels[static_cast<std::size_t>(i) * g.N + h];
      const double d = value - phantom::Pixel(g, i, h);
      sum += d * d;
      ++count;
    }
  }
  return std::sqrt(sum / count);
}

TEST(EndToEnd, PhantomComesBackTheRightWayUp) {
  TempDir dir;
  phantom::Geometry g;
  g.N = 256;
  g.M = 180;
  g.r0 = -127.5;
  const std::string sinogram = WriteSinogram(dir, g);
  for (const std::string& program : {kZarkun, kZarkunMt}) {
    SCOPED_TRACE(program);
    const Outcome run = Reconstruct(program, sinogram, g, dir / "slice.tif");
    ASSERT_EQ(run.image.width, 256u);
    ASSERT_EQ(run.image.height, 256u);
    // Measured 0.0635 for both engines; a flip, a wrong sign or a half-interval shift
    // gives 0.073 to 0.15.
    EXPECT_LT(DiscRmse(run.image, g), 0.068);
    EXPECT_EQ(run.image.description.substr(0, run.image.description.find('\n')),
              std::to_string(g.dr) + "\t-127.5");
  }
}

TEST(EndToEnd, BothEnginesAgreeWithinTheFixedPointQuantisation) {
  TempDir dir;
  phantom::Geometry g;
  g.N = 200;
  g.M = 151;
  g.r0 = -90.25;
  g.t0 = 0.5;
  g.dr = 0.5;
  const std::string sinogram = WriteSinogram(dir, g);
  const Outcome fixed = Reconstruct(kZarkun, sinogram, g, dir / "a.tif");
  const Outcome floating = Reconstruct(kZarkunMt, sinogram, g, dir / "b.tif");
  ASSERT_EQ(fixed.image.levels.size(), floating.image.levels.size());
  // Each projection's samples are quantised to 1/1024 of the peak and its interpolation
  // weights to 1/512: about 0.3 % of the peak per projection at worst, far less on
  // average. Measured here: 0.00085 at worst, 0.00014 as root mean square, against a
  // phantom contrast of 0.02 to 1.
  int worst = 0;
  double sum = 0;
  for (std::size_t k = 0; k < fixed.image.levels.size(); ++k) {
    const int d = std::abs(fixed.image.levels[k] - floating.image.levels[k]);
    worst = std::max(worst, d);
    sum += static_cast<double>(d) * d;
  }
  const double rms = std::sqrt(sum / fixed.image.levels.size()) * kDf;
  EXPECT_LT(worst * kDf, 0.003);
  EXPECT_LT(rms, 0.0005);
  EXPECT_GT(rms, 0.0);
}

TEST(EndToEnd, StandardReadersSeeTheSameFile) {
  TempDir dir;
  phantom::Geometry g;
  g.N = 64;
  g.M = 45;
  g.r0 = -31.5;
  const std::string sinogram = WriteSinogram(dir, g);
  const Outcome run = Reconstruct(kZarkun, sinogram, g, dir / "slice.tif");

  const auto info = RunProgram("/usr/bin/tiffinfo", {dir / "slice.tif"});
  EXPECT_EQ(info.status, 0) << info.err;
  for (const char* line : {"Image Width: 64 Image Length: 64", "Bits/Sample: 16",
                           "Compression Scheme: LZW", "Photometric Interpretation: min-is-black",
                           "Rows/Strip: 64", "Planar Configuration: single image plane"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << " not in:\n" << info.out;
  }
  EXPECT_NE(info.out.find("ImageDescription: 1.000000\t-31.5\n45\t0.000000\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(info.err, "");

  // Pillow (Debian's python3-pil) decodes the same levels.
  std::uint64_t checksum = 0;
  for (std::size_t k = 0; k < run.image.levels.size(); ++k) checksum += (k % 7 + 1) * run.image.levels[k];
  const auto pil = RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
       "px = list(im.getdata()); print(im.size[0], im.size[1], sum((k % 7 + 1) * v for k, v in enumerate(px)))",
       dir / "slice.tif"});
  EXPECT_EQ(pil.status, 0) << pil.err;
  EXPECT_EQ(pil.out, "64 64 " + std::to_string(checksum) + "\n");
}

}  // namespace
