#include "scan/frames.hpp"

#include <hdf5.h>
#include <tiffio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

namespace scan {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Sample conversion

enum class Sample { kU8, kI8, kU16, kI16, kU32, kI32, kU64, kI64, kF32, kF64 };

std::size_t Size(Sample s) {
  switch (s) {
    case Sample::kU8: case Sample::kI8: return 1;
    case Sample::kU16: case Sample::kI16: return 2;
    case Sample::kU32: case Sample::kI32: case Sample::kF32: return 4;
    default: return 8;
  }
}

std::string Describe(Sample s) {
  switch (s) {
    case Sample::kU8: return "8-bit unsigned";
    case Sample::kI8: return "8-bit signed";
    case Sample::kU16: return "16-bit unsigned";
    case Sample::kI16: return "16-bit signed";
    case Sample::kU32: return "32-bit unsigned";
    case Sample::kI32: return "32-bit signed";
    case Sample::kU64: return "64-bit unsigned";
    case Sample::kI64: return "64-bit signed";
    case Sample::kF32: return "32-bit float";
    case Sample::kF64: return "64-bit float";
  }
  return "";
}

bool IsFloat(Sample s) { return s == Sample::kF32 || s == Sample::kF64; }

template <typename T>
void Widen(const unsigned char* in, std::size_t n, double* out) {
  const T* src = reinterpret_cast<const T*>(in);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(src[i]);
}

// Converts n native samples to double; returns the index of the first NaN or infinite
// one, or n.
std::size_t Convert(Sample s, const unsigned char* in, std::size_t n, double* out) {
  switch (s) {
    case Sample::kU8: Widen<std::uint8_t>(in, n, out); return n;
    case Sample::kI8: Widen<std::int8_t>(in, n, out); return n;
    case Sample::kU16: Widen<std::uint16_t>(in, n, out); return n;
    case Sample::kI16: Widen<std::int16_t>(in, n, out); return n;
    case Sample::kU32: Widen<std::uint32_t>(in, n, out); return n;
    case Sample::kI32: Widen<std::int32_t>(in, n, out); return n;
    case Sample::kU64: Widen<std::uint64_t>(in, n, out); return n;
    case Sample::kI64: Widen<std::int64_t>(in, n, out); return n;
    case Sample::kF32: Widen<float>(in, n, out); break;
    case Sample::kF64: std::memcpy(out, in, n * sizeof(double)); break;
  }
  // Floating point: any NaN or infinity turns the sum into one, so one test per block.
  for (std::size_t i = 0; i < n; i += 4096) {
    const std::size_t end = std::min(n, i + 4096);
    double sum = 0;
    for (std::size_t k = i; k < end; ++k) sum += out[k] * 0.0;
    if (sum != 0) {
      for (std::size_t k = i; k < end; ++k) {
        if (!std::isfinite(out[k])) return k;
      }
    }
  }
  return n;
}

[[noreturn]] void BadSample(const std::string& name, std::int64_t frame, std::int64_t row,
                            std::int64_t column) {
  throw Error(name + ": image " + std::to_string(frame) + ", row " + std::to_string(row) +
              ", column " + std::to_string(column) +
              " is not a finite number (NaN or infinity); a damaged scan?");
}

void CheckRange(const Frames& f, std::int64_t first, std::int64_t frames, std::int64_t row,
                std::int64_t nrows) {
  if (first < 0 || frames < 0 || row < 0 || nrows < 0 || first > f.count() - frames ||
      row > f.rows() - nrows) {
    throw Error(f.name() + ": read outside the stack");
  }
}

// ---------------------------------------------------------------------------------------
// HDF5

// Silences the library's own error printing once: its failures become one-line Errors.
void QuietHdf5() {
  static std::once_flag once;
  std::call_once(once, [] { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); });
}

// Closes an HDF5 identifier with its matching function.
class Handle {
 public:
  Handle() = default;
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }
  Handle& operator=(Handle&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(close_, other.close_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (id_ >= 0 && close_) close_(id_);
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

Handle OpenHdf5File(const std::string& path) {
  QuietHdf5();
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) throw Error(path + ": cannot open the HDF5 file (unreadable or damaged)");
  return file;
}

// Whether the link path (absolute, e.g. /exchange/data) exists, checking each level.
bool LinkExists(hid_t file, const std::string& path) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (H5Lexists(file, part.c_str(), H5P_DEFAULT) <= 0) return false;
  }
  return true;
}

const char* DatasetPath(Role role) {
  switch (role) {
    case Role::kProjections: return "/exchange/data";
    case Role::kFlats: return "/exchange/data_white";
    case Role::kDarks: return "/exchange/data_dark";
  }
  return "";
}

class Hdf5Frames : public Frames {
 public:
  Hdf5Frames(Handle file, const std::string& path, const std::string& dataset)
      : file_(std::move(file)) {
    name_ = path + ":" + dataset;
    dset_ = Handle(H5Dopen2(file_.get(), dataset.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dset_.ok()) throw Error(name_ + ": cannot open the dataset (not a dataset, or damaged)");
    space_ = Handle(H5Dget_space(dset_.get()), H5Sclose);
    const int rank = space_.ok() ? H5Sget_simple_extent_ndims(space_.get()) : -1;
    if (rank != 2 && rank != 3) {
      throw Error(name_ + ": a dataset of " + std::to_string(rank) +
                  " dimensions; images need 3 (count x rows x columns) or 2 (one image)");
    }
    rank_ = rank;
    hsize_t dims[3] = {1, 1, 1};
    H5Sget_simple_extent_dims(space_.get(), rank == 3 ? dims : dims + 1, nullptr);
    for (hsize_t d : dims) {
      if (d == 0) throw Error(name_ + ": a dimension of length zero");
      if (d > static_cast<hsize_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Error(name_ + ": a dimension of " + std::to_string(d) + " is beyond 2^31 - 1");
      }
    }
    // A dataset that was created but never written reads as its fill value: no scan.
    if (H5Dget_storage_size(dset_.get()) == 0) {
      throw Error(name_ + ": the dataset holds no data (never written)");
    }
    count_ = static_cast<std::int64_t>(dims[0]);
    rows_ = static_cast<std::int64_t>(dims[1]);
    columns_ = static_cast<std::int64_t>(dims[2]);

    Handle type(H5Dget_type(dset_.get()), H5Tclose);
    const H5T_class_t cls = type.ok() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
    const std::size_t size = type.ok() ? H5Tget_size(type.get()) : 0;
    if (cls == H5T_INTEGER) {
      const bool sign = H5Tget_sign(type.get()) == H5T_SGN_2;
      switch (size) {
        case 1: sample_ = sign ? Sample::kI8 : Sample::kU8; break;
        case 2: sample_ = sign ? Sample::kI16 : Sample::kU16; break;
        case 4: sample_ = sign ? Sample::kI32 : Sample::kU32; break;
        case 8: sample_ = sign ? Sample::kI64 : Sample::kU64; break;
        default: throw Error(name_ + ": integers of " + std::to_string(size) + " bytes");
      }
      integer_ = true;
    } else if (cls == H5T_FLOAT) {
      // Half precision and long double are converted by the library to double.
      sample_ = size == 4 ? Sample::kF32 : Sample::kF64;
      integer_ = false;
    } else {
      throw Error(name_ + ": samples are neither integers nor floating point");
    }
    type_ = Describe(sample_);
    sample_bytes_ = static_cast<int>(size);
    memtype_ = MemoryType(sample_);
  }

  void Read(std::int64_t first, std::int64_t frames, std::int64_t row, std::int64_t nrows,
            double* out) override {
    CheckRange(*this, first, frames, row, nrows);
    if (frames == 0 || nrows == 0) return;
    const hsize_t start[3] = {static_cast<hsize_t>(first), static_cast<hsize_t>(row), 0};
    const hsize_t count[3] = {static_cast<hsize_t>(frames), static_cast<hsize_t>(nrows),
                              static_cast<hsize_t>(columns_)};
    const int skip = rank_ == 3 ? 0 : 1;
    if (H5Sselect_hyperslab(space_.get(), H5S_SELECT_SET, start + skip, nullptr, count + skip,
                            nullptr) < 0) {
      throw Error(name_ + ": cannot select rows " + std::to_string(row));
    }
    const std::size_t n = static_cast<std::size_t>(frames * nrows * columns_);
    const hsize_t length = n;
    Handle memory(H5Screate_simple(1, &length, nullptr), H5Sclose);
    buffer_.resize(n * Size(sample_));
    if (!memory.ok() || H5Dread(dset_.get(), memtype_, memory.get(), space_.get(), H5P_DEFAULT,
                                buffer_.data()) < 0) {
      throw Error(name_ + ": cannot read images " + std::to_string(first) + " to " +
                  std::to_string(first + frames - 1) + " (truncated or damaged file?)");
    }
    const std::size_t bad = Convert(sample_, buffer_.data(), n, out);
    if (bad < n) {
      const std::int64_t b = static_cast<std::int64_t>(bad);
      BadSample(name_, first + b / (nrows * columns_), row + b / columns_ % nrows, b % columns_);
    }
  }

 private:
  static hid_t MemoryType(Sample s) {
    switch (s) {
      case Sample::kU8: return H5T_NATIVE_UINT8;
      case Sample::kI8: return H5T_NATIVE_INT8;
      case Sample::kU16: return H5T_NATIVE_UINT16;
      case Sample::kI16: return H5T_NATIVE_INT16;
      case Sample::kU32: return H5T_NATIVE_UINT32;
      case Sample::kI32: return H5T_NATIVE_INT32;
      case Sample::kU64: return H5T_NATIVE_UINT64;
      case Sample::kI64: return H5T_NATIVE_INT64;
      case Sample::kF32: return H5T_NATIVE_FLOAT;
      case Sample::kF64: return H5T_NATIVE_DOUBLE;
    }
    return H5T_NATIVE_DOUBLE;
  }

  Handle file_, dset_, space_;
  int rank_ = 3;
  Sample sample_ = Sample::kU16;
  hid_t memtype_ = -1;
  std::vector<unsigned char> buffer_;
};

// ---------------------------------------------------------------------------------------
// TIFF

thread_local std::string tiff_message;

void TiffHandler(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = module ? std::string(module) + ": " + text : text;
}

void QuietTiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(TiffHandler);
    TIFFSetWarningHandler([](const char*, const char*, va_list) {});
  });
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr OpenTiff(const std::string& path) {
  QuietTiff();
  tiff_message.clear();
  // "m": no memory mapping, so that a file truncated under us is a read error rather
  // than a bus error.
  TIFF* t = TIFFOpen(path.c_str(), "rm");
  if (!t) {
    throw Error(path + ": cannot open as a TIFF image" +
                (tiff_message.empty() ? std::string() : " (" + tiff_message + ")"));
  }
  return TiffPtr(t);
}

// The layout of the current page of t. Uncompressed images in strips are read a row at a
// time; the others are decoded a band at a time: a strip, or a row of tiles.
struct Page {
  std::int64_t rows = 0, columns = 0;
  Sample sample = Sample::kU16;
  bool by_row = true;
  bool tiled = false;
  std::int64_t band_rows = 0;     // rows per strip, or the tile height
  std::int64_t tile_columns = 0;  // the tile width
};

// a x b x c, or -1 when it does not fit in 63 bits.
std::int64_t Product(std::int64_t a, std::int64_t b, std::int64_t c) {
  std::int64_t ab, abc;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return -1;
  return abc;
}

// Every strip or tile of the current page lies within the file: a file cut short is
// found when it is opened, before any sinogram is written.
void CheckExtent(TIFF* t, bool tiled, const std::string& where) {
  struct stat st;
  if (fstat(TIFFFileno(t), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The page's directory: its entries, then the offset of the next page. Cut off there,
  // the chain of pages would seem to end at this page.
  const bool big = TIFFIsBigTIFF(t);
  const std::uint64_t directory = TIFFCurrentDirOffset(t);
  unsigned char field[8] = {};
  const std::size_t width = big ? 8 : 2;
  if (pread(TIFFFileno(t), field, width, static_cast<off_t>(directory)) !=
      static_cast<ssize_t>(width)) {
    throw Error(where + ": cannot read the image directory (truncated?)");
  }
  std::uint64_t entries = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t k = TIFFIsBigEndian(t) ? i : width - 1 - i;
    entries = entries << 8 | field[k];
  }
  const std::uint64_t end = entries > (std::uint64_t{1} << 32)
                                ? std::numeric_limits<std::uint64_t>::max()
                                : directory + width + entries * (big ? 20 : 12) + (big ? 8 : 4);
  if (end > size) throw Error(where + ": the image directory is cut short (truncated?)");
  const std::uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(t, i);
    const std::uint64_t bytes = TIFFGetStrileByteCount(t, i);
    if (offset > size || bytes > size - offset) {
      throw Error(where + ": image data beyond the end of the file (truncated?)");
    }
  }
}

// check_extent: also that the page's directory and image data lie within the file.
Page ReadPage(TIFF* t, const std::string& where, bool check_extent = true) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT, spp = 1, planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (width == 0 || height == 0) throw Error(where + ": an image of zero width or height");
  if (spp != 1) {
    throw Error(where + ": " + std::to_string(spp) +
                " samples per pixel; detector images have one (grey scale)");
  }
  Page p;
  p.rows = height;
  p.columns = width;
  if (format == SAMPLEFORMAT_UINT && bits == 8) {
    p.sample = Sample::kU8;
  } else if (format == SAMPLEFORMAT_UINT && bits == 16) {
    p.sample = Sample::kU16;
  } else if (format == SAMPLEFORMAT_UINT && bits == 32) {
    p.sample = Sample::kU32;
  } else if (format == SAMPLEFORMAT_INT && bits == 16) {
    p.sample = Sample::kI16;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
    p.sample = Sample::kF32;
  } else if (format == SAMPLEFORMAT_IEEEFP && bits == 64) {
    p.sample = Sample::kF64;
  } else {
    throw Error(where + ": " + std::to_string(bits) + "-bit samples of format " +
                std::to_string(format) +
                "; read are 8, 16 and 32-bit unsigned, 16-bit signed, 32 and 64-bit float");
  }
  const std::int64_t size = static_cast<std::int64_t>(Size(p.sample));
  if (TIFFIsTiled(t)) {
    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &tile_height);
    const std::int64_t tile = Product(tile_width, tile_height, size);
    if (tile <= 0 || TIFFTileSize64(t) != static_cast<std::uint64_t>(tile)) {
      throw Error(where + ": unexpected tile size");
    }
    p.by_row = false;
    p.tiled = true;
    p.band_rows = tile_height;
    p.tile_columns = tile_width;
  } else {
    if (TIFFScanlineSize64(t) != static_cast<std::uint64_t>(width) * Size(p.sample)) {
      throw Error(where + ": unexpected scan-line size");
    }
    std::uint32_t per_strip = height;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &per_strip);
    p.by_row = compression == COMPRESSION_NONE;
    p.band_rows = per_strip == 0 ? height : std::min(per_strip, height);
  }
  if (check_extent) CheckExtent(t, p.tiled, where);
  return p;
}

// Bytes of decoded bands kept for the next slab of rows: one band per image, from the
// first image on, while they fit. An image beyond decodes into one scratch band, however
// large, again for each slab.
constexpr std::int64_t kBandCache = 32 << 20;

// One image per file (a directory or a pattern), or all pages of one file.
class TiffFrames : public Frames {
 public:
  // files: one image each. Every file is opened once here to check that all images
  // agree, so that a bad file is found before any sinogram is written.
  TiffFrames(std::string name, std::vector<std::string> files, std::string order)
      : files_(std::move(files)) {
    name_ = std::move(name);
    order_ = std::move(order);
    if (files_.empty()) throw Error(name_ + ": no TIFF images found");
    for (std::size_t i = 0; i < files_.size(); ++i) {
      TiffPtr t = OpenTiff(files_[i]);
      Agree(ReadPage(t.get(), files_[i]), files_[i], i == 0);
    }
    count_ = static_cast<std::int64_t>(files_.size());
  }

  // All pages of one TIFF file. The chain of pages must end where the file says it
  // ends: a page that cannot be read is a truncated or damaged file, not the last page.
  explicit TiffFrames(const std::string& path) : multi_(OpenTiff(path)) {
    name_ = path;
    for (;;) {
      const std::string where = path + " page " + std::to_string(offsets_.size());
      Agree(ReadPage(multi_.get(), where), where, offsets_.empty());
      offsets_.push_back(TIFFCurrentDirOffset(multi_.get()));
      if (offsets_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Error(path + ": too many pages");
      }
      if (TIFFLastDirectory(multi_.get())) break;
      tiff_message.clear();
      if (!TIFFReadDirectory(multi_.get())) {
        throw Error(path + " page " + std::to_string(offsets_.size()) +
                    ": cannot read the page after page " + std::to_string(offsets_.size() - 1) +
                    (tiff_message.empty() ? std::string() : " (" + tiff_message + ")") +
                    "; a truncated or damaged file");
      }
    }
    count_ = static_cast<std::int64_t>(offsets_.size());
  }

  void Read(std::int64_t first, std::int64_t frames, std::int64_t row, std::int64_t nrows,
            double* out) override {
    CheckRange(*this, first, frames, row, nrows);
    const std::size_t line = static_cast<std::size_t>(columns_);
    const std::size_t line_bytes = line * Size(sample_);
    for (std::int64_t f = first; f < first + frames; ++f) {
      const std::string where =
          multi_ ? name_ + " page " + std::to_string(f) : files_[static_cast<std::size_t>(f)];
      TiffPtr own;
      TIFF* t = nullptr;
      Page p;
      // Opened only when a row is not in a band decoded before.
      auto open = [&] {
        if (t) return;
        if (multi_) {
          if (!TIFFSetSubDirectory(multi_.get(), offsets_[static_cast<std::size_t>(f)])) {
            throw Error(where + ": cannot read the page");
          }
          t = multi_.get();
        } else {
          own = OpenTiff(files_[static_cast<std::size_t>(f)]);
          t = own.get();
        }
        // The file may have changed since it was checked.
        p = ReadPage(t, where, false);
        if (p.rows != rows_ || p.columns != columns_ || p.sample != sample_) {
          throw Error(where + ": the image changed while it was being read");
        }
      };
      for (std::int64_t r = row; r < row + nrows; ++r) {
        const unsigned char* src = Decoded(f, r);
        if (!src) {
          open();
          if (p.by_row) {
            line_.resize(line_bytes);
            tiff_message.clear();
            if (TIFFReadScanline(t, line_.data(), static_cast<std::uint32_t>(r), 0) < 0) {
              throw Error(where + ": cannot read row " + std::to_string(r) + Reason());
            }
            src = line_.data();
          } else {
            Decode(t, p, where, f, r / p.band_rows);
            src = Decoded(f, r);
          }
        }
        double* dest = out + ((f - first) * nrows + (r - row)) * columns_;
        const std::size_t bad = Convert(sample_, src, line, dest);
        if (bad < line) BadSample(where, f, r, static_cast<std::int64_t>(bad));
      }
    }
  }

 private:
  // Rows [row, row + rows) of one image, decoded.
  struct Band {
    std::int64_t frame = -1, row = 0, rows = 0;
    std::vector<unsigned char> bytes;
  };

  static std::string Reason() {
    return tiff_message.empty() ? std::string(" (truncated or damaged file?)")
                                : " (" + tiff_message + ")";
  }

  // Row r of image f when it was decoded before, or nullptr.
  const unsigned char* Decoded(std::int64_t f, std::int64_t r) const {
    const auto it = bands_.find(f);
    const Band* b = it != bands_.end() ? &it->second : scratch_.frame == f ? &scratch_ : nullptr;
    if (!b || r < b->row || r >= b->row + b->rows) return nullptr;
    return b->bytes.data() + static_cast<std::size_t>(r - b->row) * static_cast<std::size_t>(
                                 columns_) * Size(sample_);
  }

  // Decodes band (a strip, or a row of tiles) of image f, the current page of t, into the
  // band kept for f, or a scratch band when the cache is full.
  void Decode(TIFF* t, const Page& p, const std::string& where, std::int64_t f,
              std::int64_t band) {
    const std::int64_t row0 = band * p.band_rows;
    const std::int64_t n = std::min(p.band_rows, rows_ - row0);
    const std::int64_t size = static_cast<std::int64_t>(Size(sample_));
    const std::int64_t bytes = Product(n, columns_, size);
    const std::string rows = " of rows " + std::to_string(row0) + " to " +
                             std::to_string(row0 + n - 1);
    if (bytes < 0) throw Error(where + ": the strip" + rows + " is too large to decode");
    auto it = bands_.find(f);
    const std::int64_t had =
        it == bands_.end() ? 0 : static_cast<std::int64_t>(it->second.bytes.size());
    Band* b = &scratch_;
    if (cached_ - had + bytes <= kBandCache) {
      cached_ += bytes - had;
      b = &bands_[f];
    } else if (it != bands_.end()) {
      cached_ -= had;
      bands_.erase(it);
    }
    b->frame = -1;
    try {
      b->bytes.resize(static_cast<std::size_t>(bytes));
      if (p.tiled) tile_.resize(static_cast<std::size_t>(p.band_rows * p.tile_columns * size));
    } catch (const std::exception&) {
      throw Error(where + ": not enough memory to decode the strip" + rows);
    }
    tiff_message.clear();
    if (!p.tiled) {
      if (TIFFReadEncodedStrip(t, static_cast<std::uint32_t>(band), b->bytes.data(),
                               static_cast<tmsize_t>(bytes)) != static_cast<tmsize_t>(bytes)) {
        throw Error(where + ": cannot decode the strip" + rows + Reason());
      }
    } else {
      const tmsize_t tile = static_cast<tmsize_t>(tile_.size());
      const std::size_t line = static_cast<std::size_t>(columns_ * size);
      const std::size_t tile_line = static_cast<std::size_t>(p.tile_columns * size);
      for (std::int64_t x = 0; x < columns_; x += p.tile_columns) {
        const std::uint32_t index = TIFFComputeTile(t, static_cast<std::uint32_t>(x),
                                                    static_cast<std::uint32_t>(row0), 0, 0);
        if (TIFFReadEncodedTile(t, index, tile_.data(), tile) != tile) {
          throw Error(where + ": cannot decode the tile at column " + std::to_string(x) + rows +
                      Reason());
        }
        const std::size_t width =
            static_cast<std::size_t>(std::min(p.tile_columns, columns_ - x) * size);
        for (std::int64_t i = 0; i < n; ++i) {
          std::memcpy(b->bytes.data() + static_cast<std::size_t>(i) * line +
                          static_cast<std::size_t>(x * size),
                      tile_.data() + static_cast<std::size_t>(i) * tile_line, width);
        }
      }
    }
    b->frame = f;
    b->row = row0;
    b->rows = n;
  }

  void Agree(const Page& p, const std::string& where, bool first) {
    if (first) {
      rows_ = p.rows;
      columns_ = p.columns;
      sample_ = p.sample;
      integer_ = !IsFloat(p.sample);
      type_ = Describe(p.sample);
      sample_bytes_ = static_cast<int>(Size(p.sample));
      return;
    }
    if (p.rows != rows_ || p.columns != columns_) {
      throw Error(where + ": an image of " + std::to_string(p.rows) + " x " +
                  std::to_string(p.columns) + ", the first one is " + std::to_string(rows_) +
                  " x " + std::to_string(columns_) + " (rows x columns)");
    }
    if (p.sample != sample_) {
      throw Error(where + ": " + Describe(p.sample) + " samples, the first image has " + type_);
    }
  }

  std::vector<std::string> files_;
  TiffPtr multi_;
  std::vector<toff_t> offsets_;
  Sample sample_ = Sample::kU16;
  std::vector<unsigned char> line_, tile_;
  std::map<std::int64_t, Band> bands_;  // by image, kept for the next slab
  Band scratch_;                        // the band of an image beyond the cache
  std::int64_t cached_ = 0;             // bytes in bands_
};

// The last run of digits in a file name, split off. False when the name has no digits,
// or more than 18 in that run.
struct Numbered {
  std::string head, tail;
  std::int64_t number = 0;
};

bool SplitNumber(const std::string& name, Numbered* n) {
  const std::size_t last = name.find_last_of("0123456789");
  if (last == std::string::npos) return false;
  std::size_t begin = last;
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  if (last + 1 - begin > 18) return false;
  n->head = name.substr(0, begin);
  n->tail = name.substr(last + 1);
  n->number = std::stoll(name.substr(begin, last + 1 - begin));
  return true;
}

// Projections numbered in their names run on without a gap or a repeated number: a
// missing file would shift every later projection to the wrong angle. numbers ascend;
// names are the files' names beside them.
void CheckRun(const std::string& path, const std::vector<std::int64_t>& numbers,
              const std::vector<std::string>& names) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] == numbers[i - 1]) {
      throw Error(path + ": " + names[i - 1] + " and " + names[i] + " carry the same number " +
                  std::to_string(numbers[i]) + "; which is the projection?");
    }
    if (numbers[i] != numbers[i - 1] + 1) {
      const std::int64_t from = numbers[i - 1] + 1, to = numbers[i] - 1;
      throw Error(path + ": no file numbered " + std::to_string(from) +
                  (to > from ? " to " + std::to_string(to) : std::string()) + " between " +
                  names[i - 1] + " and " + names[i] + " (missing projections?)");
    }
  }
}

bool TiffName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.ends_with(".tif") || lower.ends_with(".tiff");
}

class ConstantStack : public Frames {
 public:
  ConstantStack(double level, std::int64_t rows, std::int64_t columns) : level_(level) {
    count_ = 1;
    rows_ = rows;
    columns_ = columns;
    integer_ = false;
    name_ = "level " + std::to_string(level);
    type_ = "constant";
  }
  void Read(std::int64_t first, std::int64_t frames, std::int64_t row, std::int64_t nrows,
            double* out) override {
    CheckRange(*this, first, frames, row, nrows);
    std::fill(out, out + frames * nrows * columns_, level_);
  }

 private:
  double level_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Patterns

std::string Pattern::Path(std::int64_t n) const {
  std::string digits = std::to_string(n);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return dir + prefix + digits + suffix;
}

std::int64_t Pattern::Match(const std::string& name) const {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return -1;
  }
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  const std::int64_t n = std::stoll(digits);
  if (Path(n) != dir + name) return -1;  // other padding: not this pattern's name
  return n;
}

bool ParsePattern(const std::string& path, Pattern* p) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(start);
  *p = Pattern();
  p->dir = path.substr(0, start);
  bool found = false, malformed = false;
  std::string text;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      text += name[i];
      continue;
    }
    if (i + 1 < name.size() && name[i + 1] == '%') {
      text += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int width = 0;
    const bool padded = j < name.size() && name[j] == '0';
    while (j < name.size() && name[j] >= '0' && name[j] <= '9' && width < 100) {
      width = width * 10 + (name[j++] - '0');
    }
    const bool conversion = j < name.size() && name[j] == 'd';
    if (conversion && (width == 0 || padded) && !found) {
      found = true;
      p->prefix = text;
      p->width = width;
      text.clear();
      i = j;
    } else {
      malformed = malformed || conversion || found;
      text += '%';
    }
  }
  if (malformed) throw Error(path + ": bad file-name pattern (one %d or %0<width>d; %% for %)");
  p->suffix = text;
  return found;
}

// ---------------------------------------------------------------------------------------

bool IsHdf5(const std::string& path) {
  QuietHdf5();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return H5Fis_hdf5(path.c_str()) > 0;
}

std::unique_ptr<Frames> OpenFrames(const std::string& path, Role role) {
  Pattern pattern;
  if (ParsePattern(path, &pattern)) {
    const std::string dir = pattern.dir.empty() ? "." : pattern.dir;
    std::map<std::int64_t, std::string> numbered;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      const std::int64_t n = pattern.Match(name);
      if (n >= 0) numbered[n] = pattern.dir + name;
    }
    if (ec) throw Error(path + ": cannot list the directory " + dir);
    if (numbered.empty()) throw Error(path + ": no file matches the pattern");
    std::vector<std::string> files;
    std::vector<std::int64_t> numbers;
    for (auto& [n, file] : numbered) {
      numbers.push_back(n);
      files.push_back(std::move(file));
    }
    if (role == Role::kProjections) CheckRun(path, numbers, files);
    return std::make_unique<TiffFrames>(path, std::move(files), "");
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw Error(path + ": no such file or directory");
  if (fs::is_directory(status)) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.starts_with(".") || !TiffName(name)) continue;
      names.push_back(name);
    }
    if (ec) throw Error(path + ": cannot list the directory");
    if (names.empty()) throw Error(path + ": no .tif or .tiff files in the directory");
    std::sort(names.begin(), names.end());
    // By the number in the names when the names differ in nothing else (proj_9.tif
    // before proj_10.tif), else by name.
    std::vector<Numbered> parts(names.size());
    bool by_number = true;
    for (std::size_t i = 0; i < names.size() && by_number; ++i) {
      by_number = SplitNumber(names[i], &parts[i]) && parts[i].head == parts[0].head &&
                  parts[i].tail == parts[0].tail;
    }
    std::string order;
    if (by_number) {
      std::vector<std::size_t> index(names.size());
      for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
      std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
        return parts[a].number < parts[b].number;
      });
      std::vector<std::string> sorted;
      std::vector<std::int64_t> numbers;
      for (std::size_t i : index) {
        sorted.push_back(std::move(names[i]));
        numbers.push_back(parts[i].number);
      }
      names = std::move(sorted);
      if (role == Role::kProjections) CheckRun(path, numbers, names);
      order = "files ordered by the number in their names, " + std::to_string(numbers.front()) +
              " to " + std::to_string(numbers.back());
    }
    std::vector<std::string> files;
    for (const std::string& name : names) files.push_back((fs::path(path) / name).string());
    return std::make_unique<TiffFrames>(path, std::move(files), std::move(order));
  }
  if (IsHdf5(path)) {
    Handle file = OpenHdf5File(path);
    const std::string dataset = DatasetPath(role);
    if (!LinkExists(file.get(), dataset)) return nullptr;
    return std::make_unique<Hdf5Frames>(std::move(file), path, dataset);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Error(path + ": cannot open for reading");
  unsigned char magic[4] = {0, 0, 0, 0};
  const std::size_t got = std::fread(magic, 1, 4, f);
  std::fclose(f);
  const bool tiff = got == 4 && ((magic[0] == 'I' && magic[1] == 'I') ||
                                 (magic[0] == 'M' && magic[1] == 'M'));
  if (!tiff) throw Error(path + ": neither an HDF5 file nor a TIFF image");
  return std::make_unique<TiffFrames>(path);
}

std::unique_ptr<Frames> ConstantFrames(double level, std::int64_t rows, std::int64_t columns) {
  return std::make_unique<ConstantStack>(level, rows, columns);
}

std::vector<double> StoredAngles(const std::string& path) {
  if (!IsHdf5(path)) return {};
  Handle file = OpenHdf5File(path);
  const char* name = "/exchange/theta";
  if (!LinkExists(file.get(), name)) return {};
  Handle dset(H5Dopen2(file.get(), name, H5P_DEFAULT), H5Dclose);
  Handle space(dset.ok() ? H5Dget_space(dset.get()) : -1, H5Sclose);
  if (!space.ok()) throw Error(path + ":" + name + ": cannot open the dataset");
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
    throw Error(path + ":" + name + ": bad number of angles");
  }
  std::vector<double> angles(static_cast<std::size_t>(n));
  if (n > 0 && H5Dread(dset.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                       angles.data()) < 0) {
    throw Error(path + ":" + name + ": cannot read the angles (not numbers, or damaged)");
  }
  for (std::size_t j = 0; j < angles.size(); ++j) {
    if (!std::isfinite(angles[j])) {
      throw Error(path + ":" + name + ": angle " + std::to_string(j) + " is not a finite number");
    }
  }
  return angles;
}

std::string Number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace scan
