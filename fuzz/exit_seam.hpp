// The fuzz build's replacement for the driver's fatal error reporter: instead of printing
// the message and ending the process, Error throws it, so that a target can run the
// driver's steps in-process, see which failure ended them and go on with the next input.
#pragma once

#include <string>

namespace fuzz {

// What Error was called with.
struct ProgramExit {
  std::string message;
};

}  // namespace fuzz
