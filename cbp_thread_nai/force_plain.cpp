// Start-up hook of programs built with ZARKUN_FORCE_PLAIN (top-level CMakeLists.txt):
// every kernel with vector variants runs its plain reference loop, so that a separate
// build of the same sources gives the reference timings. The linker routes the C
// runtime's call of main through here (--wrap=main), after every static initialiser,
// including the one that picks the kernel level from the processor's features.
#include "filter/cpu.hpp"

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv) {
  filter::ForceKernelLevel(filter::KernelLevel::kPlain);
  return __real_main(argc, argv);
}
