// Projection angles: the reconstruction programs need M projections at t0 + j x 180 / M
// degrees (j = 0 .. M-1). These functions check measured angles against that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scan {

// Largest accepted distance of an angle from t0 + j x 180 / M, as a fraction of the
// angular step 180 / M.
inline constexpr double kAngleTolerance = 0.1;

struct AngleFit {
  std::int64_t M = 0;         // projections used: the first M of the angles given
  double t0 = 0;              // angle of projection 0, degrees (least-squares fit)
  double step = 0;            // 180 / M
  bool dropped_last = false;  // the last angle lay at t0 + 180 (the duplicate of the first)
  double worst = 0;           // largest distance from the uniform angles, degrees
};

// What the scan tools print when FitAngles dropped the last projection.
inline constexpr const char* kDroppedLastNote =
    "the last projection, at t0 + 180 degrees (the duplicate of the first), is dropped";

// Fits degrees (one angle per projection, in projection order) to t0 + j x 180 / M. A
// last angle within the tolerance of t0 + 180 is dropped (the usual duplicate of
// projection 0). Angles that are not uniform over a half turn throw Error with a one-line
// message naming the first offending projection and what would work.
AngleFit FitAngles(const std::vector<double>& degrees);

// The angles given on the command line: "START:STEP" (count angles START + j x STEP) or
// the name of a text file holding count numbers (degrees) separated by white space.
// Throws Error for a malformed value or a count that does not match.
std::vector<double> ParseAngles(const std::string& text, std::int64_t count);

// count angles uniform over a half turn from 0: j x 180 / count.
std::vector<double> HalfTurn(std::int64_t count);

}  // namespace scan
