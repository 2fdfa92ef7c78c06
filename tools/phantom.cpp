#include "tools/phantom.hpp"

#include <algorithm>
#include <cmath>

namespace phantom {

namespace {

constexpr double kDegree = kPi / 180;

// Uniform deviate in the open interval (0, 1), from the top 53 bits of one draw.
double Uniform(std::mt19937_64& rng) { return (static_cast<double>(rng() >> 11) + 0.5) * 0x1p-53; }

}  // namespace

double Chord(const Ellipse& e, double s, double t) {
  // Shift the line to the ellipse's centre and turn it into the ellipse's own axes; the
  // line then lies at distance d from the centre with its normal at angle u to the a
  // axis. Points of the line are d (cos u, sin u) + w (-sin u, cos u); substituting into
  // (x / a)^2 + (y / b)^2 = 1 gives a quadratic in w whose roots lie 2 a b sqrt(q - d^2) / q
  // apart, q = a^2 cos^2 u + b^2 sin^2 u: that distance is the chord.
  const double d = s - (e.x0 * std::cos(t) + e.y0 * std::sin(t));
  const double u = t - e.phi * kDegree;
  const double c = std::cos(u), sn = std::sin(u);
  const double q = e.a * e.a * c * c + e.b * e.b * sn * sn;
  const double radicand = q - d * d;
  if (radicand <= 0) return 0;
  return 2 * e.a * e.b * std::sqrt(radicand) / q;
}

bool Inside(const Ellipse& e, double X, double Y) {
  const double p = e.phi * kDegree;
  const double dx = X - e.x0, dy = Y - e.y0;
  const double along = dx * std::cos(p) + dy * std::sin(p);
  const double across = -dx * std::sin(p) + dy * std::cos(p);
  return (along * along) / (e.a * e.a) + (across * across) / (e.b * e.b) <= 1;
}

double Value(double X, double Y) {
  double v = 0;
  for (const Ellipse& e : kSheppLogan) {
    if (Inside(e, X, Y)) v += e.A;
  }
  return v;
}

double LineIntegral(double s, double t) {
  double p = 0;
  for (const Ellipse& e : kSheppLogan) p += e.A * Chord(e, s, t);
  return p;
}

double Scale(const Geometry& g) { return g.size * std::min(-g.r0, g.N - 1 + g.r0); }

double Angle(const Geometry& g, int j) { return g.t0 + j * (kPi / g.M); }

double Sample(const Geometry& g, int j, int k) { return ShiftedSample(g, j, k, 0); }

double ShiftedSample(const Geometry& g, int j, int k, double shift) {
  // Scaling the phantom by S scales every chord by S; the line k + r0 detector intervals
  // from the axis lies (k + r0) / S unit lengths from the phantom's centre. (Adding a
  // shift of 0 leaves k + r0 as it was.)
  const double S = Scale(g);
  return LineIntegral((k + g.r0 + shift) / S, Angle(g, j)) * S * g.dr;
}

double Pixel(const Geometry& g, int i, int h) {
  const double S = Scale(g);
  const double N12 = (g.N - 1) * 0.5;
  return Value((h - N12) / S, (N12 - i) / S);
}

double Poisson(double mean, std::mt19937_64& rng) {
  if (!(mean > 0)) return 0;
  if (mean < 10) {
    // Count the uniforms whose running product stays above exp(-mean).
    const double limit = std::exp(-mean);
    double k = 0;
    for (double product = Uniform(rng); product > limit; product *= Uniform(rng)) k += 1;
    return k;
  }
  // Transformed rejection with squeeze (W. Hormann, 1993).
  const double root = std::sqrt(mean);
  const double log_mean = std::log(mean);
  const double b = 0.931 + 2.53 * root;
  const double a = -0.059 + 0.02483 * b;
  const double inverse_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const double vr = 0.9277 - 3.6224 / (b - 2);
  for (;;) {
    const double U = Uniform(rng) - 0.5;
    const double V = Uniform(rng);
    const double us = 0.5 - std::fabs(U);
    const double k = std::floor((2 * a / us + b) * U + mean + 0.43);
    if (us >= 0.07 && V <= vr) return k;
    if (k < 0 || (us < 0.013 && V > us)) continue;
    if (std::log(V) + std::log(inverse_alpha) - std::log(a / (us * us) + b) <=
        -mean + k * log_mean - std::lgamma(k + 1)) {
      return k;
    }
  }
}

double AttenuationScale(double pmax, double dr) { return pmax > 0 ? 2 / pmax : 1 / dr; }

double Noisy(double p, double a, double I0, std::mt19937_64& rng) {
  const double n = Poisson(I0 * std::exp(-a * p), rng);
  return -std::log(std::max(n, 1.0) / I0) / a;
}

double RowScale(int r) { return 1 / (1 + r / 4.0); }

void PixelResponse(const Detector& d, int N, std::vector<double>* gain, std::vector<double>* dark) {
  std::mt19937_64 rng(20261217);
  const std::size_t n = static_cast<std::size_t>(d.rows) * static_cast<std::size_t>(N);
  gain->resize(n);
  dark->resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    (*gain)[p] = 1 + d.spread * (2 * Uniform(rng) - 1);
    (*dark)[p] = d.dark_level * (1 + d.spread * (2 * Uniform(rng) - 1));
  }
}

}  // namespace phantom
