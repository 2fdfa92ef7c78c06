#include "scan/angles.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scan/frames.hpp"

namespace scan {

namespace {

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end;
  errno = 0;
  *value = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno != ERANGE && std::isfinite(*value);
}

// Least-squares t0 for the first M angles at steps of 180 / M: the mean of
// degrees[j] - j x step.
double FitT0(const std::vector<double>& degrees, std::int64_t M) {
  const double step = 180.0 / static_cast<double>(M);
  double sum = 0;
  for (std::int64_t j = 0; j < M; ++j) sum += degrees[j] - static_cast<double>(j) * step;
  return sum / static_cast<double>(M);
}

// The first projection of the first M farther than the tolerance from uniform, or M.
std::int64_t FirstOff(const std::vector<double>& degrees, std::int64_t M, double t0) {
  const double step = 180.0 / static_cast<double>(M);
  for (std::int64_t j = 0; j < M; ++j) {
    if (!(std::fabs(degrees[j] - (t0 + static_cast<double>(j) * step)) <= kAngleTolerance * step)) {
      return j;
    }
  }
  return M;
}

}  // namespace

std::vector<double> HalfTurn(std::int64_t count) {
  std::vector<double> a(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j) a[j] = static_cast<double>(j) * 180.0 / count;
  return a;
}

AngleFit FitAngles(const std::vector<double>& degrees) {
  const std::int64_t n = static_cast<std::int64_t>(degrees.size());
  if (n == 0) throw Error("no projections");
  for (std::int64_t j = 0; j < n; ++j) {
    if (!std::isfinite(degrees[j])) {
      throw Error("angle of projection " + std::to_string(j) + " is not a finite number");
    }
  }
  AngleFit fit;
  fit.M = n;
  // The usual duplicate: the last projection half a turn after the first.
  if (n >= 3) {
    const double step = 180.0 / static_cast<double>(n - 1);
    if (std::fabs(degrees[n - 1] - degrees[0] - 180.0) <= kAngleTolerance * step &&
        FirstOff(degrees, n - 1, FitT0(degrees, n - 1)) == n - 1) {
      fit.M = n - 1;
      fit.dropped_last = true;
    }
  }
  fit.step = 180.0 / static_cast<double>(fit.M);
  // Rounded to 1e-9 degrees, so that angles stored in decimal give the t0 typed.
  fit.t0 = std::nearbyint(FitT0(degrees, fit.M) * 1e9) / 1e9;
  // A t0 rounded to zero from below is -0, which prints as "-0": it is 0.
  if (fit.t0 == 0) fit.t0 = 0;
  std::int64_t off = FirstOff(degrees, fit.M, fit.t0);
  if (off == fit.M) {
    for (std::int64_t j = 0; j < fit.M; ++j) {
      fit.worst = std::max(fit.worst,
                           std::fabs(degrees[j] - (fit.t0 + static_cast<double>(j) * fit.step)));
    }
    return fit;
  }

  // Not uniform over a half turn: name the first projection that is off, and why. The
  // fitted t0 spreads a fault over all projections; measured from projection 0 the
  // first faulty one stands out.
  const std::int64_t from_first = FirstOff(degrees, fit.M, degrees[0]);
  const double t0 = from_first < fit.M ? degrees[0] : fit.t0;
  off = from_first < fit.M ? from_first : off;
  const std::string at = "projection " + std::to_string(off) + " at " + Number(degrees[off]) +
                         " degrees";
  const double first = degrees[0];
  double lo = first, hi = first;
  for (double a : degrees) lo = std::min(lo, a), hi = std::max(hi, a);
  const double span = hi - lo;
  // Out of order: decreasing throughout (reversed projections), or neither increasing
  // nor decreasing (shuffled or interleaved ones), which reversing would not mend.
  std::int64_t down = 0, up = 0;  // the first projection below, and above, the one before
  for (std::int64_t j = n - 1; j >= 1; --j) {
    if (degrees[j] < degrees[j - 1]) down = j;
    if (degrees[j] > degrees[j - 1]) up = j;
  }
  if (down > 0 && up == 0) {
    throw Error("the angles decrease (" + at + " after " + Number(degrees[0]) +
                "); zarkun needs increasing angles t0 + j x 180/M: reverse the projections");
  }
  if (down > 0) {
    const std::int64_t j = down;
    throw Error("the angles are not in order: projection " + std::to_string(j) + " at " +
                Number(degrees[j]) + " degrees after projection " + std::to_string(j - 1) +
                " at " + Number(degrees[j - 1]) +
                "; zarkun needs the projections in the order of increasing angles t0 + j x "
                "180/M: give them in that order, or the true angles with --angles");
  }
  // Past the half turn: a full turn, or more than a half.
  std::int64_t half = 0;
  while (half < n && degrees[half] < first + 180.0 - 1e-9) ++half;
  if (span > 180.0 + 180.0 / static_cast<double>(n) && half >= 1 && half < n) {
    const std::int64_t past = half;  // first projection at or beyond first + 180
    throw Error("projection " + std::to_string(past) + " at " + Number(degrees[past]) +
                " degrees is past the half turn from " + Number(first) + " (the angles span " +
                Number(span) + " degrees" + (span >= 350 ? ", a full turn" : "") +
                "); zarkun needs M projections over 180 degrees: convert a half turn with "
                "--projections 0:" + std::to_string(past - 1));
  }
  if (span < 6.3 && n >= 8) {
    throw Error(at + ", expected " + Number(t0 + off * fit.step) +
                ": the angles span only " + Number(span) +
                " degrees; radians? give the angles in degrees with --angles");
  }
  throw Error(at + ", expected " + Number(t0 + off * fit.step) + " for " +
              std::to_string(fit.M) + " projections at t0 + j x 180/M (tolerance " +
              Number(kAngleTolerance * fit.step) +
              " degrees): a gap or a repeated projection? select a uniform range with "
              "--projections FIRST:LAST, or give the true angles with --angles");
}

std::vector<double> ParseAngles(const std::string& text, std::int64_t count) {
  const std::size_t colon = text.find(':');
  double start, step;
  if (colon != std::string::npos && ParseDouble(text.substr(0, colon), &start) &&
      ParseDouble(text.substr(colon + 1), &step)) {
    std::vector<double> a(static_cast<std::size_t>(count));
    for (std::int64_t j = 0; j < count; ++j) a[j] = start + static_cast<double>(j) * step;
    return a;
  }
  std::ifstream in(text);
  if (!in) {
    throw Error("--angles " + text + ": neither START:STEP (degrees) nor a readable file");
  }
  // All are counted, those beyond count unkept, so that the message gives both counts.
  std::vector<double> a;
  std::int64_t given = 0;
  std::string word;
  while (in >> word) {
    double v;
    if (!ParseDouble(word, &v)) {
      throw Error(text + ": angle " + std::to_string(given) + " is not a number: " +
                  word.substr(0, 40));
    }
    if (given++ < count) a.push_back(v);
  }
  if (in.bad()) throw Error(text + ": read error");
  if (given != count) {
    throw Error(text + ": " + std::to_string(given) + " angles for " + std::to_string(count) +
                " projections");
  }
  return a;
}

}  // namespace scan
