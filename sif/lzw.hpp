// Internal interface of the TIFF writer: the strip coder and the file-size bound, exposed
// so that tests can drive the coder directly. Not part of the public interface (sif.hpp).
//
// The coder writes one TIFF LZW stream (Compression 5) per strip:
//   BeginStrip(); Encode(b) for every byte of the strip; EndStrip();
// after which StripBytes() is the stream's length. Finished bytes go through an output
// buffer of the module into its current stream; FlushOutput() empties that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace sif {

void BeginStrip();
void Encode(int byte);                                  // byte: 0 .. 255, not masked
void EncodeBytes(const unsigned char* data, std::size_t count);  // Encode of each byte, in order
void EmitCode(int code);                                // one code at the current width
void EndStrip();

// Compressed length of the current (or last ended) strip.
std::uint32_t StripBytes();

// Directs the coder's output to stream, an open binary stream, dropping anything still
// buffered for the previous one.
void SetOutput(std::FILE* stream);

// Writes the buffered bytes to the stream; false if any write since SetOutput failed.
bool FlushOutput();

// Upper bound, in bytes, of the file that StoreImageFile writes for these arguments
// (description_size: string length + 1, or 0 without a description), whatever the
// samples. Saturates at UINT64_MAX.
std::uint64_t StoredSizeBound(int width, int height, int bits_per_sample,
                              std::uint64_t description_size);

}  // namespace sif
