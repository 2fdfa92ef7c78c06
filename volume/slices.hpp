// The slices of a run: sinogram files found in a directory or by a numbered pattern, or
// the detector rows of a measured scan; and the temporaries killed runs left beside them.
#pragma once

#include <string>
#include <vector>

#include "scan/scan.hpp"
#include "volume/options.hpp"

namespace volume {

// The sinogram files of o.sinograms within --first and --last, in order, each with its
// tomogram; Fails when there is none or two share a tomogram.
std::vector<Slice> FindSlices(const Options& o);

// Temporary files that killed runs of this stack's slices left beside their tomograms
// (SIGKILL, a node lost): those of zarkun and the ".part" files of earlier versions of
// this program. Only the slices of this run are looked at, so that runs on other parts
// of the same directory (a job array) keep theirs.
void RemoveStaleTemporaries(const std::vector<Slice>& slices);

// sinograms names a scan rather than sinogram files: a TIFF pattern, a file (a
// sinogram stack is a directory or a pattern), or a directory that holds TIFF files and
// no sinogram.
bool IsScanInput(const Options& o);

// The slices of a scan: its detector rows within --first and --last. In a tomogram
// directory, row r is named as zarkun_sino names its sinogram, with .tif.
std::vector<Slice> ScanSlices(const Options& o, const scan::Scan& input);

}  // namespace volume
