#include "scan/check_rings.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "scan/corrections.hpp"
#include "scan/frames.hpp"
#include "scan/stripes.hpp"

namespace scan {

namespace {

constexpr std::int64_t kLargest = std::int64_t{512} << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The samples of a well-formed sinogram file, or false.
bool ReadWhole(const std::string& path, std::int64_t* M, std::int64_t* N,
               std::vector<double>* samples) {
  const std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  long long n = 0, m = 0;
  char newline = 0;
  if (std::fscanf(f.get(), "%lld %lld%c", &n, &m, &newline) != 3 || newline != '\n' || n < 1 ||
      m < 1 || n > kLargest / 8 || m > kLargest / 8 / n) {
    return false;
  }
  samples->resize(static_cast<std::size_t>(n * m));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n) * 8);
  for (long long j = 0; j < m; ++j) {
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
    for (long long k = 0; k < n; ++k) {
      std::uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = bits << 8 | bytes[static_cast<std::size_t>(k * 8 + i)];
      const double v = std::bit_cast<double>(bits);
      if (!std::isfinite(v)) return false;
      (*samples)[static_cast<std::size_t>(j * n + k)] = v;
    }
  }
  if (std::fgetc(f.get()) != EOF) return false;
  *M = m;
  *N = n;
  return true;
}

}  // namespace

std::vector<Finding> CheckRings(const std::string& path) {
  std::int64_t M = 0, N = 0;
  std::vector<double> s;
  if (!ReadWhole(path, &M, &N, &s)) return {};
  std::vector<Finding> findings;
  const StripeReport stripes = FindStripes(s.data(), M, N);
  if (stripes.full + stripes.partial > 0) {
    findings.push_back({false, "stripes: " + std::to_string(stripes.full) + " full and " +
                                   std::to_string(stripes.partial) + " partial, strongest " +
                                   Number(stripes.strongest) +
                                   ": they give rings in the slice; zarkun_sino --rings vo "
                                   "removes them from the scan"});
  }
  // A zinger, a bright sample in counts, is a line integral far below its neighbours.
  for (double& v : s) v = -v;
  const std::int64_t zingers = Zingers(s.data(), M, N, nullptr, nullptr, kZingerThreshold,
                                       false, nullptr);
  if (zingers > 0) {
    findings.push_back({false, "zingers: " + std::to_string(zingers) +
                                   " samples far below their neighbours in one projection; "
                                   "zarkun_sino --zingers " + Number(kZingerThreshold) +
                                   " replaces them in the scan"});
  }
  return findings;
}

}  // namespace scan
