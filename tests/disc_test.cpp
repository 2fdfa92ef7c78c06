#include "filter/disc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The disc as text, one "row:first-last" per row ("row:-" for a row without column),
// so that each case reads like a picture of the disc.
std::string Describe(int N, double r0) {
  std::vector<int> H0(N, -7), dH(N, -7);
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0.data(), dH.data());
  EXPECT_EQ(disc.N12, (N - 1) * 0.5);
  std::string text;
  for (int i = disc.v1; i <= disc.v2; ++i) {
    if (!text.empty()) text += ' ';
    text += std::to_string(i) + ':';
    text += dH[i] < 0 ? "-" : std::to_string(H0[i]) + "-" + std::to_string(H0[i] + dH[i]);
  }
  return text;
}

TEST(Disc, Examples) {
  const struct {
    int N;
    double r0;
    const char* disc;
  } cases[] = {
      {8, -3.5, "0:- 1:2-5 2:1-6 3:1-6 4:1-6 5:1-6 6:2-5 7:-"},
      {7, -3, "0:3-3 1:1-5 2:1-5 3:0-6 4:1-5 5:1-5 6:3-3"},
      {8, -2, "2:3-4 3:2-5 4:2-5 5:3-4"},
      {8, -5, "2:3-4 3:2-5 4:2-5 5:3-4"},
      {9, -1.25, "3:4-4 4:3-5 5:4-4"},
      {2, -0.5, "0:- 1:-"},
      {2, -0.25, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.N, c.r0), c.disc) << c.N << " " << c.r0;
}

TEST(Disc, EveryPixelProjectsInsideTheDetector) {
  for (int N : {3, 16, 17, 100, 257}) {
    for (double r0 : {-0.5, -(N - 1) / 2.0, -(N - 1) / 3.0, 1.5 - N, -1.0 / 3}) {
      if (!(r0 > 1 - N && r0 < 0)) continue;
      std::vector<int> H0(N), dH(N);
      const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0.data(), dH.data());
      const double R = std::min(-r0, N - 1 + r0);
      ASSERT_GE(disc.v1, 0);
      ASSERT_LE(disc.v2, N - 1);
      for (int i = disc.v1; i <= disc.v2; ++i) {
        ASSERT_GE(dH[i], -1);
        ASSERT_GE(H0[i], 0);
        ASSERT_LE(H0[i] + dH[i], N - 1);
        const double y = disc.N12 - i;
        for (int h = 0; h < N; ++h) {
          const double x = h - disc.N12;
          const bool inside = x * x + y * y <= R * R + 1e-9;
          const bool visited = h >= H0[i] && h <= H0[i] + dH[i];
          // Only pixels strictly away from the circle are decided by the test.
          if (std::fabs(std::sqrt(x * x + y * y) - R) > 1e-9) {
            EXPECT_EQ(visited, inside) << N << " " << r0 << " " << i << " " << h;
          }
        }
      }
    }
  }
}

}  // namespace
