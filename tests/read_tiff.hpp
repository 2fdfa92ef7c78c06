// Reads a tomogram back with libtiff, as the users' tools do: the size, the depth, the
// description and the levels, row by row. For the tests that link TIFF::TIFF.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct Tiff {
  bool read = false;  // opened and every row decoded
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0;
  std::string description;
  std::vector<std::uint16_t> levels;  // row 0 first
};

inline void QuietTiff(const char*, const char*, va_list) {}

// Levels of 1 to 16 bits per sample; `read` false when the file cannot be opened or a row
// cannot be decoded (libtiff's own messages are silenced: the tests say what failed).
inline Tiff ReadTiff(const std::string& path) {
  TIFFSetWarningHandler(QuietTiff);
  TIFFSetErrorHandler(QuietTiff);
  Tiff t;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return t;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
  char* description = nullptr;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1) t.description = description;
  std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  t.read = true;
  for (std::uint32_t y = 0; y < t.height && t.read; ++y) {
    t.read = TIFFReadScanline(tif, row.data(), y, 0) == 1;
    std::uint64_t bit = 0;
    for (std::uint32_t i = 0; i < t.width; ++i) {
      std::uint32_t v = 0;
      if (t.bits == 16) {
        // libtiff hands 16-bit samples over in the host's byte order.
        std::uint16_t s;
        __builtin_memcpy(&s, &row[2 * i], 2);
        v = s;
      } else if (t.bits == 8) {
        v = row[i];
      } else {
        for (int b = 0; b < t.bits; ++b, ++bit) v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
      }
      t.levels.push_back(static_cast<std::uint16_t>(v));
    }
  }
  TIFFClose(tif);
  return t;
}

}  // namespace testing_support
