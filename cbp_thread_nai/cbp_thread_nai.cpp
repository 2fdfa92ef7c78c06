// Placeholder until the engine lands.
#include "cbp_thread_nai/cbp_thread_nai.hpp"

namespace cbp_thread_nai {
double** InitCBP(int, int) { return nullptr; }
double** CBP(double, double, double) { return nullptr; }
void TermCBP() {}
}  // namespace cbp_thread_nai
