// zarkun: reconstruction with the single-threaded fixed-point engine.
#include "cbp_int/cbp_int.hpp"
#include "driver/zarkun.hpp"

namespace {

struct FixedPointEngine {
  using Sample = float;
  static constexpr bool kContiguousProjections = false;
  static float** InitCBP(int N, int M) { return cbp_int::InitCBP(N, M); }
  static float** CBP(double dr, double r0, double t0) { return cbp_int::CBP(dr, r0, t0); }
  static void TermCBP() { cbp_int::TermCBP(); }
};

}  // namespace

int main(int argc, char** argv) { return driver::Main<FixedPointEngine>(argc, argv); }
