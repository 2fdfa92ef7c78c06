// The options of every program that reads a measured scan (zarkun_sino, zarkun_volume):
// one parser and one help text, so that the programs take the same options alike.
//
//   scan::Options o;
//   if (!scan::ParseScanOption(name, value, &o)) ...  // not a scan option
#pragma once

#include <cstdint>
#include <string>

#include "scan/scan.hpp"

namespace scan {

// Sets the scan option name ("--flat", "--dark", "--angles", "--projections", "--rings",
// "--zingers", "--air", "--center", or for HDF5 input "--entry", "--data", "--flats",
// "--darks", "--angles-dataset", "--image-key" or "--monitor") to value in options.
// Returns false when name is none of them. Throws
// Error, one line naming the option and what it takes, for a bad value, so that a run
// ends before any work.
bool ParseScanOption(const std::string& name, const std::string& value, Options* options);

// A count: decimal digits only (no sign), within 63 bits; false for anything else.
bool ParseCount(const std::string& text, std::int64_t* value);

// "FIRST:LAST", both numbers from 0 and FIRST <= LAST; false for anything else.
bool ParseRange(const std::string& text, std::int64_t* first, std::int64_t* last);

// The lines of --help that describe these options, each ending in a newline.
extern const char kScanOptionsHelp[];

}  // namespace scan
