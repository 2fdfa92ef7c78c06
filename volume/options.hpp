// zarkun_volume's command line: its options and arguments, the slices it works on, and
// the small helpers the other parts share (messages, file names, numbered patterns).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/frames.hpp"
#include "scan/phase.hpp"
#include "scan/scan.hpp"

namespace volume {

// What stops the run: VolumeMain prints message as one line on standard error, takes
// back the directories the run made, and returns 1. Not a std::exception, so that no
// handler of a library's errors takes it for one.
struct Failure {
  std::string message;
};

// Stops the run with message (throws Failure).
[[noreturn]] void Fail(const std::string& message);

// Numbered file names, as printf writes %d or %0<width>d: the scan library's, with this
// program's message for a malformed one.
using scan::Pattern;

// The pattern in path's file name, or nothing when the name holds no %d conversion (the
// path is then a plain one). "%%" stands for '%'.
std::optional<Pattern> ParsePattern(const std::string& path);

struct Slice {
  long number;            // in the sinogram pattern, or the position in the directory
  std::string sinogram;   // path handed to the program ("-" for a scan's row), or named
  std::string tomogram;   // final path
  long row = -1;          // the detector row of a scan, piped to the program
  std::string label;      // the slice in messages, when not sinogram
  std::string offset;     // its own r0/dr (a tilted axis); empty: the one for all
};

struct Options {
  std::string program = "zarkun";
  int jobs = 0;  // 0: default
  std::optional<long> first, last;
  std::string sinograms, tomograms;
  std::vector<std::string> arguments;  // dr r0/dr t0 [f0 df] BPS, as typed
  scan::Options scan;                  // flat, dark and angles of a scan
  long memory_mb = 512;
  scan::Phase phase;                   // phase retrieval of a scan, when enabled()
  bool scan_options = false;           // one of them was given
  std::string center_fit = "auto";     // r0/dr auto: constant, line or auto
};

// The command line; --help prints the help and ends the program, bad ones Fail.
Options ParseOptions(int argc, char** argv);

bool IsTiffName(const std::string& name);

// The program reads standard input for a sinogram path that starts with '-'.
std::string NotAnOption(const std::string& path);

// A file of a sinogram directory is a sinogram when its first line holds N and M as
// zarkun reads them. Others (notes.txt, a script, a log) are skipped.
bool LooksLikeSinogram(const std::string& path);

}  // namespace volume
