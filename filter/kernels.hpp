// Ramp-type convolution kernels for unit sample spacing, as functions of the integer
// detector-sample offset n. All three are even in n.
#pragma once

namespace filter {

double Chesler(int n);       // the kernel the filter spectrum is built from
double Ramachandran(int n);  // Ram-Lak
double Shepp(int n);         // Shepp-Logan

// The kernel of a reconstruction. Chesler is the default and the one the programs use
// unless told otherwise (CBP_KERNEL).
enum class Kernel { kChesler, kRamachandran, kShepp };

// The kernel's value at offset n.
double KernelValue(Kernel kernel, int n);

// The name users give a kernel: "chesler", "ramachandran", "shepp".
const char* KernelName(Kernel kernel);

// The kernel of that exact name (lower case), or false when the text names none
// (a null text included).
bool KernelFromName(const char* name, Kernel* kernel);

}  // namespace filter
