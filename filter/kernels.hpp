// Ramp-type convolution kernels for unit sample spacing, as functions of the integer
// detector-sample offset n. All three are even in n.
#pragma once

namespace filter {

double Chesler(int n);       // the kernel the filter spectrum is built from
double Ramachandran(int n);  // Ram-Lak
double Shepp(int n);         // Shepp-Logan

}  // namespace filter
