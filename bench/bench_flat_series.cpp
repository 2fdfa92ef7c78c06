// Flats before and after: how close the line integrals of a scan whose pixel gains drift
// between the flat series come to those of the same scan without the drift, with the
// flats interpolated to each projection (scan::Scan) and with one mean flat for all.
//
//   bench_flat_series DRIFTED.h5 CLEAN.h5
//
// Both NXtomo scans from zarkun_phantom --scan ... --format nxtomo, the first with
// --flat-drift. Prints, over every row, the largest and the RMS difference from the clean
// scan's line integrals (one mean flat there: no drift, so the flats are exact).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "scan/corrections.hpp"
#include "scan/frames.hpp"
#include "scan/scan.hpp"

namespace {

// The line integrals of every row, rows x M x N, with the mean of all flats and darks.
std::vector<double> OneMeanFlat(const std::string& path) {
  scan::Hdf5Scan s = scan::OpenHdf5Scan(path, {});
  const std::int64_t rows = s.projections->rows(), N = s.projections->columns();
  const std::int64_t M = s.projections->count();
  std::vector<double> out;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::vector<double> flat(N, 0.0), dark(N, 0.0), gain(N), image(N), sino(M * N);
    for (auto [stack, field] : {std::pair{s.flats.get(), &flat}, std::pair{s.darks.get(), &dark}}) {
      for (std::int64_t i = 0; i < stack->count(); ++i) {
        stack->Read(i, 1, r, 1, image.data());
        for (std::int64_t k = 0; k < N; ++k) (*field)[k] += image[k] / stack->count();
      }
    }
    s.projections->Read(0, M, r, 1, sino.data());
    scan::Gains(flat.data(), dark.data(), N, gain.data());
    scan::LineIntegrals(sino.data(), M, N, dark.data(), gain.data());
    out.insert(out.end(), sino.begin(), sino.end());
  }
  return out;
}

std::vector<double> Interpolated(const std::string& path) {
  scan::Options o;
  o.input = path;
  scan::Scan s(o);
  std::vector<double> out(s.rows() * s.projections() * s.columns());
  s.ReadSinograms(0, s.rows(), out.data());
  return out;
}

void Print(const char* what, const std::vector<double>& a, const std::vector<double>& ref) {
  double worst = 0, sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::abs(a[i] - ref[i]);
    worst = std::max(worst, d);
    sum += d * d;
  }
  std::printf("%-22s largest %.3e  rms %.3e\n", what, worst,
              std::sqrt(sum / static_cast<double>(a.size())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_flat_series DRIFTED.h5 CLEAN.h5\n");
    return 1;
  }
  try {
    const std::vector<double> ref = OneMeanFlat(argv[2]);
    const std::vector<double> one = OneMeanFlat(argv[1]), interpolated = Interpolated(argv[1]);
    if (one.size() != ref.size() || interpolated.size() != ref.size()) {
      std::fprintf(stderr, "bench_flat_series: the two scans differ in size\n");
      return 1;
    }
    Print("one mean flat", one, ref);
    Print("flats interpolated", interpolated, ref);
  } catch (const scan::Error& e) {
    std::fprintf(stderr, "bench_flat_series: %s\n", e.what());
    return 1;
  }
  return 0;
}
