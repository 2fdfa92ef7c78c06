// Accuracy and speed of single-distance phase retrieval (scan/phase.hpp) on simulated
// propagation-based phase-contrast projections of a homogeneous sphere: the projected
// thickness retrieved inside the sphere against the exact one, and without retrieval
// (-ln of the raw transmission divided by mu), for several distances, noise-free and with
// Poisson noise; and the time of one projection's filter.
//
//   bench_phase [N ...]            (default 512 2048)
//
// The sphere: radius 0.3 N pixels, delta 4e-7 and beta 2e-10 at 25 keV (delta/beta 2000),
// 2 um pixels. Errors are the largest relative error of the thickness over the pixels
// within 0.8 radius of the centre (largest, mean and root-mean-square; the last two
// relative to the mean thickness there). Noise: Poisson counts of 10^4 photons per pixel.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "scan/phase.hpp"
#include "tools/phantom.hpp"

namespace {

constexpr double kPi = 3.141592653589793;

struct Errors {
  double retrieved = 0, raw = 0;  // largest relative errors
  double bias = 0, rms = 0;       // of the retrieved thickness, relative to the exact mean
};

Errors Run(int n, double z, double photons, double* seconds) {
  const double energy = 25, dx = 2e-6;
  const scan::Material m{4e-7, 2e-10};
  scan::Phase p;
  p.energy_kev = energy;
  p.distance = z;
  p.pixel_size = dx;
  p.delta_beta = m.delta / m.beta;
  const double R = 0.3 * n * dx, c = (n - 1) / 2.0;
  std::vector<double> T(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r) {
    for (int k = 0; k < n; ++k) {
      const double y = (r - c) * dx, x = (k - c) * dx, s = R * R - x * x - y * y;
      T[static_cast<std::size_t>(r) * n + k] = s > 0 ? 2 * std::sqrt(s) : 0;
    }
  }
  std::vector<double> I = T;
  scan::Propagate(p, m, n, n, I.data());
  if (photons > 0) {
    std::mt19937_64 rng(1);
    for (double& v : I) v = std::max(phantom::Poisson(v * photons, rng), 1.0) / photons;
  }
  const std::vector<double> raw = I;
  const auto start = std::chrono::steady_clock::now();
  scan::RetrievePhase(p, n, n, I.data());
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mu = 4 * kPi * m.beta / scan::Wavelength(energy);
  Errors e;
  double sum = 0, exact = 0, squares = 0, count = 0;
  for (int r = 0; r < n; ++r) {
    for (int k = 0; k < n; ++k) {
      const double y = (r - c) * dx, x = (k - c) * dx;
      if (x * x + y * y > 0.64 * R * R) continue;
      const std::size_t i = static_cast<std::size_t>(r) * n + k;
      e.retrieved = std::max(e.retrieved, std::fabs(-std::log(I[i]) / mu - T[i]) / T[i]);
      e.raw = std::max(e.raw, std::fabs(-std::log(raw[i]) / mu - T[i]) / T[i]);
      const double d = -std::log(I[i]) / mu - T[i];
      sum += d;
      squares += d * d;
      exact += T[i];
      count += 1;
    }
  }
  e.bias = sum / exact;
  e.rms = std::sqrt(squares / count) / (exact / count);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes = {512, 2048};
  std::printf("| N | z (m) | noise | retrieved: max error | mean error | rms error | "
              "raw: max error | filter s/projection |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (int n : sizes) {
    for (double z : {0.05, 0.1, 0.2}) {
      for (double photons : {0.0, 1e4}) {
        double seconds = 0;
        const Errors e = Run(n, z, photons, &seconds);
        std::printf("| %d | %.2f | %s | %.2f %% | %+.3f %% | %.2f %% | %.0f %% | %.3f |\n", n, z,
                    photons > 0 ? "1e4 photons" : "none", 100 * e.retrieved, 100 * e.bias,
                    100 * e.rms, 100 * e.raw, seconds);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
