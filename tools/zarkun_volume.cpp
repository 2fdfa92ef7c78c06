// zarkun_volume: reconstructs a stack of sinograms by running zarkun (or zarkun_mt) once
// per slice, several slices at a time, with the same reconstruction arguments for all.
//
//   zarkun_volume [options] sinograms dr r0/dr t0 [f0 df] BPS tomograms
//
// sinograms is a directory or a numbered file pattern such as stack/sino_%04d.dat, or a
// measured scan (HDF5 or TIFF projections, as zarkun_sino reads them): each detector
// row's sinogram is then computed here and handed to "zarkun -" through a pipe.
// tomograms is a directory or a numbered pattern. zarkun replaces each tomogram whole or
// not at all, so a tomogram that exists is complete and a later run skips it.

#include "platform/process.hpp"
#include "volume/volume.hpp"

int main(int argc, char** argv) {
  platform::PrepareProcess();
  return volume::VolumeMain(argc, argv);
}
