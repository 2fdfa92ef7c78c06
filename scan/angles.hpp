// Projection angles: the reconstruction programs need M projections at t0 + j x 180 / M
// degrees (j = 0 .. M-1). These functions check measured angles against that, or against
// a full turn, t0 + j x 360 / M, which the scan reader folds into a half turn
// (scan/full_turn.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scan {

// Largest accepted distance of an angle from t0 + j x 180 / M, as a fraction of the
// angular step 180 / M.
inline constexpr double kAngleTolerance = 0.1;
// With the detector's width known, also accepted: a distance that moves no point of the
// reconstruction disc (radius N / 2 intervals) by more than this many detector intervals,
// the distance in radians times N / 2. Fly scans' encoder lags and jitter stay below it.
inline constexpr double kAngleShift = 0.25;

struct AngleFit {
  std::int64_t M = 0;         // projections used: the first M of the angles given
  double t0 = 0;              // angle of projection 0, degrees (least-squares fit)
  double step = 0;            // 180 / M, or 360 / M for a full turn
  bool full_turn = false;     // the M angles cover a full turn (M even)
  bool dropped_last = false;  // the last angle lay at t0 + 180 (t0 + 360 for a full turn)
  double worst = 0;           // largest distance from the uniform angles, degrees
  std::int64_t worst_at = 0;  // the projection at that distance
  double tolerance = 0;       // the largest distance accepted, degrees
};

// What the scan tools print when FitAngles dropped the last projection.
inline constexpr const char* kDroppedLastNote =
    "the last projection, at t0 + 180 degrees (the duplicate of the first), is dropped";
inline constexpr const char* kDroppedLastFullNote =
    "the last projection, at t0 + 360 degrees (the duplicate of the first), is dropped";

// Fits degrees (one angle per projection, in projection order) to t0 + j x 180 / M, or
// else to a full turn t0 + j x 360 / M with M even. A last angle within the tolerance of
// t0 + 180 (t0 + 360) is dropped (the usual duplicate of projection 0). The tolerance is
// kAngleTolerance of a step, or when columns (N) is given the larger kAngleShift / (N / 2)
// radians. Angles uniform over neither a half nor a full turn throw Error with a one-line
// message naming the first offending projection, its distance and what would work.
AngleFit FitAngles(const std::vector<double>& degrees, std::int64_t columns = 0);

// The line the scan tools print on the angles fitted, read from source.
std::string DescribeFit(const AngleFit& fit, const std::string& source);

// The angles given on the command line: "START:STEP" (count angles START + j x STEP) or
// the name of a text file holding count numbers (degrees) separated by white space.
// Throws Error for a malformed value or a count that does not match.
std::vector<double> ParseAngles(const std::string& text, std::int64_t count);

// count angles uniform over a half turn from 0: j x 180 / count.
std::vector<double> HalfTurn(std::int64_t count);

}  // namespace scan
