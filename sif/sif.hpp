// TIFF writer: one grey-scale image of 1 to 16 bits per sample, little-endian TIFF 6.0,
// LZW-compressed strips of at most 8192 uncompressed bytes.
#pragma once

#include <cstdint>

namespace sif {

// Stores height rows of width unsigned 16-bit samples (row 0 is the top row; every
// sample below 2^bits_per_sample) in the file at path, with the description, if not
// null, as ImageDescription. A regular file is written under a hidden temporary name
// and renamed over path when complete (platform/replace.hpp). On failure writes
// "<path> : file not stored." (or "<path> : no allocatable memory.") to standard error
// and ends the process with status 1; a file that was at path is then left as it was.
void StoreImageFile(const char* path, int width, int height, int bits_per_sample,
                    const std::uint16_t* const* rows, const char* description);

// Ends the process with "<path> : file not stored." when an image of this size, depth and
// description size (its bytes with the terminating zero) could not be stored with the
// 32-bit offsets of the file, as StoreImageFile would; returns otherwise. Lets a program
// refuse such an image before it spends any work on it.
void CheckStorable(const char* path, int width, int height, int bits_per_sample,
                   std::uint64_t description_size);

// Threads that the writer may use to code strips side by side: up to count parts.
// run(n, task, context), 1 <= n <= count, must call task(part, context) once for every
// part 0 .. n-1, in any order, on any threads, at the same time or one after another,
// and return when every call has returned.
struct Parts {
  int count;
  void (*run)(int n, void (*task)(int part, void* context), void* context);
};

// StoreImageFile, coding the strips in rounds: in each, part p codes its own run of
// strips (part 0 into the file's buffer, the others into blocks of their own) and the
// calling thread then writes the blocks in order. The file is byte for byte the one
// that StoreImageFile writes. With a count below 2, or when the blocks cannot be
// allocated, it is StoreImageFile.
void StoreImageFile(const char* path, int width, int height, int bits_per_sample,
                    const std::uint16_t* const* rows, const char* description,
                    const Parts& parts);

}  // namespace sif
