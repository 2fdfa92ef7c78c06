// zarkun_sino: from a measured scan (projections, flats, darks) to one sinogram file per
// detector row; zarkun_sino --check diagnoses sinogram files.
#include "platform/process.hpp"
#include "scan/sino_program.hpp"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  return scan::SinoMain(argc, argv);
}
