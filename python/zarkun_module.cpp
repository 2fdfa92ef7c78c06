// The Python module zarkun: both reconstruction engines on numpy arrays, and the
// tomogram files that the programs write.
//
//   zarkun.reconstruct(sinogram, dr=1.0, r0=None, t0=0.0, *, engine="fixed",
//                      threads=None, kernel="chesler")
//   zarkun.write_tomogram(path, image, bps, window=None, *, m, dr=1.0, r0=None, t0=0.0,
//                         kernel="chesler")
//   zarkun.read_tomogram(path)
//   (zarkun.read_scan and zarkun.find_center: see the end of this file)
//
// The module runs the programs' own code: the argument checks (driver/arguments), the
// engines, the value range, window and quantisation (driver/output) and the TIFF writer,
// so that reconstruct returns the image a program quantises and write_tomogram writes
// the file it writes. The engines, the writer and libtiff's error handler are
// process-wide state: every call runs under one lock, with the GIL released.
//
// The engines and the writer end the process on the failures they report (a thread the
// system refuses, a file that cannot be stored). The module is linked with exit wrapped
// (CMakeLists.txt), so that inside it such a failure becomes an exception here, and an
// OSError or RuntimeError in Python, instead of the end of the interpreter.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tiffio.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cbp_int/cbp_int.hpp"
#include "cbp_thread_nai/cbp_thread_nai.hpp"
#include "driver/arguments.hpp"
#include "driver/input.hpp"
#include "driver/output.hpp"
#include "filter/kernels.hpp"
#include "sif/sif.hpp"

namespace py = pybind11;

namespace {

// A call of exit inside the module's libraries (see the top of this file).
struct ProgramExit {
  int status;
};

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) { throw ProgramExit{status}; }

namespace {

// One lock for the engines' state, the writer's and libtiff's error text.
std::mutex engine_lock;

[[noreturn]] void Refuse(const std::string& message) { throw py::value_error(message); }

void Check(const char* message) {
  if (message != nullptr) Refuse(message);
}

filter::Kernel KernelNamed(const std::string& name) {
  filter::Kernel kernel;
  if (!filter::KernelFromName(name.c_str(), &kernel)) {
    Refuse("bad convolution kernel: '" + name + "' (chesler, ramachandran or shepp).");
  }
  return kernel;
}

// A 2-D array of real numbers (booleans, integers or floating point; an array or what
// numpy.asarray takes, such as nested lists), checked and converted to a C-ordered array
// of doubles (a copy unless it is one already).
py::array_t<double> RealMatrix(const py::object& object, const char* what) {
  const py::array array = py::module_::import("numpy").attr("asarray")(object);
  if (array.ndim() != 2) {
    Refuse(std::string(what) + " must be a 2-D array, not " + std::to_string(array.ndim()) + "-D.");
  }
  const char kind = array.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    Refuse(std::string(what) + " must hold real numbers (dtype " +
           py::str(array.dtype()).cast<std::string>() + ").");
  }
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
}

// A number for an argument that is a Python number, or one given as text and read as
// the programs read their command line (as atof does). `text` receives what the
// description holds: the text as typed, or the number in its shortest form that reads
// back to the same double.
double NumberOrText(const py::handle& value, const char* name, std::string* text) {
  if (py::isinstance<py::str>(value)) {
    *text = value.cast<std::string>();
    if (text->find('\0') != std::string::npos) Refuse(std::string(name) + " holds a NUL character.");
    return driver::ParseDouble(text->c_str());
  }
  if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) ||
                                            py::isinstance<py::float_>(value) ||
                                            py::hasattr(value, "__float__"))) {
    throw py::type_error(std::string(name) + " must be a number or a text.");
  }
  const double number = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  text->assign(buffer, result.ptr);
  return number;
}

// An integer argument (a Python or numpy integer), saturated to the range of int as the
// programs' atoi saturates.
int SaturatedInt(const py::handle& value, const char* name) {
  PyObject* index = py::isinstance<py::bool_>(value) ? nullptr : PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be an integer.");
  }
  const py::object integer = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow > 0 || v > INT_MAX) return INT_MAX;
  if (overflow < 0 || v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Rows of an N x N C-ordered array.
template <class T>
std::vector<T*> Rows(T* data, int N) {
  std::vector<T*> rows(static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) rows[i] = data + static_cast<std::size_t>(i) * N;
  return rows;
}

// ---------------------------------------------------------------------------------------
// reconstruct

py::array Reconstruct(const py::object& sinogram_in, double dr, std::optional<double> r0_in,
                      double t0_degrees, const std::string& engine,
                      const py::object& threads_in, const std::string& kernel_name) {
  const bool fixed = engine == "fixed";
  if (!fixed && engine != "double") Refuse("engine must be 'fixed' or 'double', not '" + engine + "'.");
  const py::array_t<double> sinogram = RealMatrix(sinogram_in, "sinogram");
  if (sinogram.shape(0) < 1 || sinogram.shape(1) < 1 || sinogram.shape(0) > INT_MAX ||
      sinogram.shape(1) > INT_MAX) {
    Refuse("bad number of sinogram data.");
  }
  const int M = static_cast<int>(sinogram.shape(0));
  const int N = static_cast<int>(sinogram.shape(1));

  // The programs' checks, in their order.
  Check(driver::CheckDetectorInterval(dr));
  const double r0 = r0_in ? *r0_in : -(N - 1) / 2.0;
  Check(driver::CheckDetectorOffset(r0, N));
  const double t0 = driver::StartAngle(t0_degrees);
  Check(driver::CheckStartAngle(t0));
  const filter::Kernel kernel = KernelNamed(kernel_name);
  int threads = 1;
  if (fixed) {
    if (!threads_in.is_none()) {
      Refuse("threads is for engine='double'; the fixed-point engine runs on one thread.");
    }
  } else {
    threads = !threads_in.is_none() ? SaturatedInt(threads_in, "threads")
                         : cbp_thread_nai::ThreadsFromEnvironment();
    if (threads < 1 || threads > M) Refuse("bad number of CBP_THREADS.");
  }

  const std::size_t n = static_cast<std::size_t>(N);
  py::array image = fixed ? py::array(py::array_t<float>({n, n})) : py::array(py::array_t<double>({n, n}));
  const double* samples = sinogram.data();
  void* pixels = image.mutable_data();
  bool out_of_memory = false, engine_failed = false;
  {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(engine_lock);
    try {
    const std::size_t row_bytes = n * (fixed ? sizeof(float) : sizeof(double));
    if (fixed) {
      float** P = cbp_int::InitCBP(N, M, kernel);
      if (P == nullptr) {
        out_of_memory = true;
      } else {
        // Each sample rounded to single precision, as zarkun reads it.
        for (int j = 0; j < M; ++j) {
          const double* from = samples + static_cast<std::size_t>(j) * n;
          for (std::size_t i = 0; i < n; ++i) P[j][i] = static_cast<float>(from[i]);
        }
        float** F = cbp_int::CBP(dr, r0, t0);
        for (int i = 0; i < N; ++i) {
          std::memcpy(static_cast<char*>(pixels) + i * row_bytes, F[i], row_bytes);
        }
        cbp_int::TermCBP();
      }
    } else {
      double** P = cbp_thread_nai::InitCBP(N, M, kernel, threads);
      if (P == nullptr) {
        out_of_memory = true;
      } else {
        std::memcpy(P[0], samples, static_cast<std::size_t>(M) * row_bytes);
        double** F = cbp_thread_nai::CBP(dr, r0, t0);
        for (int i = 0; i < N; ++i) {
          std::memcpy(static_cast<char*>(pixels) + i * row_bytes, F[i], row_bytes);
        }
        cbp_thread_nai::TermCBP();
      }
    }
    } catch (const ProgramExit&) {
      // The threaded engine reported (on standard error) threads that the system refused.
      engine_failed = true;
    }
  }
  if (engine_failed) {
    throw std::runtime_error("the engine's threads failed (see the message on standard error).");
  }
  if (out_of_memory) {
    PyErr_SetString(PyExc_MemoryError, "memory allocation error.");
    throw py::error_already_set();
  }
  return image;
}

// ---------------------------------------------------------------------------------------
// write_tomogram

std::string PathText(const py::object& path) {
  const py::object name = py::module_::import("os").attr("fsdecode")(path);
  std::string text = name.cast<std::string>();
  if (text.empty() || text.find('\0') != std::string::npos) Refuse("bad tomogram path.");
  return text;
}

py::tuple WriteTomogram(const py::object& path_in, const py::object& image_in, const py::object& bps_in,
                        const py::object& window_in, const py::object& m_in, const py::object& dr_in,
                        const py::object& r0_in, const py::object& t0_in,
                        const std::string& kernel_name) {
  const std::string path = PathText(path_in);
  const py::array_t<double> image = RealMatrix(image_in, "image");
  if (image.shape(0) != image.shape(1) || image.shape(0) < 1) {
    Refuse("image must be square and not empty (N x N), not " + std::to_string(image.shape(0)) +
           " x " + std::to_string(image.shape(1)) + ".");
  }
  if (image.shape(0) > INT_MAX) Refuse("image too large.");
  const int N = static_cast<int>(image.shape(0));

  const int M = SaturatedInt(m_in, "m");
  if (M < 1) Refuse("bad number of sinogram data.");
  std::string dr_text, r0_text, t0_text, f0_text, df_text;
  const double dr = NumberOrText(dr_in, "dr", &dr_text);
  Check(driver::CheckDetectorInterval(dr));
  const double r0 = r0_in.is_none() ? -(N - 1) / 2.0 : NumberOrText(r0_in, "r0", &r0_text);
  Check(driver::CheckDetectorOffset(r0, N));
  Check(driver::CheckStartAngle(driver::StartAngle(NumberOrText(t0_in, "t0", &t0_text))));
  const bool window_given = !window_in.is_none();
  double f0 = 0, df = 0;
  if (window_given) {
    if (!py::isinstance<py::sequence>(window_in) || py::isinstance<py::str>(window_in) ||
        py::len(window_in) != 2) {
      Refuse("window must be a pair (f0, df).");
    }
    const py::sequence window = py::reinterpret_borrow<py::sequence>(window_in);
    f0 = NumberOrText(window[0], "f0", &f0_text);
    df = NumberOrText(window[1], "df", &df_text);
    Check(driver::CheckStep(df));
  }
  const int bps = SaturatedInt(bps_in, "bps");
  Check(driver::CheckBitsPerSample(bps));
  const filter::Kernel kernel = KernelNamed(kernel_name);

  driver::ValueRange range{};
  bool not_stored = false;
  {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(engine_lock);
    // The levels overwrite the values: the caller's array is left as it is.
    std::vector<double> values(image.data(), image.data() + static_cast<std::size_t>(N) * N);
    const std::vector<double*> rows = Rows(values.data(), N);
    range = driver::FindValueRange(rows.data(), N);
    const std::uint16_t maxval = static_cast<std::uint16_t>((1u << bps) - 1);
    const std::string description =
        driver::Description(dr_text.c_str(), driver::OffsetText(dr, r0), M, t0_text.c_str(), range,
                            window_given ? f0_text.c_str() : nullptr,
                            window_given ? df_text.c_str() : nullptr) +
        driver::KernelLine(kernel);
    const driver::Window window = driver::MakeWindow(window_given, f0, df, range, maxval);
    driver::Quantise(rows.data(), N, window, maxval);
    try {
      sif::StoreImageFile(path.c_str(), N, N, bps,
                          reinterpret_cast<const std::uint16_t* const*>(rows.data()),
                          description.c_str());
    } catch (const ProgramExit&) {
      not_stored = true;
    }
  }
  if (not_stored) {
    PyErr_SetString(PyExc_OSError, (path + " : file not stored.").c_str());
    throw py::error_already_set();
  }
  return py::make_tuple(range.min, range.max);
}

// ---------------------------------------------------------------------------------------
// read_tomogram

// What read_tomogram returns.
struct Tomogram {
  py::object levels;       // N x N quantisation levels: uint8 up to 8 bits, else uint16
  int bps = 0;             // bits per sample
  std::string description; // the ImageDescription as stored ("" without one)
  // The fields of a description as the programs write it; None when it has another form.
  py::object dr, offset, m, t0, minimum, maximum, window;
  std::string kernel;      // "chesler" unless a kernel line names another
  py::object values;       // what each level stands for (float64), None without the fields
};

// libtiff's last error text, under engine_lock.
std::string tiff_error;

void KeepTiffError(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_error = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
}

void IgnoreTiffWarning(const char*, const char*, va_list) {}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t cut; (cut = text.find(separator, start)) != std::string::npos; start = cut + 1) {
    parts.push_back(text.substr(start, cut - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The description's fields: "dr offset", "M t0", "minimum maximum", then an optional
// window line "f0 df" and an optional kernel line "kernel name", fields separated by tabs.
void ParseDescription(Tomogram* t) {
  t->kernel = "chesler";
  std::vector<std::string> lines = Split(t->description, '\n');
  std::vector<std::vector<std::string>> fields;
  for (const std::string& line : lines) fields.push_back(Split(line, '\t'));
  for (const auto& f : fields) {
    if (f.size() != 2) return;
  }
  filter::Kernel kernel;
  if (fields.size() >= 4 && fields.back()[0] == "kernel" &&
      filter::KernelFromName(fields.back()[1].c_str(), &kernel)) {
    t->kernel = filter::KernelName(kernel);
    fields.pop_back();
  }
  if (fields.size() != 3 && fields.size() != 4) return;
  const auto number = [](const std::string& text) { return driver::ParseDouble(text.c_str()); };
  t->dr = py::float_(number(fields[0][0]));
  t->offset = py::float_(number(fields[0][1]));
  t->m = py::int_(driver::ParseInt(fields[1][0].c_str()));
  t->t0 = py::float_(number(fields[1][1]));
  t->minimum = py::float_(number(fields[2][0]));
  t->maximum = py::float_(number(fields[2][1]));
  if (fields.size() == 4) t->window = py::make_tuple(number(fields[3][0]), number(fields[3][1]));
}

Tomogram ReadTomogram(const py::object& path_in) {
  const std::string path = PathText(path_in);
  Tomogram t;
  t.dr = t.offset = t.m = t.t0 = t.minimum = t.maximum = t.window = t.values = py::none();
  std::string failure;  // an OSError's text
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> levels;
  {
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> hold(engine_lock);
    tiff_error.clear();
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    // Closed on every way out, exceptions included.
    const std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tiff, [](TIFF* t) {
      if (t != nullptr) TIFFClose(t);
    });
    if (tiff == nullptr) {
      failure = path + " : can not read the tomogram" +
                (tiff_error.empty() ? std::string(".") : " (" + tiff_error + ").");
    } else {
      std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG;
      char* description = nullptr;
      TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
      TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
      TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
      if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description) && description != nullptr) {
        t.description = description;
      }
      t.bps = bits;
      const tmsize_t line = TIFFScanlineSize(tiff);
      if (bits < 1 || bits > 16 || samples != 1 || TIFFIsTiled(tiff) || width == 0 ||
          height == 0 || line <= 0) {
        failure = path + " : not a grey-scale image of 1 to 16 bits per sample in strips.";
      } else if (std::uint64_t{width} * height > (std::uint64_t{1} << 40)) {
        failure = path + " : image too large.";
      } else {
        levels.resize(std::size_t{width} * height);
        std::vector<unsigned char> row(static_cast<std::size_t>(line));
        for (std::uint32_t y = 0; y < height && failure.empty(); ++y) {
          if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
            failure = path + " : can not decode the tomogram" +
                      (tiff_error.empty() ? std::string(".") : " (" + tiff_error + ").");
            break;
          }
          std::uint16_t* out = levels.data() + std::size_t{y} * width;
          if (bits == 8) {
            for (std::uint32_t x = 0; x < width; ++x) out[x] = row[x];
          } else if (bits == 16) {
            std::memcpy(out, row.data(), std::size_t{width} * 2);  // libtiff gives native order
          } else {
            // Samples packed most significant bit first.
            std::size_t bit = 0;
            for (std::uint32_t x = 0; x < width; ++x) {
              std::uint32_t v = 0;
              for (int b = 0; b < bits; ++b, ++bit) {
                v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
              }
              out[x] = static_cast<std::uint16_t>(v);
            }
          }
        }
      }
    }
  }
  if (!failure.empty()) {
    PyErr_SetString(PyExc_OSError, failure.c_str());
    throw py::error_already_set();
  }

  const std::size_t w = width, h = height;
  if (t.bps <= 8) {
    py::array_t<std::uint8_t> a({h, w});
    for (std::size_t k = 0; k < levels.size(); ++k) a.mutable_data()[k] = static_cast<std::uint8_t>(levels[k]);
    t.levels = a;
  } else {
    py::array_t<std::uint16_t> a({h, w});
    std::memcpy(a.mutable_data(), levels.data(), levels.size() * sizeof(std::uint16_t));
    t.levels = a;
  }
  ParseDescription(&t);
  if (!t.minimum.is_none()) {
    // Level q stands for base + q x step: the window's, or the value range spread over
    // the levels (from the range as the description prints it, to 6 decimals).
    double base, step;
    if (!t.window.is_none()) {
      base = t.window.cast<py::tuple>()[0].cast<double>();
      step = t.window.cast<py::tuple>()[1].cast<double>();
    } else {
      const double maxval = static_cast<double>((1u << t.bps) - 1);
      base = t.minimum.cast<double>();
      step = (t.maximum.cast<double>() - base) / maxval;
    }
    py::array_t<double> values({h, w});
    double* v = values.mutable_data();
    for (std::size_t k = 0; k < levels.size(); ++k) v[k] = base + levels[k] * step;
    t.values = values;
  }
  return t;
}

}  // namespace

PYBIND11_MODULE(zarkun, m) {
  m.doc() = R"(Parallel-beam CT reconstruction by convolution back-projection.

reconstruct() runs zarkun's fixed-point engine or zarkun_mt's double-precision engine on
a sinogram array; write_tomogram() writes the TIFF file the programs write, and
read_tomogram() reads one back. Calls from several threads are safe: they run one at a
time, with the GIL released while they work.)";

  TIFFSetErrorHandler(KeepTiffError);
  TIFFSetWarningHandler(IgnoreTiffWarning);

  m.def("reconstruct", &Reconstruct, py::arg("sinogram"), py::arg("dr") = 1.0,
        py::arg("r0") = py::none(), py::arg("t0") = 0.0, py::kw_only(),
        py::arg("engine") = "fixed", py::arg("threads") = py::none(),
        py::arg("kernel") = "chesler",
        R"(Reconstruct one slice; returns the N x N image before quantisation.

sinogram  M x N array (M projections over a half turn, N detector samples), any real
          dtype and any strides. engine="fixed" reads each sample as zarkun does, in
          single precision.
dr        detector interval (> 0), in your length unit.
r0        detector offset in detector intervals, as the programs' r0/dr (strictly
          between 1 - N and 0); None: the centred axis -(N - 1) / 2.
t0        angle of projection 0, in degrees.
engine    "fixed": zarkun's fixed-point engine, a float32 image defined to the bit;
          "double": zarkun_mt's engine, a float64 image, with `threads` workers
          (default: CBP_THREADS as zarkun_mt reads it, 2 when unset).
kernel    "chesler" (the default), "ramachandran" or "shepp".

Bad arguments raise ValueError with the programs' messages (such as "bad detector
offset (unit in detector interval)."); MemoryError when the buffers cannot be had.)");

  m.def("write_tomogram", &WriteTomogram, py::arg("path"), py::arg("image"), py::arg("bps"),
        py::arg("window") = py::none(), py::kw_only(), py::arg("m"), py::arg("dr") = 1.0,
        py::arg("r0") = py::none(), py::arg("t0") = 0.0, py::arg("kernel") = "chesler",
        R"(Write an N x N image as the programs write their tomogram; returns (minimum, maximum).

The file is byte for byte what zarkun or zarkun_mt writes for the same image (from
reconstruct with the same engine) and parameters: bps bits per sample (1 to 16); the
value range of the image spread over the levels, or window = (f0, df): level 0 is f0,
each level adds df. m (the number of projections), dr, r0, t0 and kernel fill the
ImageDescription; dr, r0, t0, f0 and df may be texts, kept as typed as on a command line
(and read as the programs read them), or numbers, written in their shortest exact form.
The file is written under a temporary name and renamed over path. Bad arguments raise
ValueError with the programs' messages; OSError when the file cannot be stored.)");

  py::class_<Tomogram>(m, "Tomogram", "A tomogram read by read_tomogram.")
      .def_readonly("levels", &Tomogram::levels, "N x N levels (uint8 up to 8 bits, else uint16)")
      .def_readonly("bps", &Tomogram::bps, "bits per sample")
      .def_readonly("description", &Tomogram::description, "the ImageDescription text")
      .def_readonly("dr", &Tomogram::dr, "detector interval")
      .def_readonly("offset", &Tomogram::offset, "detector offset dr x r0/dr, in length units")
      .def_readonly("m", &Tomogram::m, "number of projections")
      .def_readonly("t0", &Tomogram::t0, "angle of projection 0, degrees")
      .def_readonly("minimum", &Tomogram::minimum, "least reconstructed value (6 decimals)")
      .def_readonly("maximum", &Tomogram::maximum, "greatest reconstructed value (6 decimals)")
      .def_readonly("window", &Tomogram::window, "(f0, df), or None without a window")
      .def_readonly("kernel", &Tomogram::kernel, "convolution kernel")
      .def_readonly("values", &Tomogram::values, "the values the levels stand for (float64)")
      .def("__repr__", [](const Tomogram& t) {
        return py::str("<zarkun.Tomogram {}, {} bits, kernel {}>")
            .format(t.levels.attr("shape"), t.bps, t.kernel);
      });

  // zarkun.read_scan and zarkun.find_center, over the scan and centre libraries, are
  // defined here when those libraries are linked (python/CMakeLists.txt): they follow
  // the same rules (arguments checked with the libraries' own messages as ValueError,
  // work under engine_lock with the GIL released).

  m.def("read_tomogram", &ReadTomogram, py::arg("path"),
        R"(Read a tomogram file; returns a Tomogram.

levels are the stored levels; the description's fields (dr, offset, m, t0, minimum,
maximum, window, kernel) are None when the description is not the programs' own; values
are window[0] + level x window[1] with a window, else minimum + level x (maximum -
minimum) / (2^bps - 1), from the range as the description prints it.)");
}
