// The corrections of a measured scan, one stage each, in the order Scan::ReadSinograms
// applies them to each detector row of a slab: zingers (scan/zingers.cpp), dead pixels
// (scan/dead_pixels.cpp), flats and darks with the logarithm (scan/normalise.cpp), the
// air region (scan/normalise.cpp, with --air), then stripes (scan/stripes.hpp). A row's raw sinogram is M projections x N columns,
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

// --- Flats and darks taken in several series (before and after the scan, or between).

// The series of a stack of flat (or dark) images in the order of acquisition: runs of
// consecutive images with no projection taken between them.
struct FieldSeries {
  std::vector<std::int64_t> bounds;  // series s is images [bounds[s], bounds[s + 1])
  std::vector<double> at;            // where each stands: the frame number of its middle
  std::int64_t count() const { return static_cast<std::int64_t>(at.size()); }
};

// The series of images numbered frames (their frame numbers, increasing) among
// projections numbered projections (any order): a new series starts after an image when
// a projection was taken before the next one. One series when the frame numbers do not
// increase or there are no projections; none for no images.
FieldSeries FindSeries(const std::vector<std::int64_t>& frames,
                       const std::vector<std::int64_t>& projections);

// The field at frame number x interpolated linearly between the series nearest to it
// (the nearest one's alone before the first and after the last): (1 - *weight) x series
// *series + *weight x series *series + 1. at holds the series' places, increasing.
void Interpolate(const std::vector<double>& at, double x, std::int64_t* series,
                 double* weight);

// Rescales one projection of n samples so that the row's flat and dark, flat and dark,
// normalise it as its own flat and dark, flat_j and dark_j, would: P becomes D + (P -
// D_j) x (F - D) / ((F_j - D_j) x beam), where beam is the beam's intensity at the
// projection relative to the flats' (1 without a monitor). Samples of pixels where
// either difference is not above 0 are left as they are (dead pixels, the next stage),
// and so are those whose fields are the row's (with beam 1), bit for bit.
void RescaleProjection(double* p, std::int64_t n, const double* flat, const double* dark,
                       const double* flat_j, const double* dark_j, double beam);

// --- Beam intensity: the air region.

// Columns whose largest excess over their projection's smallest line integral, over all
// projections, stays below this share of the sinogram's largest such excess are air (the
// sample never reaches them): a small threshold, above the noise of a measured scan.
inline constexpr double kAirShare = 0.02;

// Marks in air (N entries, 1 for air) the columns of one row's sinogram of line integrals
// (M x N) that the sample never reaches: the run from column 0 and the run up to column
// N - 1 whose excess (see kAirShare) stays below the threshold. Returns the number
// marked: 0 when there are none, or when the sinogram is flat (no sample in it).
std::int64_t FindAir(const double* sino, std::int64_t M, std::int64_t N, std::uint8_t* air);

// Makes the mean line integral of the air columns (air[k] 1) 0 in every projection:
// subtracts that mean from the whole projection. Returns the spread taken out, the
// largest mean less the smallest over the projections (0, and nothing changed, when no
// column is air).
double NormaliseAir(double* sino, std::int64_t M, std::int64_t N, const std::uint8_t* air);

}  // namespace scan
