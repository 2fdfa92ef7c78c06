#include "filter/disc.hpp"

#include <cmath>

namespace filter {

Disc ReconstructionDisc(int N, double r0, int* H0, int* dH) {
  Disc disc;
  disc.N12 = (N - 1) * 0.5;
  const double N12 = disc.N12;
  // Radius: the distance from the axis' projection -r0 to the nearer detector end.
  const double R = N12 - std::fabs(N12 + r0);
  const double R2 = R * R;
  disc.v1 = static_cast<int>(std::ceil(N12 - R));
  disc.v2 = static_cast<int>(N12 + R);
  double y = N12 - disc.v1;  // height of row i above the centre, carried exactly
  for (int i = disc.v1; i <= disc.v2; ++i) {
    const double w = std::sqrt(R2 - y * y);  // half-width of the chord at row i
    H0[i] = static_cast<int>(std::ceil(N12 - w));
    dH[i] = static_cast<int>(N12 + w) - H0[i];
    y -= 1.0;
  }
  return disc;
}

}  // namespace filter
