#include "volume/axis.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "centre/centre.hpp"
#include "volume/slices.hpp"

namespace volume {

std::string FindOffset(const Options& o) {
  Options whole = o;
  whole.first.reset();
  whole.last.reset();
  const std::vector<Slice> all = FindSlices(whole);
  const std::size_t n = all.size();
  std::vector<std::size_t> picked;
  for (std::size_t i = 1; i <= 5; ++i) {
    const std::size_t at = std::min(n - 1, i * n / 6);
    if (picked.empty() || picked.back() != at) picked.push_back(at);
  }
  std::vector<centre::Sinogram> sinograms(picked.size());
  std::vector<const centre::Sinogram*> pointers;
  std::string names;
  for (std::size_t k = 0; k < picked.size(); ++k) {
    const Slice& slice = all[picked[k]];
    std::string message;
    if (!centre::ReadSinogram(slice.sinogram, &sinograms[k], &message)) {
      Fail(slice.sinogram + " : " + message);
    }
    if (sinograms[k].N != sinograms[0].N || sinograms[k].M != sinograms[0].M) {
      Fail(slice.sinogram + " : not the size of " + all[picked[0]].sinogram +
           " (r0/dr auto needs one size for the stack).");
    }
    pointers.push_back(&sinograms[k]);
    names += (k ? ", " : "") + slice.sinogram;
  }
  if (sinograms[0].N < centre::kMinSamples || sinograms[0].M < centre::kMinProjections) {
    Fail(all[picked[0]].sinogram + " : too small a sinogram to find the axis.");
  }
  const centre::Estimate estimate = centre::FindAxis(pointers);
  if (!estimate.found) Fail("r0/dr auto: " + estimate.message);
  const std::string value = centre::FormatOffset(estimate.offset);
  std::fprintf(stderr, "zarkun_volume: r0/dr auto = %s, found on %s\n", value.c_str(),
               names.c_str());
  return value;
}

double GivenOffset(const std::string& text) {
  char* end;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return value;
}

std::string FullTurnOffset(const scan::Scan& input) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", input.full_turn()->offset());
  std::fprintf(stderr, "zarkun_volume: r0/dr of the half-turn sinograms = %s\n", text);
  return text;
}

std::string FindScanOffset(const Options& o, scan::Scan& input) {
  // A full turn's axis was found from its opposite projections when the scan opened.
  if (input.full_turn()) return FullTurnOffset(input);
  const std::int64_t n = input.rows(), N = input.columns(), M = input.projections();
  if (N < centre::kMinSamples || M < centre::kMinProjections) {
    Fail(o.sinograms + " : too small a sinogram to find the axis.");
  }
  if (N > (1 << 30) || M > (1 << 30)) Fail(o.sinograms + " : too large a sinogram to find the axis.");
  std::vector<std::int64_t> picked;
  for (std::int64_t i = 1; i <= 5; ++i) {
    const std::int64_t at = std::min(n - 1, i * n / 6);
    if (picked.empty() || picked.back() != at) picked.push_back(at);
  }
  std::vector<centre::Sinogram> sinograms(picked.size());
  std::vector<const centre::Sinogram*> pointers;
  std::string names;
  try {
    for (std::size_t k = 0; k < picked.size(); ++k) {
      sinograms[k].N = static_cast<int>(N);
      sinograms[k].M = static_cast<int>(M);
      sinograms[k].samples.resize(static_cast<std::size_t>(N * M));
      input.ReadSinograms(picked[k], 1, sinograms[k].samples.data());
      pointers.push_back(&sinograms[k]);
      names += (k ? ", " : "") + std::to_string(picked[k]);
    }
  } catch (const std::bad_alloc&) {
    Fail(o.sinograms + " : not enough memory to find the axis.");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  const centre::Estimate estimate = centre::FindAxis(pointers);
  if (!estimate.found) Fail("r0/dr auto: " + estimate.message);
  const std::string value = centre::FormatOffset(estimate.offset);
  std::fprintf(stderr, "zarkun_volume: r0/dr auto = %s, found on row%s %s\n", value.c_str(),
               picked.size() == 1 ? "" : "s", names.c_str());
  return value;
}

std::string AutoT0(const scan::Scan* input) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", input ? input->angles().t0 : 0.0);
  std::fprintf(stderr, "zarkun_volume: t0 auto = %s%s\n", text,
               input ? ", from the scan's angles" : " (sinogram files hold no angles)");
  return text;
}

}  // namespace volume
