// Reconstructions at candidate axis positions, with zarkun's fixed-point engine, written
// as TIFF files with one common window.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cbp_int/cbp_int.hpp"
#include "centre/centre.hpp"
#include "filter/disc.hpp"
#include "sif/sif.hpp"

namespace centre {
namespace {

// The values of the reconstruction disc's pixels.
std::vector<float> DiscValues(float** F, int N, double r0) {
  std::vector<int> H0(N), dH(N);
  const filter::Disc disc = filter::ReconstructionDisc(N, r0, H0.data(), dH.data());
  std::vector<float> values;
  for (int i = disc.v1; i <= disc.v2; ++i) {
    for (int h = H0[i]; h <= H0[i] + dH[i]; ++h) {
      if (std::isfinite(F[i][h])) values.push_back(F[i][h]);
    }
  }
  return values;
}

float Percentile(std::vector<float>& values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t k = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

bool WritePreviews(const Sinogram& sinogram, double estimate, const Previews& previews,
                   std::vector<std::string>* written, std::string* message) {
  namespace fs = std::filesystem;
  const int N = sinogram.N, M = sinogram.M;
  std::error_code ec;
  fs::create_directories(previews.directory, ec);
  if (!fs::is_directory(previews.directory, ec)) {
    *message = previews.directory + " : can not create the preview directory.";
    return false;
  }
  // Each candidate is reconstructed at the value its file is named after, the printed
  // estimate (two decimals) plus whole steps, read back as zarkun reads it: the file is
  // the one zarkun makes with that value, not one a fraction of a hundredth away.
  const double printed = std::strtod(FormatOffset(estimate).c_str(), nullptr);
  std::vector<double> candidates;
  for (int i = 0; i < previews.count; ++i) {
    const double r0 = std::strtod(
        FormatOffset(printed + (i - previews.count / 2) * previews.step).c_str(), nullptr);
    if (r0 < 0 && r0 > 1 - N) candidates.push_back(r0);
  }

  float** P = cbp_int::InitCBP(N, M);
  if (P == nullptr) {
    *message = "memory allocation error.";
    return false;
  }
  for (int j = 0; j < M; ++j) {
    const double* row = sinogram.Row(j);
    for (int k = 0; k < N; ++k) P[j][k] = static_cast<float>(row[k]);
  }

  const double t0 = std::strtod(previews.t0.c_str(), nullptr) * 3.141592653589793 / 180;
  double f0 = previews.f0, df = previews.df;
  if (!previews.window_given) {
    // The window of the estimate's reconstruction, kept for every candidate.
    float** F = cbp_int::CBP(1.0, printed, t0);
    std::vector<float> values = DiscValues(F, N, printed);
    const double low = Percentile(values, 0.001), high = Percentile(values, 0.999);
    f0 = low;
    df = high > low ? (high - low) / 65535 : 1.0;
  }
  char window[128];
  std::snprintf(window, sizeof window, "%.9g\t%.9g", f0, df);

  std::vector<std::uint16_t> levels(static_cast<std::size_t>(N) * N);
  std::vector<const std::uint16_t*> rows(N);
  for (int i = 0; i < N; ++i) rows[i] = levels.data() + static_cast<std::size_t>(i) * N;
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    const double r0 = candidates[n];
    const std::string value = FormatOffset(r0);
    const std::string name = "center_" + value + ".tif";
    std::fprintf(stderr, "zarkun_center: preview %zu of %zu, %s\n", n + 1, candidates.size(),
                 name.c_str());
    float** F = cbp_int::CBP(1.0, r0, t0);
    for (int i = 0; i < N; ++i) {
      for (int h = 0; h < N; ++h) {
        const double level = std::floor((F[i][h] - f0) / df + 0.5);
        // NaN compares false both ways and gets level 0.
        levels[static_cast<std::size_t>(i) * N + h] =
            level >= 65535 ? 65535 : level > 0 ? static_cast<std::uint16_t>(level) : 0;
      }
    }
    const fs::path final_path = fs::path(previews.directory) / name;
    const std::string description = "zarkun_center preview\nr0/dr\t" + value +
                                    "\ndr\t1\tt0\t" + previews.t0 + "\nf0 df\t" + window;
    // The writer replaces the file whole or not at all (platform/replace.hpp).
    sif::StoreImageFile(final_path.c_str(), N, N, 16, rows.data(), description.c_str());
    written->push_back(final_path.string());
  }
  cbp_int::TermCBP();
  return true;
}

}  // namespace centre
