// The modified Shepp-Logan head phantom (ten ellipses, higher-contrast intensities) and
// its exact parallel-beam line integrals, in the geometry of the reconstruction engines.
//
// Unit coordinates: the phantom lives on [-1, 1]^2, X to the right, Y upwards; the outer
// ellipse has semi-axes 0.69 (X) and 0.92 (Y).
//
// Engine coordinates: image row i and column h (0 .. N-1) stand for the point
// x = h - N12, y = N12 - i (N12 = (N - 1) / 2), in detector intervals; detector sample k
// of projection j lies on the line x cos t + y sin t = k + r0, t = t0 + j pi / M. The
// phantom is centred on the rotation axis and scaled so that the unit square's half-side
// is S = size * R detector intervals, R = min(-r0, N - 1 + r0) being the radius of the
// reconstruction disc.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace phantom {

struct Ellipse {
  double A;   // intensity added inside, attenuation per length unit
  double a;   // semi-axis along the direction phi
  double b;   // semi-axis perpendicular to it
  double x0;  // centre, unit coordinates
  double y0;
  double phi;  // angle from the X axis to the a semi-axis, counter-clockwise, in degrees
};

inline constexpr std::array<Ellipse, 10> kSheppLogan = {{
    {1.0, 0.69, 0.92, 0.0, 0.0, 0.0},
    {-0.8, 0.6624, 0.8740, 0.0, -0.0184, 0.0},
    {-0.2, 0.1100, 0.3100, 0.22, 0.0, -18.0},
    {-0.2, 0.1600, 0.4100, -0.22, 0.0, 18.0},
    {0.1, 0.2100, 0.2500, 0.0, 0.35, 0.0},
    {0.1, 0.0460, 0.0460, 0.0, 0.1, 0.0},
    {0.1, 0.0460, 0.0460, 0.0, -0.1, 0.0},
    {0.1, 0.0460, 0.0230, -0.08, -0.605, 0.0},
    {0.1, 0.0230, 0.0230, 0.0, -0.606, 0.0},
    {0.1, 0.0230, 0.0460, 0.06, -0.605, 0.0},
}};

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kDefaultSize = 0.95;
// Up to this size the phantom may reach beyond the reconstruction disc (from about
// 1 / 0.92), like a sample wider than the field of view.
inline constexpr double kMaxSize = 4;

// Length of the chord that the line X cos t + Y sin t = s cuts from the ellipse
// (0 when the line misses it or only touches it). Closed form, unit coordinates.
double Chord(const Ellipse& e, double s, double t);

// Whether the point (X, Y) lies inside the ellipse or on its boundary.
bool Inside(const Ellipse& e, double X, double Y);

// Sum of the intensities of the ellipses holding the point (X, Y).
double Value(double X, double Y);

// Line integral of the phantom along X cos t + Y sin t = s, in unit lengths.
double LineIntegral(double s, double t);

struct Geometry {
  int N = 0;                   // detector samples per projection, image width and height
  int M = 0;                   // projections over a half turn
  double r0 = 0;               // detector offset in detector intervals, 1 - N < r0 < 0
  double t0 = 0;               // angle of projection 0, radians
  double dr = 1;               // detector interval, length units
  double size = kDefaultSize;  // unit square half-side as a fraction of the disc radius
};

// Half-side S of the unit square in detector intervals: size * min(-r0, N - 1 + r0).
double Scale(const Geometry& g);

// Angle of projection j: t0 + j pi / M.
double Angle(const Geometry& g, int j);

// Sample k of projection j: the line integral in length units (chord lengths in
// detector intervals times dr).
double Sample(const Geometry& g, int j, int k);

// The same with the axis moved by shift detector intervals (r0/dr + shift), the phantom
// unchanged: the sample of a detector row whose axis position differs (a tilted axis).
double ShiftedSample(const Geometry& g, int j, int k, double shift);

// The phantom at the centre of pixel (row i, column h).
double Pixel(const Geometry& g, int i, int h);

// Poisson deviate of the given mean (>= 0) from the generator: products of uniforms for
// small means, Hormann's transformed rejection (PTRS) from a mean of 10 on. Depends only
// on the 64-bit Mersenne Twister's output, so a seed gives the same counts everywhere.
double Poisson(double mean, std::mt19937_64& rng);

// Attenuation scale a of the noise model: 2 / pmax, pmax being the largest noise-free
// sample, so that the most attenuating ray keeps a transmission of exp(-2). 1 / dr when
// no sample is positive.
double AttenuationScale(double pmax, double dr);

// One noisy sample: counts n ~ Poisson(I0 exp(-a p)), then -ln(max(n, 1) / I0) / a.
double Noisy(double p, double a, double I0, std::mt19937_64& rng);

// Raw scans: the phantom as a detector would count it, for tests of the conversion from
// projections to sinograms. Detector row r holds the phantom with its intensities scaled
// by RowScale(r), so that the rows differ. Pixel (r, k) has the gain
// g = 1 + spread * u and the dark offset d = dark_level * (1 + spread * v), u and v
// uniform in [-1, 1) from a fixed generator (the same on every run); a flat image counts
// d + flat_level * g, a dark image d, and projection j d + flat_level * g * exp(-p), p
// the line integral of sample k in row r. With noise, every count is a Poisson deviate
// of that mean.
struct Detector {
  int rows = 4;
  double flat_level = 30000;
  double dark_level = 100;
  double spread = 0.1;
};

// 1 / (1 + r / 4).
double RowScale(int r);

// Gains and dark offsets of the rows x N pixels, row by row.
void PixelResponse(const Detector& d, int N, std::vector<double>* gain, std::vector<double>* dark);

}  // namespace phantom
