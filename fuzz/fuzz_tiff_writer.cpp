// The TIFF writer on arbitrary images: widths from 1 to past the 16-bit tag range,
// heights that make one strip or hundreds, every depth from 1 to 16 bits, descriptions
// of every length (none, stored in the entry itself, odd and even), and samples that
// compress well or not at all. Every file is decoded by libtiff and compared with the
// image given, tags and description included, and must stay within the writer's size bound.
//
// Input: width (2 bytes), height (2 bytes), bits per sample, description length, samples
// mode, the description bytes, then sample bytes.
//   width: the 2 bytes modulo 4096, + 1; 0xFFFF, 0xFFFE and 0xFFFD give 65535, 65536 and
//          70000, with one or two rows
//   height: the 2 bytes modulo 1024, + 1, cut to 2^14 samples in all
//   description length: 0 gives none, else the length - 1 (a NUL inside cuts it there);
//          above 200, repeated up to 4000 characters
//   samples mode % 3: 0 the sample bytes over and over, 1 pseudo-random values seeded
//          from them, 2 a ramp; each value masked to the depth
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/tiff_reader.hpp"
#include "sif/lzw.hpp"
#include "sif/sif.hpp"

namespace {

// Samples of an image at most: several strips at every depth, full tables within a strip.
// Rows wider than 4096 (up to 70000) come one or two at a time.
constexpr std::size_t kMaxSamples = std::size_t{1} << 14;

std::string OutputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/zarkun-fuzz-tiff-" +
           std::to_string(getpid()) + ".tif";
  }();
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// The image: each sample masked to the depth.
FUZZ_CHECKER std::vector<std::vector<std::uint16_t>> MakeRows(int width, int height, int bits,
                                                              int mode, const std::uint8_t* data,
                                                              std::size_t size) {
  const std::uint16_t mask = static_cast<std::uint16_t>((1u << bits) - 1);
  std::vector<std::vector<std::uint16_t>> rows(height, std::vector<std::uint16_t>(width));
  std::uint32_t x = 0x2545F491u;
  for (std::size_t k = 0; k < size; ++k) x = x * 31 + data[k];
  std::size_t k = 0;
  for (auto& row : rows) {
    for (auto& v : row) {
      std::uint32_t value;
      if (mode == 0) {
        value = size == 0 ? 0 : data[k % size] | data[(k + 1) % size] << 8;
      } else if (mode == 1) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        value = x >> 7;
      } else {
        value = static_cast<std::uint32_t>(k * (size + 1));
      }
      v = static_cast<std::uint16_t>(value & mask);
      ++k;
    }
  }
  return rows;
}

// The file against the image it was written from.
FUZZ_CHECKER void CheckFile(const std::string& file,
                            const std::vector<std::vector<std::uint16_t>>& rows, int bits,
                            bool has_description, const std::string& description) {
  const int height = static_cast<int>(rows.size());
  const int width = static_cast<int>(rows[0].size());
  const std::uint64_t bound = sif::StoredSizeBound(
      width, height, bits, has_description ? description.size() + 1 : 0);
  FUZZ_CHECK(file.size() <= bound, "%zu bytes, bound %llu", file.size(),
             static_cast<unsigned long long>(bound));
  const fuzz::TiffImage image = fuzz::ReadTiff(file);
  FUZZ_CHECK(image.complaint.empty(), "libtiff: %s", image.complaint.c_str());
  FUZZ_CHECK(image.width == static_cast<std::uint32_t>(width) &&
                 image.height == static_cast<std::uint32_t>(height) && image.bits == bits,
             "%u x %u at %u bits, expected %d x %d at %d", image.width, image.height, image.bits,
             width, height, bits);
  FUZZ_CHECK(image.compression == COMPRESSION_LZW, "compression %u", image.compression);
  FUZZ_CHECK(image.photometric == (bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK),
             "photometric %u at %d bits", image.photometric, bits);
  FUZZ_CHECK(image.has_description == has_description && image.description == description,
             "description of %zu characters read back as %zu", description.size(),
             image.description.size());
  FUZZ_CHECK(!image.more_directories, "a second image file directory");
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width; ++i) {
      const std::uint16_t got = image.samples[static_cast<std::size_t>(y) * width + i];
      FUZZ_CHECK(got == rows[y][i], "sample %d of row %d: %u, expected %u", i, y, got,
                 rows[y][i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const std::uint32_t w16 = data[0] | data[1] << 8;
  const std::uint32_t h16 = data[2] | data[3] << 8;
  const int bits = data[4] % 16 + 1;
  const std::size_t described = data[5];
  const int mode = data[6] % 3;
  data += 7;
  size -= 7;

  int width = static_cast<int>(w16 % 4096) + 1;
  if (w16 == 0xFFFF) width = 65535;
  if (w16 == 0xFFFE) width = 65536;
  if (w16 == 0xFFFD) width = 70000;
  int height = static_cast<int>(h16 % 1024) + 1;
  if (width > 4096) {
    height = static_cast<int>(h16 % 2) + 1;
  } else if (static_cast<std::size_t>(width) * height > kMaxSamples) {
    height = static_cast<int>(kMaxSamples / width);
  }

  // Description: the NUL-terminated text that StoreImageFile receives.
  bool has_description = described != 0;
  std::string description;
  if (has_description) {
    const std::size_t n = std::min(described - 1, size);
    description.assign(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    if (described > 200 && !description.empty()) {
      while (description.size() < 4000) description += description;
    }
    description = description.c_str();  // a NUL ends the text
  }

  const std::vector<std::vector<std::uint16_t>> rows =
      MakeRows(width, height, bits, mode, data, size);
  std::vector<const std::uint16_t*> table;
  for (const auto& row : rows) table.push_back(row.data());

  const std::string path = OutputPath();
  sif::StoreImageFile(path.c_str(), width, height, bits, table.data(),
                      has_description ? description.c_str() : nullptr);
  CheckFile(ReadFile(path), rows, bits, has_description, description);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OutputPath();  // made before the handler is registered, so it outlives it
  std::atexit([] { std::remove(OutputPath().c_str()); });
  return 0;
}
