// The reconstruction disc: the largest disc about the image centre whose every pixel
// projects inside the detector at every angle. Only its pixels are back-projected.
#pragma once

namespace filter {

struct Disc {
  double N12;  // image centre (N - 1) / 2, the rotation axis
  int v1;      // first image row of the disc
  int v2;      // last image row of the disc; v1 > v2 when it holds no row
};

// For N >= 2 and 1 - N < r0 < 0, writes H0[i] (first column) and dH[i] (column count
// minus one, -1 for a row with no pixel centre inside) for i = v1 .. v2 only.
// Centres lying exactly on the circle belong to the disc.
Disc ReconstructionDisc(int N, double r0, int* H0, int* dH);

}  // namespace filter
