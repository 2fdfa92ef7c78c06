// The checks of the reconstruction arguments and the kernel choice, shared by the
// programs (zarkun.hpp) and the Python module, so that both refuse the same values
// with the same messages.
#pragma once

#include <string>

#include "filter/kernels.hpp"

namespace driver {

// Each check returns null when the value is accepted, else the program's message.

// dr: from 1e-30 to 1e30 (length units), so that the engines' scale factors, which carry
// 1 / dr, stay far inside the range of their types.
const char* CheckDetectorInterval(double dr);

// r0 (in detector intervals): strictly between 1 - N and 0.
const char* CheckDetectorOffset(double r0, int N);

// The start angle in radians of t0 degrees, as the programs compute it.
double StartAngle(double degrees);

// t0 (radians, from StartAngle): finite.
const char* CheckStartAngle(double t0);

// df of a window: greater than 0 and finite.
const char* CheckStep(double df);

// BPS: 1 to 16.
const char* CheckBitsPerSample(int bps);

// The message for a kernel name that names no kernel.
inline constexpr const char* kBadKernel = "bad convolution kernel (CBP_KERNEL).";

// The kernel that CBP_KERNEL names ("chesler", "ramachandran", "shepp"); Chesler when the
// variable is unset. False when it names no kernel (an empty value included).
bool KernelFromEnvironment(filter::Kernel* kernel);

// What the kernel adds to the end of the image description: nothing for Chesler, else
// a line "kernel<TAB>name".
std::string KernelLine(filter::Kernel kernel);

}  // namespace driver
