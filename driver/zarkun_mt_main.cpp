// zarkun_mt: reconstruction with the threaded double-precision engine.
#include "cbp_thread_nai/cbp_thread_nai.hpp"
#include "driver/zarkun.hpp"

namespace {

struct ThreadedEngine {
  using Sample = double;
  static constexpr bool kContiguousProjections = true;
  static double** InitCBP(int N, int M) { return cbp_thread_nai::InitCBP(N, M); }
  static double** CBP(double dr, double r0, double t0) { return cbp_thread_nai::CBP(dr, r0, t0); }
  static void TermCBP() { cbp_thread_nai::TermCBP(); }
};

}  // namespace

int main(int argc, char** argv) { return driver::Main<ThreadedEngine>(argc, argv); }
