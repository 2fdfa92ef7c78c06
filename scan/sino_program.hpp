// The zarkun_sino program: converts a measured scan into sinogram files, one per detector
// row, or diagnoses sinogram files (--check). Its main only calls SinoMain.
#pragma once

namespace scan {

// Runs zarkun_sino with its command line; returns the exit status (0 success, 1 any
// failure, with one line on standard error).
int SinoMain(int argc, char** argv);

}  // namespace scan
