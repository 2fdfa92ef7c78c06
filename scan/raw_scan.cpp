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

namespace {

// Writes a string attribute (fixed length, ASCII).
void TextAttribute(hid_t object, const char* name, const std::string& value,
                   const std::string& where) {
  H5Id type{H5Tcopy(H5T_C_S1), H5Tclose};
  H5Tset_size(type.id, std::max<std::size_t>(1, value.size()));
  H5Tset_strpad(type.id, H5T_STR_NULLPAD);  // every character kept, no terminator
  H5Id space{H5Screate(H5S_SCALAR), H5Sclose};
  H5Id attribute{H5Acreate2(object, name, type.id, space.id, H5P_DEFAULT, H5P_DEFAULT), H5Aclose};
  if (attribute.id < 0 || H5Awrite(attribute.id, type.id, value.c_str()) < 0) {
    throw Error(where + ": cannot write the attribute " + name);
  }
}

hid_t Group(hid_t parent, const char* name, const char* nx_class, const std::string& where) {
  const hid_t g = H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (g < 0) throw Error(where + ": cannot create the group " + name);
  TextAttribute(g, "NX_class", nx_class, where);
  return g;
}

// A 1-D dataset of doubles (or of 8-bit integers when key), with units when given.
void Numbers(hid_t group, const char* name, const std::vector<double>& values, bool key,
             const char* units, const std::string& where) {
  const hsize_t n = values.size();
  H5Id space{n ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_SCALAR), H5Sclose};
  H5Id d{H5Dcreate2(group, name, key ? H5T_STD_I8LE : H5T_IEEE_F64LE, space.id, H5P_DEFAULT,
                    H5P_DEFAULT, H5P_DEFAULT),
         H5Dclose};
  if (d.id < 0 || H5Dwrite(d.id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                           values.data()) < 0) {
    throw Error(where + ": cannot write " + name);
  }
  if (units) TextAttribute(d.id, "units", units, where);
}

}  // namespace

void WriteNxtomoScan(const std::string& path, const RawLayout& l, const ImageSource& source,
                     const NxtomoOptions& o) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // The frames in the order of acquisition.
  struct Frame {
    Role role;
    std::int64_t index;
    double angle;
  };
  std::vector<Frame> frames;
  const double a0 = l.angles.empty() ? 0 : l.angles.front();
  const double a1 = l.angles.empty() ? 0 : l.angles.back();
  const std::int64_t before = (l.flats + 1) / 2;
  for (std::int64_t i = 0; i < l.darks; ++i) frames.push_back({Role::kDarks, i, a0});
  for (std::int64_t i = 0; i < before; ++i) frames.push_back({Role::kFlats, i, a0});
  for (std::int64_t i = 0; i < l.projections; ++i) {
    const double a = l.angles.empty() ? 180.0 * static_cast<double>(i) /
                                            static_cast<double>(l.projections)
                                      : l.angles[static_cast<std::size_t>(i)];
    frames.push_back({Role::kProjections, i, a});
  }
  for (std::int64_t i = before; i < l.flats; ++i) frames.push_back({Role::kFlats, i, a1});
  const std::int64_t T = static_cast<std::int64_t>(frames.size());
  std::vector<double> keys, angles, beam;
  for (std::int64_t i = 0; i < T; ++i) {
    const Frame& f = frames[static_cast<std::size_t>(i)];
    keys.push_back(f.role == Role::kProjections ? 0 : f.role == Role::kFlats ? 1 : 2);
    angles.push_back(o.radians ? f.angle * 3.14159265358979323846 / 180 : f.angle);
    beam.push_back(T > 1 ? 1 - o.beam_decay / 100 * static_cast<double>(i) /
                                   static_cast<double>(T - 1)
                         : 1.0);
  }

  Temporary temporary(path);
  {
    H5Id file{H5Fcreate(temporary.path().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
              H5Fclose};
    if (file.id < 0) throw Error(path + ": cannot create the HDF5 file");
    H5Id entry{Group(file.id, "entry", "NXentry", path), H5Gclose};
    {
      const std::string name = "NXtomo";
      H5Id type{H5Tcopy(H5T_C_S1), H5Tclose};
      H5Tset_size(type.id, name.size());
      H5Tset_strpad(type.id, H5T_STR_NULLPAD);
      H5Id space{H5Screate(H5S_SCALAR), H5Sclose};
      H5Id d{H5Dcreate2(entry.id, "definition", type.id, space.id, H5P_DEFAULT, H5P_DEFAULT,
                        H5P_DEFAULT),
             H5Dclose};
      if (d.id < 0 || H5Dwrite(d.id, type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, name.c_str()) < 0) {
        throw Error(path + ": cannot write /entry/definition");
      }
    }
    H5Id instrument{Group(entry.id, "instrument", "NXinstrument", path), H5Gclose};
    H5Id detector{Group(instrument.id, "detector", "NXdetector", path), H5Gclose};
    const hsize_t dims[3] = {static_cast<hsize_t>(T), static_cast<hsize_t>(l.rows),
                             static_cast<hsize_t>(l.columns)};
    H5Id space{H5Screate_simple(3, dims, nullptr), H5Sclose};
    H5Id dcpl{H5Pcreate(H5P_DATASET_CREATE), H5Pclose};
    if (o.gzip) {
      const hsize_t chunk[3] = {1, dims[1], dims[2]};
      if (H5Pset_chunk(dcpl.id, 3, chunk) < 0 || H5Pset_deflate(dcpl.id, 4) < 0) {
        throw Error(path + ": cannot set up gzip compression");
      }
    }
    H5Id data{H5Dcreate2(detector.id, "data", FileType(l.format), space.id, H5P_DEFAULT, dcpl.id,
                         H5P_DEFAULT),
              H5Dclose};
    if (data.id < 0) throw Error(path + ": cannot create the dataset of the frames");
    const std::size_t n = static_cast<std::size_t>(l.rows * l.columns);
    std::vector<double> image(n), dark(n, 0.0);
    std::vector<unsigned char> raw(n * Bytes(l.format));
    const hsize_t one[3] = {1, dims[1], dims[2]};
    H5Id memory{H5Screate_simple(3, one, nullptr), H5Sclose};
    for (std::int64_t i = 0; i < T; ++i) {
      const Frame& f = frames[static_cast<std::size_t>(i)];
      source(f.role, f.index, image.data());
      if (f.role == Role::kDarks) {
        for (std::size_t p = 0; p < n; ++p) dark[p] += image[p] / static_cast<double>(l.darks);
      } else if (o.beam_decay != 0) {
        const double b = beam[static_cast<std::size_t>(i)];
        for (std::size_t p = 0; p < n; ++p) image[p] = dark[p] + (image[p] - dark[p]) * b;
      }
      Encode(l.format, image.data(), n, raw.data());
      const hsize_t start[3] = {static_cast<hsize_t>(i), 0, 0};
      if (H5Sselect_hyperslab(space.id, H5S_SELECT_SET, start, nullptr, one, nullptr) < 0 ||
          H5Dwrite(data.id, MemoryType(l.format), memory.id, space.id, H5P_DEFAULT, raw.data()) <
              0) {
        throw Error(path + ": cannot write frame " + std::to_string(i));
      }
    }
    Numbers(detector.id, "image_key", keys, true, nullptr, path);
    if (o.pixel_mm > 0) {
      Numbers(detector.id, "x_pixel_size", {o.pixel_mm}, false, "mm", path);
      Numbers(detector.id, "y_pixel_size", {o.pixel_mm}, false, "mm", path);
    }
    H5Id sample{Group(entry.id, "sample", "NXsample", path), H5Gclose};
    Numbers(sample.id, "rotation_angle", angles, false, o.radians ? "rad" : "degree", path);
    if (o.beam_decay != 0) {
      H5Id control{Group(entry.id, "control", "NXmonitor", path), H5Gclose};
      Numbers(control.id, "data", beam, false, nullptr, path);
    }
    H5Id link{Group(entry.id, "data", "NXdata", path), H5Gclose};
    if (H5Lcreate_hard(detector.id, "data", link.id, "data", H5P_DEFAULT, H5P_DEFAULT) < 0 ||
        H5Lcreate_hard(detector.id, "image_key", link.id, "image_key", H5P_DEFAULT,
                       H5P_DEFAULT) < 0 ||
        H5Lcreate_hard(sample.id, "rotation_angle", link.id, "rotation_angle", H5P_DEFAULT,
                       H5P_DEFAULT) < 0) {
      throw Error(path + ": cannot link /entry/data");
    }
    TextAttribute(link.id, "signal", "data", path);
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
