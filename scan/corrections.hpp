// The corrections of a measured scan, one stage each, in the order Scan::ReadSinograms
// applies them to each detector row of a slab: zingers (scan/zingers.cpp), dead pixels
// (scan/dead_pixels.cpp), flats and darks with the logarithm (scan/normalise.cpp), then
// stripes (scan/stripes.hpp). A row's raw sinogram is M projections x N columns,
// sino[j * N + k], the samples as read (counts, or transmissions for normalised input).
//
// Every stage is deterministic: the same input gives the same bytes on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace scan {

// --- Zingers: a sample far above all its neighbours in one image only (a particle or a
// cosmic ray hitting the detector).

// The threshold (in noise levels) at which zingers are counted when --zingers is not
// given, and the one the summary suggests.
inline constexpr double kZingerThreshold = 10;

// The noise of a stack of frames images of n samples each, images[f * n + p]: 1.4826 x
// the median of |a - b| / sqrt(2) over pairs of the same pixel in consecutive frames (at
// most 65536 pairs, evenly spread), and at least 1e-3 x the median |sample| (so that
// noiseless data do not make every small bump a zinger). 0 for fewer than 2 frames.
double FrameNoise(const double* images, std::int64_t frames, std::int64_t n);

// Finds the zingers of one row's raw sinogram: samples above every one of their
// neighbours in (projection, column), up to eight, by more than threshold x noise, noise
// as FrameNoise gives it. With the row's darks and gains (N each; null for none) the
// samples are compared as (P - D) x G, free of the pixels' differences in gain, and a
// pixel whose gain is NaN (a dead one) is left to the next stage. When replace, each
// zinger is set to the median of its neighbours (as they were read). Adds one to
// per_projection[j] (M entries, or null) for each zinger of projection j. Returns the
// number found. Memory: three rows of N doubles.
std::int64_t Zingers(double* sino, std::int64_t M, std::int64_t N, const double* dark,
                     const double* gain, double threshold, bool replace,
                     std::int64_t* per_projection);

// Combines frames images of n samples (images[f * n + p]) into one, out[p], by the
// per-pixel median (the mean of the middle two for an even count): a zinger in one frame
// does not reach the result. Returns the number of samples above their pixel's median by
// more than threshold x the noise of the stack (FrameNoise): the zingers left out.
std::int64_t MedianFrames(const double* images, std::int64_t frames, std::int64_t n,
                          double threshold, double* out);

// --- Dead pixels: detector pixels that do not respond.

// Marks in dead (N entries, 1 for dead) the pixels of one detector row whose flat does not
// exceed the dark (or whose difference is not a finite number), and the stuck ones: runs
// of at most three columns whose raw samples are the same in all M >= 8 projections while
// the columns on both sides of the run change from one projection to the next at least
// every other time, as noise makes a live pixel do (so that air beside an object, the
// same at every angle, and a noiseless scan are not taken for stuck). Returns the number
// marked.
std::int64_t FindDeadPixels(const double* flat, const double* dark, const double* sino,
                            std::int64_t M, std::int64_t N, std::uint8_t* dead);

// Replaces the samples of dead pixels in one row of N values by linear interpolation
// between the nearest live pixels on either side (the nearest live one's value beyond
// the last). Returns false, changing nothing, when no pixel of the row is live.
bool FillDeadPixels(double* values, std::int64_t N, const std::uint8_t* dead);

// --- Flats, darks and the logarithm.

// Transmissions (P - D) / (F - D) below kMinTransmission, and those that are not numbers
// (a pixel whose flat does not exceed its dark and could not be interpolated), are set
// to it: the line integral is then -ln(1e-6) = 13.8155. Those above kMaxTransmission
// (from extreme samples or a vanishing F - D) are set to it: -13.8155.
inline constexpr double kMinTransmission = 1e-6;
inline constexpr double kMaxTransmission = 1e6;

// The gain 1 / (F - D) of each of n pixels: NaN where F - D is not above 0 or not finite.
void Gains(const double* flat, const double* dark, std::int64_t n, double* gain);

// Turns one row's raw sinogram into line integrals in place: -ln((P - D) x G) with the
// row's darks D and gains G (N each), transmissions clamped to [kMinTransmission,
// kMaxTransmission]. Returns the number of samples clamped.
std::int64_t LineIntegrals(double* sino, std::int64_t M, std::int64_t N, const double* dark,
                           const double* gain);

}  // namespace scan
