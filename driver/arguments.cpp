#include "driver/arguments.hpp"

#include <cmath>
#include <cstdlib>

namespace driver {

const char* CheckDetectorInterval(double dr) {
  if (!(dr >= 1e-30 && dr <= 1e30)) return "bad detector interval.";
  return nullptr;
}

const char* CheckDetectorOffset(double r0, int N) {
  if (!(r0 < 0) || !(r0 > 1.0 - N)) return "bad detector offset (unit in detector interval).";
  return nullptr;
}

double StartAngle(double degrees) { return degrees * 3.141592653589793 / 180; }

// An angle that is not a finite number has no sine: no projection could be placed.
const char* CheckStartAngle(double t0) {
  if (!std::isfinite(t0)) return "bad start angle.";
  return nullptr;
}

const char* CheckStep(double df) {
  if (!(df > 0) || std::isinf(df)) return "bad CT-value step.";
  return nullptr;
}

const char* CheckBitsPerSample(int bps) {
  if (bps < 1 || bps > 16) return "bad bit per sample (BPS).";
  return nullptr;
}

bool KernelFromEnvironment(filter::Kernel* kernel) {
  const char* name = std::getenv("CBP_KERNEL");
  if (name == nullptr) {
    *kernel = filter::Kernel::kChesler;
    return true;
  }
  return filter::KernelFromName(name, kernel);
}

std::string KernelLine(filter::Kernel kernel) {
  if (kernel == filter::Kernel::kChesler) return "";
  return std::string("\nkernel\t") + filter::KernelName(kernel);
}

}  // namespace driver
