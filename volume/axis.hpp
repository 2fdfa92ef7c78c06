// r0/dr and t0 "auto": the values found once for the whole stack and given to every slice.
#pragma once

#include <string>

#include "scan/scan.hpp"
#include "volume/options.hpp"

namespace volume {

// The rotation axis of the stack, found once on up to five sinograms spread over all
// of it (not only the slices of --first and --last, so that every part of a divided run
// uses the same value), as zarkun_center formats it.
std::string FindOffset(const Options& o);

// The same for a scan: up to five of its detector rows, at 1/6 .. 5/6 of all of them.
std::string FindScanOffset(const Options& o, scan::Scan& input);

// r0/dr as typed, or NaN when it is not a number (auto, or a bad value found later).
double GivenOffset(const std::string& text);

// The r0/dr of a full turn's half-turn sinograms (the axis found or given when the scan
// opened), printed.
std::string FullTurnOffset(const scan::Scan& input);

// t0 "auto": the t0 of a scan's angles, as zarkun_sino prints it; sinogram files hold
// no angles, and their projection 0 is taken as angle 0.
std::string AutoT0(const scan::Scan* input);

}  // namespace volume
