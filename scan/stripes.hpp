// Stripes in sinograms of line integrals, and their removal: a detector pixel whose response
// differs from what its flat field says leaves a column that is a little too high or too
// low at every angle (or over part of them), which back-projects into a ring about the axis.
//
//   scan::Rings rings = scan::ParseRings("vo");          // --rings METHOD[:NAME=VALUE,...]
//   scan::StripeReport r = scan::RemoveStripes(rings, sino, M, N);
//
// Every function is deterministic: the same input gives the same bytes on every machine.
// Failures throw scan::Error (scan/frames.hpp) with a one-line message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scan {

// A stripe-removal method and its parameters, as --rings gives them.
struct Rings {
  enum class Method { kNone, kVo, kFw };
  Method method = Method::kNone;
  // NAME=VALUE pairs as given, each name checked against the method's parameters; the
  // method's defaults stand for the names not given.
  std::vector<std::pair<std::string, double>> parameters;
};

// Parses "none", "vo" or "fw", optionally followed by ":NAME=VALUE,...". Throws Error
// ("bad --rings ...: ...", naming the method's parameters) before any work is done.
Rings ParseRings(const std::string& text);

// What was found (and, for RemoveStripes, removed) in one sinogram.
struct StripeReport {
  std::int64_t full = 0;      // stripes over (nearly) every projection
  std::int64_t partial = 0;   // stripes over part of the projections
  std::int64_t dead = 0;      // columns taken as unresponsive or saturated
  double strongest = 0;       // the largest stripe's height, in line-integral units
  std::vector<std::int64_t> columns;  // the columns found, in increasing order
};

// Removes stripes in place from one sinogram of M projections x N samples of line
// integrals, sino[j * N + k]. Throws Error when the sinogram is too small for the
// method's window. With Method::kNone it returns an empty report and changes nothing.
StripeReport RemoveStripes(const Rings& rings, double* sino, std::int64_t M, std::int64_t N);

// Throws the Error that RemoveStripes would throw for a sinogram of M x N that is too
// small for the method's windows, so that a program can refuse it before any work.
void CheckStripeWindows(const Rings& rings, std::int64_t M, std::int64_t N);

// Finds stripes without changing the sinogram, for diagnoses and summaries.
StripeReport FindStripes(const double* sino, std::int64_t M, std::int64_t N);

}  // namespace scan
