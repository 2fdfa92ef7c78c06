// The zarkun_volume program: reconstructs a stack of sinograms, or the rows of a measured
// scan, by running zarkun (or zarkun_mt) once per slice. Its main only calls VolumeMain.
#pragma once

namespace volume {

// Runs zarkun_volume with its command line; returns the exit status (0 success, 1 any
// failure, with one line on standard error; 128 + the signal when interrupted).
int VolumeMain(int argc, char** argv);

}  // namespace volume
