// The diagnosis of a sinogram file for what gives rings and specks in the slice: stripes
// (scan::FindStripes) and zingers (scan::Zingers), with the zarkun_sino option that
// corrects them in the scan. A part of zarkun_sino --check beside scan/check.hpp.
#pragma once

#include <string>
#include <vector>

#include "scan/check.hpp"

namespace scan {

// Reads the sinogram at path whole (none larger than 512 MB) and returns a remark for
// stripes and one for zingers where there are any. Returns nothing for a file that is
// unreadable or not a well-formed sinogram (CheckSinogram says what is wrong with it).
std::vector<Finding> CheckRings(const std::string& path);

}  // namespace scan
