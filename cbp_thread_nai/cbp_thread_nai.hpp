// The threaded double-precision reconstruction engine of zarkun_mt.
#pragma once

namespace cbp_thread_nai {

double** InitCBP(int N, int M);
double** CBP(double dr, double r0, double t0);
void TermCBP();

}  // namespace cbp_thread_nai
