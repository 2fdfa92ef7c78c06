// zarkun_center: the detector offset r0/dr of a sinogram's rotation axis (centre/).
#include "centre/centre.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  platform::CleanUpOnSignals();  // a preview being written is removed, not left half
  return centre::Command(argc, argv);
}
