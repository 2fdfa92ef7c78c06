#include "filter/kernels.hpp"

#include <cstring>
#include <initializer_list>

namespace filter {
namespace {

constexpr double kPiSquared = 9.869604401089358;
constexpr double kTwicePiSquared = 19.739208802178716;
constexpr double kCheslerAt0 = 0.07433940817883111;   // 1/8 - 1/(2 pi^2)
constexpr double kCheslerAt1 = 0.011839408178831112;  // 1/16 - 1/(2 pi^2)

}  // namespace

// Offsets are widened to double before squaring: the kernels are sampled at offsets
// up to the transform length, whose squares leave the range of int.
double Chesler(int n) {
  if (n == 0) return kCheslerAt0;
  if (n == 1 || n == -1) return kCheslerAt1;
  const double d = n;
  if (n % 2 != 0) return -1.0 / ((kTwicePiSquared * d) * d);
  const double s = d * d - 1.0;
  return -(d * d + 1.0) / (s * (kTwicePiSquared * s));
}

double Ramachandran(int n) {
  if (n == 0) return 0.25;
  if (n % 2 == 0) return 0.0;
  const double d = n;
  return -1.0 / (kPiSquared * d * d);
}

double Shepp(int n) {
  const double d = n;
  return 2.0 / (kPiSquared * (1.0 - 4.0 * d * d));
}

double KernelValue(Kernel kernel, int n) {
  switch (kernel) {
    case Kernel::kRamachandran:
      return Ramachandran(n);
    case Kernel::kShepp:
      return Shepp(n);
    case Kernel::kChesler:
      break;
  }
  return Chesler(n);
}

const char* KernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kRamachandran:
      return "ramachandran";
    case Kernel::kShepp:
      return "shepp";
    case Kernel::kChesler:
      break;
  }
  return "chesler";
}

bool KernelFromName(const char* name, Kernel* kernel) {
  if (name == nullptr) return false;
  for (const Kernel k : {Kernel::kChesler, Kernel::kRamachandran, Kernel::kShepp}) {
    if (std::strcmp(name, KernelName(k)) == 0) {
      *kernel = k;
      return true;
    }
  }
  return false;
}

}  // namespace filter
