// zarkun_center: the detector offset r0/dr of a sinogram's rotation axis (centre/).
#include "centre/centre.hpp"

int main(int argc, char** argv) { return centre::Command(argc, argv); }
