// TIFF writer with parts: the strips coded on several threads (or in any order) give the
// file of the single-threaded writer byte for byte, and failures are reported the same.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sif/sif.hpp"
#include "parts_runners.hpp"
#include "sif_test_support.hpp"

namespace {

namespace fs = std::filesystem;

using testing_support::Backwards;
using testing_support::OnThreads;

struct Image {
  int width, height, bits;
  std::vector<std::uint16_t> samples;
  std::vector<const std::uint16_t*> rows;
};

// Smooth areas with noise (as a tomogram), or pure noise, the coder's worst case.
Image MakeImage(int width, int height, int bits, bool noise_only, std::uint32_t seed) {
  Image im{width, height, bits, std::vector<std::uint16_t>(std::size_t(width) * height), {}};
  std::mt19937 rng(seed);
  const std::uint32_t levels = 1u << bits;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t v = rng();
      if (!noise_only) v = (x / 97 + y / 31) * 7 % levels + (v % 4 == 0 ? v % 3 : 0);
      im.samples[std::size_t(y) * width + x] = static_cast<std::uint16_t>(v % levels);
    }
  }
  for (int y = 0; y < height; ++y) im.rows.push_back(im.samples.data() + std::size_t(y) * width);
  return im;
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "sif_parts_" + std::to_string(::getpid()) + "_" + name + ".tif";
}

sif_test::Bytes Store(const Image& im, const char* description, const sif::Parts* parts,
                      const std::string& name) {
  const std::string path = TempPath(name);
  if (parts != nullptr) {
    sif::StoreImageFile(path.c_str(), im.width, im.height, im.bits, im.rows.data(), description,
                        *parts);
  } else {
    sif::StoreImageFile(path.c_str(), im.width, im.height, im.bits, im.rows.data(), description);
  }
  sif_test::Bytes bytes = sif_test::ReadFile(path);
  fs::remove(path);
  return bytes;
}

TEST(SifParts, FilesEqualTheSingleThreadedWriter) {
  struct Case {
    const char* name;
    int width, height, bits;
    bool noise_only;
  };
  const Case cases[] = {
      {"bits8_many_rounds", 2048, 700, 8, false},    // 4 rows per strip, 16 strips per part
      {"bits16_one_row_per_strip", 5000, 90, 16, false},  // 13 strips per part
      {"bits12_odd_rows_per_strip", 1001, 900, 12, false},
      {"bits1_wide", 65536, 80, 1, false},
      {"bits16_noise_worst_case", 3000, 300, 16, true},   // the blocks' size bound
      {"bits16_strip_above_part_size", 70000, 9, 16, true},  // one strip per part
      {"bits8_too_small_for_parts", 300, 40, 8, false},  // written by the caller alone
  };
  const sif::Parts runners[] = {{2, OnThreads}, {3, OnThreads}, {40, OnThreads},
                                {4, Backwards}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image im = MakeImage(c.width, c.height, c.bits, c.noise_only, c.width + c.bits);
    const sif_test::Bytes expected = Store(im, "0.5\t-1\n360\t0", nullptr, c.name);
    for (const sif::Parts& parts : runners) {
      SCOPED_TRACE(std::to_string(parts.count) + " parts");
      const sif_test::Bytes got = Store(im, "0.5\t-1\n360\t0", &parts, c.name);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
    }
  }
}

// Failed writes end the run as without parts: the message, status 1, no file.
TEST(SifPartsDeathTest, FailedWritesAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Image im = MakeImage(2048, 400, 16, true, 7);
  const sif::Parts parts{2, OnThreads};
  // No process id in the name: the death test runs this body again in a new process.
  const std::string limited = ::testing::TempDir() + "sif_parts_limited.tif";
  auto write_limited = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{300000, 300000};
    setrlimit(RLIMIT_FSIZE, &limit);
    sif::StoreImageFile(limited.c_str(), im.width, im.height, 16, im.rows.data(), nullptr, parts);
  };
  EXPECT_EXIT(write_limited(), ::testing::ExitedWithCode(1),
              "^" + limited + " : file not stored\\.\n$");
  EXPECT_FALSE(fs::exists(limited));
  EXPECT_EXIT(sif::StoreImageFile("/dev/full", im.width, im.height, 16, im.rows.data(), "x", parts),
              ::testing::ExitedWithCode(1), "^/dev/full : file not stored\\.\n$");
}

}  // namespace
