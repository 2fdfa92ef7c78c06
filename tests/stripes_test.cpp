// Stripe detection and removal in sinograms: the phantom's sinogram with stripes added
// (full, partial, dead columns, wide ones), reconstructed with and without removal and
// compared with the tomogram of the same sinogram without stripes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cbp_thread_nai/cbp_thread_nai.hpp"
#include "scan/frames.hpp"
#include "scan/stripes.hpp"
#include "tools/phantom.hpp"

namespace {

struct Sino {
  int M, N;
  std::vector<double> s;
};

// The phantom's sinogram, with photon noise when I0 > 0, and extra ellipses (a ring is
// an ellipse minus a smaller one) added to it.
Sino Phantom(int N, int M, double I0, const std::vector<phantom::Ellipse>& extra = {}) {
  phantom::Geometry g;
  g.N = N;
  g.M = M;
  g.r0 = -(N - 1) / 2.0;
  Sino out{M, N, std::vector<double>(static_cast<std::size_t>(M) * N)};
  const double S = phantom::Scale(g);
  double pmax = 0;
  for (int j = 0; j < M; ++j) {
    for (int k = 0; k < N; ++k) {
      double p = phantom::Sample(g, j, k);
      for (const phantom::Ellipse& e : extra) {
        p += e.A * phantom::Chord(e, (k + g.r0) / S, phantom::Angle(g, j)) * S;
      }
      out.s[static_cast<std::size_t>(j) * N + k] = p;
      pmax = std::max(pmax, p);
    }
  }
  if (I0 > 0) {
    std::mt19937_64 rng(12345);
    const double a = phantom::AttenuationScale(pmax, 1);
    for (double& v : out.s) v = phantom::Noisy(v, a, I0, rng);
  }
  return out;
}

double Largest(const Sino& s) { return *std::max_element(s.s.begin(), s.s.end()); }

std::vector<double> Reconstruct(const Sino& s) {
  double** P = cbp_thread_nai::InitCBP(s.N, s.M, filter::Kernel::kChesler, 1);
  EXPECT_NE(P, nullptr);
  std::memcpy(P[0], s.s.data(), s.s.size() * sizeof(double));
  double** T = cbp_thread_nai::CBP(1, -(s.N - 1) / 2.0, 0);
  std::vector<double> image(T[0], T[0] + static_cast<std::size_t>(s.N) * s.N);
  cbp_thread_nai::TermCBP();
  return image;
}

// RMS difference over the reconstruction disc.
double Rms(const std::vector<double>& a, const std::vector<double>& b, int N) {
  const double c = (N - 1) / 2.0;
  double sum = 0;
  long count = 0;
  for (int i = 0; i < N; ++i) {
    for (int h = 0; h < N; ++h) {
      if ((i - c) * (i - c) + (h - c) * (h - c) > c * c) continue;
      const double d = a[static_cast<std::size_t>(i) * N + h] - b[static_cast<std::size_t>(i) * N + h];
      sum += d * d;
      ++count;
    }
  }
  return std::sqrt(sum / static_cast<double>(count));
}

enum class Fault { kFull, kPartial, kDead, kLarge };

// Adds stripes of the given kind at a few columns spread over the detector, heights a
// fraction of the largest sample (a detector gain off by about 1 % gives 0.005 of it).
void AddStripes(Sino* s, Fault fault, std::vector<int>* columns) {
  const double top = Largest(*s);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  const int count = 6;
  for (int c = 0; c < count; ++c) {
    const int k = static_cast<int>(s->N * (0.1 + 0.8 * (c + 0.5 * u(rng)) / count));
    const double height = top * (0.004 + 0.012 * u(rng)) * (c % 2 ? -1 : 1);
    const int width = fault == Fault::kLarge ? std::max(4, s->N / 32) : 1;
    const int j0 = fault == Fault::kPartial ? static_cast<int>(s->M * 0.5 * u(rng)) : 0;
    const int j1 = fault == Fault::kPartial ? j0 + static_cast<int>(s->M * (0.25 + 0.25 * u(rng))) : s->M;
    for (int w = 0; w < width; ++w) {
      columns->push_back(k + w);
      const double level = s->s[static_cast<std::size_t>(k + w)];
      for (int j = j0; j < j1; ++j) {
        double& v = s->s[static_cast<std::size_t>(j) * s->N + k + w];
        v = fault == Fault::kDead ? level * 0.5 + height : v + height;
      }
    }
  }
}

struct Case {
  Fault fault;
  int N, M;
  double I0;
  double ratio;  // the error without removal over the error with it, at least
};

class Removal : public testing::TestWithParam<Case> {};

TEST_P(Removal, BringsTheTomogramCloseToTheOneWithoutStripes) {
  const Case c = GetParam();
  const Sino clean = Phantom(c.N, c.M, c.I0);
  Sino striped = clean;
  std::vector<int> columns;
  AddStripes(&striped, c.fault, &columns);
  Sino mended = striped;
  const scan::StripeReport r =
      scan::RemoveStripes(scan::ParseRings("vo"), mended.s.data(), c.M, c.N);

  const std::vector<double> truth = Reconstruct(clean);
  const double before = Rms(Reconstruct(striped), truth, c.N);
  const double after = Rms(Reconstruct(mended), truth, c.N);
  EXPECT_GT(before, c.ratio * after) << "before " << before << " after " << after;
  for (int k : columns) {
    EXPECT_TRUE(std::binary_search(r.columns.begin(), r.columns.end(), k)) << "column " << k;
  }
  // Columns not reported are left as they were, bit for bit.
  for (int k = 0; k < c.N; ++k) {
    if (std::binary_search(r.columns.begin(), r.columns.end(), k)) continue;
    for (int j = 0; j < c.M; ++j) {
      const std::size_t e = static_cast<std::size_t>(j) * c.N + k;
      ASSERT_EQ(std::memcmp(&mended.s[e], &striped.s[e], sizeof(double)), 0) << "column " << k;
    }
  }
  switch (c.fault) {
    case Fault::kFull:
    case Fault::kLarge:
      EXPECT_GT(r.full, 0);
      break;
    case Fault::kPartial:
      EXPECT_GT(r.partial, 0);
      break;
    case Fault::kDead:
      EXPECT_GT(r.dead, 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Removal,
    testing::Values(Case{Fault::kFull, 128, 180, 0, 5}, Case{Fault::kFull, 256, 360, 1e5, 5},
                    Case{Fault::kPartial, 128, 180, 0, 3}, Case{Fault::kPartial, 256, 360, 1e5, 3},
                    Case{Fault::kDead, 128, 180, 0, 5}, Case{Fault::kDead, 256, 360, 1e5, 5},
                    Case{Fault::kLarge, 128, 180, 0, 5}, Case{Fault::kLarge, 256, 360, 1e5, 5}));

}  // namespace
