// Writing raw scans: projections, flats, darks and angles as an HDF5 file in the
// /exchange layout or as TIFF images, for synthetic scans (zarkun_phantom --scan), tests
// and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/frames.hpp"

namespace scan {

// Sample types written: 8 and 16-bit unsigned integers (values rounded to the nearest
// integer and clamped to the type's range), 32 and 64-bit floats.
enum class SampleFormat { kU8, kU16, kF32, kF64 };

// "u8", "u16", "f32", "f64"; false for another name.
bool ParseSampleFormat(const std::string& name, SampleFormat* format);

struct RawLayout {
  std::int64_t rows = 0, columns = 0;  // of every image
  std::int64_t projections = 0, flats = 0, darks = 0;  // 0 flats or darks: none written
  SampleFormat format = SampleFormat::kU16;
  std::vector<double> angles;  // degrees, one per projection; empty: none written
};

// Fills image index (0 ..) of the given role: rows x columns values, row by row.
using ImageSource = std::function<void(Role role, std::int64_t index, double* image)>;

// Writes an HDF5 file: /exchange/data (projections x rows x columns), data_white,
// data_dark and theta (degrees), little-endian, contiguous. The file is written under a
// hidden temporary name beside path and renamed when complete. Throws Error.
void WriteHdf5Scan(const std::string& path, const RawLayout& layout, const ImageSource& source);

// How an NXtomo scan is written.
struct NxtomoOptions {
  bool gzip = false;       // the images in chunks of one image, deflate-compressed
  bool radians = false;    // rotation_angle in radians rather than degrees
  double beam_decay = 0;   // percent the beam loses from the first frame to the last
  double pixel_mm = 0;     // x_pixel_size in millimetres; 0: none written
};

// Writes an HDF5 file with one NXtomo entry, /entry: the frames in the order of
// acquisition (darks, the first half of the flats (rounded up), projections, the other
// flats) in instrument/detector/data, with image_key (2 dark, 1 flat, 0 projection),
// sample/rotation_angle for every frame (a dark or flat takes the angle of the nearest
// projection), x_pixel_size, and links in /entry/data. With a beam decay, the counts
// above the mean dark of frame i of T are scaled by 1 - decay/100 x i/(T - 1), recorded
// in control/data. Written under a hidden temporary name and renamed. Throws Error.
void WriteNxtomoScan(const std::string& path, const RawLayout& layout, const ImageSource& source,
                     const NxtomoOptions& options);

// Writes a TIFF folder: dir/proj/proj_0000.tif ..., dir/flat/flat_0000.tif ...,
// dir/dark/dark_0000.tif ... (at least four digits) and dir/angles.txt (one angle in
// degrees per line). Each file is written under a temporary name and renamed. Throws
// Error.
void WriteTiffScan(const std::string& dir, const RawLayout& layout, const ImageSource& source);

// Writes count images of rows x columns as one TIFF file (a multi-page TIFF when count >
// 1), uncompressed strips; source(index, image) fills image index. Throws Error.
void WriteTiff(const std::string& path, SampleFormat format, std::int64_t rows,
               std::int64_t columns, std::int64_t count,
               const std::function<void(std::int64_t index, double* image)>& source);

}  // namespace scan
