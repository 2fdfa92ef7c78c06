#include "scan/raw_scan.hpp"

#include <hdf5.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "scan/sinogram.hpp"

namespace scan {

namespace {

namespace fs = std::filesystem;

std::size_t Bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::kU8: return 1;
    case SampleFormat::kU16: return 2;
    case SampleFormat::kF32: return 4;
    case SampleFormat::kF64: return 8;
  }
  return 8;
}

template <typename T>
void Narrow(const double* in, std::size_t n, unsigned char* out, double top) {
  T* dst = reinterpret_cast<T*>(out);
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<T>(std::clamp(std::nearbyint(in[i]), 0.0, top));
  }
}

// Converts n values to the format's native samples.
void Encode(SampleFormat f, const double* in, std::size_t n, unsigned char* out) {
  switch (f) {
    case SampleFormat::kU8: Narrow<std::uint8_t>(in, n, out, 255); break;
    case SampleFormat::kU16: Narrow<std::uint16_t>(in, n, out, 65535); break;
    case SampleFormat::kF32: {
      float* dst = reinterpret_cast<float*>(out);
      for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(in[i]);
      break;
    }
    case SampleFormat::kF64: std::memcpy(out, in, n * 8); break;
  }
}

// Removes a temporary file unless it was committed (renamed).
class Temporary {
 public:
  explicit Temporary(std::string final) : final_(std::move(final)), path_(TemporaryName(final_)) {}
  ~Temporary() {
    if (!committed_) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void Commit() {
    if (std::rename(path_.c_str(), final_.c_str()) != 0) {
      throw Error(final_ + ": cannot rename the finished file into place");
    }
    committed_ = true;
  }

 private:
  std::string final_, path_;
  bool committed_ = false;
};

struct H5Id {
  hid_t id;
  herr_t (*close)(hid_t);
  ~H5Id() {
    if (id >= 0) close(id);
  }
};

hid_t FileType(SampleFormat f) {
  switch (f) {
    case SampleFormat::kU8: return H5T_STD_U8LE;
    case SampleFormat::kU16: return H5T_STD_U16LE;
    case SampleFormat::kF32: return H5T_IEEE_F32LE;
    case SampleFormat::kF64: return H5T_IEEE_F64LE;
  }
  return H5T_IEEE_F64LE;
}

hid_t MemoryType(SampleFormat f) {
  switch (f) {
    case SampleFormat::kU8: return H5T_NATIVE_UINT8;
    case SampleFormat::kU16: return H5T_NATIVE_UINT16;
    case SampleFormat::kF32: return H5T_NATIVE_FLOAT;
    case SampleFormat::kF64: return H5T_NATIVE_DOUBLE;
  }
  return H5T_NATIVE_DOUBLE;
}

void WriteStack(hid_t group, const char* name, const RawLayout& l, std::int64_t count, Role role,
                const ImageSource& source, const std::string& where) {
  if (count == 0) return;
  const hsize_t dims[3] = {static_cast<hsize_t>(count), static_cast<hsize_t>(l.rows),
                           static_cast<hsize_t>(l.columns)};
  H5Id space{H5Screate_simple(3, dims, nullptr), H5Sclose};
  H5Id dset{H5Dcreate2(group, name, FileType(l.format), space.id, H5P_DEFAULT, H5P_DEFAULT,
                       H5P_DEFAULT),
            H5Dclose};
  if (dset.id < 0) throw Error(where + ": cannot create the dataset " + name);
  const std::size_t n = static_cast<std::size_t>(l.rows * l.columns);
  std::vector<double> image(n);
  std::vector<unsigned char> raw(n * Bytes(l.format));
  const hsize_t one[3] = {1, dims[1], dims[2]};
  H5Id memory{H5Screate_simple(3, one, nullptr), H5Sclose};
  for (std::int64_t i = 0; i < count; ++i) {
    source(role, i, image.data());
    Encode(l.format, image.data(), n, raw.data());
    const hsize_t start[3] = {static_cast<hsize_t>(i), 0, 0};
    if (H5Sselect_hyperslab(space.id, H5S_SELECT_SET, start, nullptr, one, nullptr) < 0 ||
        H5Dwrite(dset.id, MemoryType(l.format), memory.id, space.id, H5P_DEFAULT, raw.data()) <
            0) {
      throw Error(where + ": cannot write image " + std::to_string(i) + " of " + name);
    }
  }
}

std::string Numbered(const std::string& dir, const std::string& stem, std::int64_t i) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(i));
  return dir + "/" + stem + "_" + digits + ".tif";
}

}  // namespace

bool ParseSampleFormat(const std::string& name, SampleFormat* format) {
  if (name == "u8") *format = SampleFormat::kU8;
  else if (name == "u16") *format = SampleFormat::kU16;
  else if (name == "f32") *format = SampleFormat::kF32;
  else if (name == "f64") *format = SampleFormat::kF64;
  else return false;
  return true;
}

void WriteHdf5Scan(const std::string& path, const RawLayout& l, const ImageSource& source) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Temporary temporary(path);
  {
    H5Id file{H5Fcreate(temporary.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
              H5Fclose};
    if (file.id < 0) throw Error(path + ": cannot create the HDF5 file");
    H5Id group{H5Gcreate2(file.id, "exchange", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose};
    if (group.id < 0) throw Error(path + ": cannot create the group /exchange");
    WriteStack(group.id, "data", l, l.projections, Role::kProjections, source, path);
    WriteStack(group.id, "data_white", l, l.flats, Role::kFlats, source, path);
    WriteStack(group.id, "data_dark", l, l.darks, Role::kDarks, source, path);
    if (!l.angles.empty()) {
      const hsize_t n = l.angles.size();
      H5Id space{H5Screate_simple(1, &n, nullptr), H5Sclose};
      H5Id dset{H5Dcreate2(group.id, "theta", H5T_IEEE_F64LE, space.id, H5P_DEFAULT,
                           H5P_DEFAULT, H5P_DEFAULT),
                H5Dclose};
      if (dset.id < 0 || H5Dwrite(dset.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                                  l.angles.data()) < 0) {
        throw Error(path + ": cannot write the angles");
      }
    }
    if (H5Fflush(file.id, H5F_SCOPE_GLOBAL) < 0) throw Error(path + ": cannot write the file");
  }
  temporary.Commit();
}

void WriteTiff(const std::string& path, SampleFormat format, std::int64_t rows,
               std::int64_t columns, std::int64_t count,
               const std::function<void(std::int64_t, double*)>& source) {
  Temporary temporary(path);
  const std::size_t bytes = Bytes(format);
  {
    TIFF* t = TIFFOpen(temporary.path().c_str(), count * rows * columns * bytes > (3u << 30)
                                                      ? "w8" : "w");
    if (!t) throw Error(path + ": cannot create the TIFF file");
    std::vector<double> image(static_cast<std::size_t>(rows * columns));
    std::vector<unsigned char> line(static_cast<std::size_t>(columns) * bytes);
    bool ok = true;
    for (std::int64_t i = 0; ok && i < count; ++i) {
      source(i, image.data());
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(columns));
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows));
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * bytes));
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      const bool real = format == SampleFormat::kF32 || format == SampleFormat::kF64;
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, real ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                   static_cast<std::uint32_t>(std::max<std::int64_t>(1, 8192 / (columns * bytes))));
      if (count > 1) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(i),
                     static_cast<std::uint16_t>(count));
      }
      for (std::int64_t r = 0; ok && r < rows; ++r) {
        Encode(format, image.data() + r * columns, static_cast<std::size_t>(columns), line.data());
        ok = TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(r), 0) == 1;
      }
      ok = ok && TIFFWriteDirectory(t) == 1;
    }
    TIFFClose(t);
    if (!ok) throw Error(path + ": cannot write the TIFF file");
  }
  temporary.Commit();
}

void WriteTiffScan(const std::string& dir, const RawLayout& l, const ImageSource& source) {
  struct Part {
    const char* name;
    std::int64_t count;
    Role role;
  };
  for (const Part& part :
       {Part{"proj", l.projections, Role::kProjections}, Part{"flat", l.flats, Role::kFlats},
        Part{"dark", l.darks, Role::kDarks}}) {
    if (part.count == 0) continue;
    const std::string sub = dir + "/" + part.name;
    std::error_code ec;
    fs::create_directories(sub, ec);
    if (ec) throw Error(sub + ": cannot create the directory");
    for (std::int64_t i = 0; i < part.count; ++i) {
      WriteTiff(Numbered(sub, part.name, i), l.format, l.rows, l.columns, 1,
                [&](std::int64_t, double* image) { source(part.role, i, image); });
    }
  }
  if (!l.angles.empty()) {
    const std::string path = dir + "/angles.txt";
    Temporary temporary(path);
    {
      std::ofstream out(temporary.path());
      char text[64];
      for (double a : l.angles) {
        std::snprintf(text, sizeof text, "%.17g\n", a);
        out << text;
      }
      out.close();
      if (!out) throw Error(path + ": cannot write the angles");
    }
    temporary.Commit();
  }
}

}  // namespace scan
