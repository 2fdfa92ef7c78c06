// Process set-up shared by the programs.
#pragma once

namespace platform {

// Call first in main. Opens /dev/null on any of the standard descriptors 0, 1 and 2 that
// is closed, so that no file the program opens takes their place (standard output is then
// opened read-only, so that writing the program's output fails as it should); and ignores
// SIGPIPE and SIGXFSZ, so that a closed pipe or a file-size limit makes the write fail
// instead of ending the process half-way through.
void PrepareProcess();

}  // namespace platform
