// TIFF writer: file layout checked by an own IFD parse, samples read back with libtiff,
// and the failure paths.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sif/lzw.hpp"
#include "sif/sif.hpp"
#include "sif_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using sif_test::Bytes;
using sif_test::Le16;
using sif_test::Le32;

struct Image {
  int width = 0, height = 0, bits = 0;
  std::vector<std::uint16_t> samples;
  std::vector<const std::uint16_t*> rows;
  std::uint16_t at(int y, int x) const { return rows[y][x]; }
};

Image MakeImage(int width, int height, int bits, std::uint32_t seed) {
  Image im{width, height, bits, {}, {}};
  im.samples.resize(static_cast<std::size_t>(width) * height);
  std::mt19937 rng(seed);
  const std::uint32_t levels = 1u << bits;
  for (int y = 0; y < height; ++y) {
    std::uint16_t* row = im.samples.data() + static_cast<std::size_t>(y) * width;
    if (y > 0 && rng() % 4 == 0) {  // a repeated row gives the coder long strings
      std::copy(row - width, row, row);
      continue;
    }
    for (int x = 0; x < width;) {  // runs of random length and value
      const auto v = static_cast<std::uint16_t>(rng() % levels);
      for (int n = 1 + static_cast<int>(rng() % 12); n > 0 && x < width; --n) row[x++] = v;
    }
  }
  for (int y = 0; y < height; ++y) im.rows.push_back(im.samples.data() + static_cast<std::size_t>(y) * width);
  return im;
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "sif_" + std::to_string(::getpid()) + "_" + name + ".tif";
}

std::string Describe(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += "0.5\t-255.5\n"[i % 11];
  return s;
}

// Layout of a written file against the format: header, IFD entries in order with their
// types, description placement, strip offsets and padding, strip arrays, IFD position.
// Every strip must be one complete LZW stream of its rows' bytes. Returns the strip
// count.
std::uint32_t CheckLayout(const Bytes& f, const Image& im, const char* description) {
  const std::uint64_t B = (static_cast<std::uint64_t>(im.width) * im.bits + 7) / 8;
  const std::uint64_t R = B <= 8192 ? 8192 / B : 1;
  const std::uint64_t D = description ? std::strlen(description) + 1 : 0;

  EXPECT_EQ(Le32(f, 0), 0x002A4949u);
  std::uint32_t ifd = 0, next = 1;
  const auto entries = sif_test::ParseIfd(f, &ifd, &next);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(ifd % 2, 0u);
  EXPECT_EQ(f.size(), ifd + 2 + 12 * entries.size() + 4);

  const std::uint32_t short_or_long_w = im.width <= 65535 ? 3 : 4;
  const std::uint32_t short_or_long_h = im.height <= 65535 ? 3 : 4;
  std::vector<std::uint32_t> tags, types;
  for (const auto& e : entries) {
    tags.push_back(e.tag);
    types.push_back(e.type);
    if (e.type == 3) {
      EXPECT_EQ(e.value >> 16, 0u) << "SHORT in the first two bytes, tag " << e.tag;
    }
  }
  std::vector<std::uint32_t> want_tags = {256, 257, 258, 259, 262, 273, 277, 278, 279, 284};
  std::vector<std::uint32_t> want_types = {short_or_long_w, short_or_long_h, 3, 3, 3, 4, 3, 4, 4, 3};
  if (description) {
    want_tags.insert(want_tags.begin() + 5, 270);
    want_types.insert(want_types.begin() + 5, 2);
  }
  EXPECT_EQ(tags, want_tags);
  EXPECT_EQ(types, want_types);
  if (tags != want_tags) return 0;
  auto entry = [&](std::uint32_t tag) {
    for (const auto& e : entries)
      if (e.tag == tag) return e;
    return sif_test::Entry{};
  };
  EXPECT_EQ(entry(256).value, static_cast<std::uint32_t>(im.width));
  EXPECT_EQ(entry(257).value, static_cast<std::uint32_t>(im.height));
  EXPECT_EQ(entry(258).value, static_cast<std::uint32_t>(im.bits));
  EXPECT_EQ(entry(259).value, 5u);
  EXPECT_EQ(entry(262).value, im.bits == 1 ? 0u : 1u);
  EXPECT_EQ(entry(277).value, 1u);
  EXPECT_EQ(entry(278).value, R);
  EXPECT_EQ(entry(284).value, 1u);
  for (std::uint32_t tag : {256u, 257u, 258u, 259u, 262u, 277u, 278u, 284u}) EXPECT_EQ(entry(tag).count, 1u);

  std::uint32_t first = 8;
  if (description) {
    const auto e = entry(270);
    EXPECT_EQ(e.count, D);
    const Bytes text(description, description + D);  // with its NUL
    if (D <= 4) {
      Bytes field(f.begin() + e.field, f.begin() + e.field + 4);
      Bytes want = text;
      want.resize(4, 0);
      EXPECT_EQ(field, want);
    } else {
      EXPECT_EQ(e.value, 8u);
      EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 8 + D), text);
      if (D % 2) {
        EXPECT_EQ(f.at(8 + D), 0);
      }
      first = static_cast<std::uint32_t>(8 + D + D % 2);
    }
  }

  const std::uint32_t S = entry(273).count;
  EXPECT_EQ(S, (im.height + R - 1) / R);
  EXPECT_EQ(entry(279).count, S);
  std::vector<std::uint32_t> offsets(S), counts(S);
  if (S == 1) {
    offsets[0] = entry(273).value;
    counts[0] = entry(279).value;
  } else {
    for (std::uint32_t k = 0; k < S; ++k) {
      offsets[k] = Le32(f, entry(273).value + 4 * k);
      counts[k] = Le32(f, entry(279).value + 4 * k);
    }
  }
  EXPECT_EQ(offsets[0], first);
  std::uint32_t end = first;
  for (std::uint32_t k = 0; k < S; ++k) {
    SCOPED_TRACE("strip " + std::to_string(k));
    EXPECT_EQ(offsets[k], end);
    if (offsets[k] != end || offsets[k] + counts[k] > f.size()) return S;
    const auto d = sif_test::DecodeLzw(f.data() + offsets[k], counts[k]);
    EXPECT_TRUE(d.ok);
    const std::uint64_t strip_rows = std::min<std::uint64_t>(R, im.height - k * R);
    EXPECT_EQ(d.data.size(), strip_rows * B);
    if (counts[k] % 2) {
      EXPECT_EQ(f.at(offsets[k] + counts[k]), 0);
    }
    end = offsets[k] + counts[k] + counts[k] % 2;
  }
  if (S > 1) {
    EXPECT_EQ(entry(273).value, end);
    EXPECT_EQ(entry(279).value, end + 4 * S);
    EXPECT_EQ(ifd, end + 8 * S);
  } else {
    EXPECT_EQ(ifd, end);
  }
  return S;
}

// Reads the file with libtiff and compares tags and every sample.
void CheckWithLibtiff(const std::string& path, const Image& im, const char* description) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t width = 0, height = 0, rps = 0;
  std::uint16_t bits = 0, compression = 0, photometric = 0, spp = 0, planar = 0;
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar));
  EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps));
  EXPECT_EQ(width, static_cast<std::uint32_t>(im.width));
  EXPECT_EQ(height, static_cast<std::uint32_t>(im.height));
  EXPECT_EQ(bits, im.bits);
  EXPECT_EQ(compression, COMPRESSION_LZW);
  EXPECT_EQ(photometric, im.bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(spp, 1);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  char* text = nullptr;
  if (description) {
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text));
    EXPECT_STREQ(text, description);
  } else {
    EXPECT_FALSE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text));
  }

  const tmsize_t B = (static_cast<tmsize_t>(im.width) * im.bits + 7) / 8;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(TIFFStripSize(tif)));
  int mismatches = 0;
  for (tstrip_t k = 0; k < TIFFNumberOfStrips(tif); ++k) {
    const int y0 = static_cast<int>(k * rps);
    const int n = std::min<int>(static_cast<int>(rps), im.height - y0);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, k, buf.data(), -1), n * B) << "strip " << k;
    for (int r = 0; r < n; ++r) {
      const std::uint8_t* row = buf.data() + r * B;
      for (int x = 0; x < im.width; ++x) {
        std::uint32_t v = 0;
        if (im.bits == 16) {
          std::uint16_t s;
          std::memcpy(&s, row + 2 * x, 2);  // libtiff hands back host order
          v = s;
        } else {
          for (int b = 0; b < im.bits; ++b) {
            const std::size_t bit = static_cast<std::size_t>(x) * im.bits + b;
            v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
          }
        }
        if (v != im.at(y0 + r, x) && ++mismatches <= 5)
          ADD_FAILURE() << "sample (" << y0 + r << ", " << x << "): " << v << " != " << im.at(y0 + r, x);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  TIFFClose(tif);
}

// Writes the image, checks layout and contents, removes the file; returns the strip count.
std::uint32_t WriteAndCheck(const std::string& name, const Image& im, const char* description) {
  const std::string path = TempPath(name);
  sif::StoreImageFile(path.c_str(), im.width, im.height, im.bits, im.rows.data(), description);
  const Bytes f = sif_test::ReadFile(path);
  const std::uint64_t D = description ? std::strlen(description) + 1 : 0;
  EXPECT_LE(f.size(), sif::StoredSizeBound(im.width, im.height, im.bits, D));
  const std::uint32_t S = CheckLayout(f, im, description);
  CheckWithLibtiff(path, im, description);
  fs::remove(path);
  return S;
}

class SifFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TIFFSetWarningHandler(nullptr); }
};

TEST_F(SifFile, SmallFileIsExact) {
  const char* description = "0.5\t-255.5\n360\t0\n-12.345678\t98.765432";  // 37 characters
  const std::uint16_t row0[] = {0, 1}, row1[] = {2, 3};
  const std::uint16_t* rows[] = {row0, row1};
  const std::string path = TempPath("small");
  sif::StoreImageFile(path.c_str(), 2, 2, 8, rows, description);

  const Bytes header = {0x49, 0x49, 0x2A, 0x00, 0x36, 0x00, 0x00, 0x00};
  const Bytes rest = {
      0x80, 0x00, 0x00, 0x20, 0x20, 0x1C, 0x04, 0x00,                    // strip, padding
      0x0B, 0x00,                                                        // 11 entries
      0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // ImageWidth
      0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // ImageLength
      0x02, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // BitsPerSample
      0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,  // Compression
      0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // Photometric
      0x0E, 0x01, 0x02, 0x00, 0x26, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // Description
      0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00,  // StripOffsets
      0x15, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // SamplesPerPixel
      0x16, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // RowsPerStrip
      0x17, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // StripByteCounts
      0x1C, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // PlanarConfig
      0x00, 0x00, 0x00, 0x00};
  Bytes want = header;
  want.insert(want.end(), description, description + 38);  // with the NUL
  std::copy(rest.begin(), rest.end(), std::back_inserter(want));
  ASSERT_EQ(want.size(), 192u);
  EXPECT_EQ(sif_test::ReadFile(path), want);
  fs::remove(path);
}

// The uncompressed bytes of a strip: samples most significant bit first, 16-bit samples
// low byte first, every row starting on a fresh byte with zero fill at its end.
TEST_F(SifFile, RowsArePackedPerRow) {
  struct Case {
    int bits;
    std::vector<std::uint16_t> row0, row1;
    Bytes packed;
  };
  const std::vector<Case> cases = {
      {16, {0x1234}, {0xFFFE}, {0x34, 0x12, 0xFE, 0xFF}},
      {15, {0x7FFF, 0x0001}, {0x4000, 0}, {0xFF, 0xFE, 0x00, 0x04, 0x80, 0x00, 0x00, 0x00}},
      {12, {0xABC, 0x123, 0xFFF}, {0xABC, 0x123, 0xFFF},
       {0xAB, 0xC1, 0x23, 0xFF, 0xF0, 0xAB, 0xC1, 0x23, 0xFF, 0xF0}},
      {8, {0x00, 0x7F, 0xFF}, {1, 2, 3}, {0x00, 0x7F, 0xFF, 0x01, 0x02, 0x03}},
      {5, {31, 0, 1}, {1, 31, 0}, {0xF8, 0x02, 0x0F, 0xC0}},
      {2, {3, 0, 1, 2, 3}, {1, 1, 1, 1, 1}, {0xC6, 0xC0, 0x55, 0x40}},
      {1, {1, 0, 1}, {0, 1, 1}, {0xA0, 0x60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const std::uint16_t* rows[] = {c.row0.data(), c.row1.data()};
    const std::string path = TempPath("packing");
    sif::StoreImageFile(path.c_str(), static_cast<int>(c.row0.size()), 2, c.bits, rows, nullptr);
    const Bytes f = sif_test::ReadFile(path);
    fs::remove(path);
    // One strip at offset 8; its byte count is the last IFD entry but one.
    const std::uint32_t ifd = Le32(f, 4);
    const std::uint32_t count = Le32(f, ifd + 2 + 12 * 8 + 8);
    const auto d = sif_test::DecodeLzw(f.data() + 8, count);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.data, c.packed);
  }
}

struct LayoutCase {
  const char* name;
  int width, height, bits;
  int description_length;  // -1: none
  std::uint32_t strips;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SifLayout : public SifFile, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SifLayout, ReadsBackExactly) {
  const LayoutCase& c = GetParam();
  const Image im = MakeImage(c.width, c.height, c.bits, static_cast<std::uint32_t>(c.width * 31 + c.bits));
  const std::string text = c.description_length >= 0 ? Describe(c.description_length) : "";
  EXPECT_EQ(WriteAndCheck(c.name, im, c.description_length >= 0 ? text.c_str() : nullptr), c.strips);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SifLayout,
    ::testing::Values(
        // Depths, with rows that end inside a byte.
        LayoutCase{"bits1_width13", 13, 7, 1, -1, 1},
        LayoutCase{"bits2_width7", 7, 9, 2, 0, 1},  // empty description, stored inline
        LayoutCase{"bits5_width11", 11, 5, 5, 2, 1},
        LayoutCase{"bits12_width1001", 1001, 20, 12, 3, 4},  // B = 1502, R = 5
        LayoutCase{"bits15_width9", 9, 6, 15, 4, 1},       // D = 5: stored apart, odd
        LayoutCase{"bits16_width512", 512, 20, 16, -1, 3},  // R = 8
        // Strip grouping.
        LayoutCase{"bits8_width600", 600, 50, 8, 40, 4},  // R = 13, last strip 11 rows; D = 41
        LayoutCase{"bits8_width512", 512, 40, 8, 37, 3},  // R = 16; D = 38
        LayoutCase{"bits1_rows_per_strip_above_height", 100, 100, 1, -1, 1},  // R = 630
        LayoutCase{"bits16_one_row_per_strip", 5000, 3, 16, 12, 3},           // B = 10000
        LayoutCase{"bits8_one_strip_exactly", 8192, 1, 8, -1, 1},             // R = 1
        LayoutCase{"bits4_many_strips", 100, 2000, 4, -1, 13},                // R = 163
        // SHORT and LONG image dimensions, judged separately.
        LayoutCase{"width_65535", 65535, 2, 1, -1, 2},
        LayoutCase{"width_65536", 65536, 2, 1, -1, 2},
        LayoutCase{"height_65535", 1, 65535, 2, -1, 8},
        LayoutCase{"height_65536", 1, 65536, 1, -1, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows of more than two packing pieces (8192 bytes of packed samples each) at every
// depth: each piece but a row's last must end on a byte boundary and on a whole sample.
std::vector<LayoutCase> LongRows() {
  static std::vector<std::string> names;
  names.reserve(16);
  std::vector<LayoutCase> cases;
  for (int bits = 1; bits <= 16; ++bits) {
    names.push_back("bits" + std::to_string(bits) + "_beyond_two_pieces");
    // One row per strip: a row is about 16.4 KB of packed samples.
    cases.push_back({names.back().c_str(), 2 * 65536 / bits + 77, 2, bits, -1, 2});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(LongRows, SifLayout, ::testing::ValuesIn(LongRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SifFile, RandomImagesReadBack) {
  std::mt19937 rng(2024);
  for (int i = 0; i < 40; ++i) {
    const int width = 1 + static_cast<int>(rng() % 700);
    const int height = 1 + static_cast<int>(rng() % 60);
    const int bits = 1 + static_cast<int>(rng() % 16);
    const int description_length = static_cast<int>(rng() % 50) - 10;
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(bits) +
                 " bits, description " + std::to_string(description_length));
    const Image im = MakeImage(width, height, bits, rng());
    const std::string text = Describe(static_cast<std::size_t>(std::max(description_length, 0)));
    WriteAndCheck("random", im, description_length >= 0 ? text.c_str() : nullptr);
  }
}

// A tomogram: noise inside the reconstruction disc, one value outside it, so that rows
// begin and end with long runs of one byte or byte pair that carry on from row to row
// and from strip to strip.
TEST_F(SifFile, DiscWithConstantCornersReadsBack) {
  for (const int bits : {8, 12, 16}) {
    SCOPED_TRACE(bits);
    const int n = 700;
    Image im{n, n, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(n) * n), {}};
    std::mt19937 rng(static_cast<std::uint32_t>(bits));
    const std::uint32_t levels = 1u << bits;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        const double u = x - (n - 1) / 2.0, v = y - (n - 1) / 2.0;
        const bool inside = u * u + v * v <= (n / 2.0) * (n / 2.0);
        im.samples[static_cast<std::size_t>(y) * n + x] =
            static_cast<std::uint16_t>(inside ? rng() % levels : levels / 5);
      }
      im.rows.push_back(im.samples.data() + static_cast<std::size_t>(y) * n);
    }
    WriteAndCheck("disc", im, "disc");
  }
}

// Incompressible data makes the coder expand: the file stays within the bound the
// writer checks against 4 GiB.
TEST_F(SifFile, IncompressibleImageStaysWithinBound) {
  Image im = MakeImage(3000, 40, 16, 1);
  std::mt19937 rng(5);
  for (auto& s : im.samples) s = static_cast<std::uint16_t>(rng());
  const std::string path = TempPath("noise");
  sif::StoreImageFile(path.c_str(), im.width, im.height, 16, im.rows.data(), nullptr);
  const auto size = fs::file_size(path);
  fs::remove(path);
  EXPECT_GT(size, 3000u * 40 * 2);  // it did expand
  EXPECT_LE(size, sif::StoredSizeBound(3000, 40, 16, 0));
}

// ---------------------------------------------------------------------------------------
// Failures: message on stderr, status 1, no partial file.

class SifFileDeathTest : public SifFile {};

std::string NotStored(const std::string& path) { return "^" + path + " : file not stored\\.\n$"; }

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadText(const std::string& path) {
  const Bytes b = sif_test::ReadFile(path);
  return std::string(b.begin(), b.end());
}

TEST_F(SifFileDeathTest, UnwritablePathsAreReported) {
  const Image im = MakeImage(600, 600, 16, 3);  // larger than the output buffer
  const std::string dir = ::testing::TempDir() + "sif_" + std::to_string(::getpid()) + "_dir";
  fs::create_directory(dir);
  const std::string missing = dir + "/no_such_dir/out.tif";
  for (const std::string& path : {std::string("/dev/full"), missing, dir}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(sif::StoreImageFile(path.c_str(), im.width, im.height, 16, im.rows.data(), "x"),
                ::testing::ExitedWithCode(1), NotStored(path));
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::exists("/dev/full"));
  fs::remove_all(dir);
}

// Temporary files that a write left beside path.
int TemporariesBeside(const std::string& path) {
  const fs::path p(path);
  const std::string prefix = "." + p.filename().string() + ".zarkun-";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(p.parent_path())) {
    count += entry.path().filename().string().rfind(prefix, 0) == 0;
  }
  return count;
}

// A regular file that fills up (here: the file size limit) is never left partial: a new
// one does not appear, an existing one keeps its contents, and no temporary file stays.
TEST_F(SifFileDeathTest, FailedWriteLeavesTheTargetAsItWas) {
  const Image im = MakeImage(600, 600, 16, 4);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing file" : "new file");
    const std::string path = TempPath("full");
    if (existed) WriteText(path, "previous contents");
    auto write_limited = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{20000, 20000};
      setrlimit(RLIMIT_FSIZE, &limit);
      sif::StoreImageFile(path.c_str(), im.width, im.height, 16, im.rows.data(), nullptr);
    };
    EXPECT_EXIT(write_limited(), ::testing::ExitedWithCode(1), NotStored(path));
    if (existed) {
      EXPECT_EQ(ReadText(path), "previous contents");
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(TemporariesBeside(path), 0);
    fs::remove(path);
  }
}

// Replacing a file: through a symbolic link the file it points to is replaced and the link
// stays; the mode of the file replaced is kept; a new file gets the mode that the umask
// leaves, as a file that fopen creates.
TEST_F(SifFileDeathTest, ReplacementKeepsLinksAndModes) {
  const Image im = MakeImage(40, 30, 8, 1);
  const std::string target = TempPath("linked");
  const std::string link = TempPath("link");
  WriteText(target, "old");
  fs::permissions(target, fs::perms(0640));
  fs::remove(link);
  fs::create_symlink(target, link);
  sif::StoreImageFile(link.c_str(), im.width, im.height, 8, im.rows.data(), "d");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadText(target), "old");
  EXPECT_EQ(ReadText(target), ReadText(link));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(TemporariesBeside(target), 0);

  const std::string fresh = TempPath("fresh");
  fs::remove(fresh);
  const mode_t mask = umask(022);
  sif::StoreImageFile(fresh.c_str(), im.width, im.height, 8, im.rows.data(), nullptr);
  umask(mask);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0644));
  for (const std::string& p : {target, link, fresh}) fs::remove(p);
}

// Images whose file could pass 4 GiB (or that have no valid size) are refused before the
// file is opened: an existing file keeps its contents. The rows are never read.
TEST_F(SifFileDeathTest, ImpossibleImagesAreRefusedUntouched) {
  struct Case {
    int width, height, bits;
  };
  const std::string path = TempPath("refused");
  const std::uint16_t* rows[1] = {nullptr};
  for (const Case c : {Case{65536, 65536, 8},       // 4 GiB of samples
                       Case{1 << 30, 3, 16},        // rows of 2 GiB
                       Case{2147483647, 1, 16},     // one row just below 4 GiB, could grow
                       Case{1 << 28, 8, 16},        // row bits a multiple of 2^32
                       Case{40000, 40000, 16},      // worst-case growth passes 4 GiB
                       Case{0, 10, 8}, Case{10, 0, 8}, Case{10, 10, 0}, Case{10, 10, 17}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.bits));
    WriteText(path, "keep");
    EXPECT_EXIT(sif::StoreImageFile(path.c_str(), c.width, c.height, c.bits, rows, nullptr),
                ::testing::ExitedWithCode(1), NotStored(path));
    EXPECT_EQ(ReadText(path), "keep");
  }
  fs::remove(path);
  // A large image whose worst case still fits is accepted.
  EXPECT_LT(sif::StoredSizeBound(40000, 40000, 8, 1000), std::uint64_t{1} << 32);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIF_SANITIZED 1
#endif

// The strip table is the writer's one allocation; without memory nothing is opened.
TEST_F(SifFileDeathTest, StripTableWithoutMemory) {
#ifdef SIF_SANITIZED
  GTEST_SKIP() << "address-space limits do not mix with sanitizer runtimes";
#else
  // A fresh child process, so that no freed block can serve the table's 1.4 MB.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again in its own process: the name must not depend on it.
  const std::string path = ::testing::TempDir() + "sif_memory_test.tif";
  auto write_without_memory = [&] {
    // Limit the address space to what is mapped now.
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t vm = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm = std::stoull(line.substr(7)) * 1024;
    }
    const rlimit limit{vm, vm};
    setrlimit(RLIMIT_AS, &limit);
    // B = 8193 bytes, so one row per strip: 340000 strips, within the size bound.
    sif::StoreImageFile(path.c_str(), 8193, 340000, 8, nullptr, nullptr);
  };
  EXPECT_EXIT(write_without_memory(), ::testing::ExitedWithCode(1),
              "^" + path + " : no allocatable memory\\.\n$");
  EXPECT_FALSE(fs::exists(path));
#endif
}

}  // namespace
