// Reads a TIFF file held in memory with libtiff, for the fuzz targets' checks: the tags
// the writer sets, the description and every sample, unpacked to 16-bit values.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.hpp"

namespace fuzz {

struct TiffImage {
  std::string complaint;  // every error and warning libtiff reported; empty when clean
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 0;
  std::uint16_t compression = 0;
  std::uint16_t photometric = 0;
  bool has_description = false;
  std::string description;
  std::vector<std::uint16_t> samples;  // width x height, row by row
  bool more_directories = false;       // a second image file directory follows
};

namespace tiff_reader_detail {

inline std::string& Complaint() {
  static std::string text;
  return text;
}

inline void Collect(const char* module, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  Complaint() += (module != nullptr ? std::string(module) + ": " : std::string()) + line + "\n";
}

struct Memory {
  const std::string* bytes;
  std::uint64_t position;
};

inline tmsize_t Read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* m = static_cast<Memory*>(handle);
  const std::uint64_t available =
      m->position < m->bytes->size() ? m->bytes->size() - m->position : 0;
  const std::uint64_t n = static_cast<std::uint64_t>(size) < available ? size : available;
  std::memcpy(buffer, m->bytes->data() + m->position, n);
  m->position += n;
  return static_cast<tmsize_t>(n);
}

inline tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }

inline toff_t Seek(thandle_t handle, toff_t offset, int whence) {
  auto* m = static_cast<Memory*>(handle);
  const std::uint64_t base = whence == SEEK_SET ? 0
                             : whence == SEEK_CUR ? m->position
                                                  : m->bytes->size();
  m->position = base + offset;
  return m->position;
}

inline int Close(thandle_t) { return 0; }

inline toff_t Size(thandle_t handle) { return static_cast<Memory*>(handle)->bytes->size(); }

inline int Map(thandle_t, void**, toff_t*) { return 0; }

inline void Unmap(thandle_t, void*, toff_t) {}

// Bit string of a row, most significant bit first, cut into values of `bits` bits.
FUZZ_CHECKER inline void Unpack(const unsigned char* row, std::uint32_t width, int bits,
                   std::uint16_t* out) {
  if (bits == 16) {
    for (std::uint32_t i = 0; i < width; ++i) {
      out[i] = static_cast<std::uint16_t>(row[2 * i] | row[2 * i + 1] << 8);
    }
    return;
  }
  std::uint64_t bit = 0;
  for (std::uint32_t i = 0; i < width; ++i) {
    std::uint32_t v = 0;
    for (int b = 0; b < bits; ++b, ++bit) v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    out[i] = static_cast<std::uint16_t>(v);
  }
}

}  // namespace tiff_reader_detail

// Decodes the first image of the file. Whatever libtiff complains about lands in
// complaint; the other fields hold what could be read.
FUZZ_CHECKER inline TiffImage ReadTiff(const std::string& bytes) {
  namespace d = tiff_reader_detail;
  TIFFSetErrorHandler(d::Collect);
  TIFFSetWarningHandler(d::Collect);
  d::Complaint().clear();
  TiffImage image;
  d::Memory memory{&bytes, 0};
  TIFF* tif = TIFFClientOpen("memory", "rm", &memory, d::Read, d::Write, d::Seek, d::Close,
                             d::Size, d::Map, d::Unmap);
  if (tif == nullptr) {
    image.complaint = d::Complaint() + "not opened\n";
    return image;
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &image.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &image.height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &image.bits);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &image.compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &image.photometric);
  char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1) {
    image.has_description = true;
    image.description = description;
  }
  if (image.bits >= 1 && image.bits <= 16 && d::Complaint().empty()) {
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)) + 2);
    image.samples.resize(static_cast<std::size_t>(image.width) * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      if (TIFFReadScanline(tif, row.data(), y, 0) != 1) break;
      d::Unpack(row.data(), image.width, image.bits,
                image.samples.data() + static_cast<std::size_t>(y) * image.width);
    }
  }
  image.more_directories = TIFFReadDirectory(tif) == 1;
  TIFFClose(tif);
  image.complaint = d::Complaint();
  return image;
}

}  // namespace fuzz
