// State of a shared machine around a benchmark run: the seconds one thread takes for a
// fixed chain of dependent floating-point operations (about 0.55 s on an idle core of
// the development machine; more when the core is shared or clocked down), and how much
// longer two such threads take side by side (1.00 when both processors are free).
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

volatile double sink;

void Chain() {
  double x = 1.0;
  for (long i = 0; i < 300000000; ++i) x = x * 1.0000001 + 1e-9;
  sink = x;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  Chain();
  const auto t1 = std::chrono::steady_clock::now();
  std::thread first(Chain), second(Chain);
  first.join();
  second.join();
  const auto t2 = std::chrono::steady_clock::now();
  std::printf("one thread %.3f s, two threads %.2f times as long\n", Seconds(t0, t1),
              Seconds(t1, t2) / Seconds(t0, t1));
  return 0;
}
