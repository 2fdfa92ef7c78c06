// Error for the fuzz targets: throws fuzz::ProgramExit with the message (exit_seam.hpp).
#include "platform/error.hpp"
#include "fuzz/exit_seam.hpp"

void Error(const char* message) { throw fuzz::ProgramExit{message}; }
