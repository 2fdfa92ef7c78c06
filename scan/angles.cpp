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

// Least-squares t0 for the first M angles at steps of turn / M: the mean of
// degrees[j] - j x step.
double FitT0(const std::vector<double>& degrees, std::int64_t M, double turn = 180) {
  const double step = turn / static_cast<double>(M);
  double sum = 0;
  for (std::int64_t j = 0; j < M; ++j) sum += degrees[j] - static_cast<double>(j) * step;
  return sum / static_cast<double>(M);
}

// The largest distance accepted for a step of step degrees (see FitAngles).
double Tolerance(double step, std::int64_t columns) {
  double tolerance = kAngleTolerance * step;
  if (columns > 1) {
    tolerance = std::max(tolerance, kAngleShift / (0.5 * static_cast<double>(columns)) *
                                        (180.0 / 3.141592653589793));
  }
  return tolerance;
}

// The first projection of the first M farther than tolerance from uniform, or M.
std::int64_t FirstOff(const std::vector<double>& degrees, std::int64_t M, double t0,
                      double step, double tolerance) {
  for (std::int64_t j = 0; j < M; ++j) {
    if (!(std::fabs(degrees[j] - (t0 + static_cast<double>(j) * step)) <= tolerance)) return j;
  }
  return M;
}

// The fit of the first M angles to t0 + j x turn / M when all lie within the tolerance.
bool Uniform(const std::vector<double>& degrees, std::int64_t M, double turn,
             std::int64_t columns, AngleFit* fit) {
  const double step = turn / static_cast<double>(M);
  const double tolerance = Tolerance(step, columns);
  // Rounded to 1e-9 degrees, so that angles stored in decimal give the t0 typed.
  double t0 = std::nearbyint(FitT0(degrees, M, turn) * 1e9) / 1e9;
  // A t0 rounded to zero from below is -0, which prints as "-0": it is 0.
  if (t0 == 0) t0 = 0;
  if (FirstOff(degrees, M, t0, step, tolerance) < M) return false;
  fit->M = M;
  fit->t0 = t0;
  fit->step = step;
  fit->full_turn = turn > 180;
  fit->tolerance = tolerance;
  fit->worst = 0;
  fit->worst_at = 0;
  for (std::int64_t j = 0; j < M; ++j) {
    const double d = std::fabs(degrees[j] - (t0 + static_cast<double>(j) * step));
    if (d > fit->worst) fit->worst = d, fit->worst_at = j;
  }
  return true;
}

}  // namespace

std::vector<double> HalfTurn(std::int64_t count) {
  std::vector<double> a(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j) a[j] = static_cast<double>(j) * 180.0 / count;
  return a;
}

AngleFit FitAngles(const std::vector<double>& degrees, std::int64_t columns) {
  const std::int64_t n = static_cast<std::int64_t>(degrees.size());
  if (n == 0) throw Error("no projections");
  for (std::int64_t j = 0; j < n; ++j) {
    if (!std::isfinite(degrees[j])) {
      throw Error("angle of projection " + std::to_string(j) + " is not a finite number");
    }
  }
  AngleFit fit;
  // A half turn, else a full one; each with the usual duplicate (the last projection a
  // turn after the first) dropped, or without.
  for (const double turn : {180.0, 360.0}) {
    if (turn > 180 && n < 4) break;
    if (n >= 3) {
      const double step = turn / static_cast<double>(n - 1);
      if (std::fabs(degrees[n - 1] - degrees[0] - turn) <= Tolerance(step, columns) &&
          Uniform(degrees, n - 1, turn, columns, &fit)) {
        fit.dropped_last = true;
        break;
      }
    }
    if (Uniform(degrees, n, turn, columns, &fit)) break;
  }
  if (fit.M > 0 && fit.full_turn && fit.M % 2 != 0) {
    throw Error("a full turn of " + std::to_string(fit.M) +
                " projections, an odd number: no projection has its opposite 180 degrees "
                "later, which the reconstruction of a full turn needs; give a scan of an even "
                "number of projections per turn");
  }
  if (fit.M > 0) return fit;
  fit.M = n;
  fit.step = 180.0 / static_cast<double>(n);
  fit.t0 = std::nearbyint(FitT0(degrees, n) * 1e9) / 1e9;
  const double tolerance = Tolerance(fit.step, columns);
  std::int64_t off = FirstOff(degrees, n, fit.t0, fit.step, tolerance);

  // Uniform over neither a half nor a full turn: name the first projection that is off,
  // and why. The fitted t0 spreads a fault over all projections; measured from
  // projection 0 the first faulty one stands out.
  const std::int64_t from_first = FirstOff(degrees, fit.M, degrees[0], fit.step, tolerance);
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
  // Past the half turn but not a uniform full turn.
  std::int64_t half = 0;
  while (half < n && degrees[half] < first + 180.0 - 1e-9) ++half;
  if (span > 180.0 + 180.0 / static_cast<double>(n) && half >= 1 && half < n) {
    const std::int64_t past = half;  // first projection at or beyond first + 180
    throw Error("projection " + std::to_string(past) + " at " + Number(degrees[past]) +
                " degrees is past the half turn from " + Number(first) + " (the angles span " +
                Number(span) + " degrees, uniform over neither a half nor a full turn); "
                "zarkun needs M projections over 180 or 360 degrees: convert a half turn "
                "with --projections 0:" + std::to_string(past - 1));
  }
  if (span < 6.3 && n >= 8) {
    throw Error(at + ", expected " + Number(t0 + off * fit.step) +
                ": the angles span only " + Number(span) +
                " degrees; radians? give the angles in degrees with --angles");
  }
  const double expected = t0 + static_cast<double>(off) * fit.step;
  throw Error(at + ", expected " + Number(expected) + " for " + std::to_string(fit.M) +
              " projections at t0 + j x 180/M (off by " + Number(std::fabs(degrees[off] - expected)) +
              " degrees, tolerance " + Number(tolerance) +
              " degrees): a gap or a repeated projection? select a uniform range with "
              "--projections FIRST:LAST, or give the true angles with --angles");
}

std::string DescribeFit(const AngleFit& fit, const std::string& source) {
  char line[400];
  std::snprintf(line, sizeof line,
                "angles (%s): %s%lld projections at t0 + j x %.9g degrees, within %.3g degrees "
                "(projection %lld)",
                source.c_str(), fit.full_turn ? "a full turn of " : "",
                static_cast<long long>(fit.M), fit.step, fit.worst,
                static_cast<long long>(fit.worst_at));
  return line;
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
