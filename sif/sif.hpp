// TIFF writer: one grey-scale image of 1 to 16 bits per sample, little-endian TIFF 6.0,
// LZW-compressed strips of at most 8192 uncompressed bytes.
#pragma once

#include <cstdint>

namespace sif {

// Stores height rows of width unsigned 16-bit samples (row 0 is the top row; every
// sample below 2^bits_per_sample) in the file at path, with the description, if not
// null, as ImageDescription. On failure writes "<path> : file not stored." (or
// "<path> : no allocatable memory.") to standard error and ends the process with
// status 1, leaving no partial file behind.
void StoreImageFile(const char* path, int width, int height, int bits_per_sample,
                    const std::uint16_t* const* rows, const char* description);

}  // namespace sif
