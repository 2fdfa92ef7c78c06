// zarkun_phantom: writes the exact parallel-beam sinogram of the modified Shepp-Logan
// phantom in the sinogram format that zarkun and zarkun_mt read, and optionally the
// phantom itself as a raw image in the same geometry, for comparison with a
// reconstruction.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/replace.hpp"
#include "scan/raw_scan.hpp"
#include "tools/phantom.hpp"

namespace {

constexpr const char* kUsage =
    "usage : zarkun_phantom N M sinogram [--offset r0/dr] [--t0 degrees] [--dr interval] "
    "[--size fraction] [--photons I0] [--seed S] [--image phantom.raw]";

constexpr const char* kHelp = R"(zarkun_phantom N M sinogram [options]

Writes the sinogram of the modified Shepp-Logan head phantom (ten ellipses, intensities
1, -0.8, -0.2, -0.2 and six times 0.1) for the reconstruction programs zarkun and
zarkun_mt. Every sample is the exact line integral of the ellipses (closed-form chord
lengths), not a projection of a pixel image.

  N          detector samples per projection (at least 2); also the image size
  M          projections over a half turn (at least 1)
  sinogram   output path; "-" writes to standard output

The file is the header line "N M" followed by M x N little-endian doubles, projection
by projection.

Geometry (that of the reconstruction programs): image row i, column h stand for the
point x = h - (N-1)/2, y = (N-1)/2 - i in detector intervals, so row 0 is the top.
Sample k of projection j is the line integral along x cos t + y sin t = k + r0/dr,
t = t0 + j * 180 / M degrees. The phantom is centred on the rotation axis (the image
centre), its top (y = +1) towards row 0, and scaled so that its unit square has the
half-side fraction * R, R = min(-r0/dr, N - 1 + r0/dr) being the radius of the
reconstruction disc. Line integrals are chord lengths times dr, so a reconstruction
with the same dr returns the phantom's intensities.

Options:
  --offset r0/dr   detector offset in detector intervals, strictly between 1 - N
                   and 0 (default -(N-1)/2: axis at the detector centre)
  --t0 degrees     angle of projection 0 (default 0)
  --dr interval    detector interval in length units, > 0 (default 1)
  --size fraction  half-side of the phantom's unit square as a fraction of the disc
                   radius, > 0 and <= 4 (default 0.95); above about 1.09 the head
                   reaches beyond the disc and its projections are cut off at the
                   detector's ends, as for a sample wider than the field of view
  --photons I0     add Poisson noise for I0 incident photons per sample, > 0
  --seed S         seed of the noise, an integer 0 .. 2^64-1 (default 1); the same
                   seed gives the same sinogram
  --image path     also write the phantom sampled at the pixel centres: N x N
                   little-endian doubles, row 0 first, no header ("-": standard
                   output; a path ending in .tif is refused, the file being raw)
  --help           this text

Noise model: the attenuation scale a = 2 / pmax, pmax being the largest noise-free
sample, makes the most attenuating ray transmit exp(-2) of the photons. Each sample p
becomes a count n drawn from Poisson(I0 exp(-a p)) and is written as
-ln(max(n, 1) / I0) / a, in the units of p. The counts come from the 64-bit Mersenne
Twister seeded with S.

Raw scans (zarkun_phantom N M [sinogram] --scan PATH [options]): the phantom as a
detector counts it, projections with flat and dark fields, for zarkun_sino. PATH
ending in .h5, .hdf5 or .hdf is an HDF5 file with /exchange/data (M x rows x N),
/exchange/data_white, /exchange/data_dark and /exchange/theta (degrees); any other PATH
is a folder PATH/proj/proj_0000.tif ..., PATH/flat/flat_0000.tif ...,
PATH/dark/dark_0000.tif ... and PATH/angles.txt. The sinogram argument may then be left
out. Detector row r holds the phantom with its intensities scaled by 1 / (1 + r/4)
(row 0 is the sinogram above). Pixel (r, k) has the gain g = 1 + G u and the dark
offset d = D (1 + G v), u and v uniform in [-1, 1) from a fixed generator; flats count
d + L g, darks d, projections d + L g exp(-p), p the line integral in length units
(choose --dr so that p stays below a few units). Integer samples are rounded.
  --scan PATH        write the raw scan
  --rows R           detector rows (default 4)
  --flats K          flat images (default 10; 0 for none)
  --darks K          dark images (default 5; 0 for none)
  --flat-level L     counts of the open beam (default 30000; 200 for u8)
  --dark-level D     mean dark offset (default 100; 10 for u8)
  --gain G           spread of the pixel gains and dark offsets, 0 <= G < 1 (default 0.1)
  --sample TYPE      u8, u16 (default) or f32 samples
  --noise            Poisson counts (seeded by --seed)
  --duplicate-end    one more projection, at t0 + 180 degrees, as many scans have
  --tilt T           a tilted axis: the axis offset of row r is r0/dr + T r / (rows - 1)
                     detector intervals (the phantom itself unmoved), so that it moves by
                     T from the first row to the last (default 0)

Options may be written "--name value" or "--name=value". On a bad argument the program
prints one line on standard error and exits with status 1.
)";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

bool ParseDouble(const char* text, double* value) {
  if (*text == '\0') return false;
  char* end;
  errno = 0;
  *value = std::strtod(text, &end);
  return *end == '\0' && errno != ERANGE && std::isfinite(*value);
}

bool ParseInt(const char* text, int* value) {
  if (*text == '\0') return false;
  char* end;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  *value = static_cast<int>(v);
  return true;
}

bool ParseSeed(const char* text, std::uint64_t* value) {
  if (*text < '0' || *text > '9') return false;  // strtoull would accept a sign
  char* end;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *value = v;
  return true;
}

bool HasTiffSuffix(std::string_view path) {
  for (std::string_view suffix : {".tif", ".tiff", ".TIF", ".TIFF"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

struct Options {
  phantom::Geometry geometry;
  const char* sinogram = nullptr;
  const char* image = nullptr;
  double photons = 0;  // 0: no noise
  std::uint64_t seed = 1;
  // The raw scan.
  const char* scan = nullptr;
  phantom::Detector detector;
  int flats = 10, darks = 5;
  scan::SampleFormat sample = scan::SampleFormat::kU16;
  bool noise = false;
  bool duplicate_end = false;
  double tilt = 0;  // axis shift from the first row to the last, detector intervals
};

void ParseScan(Options& o, const char* rows, const char* flats, const char* darks,
               const char* flat_level, const char* dark_level, const char* gain,
               const char* sample, const char* tilt) {
  if (*o.scan == '\0') Fail("empty scan path.");
  if (sample && !scan::ParseSampleFormat(sample, &o.sample)) Fail("bad --sample (u8, u16 or f32).");
  if (o.sample == scan::SampleFormat::kU8) {
    o.detector.flat_level = 200;
    o.detector.dark_level = 10;
  }
  phantom::Detector& d = o.detector;
  if (rows && (!ParseInt(rows, &d.rows) || d.rows < 1)) Fail("bad --rows (at least 1).");
  if (flats && (!ParseInt(flats, &o.flats) || o.flats < 0)) Fail("bad --flats (0 or more).");
  if (darks && (!ParseInt(darks, &o.darks) || o.darks < 0)) Fail("bad --darks (0 or more).");
  if (flat_level && (!ParseDouble(flat_level, &d.flat_level) || !(d.flat_level > 0))) {
    Fail("bad --flat-level (greater than 0).");
  }
  if (dark_level && (!ParseDouble(dark_level, &d.dark_level) || !(d.dark_level >= 0))) {
    Fail("bad --dark-level (0 or more).");
  }
  if (gain && (!ParseDouble(gain, &d.spread) || !(d.spread >= 0) || !(d.spread < 1))) {
    Fail("bad --gain (0 <= G < 1).");
  }
  const double top = o.sample == scan::SampleFormat::kU8 ? 255 : 65535;
  if (o.sample != scan::SampleFormat::kF32 &&
      (d.dark_level + d.flat_level) * (1 + d.spread) > top) {
    Fail("flat level plus dark level exceed the sample range; lower --flat-level.");
  }
  if (tilt && (!ParseDouble(tilt, &o.tilt) || !(std::fabs(o.tilt) <= o.geometry.N))) {
    Fail("bad --tilt (detector intervals, at most N in size).");
  }
  const long long images = static_cast<long long>(o.geometry.M) * d.rows * o.geometry.N;
  if (images > (1LL << 40)) Fail("scan too large.");
}

bool Hdf5Name(std::string_view path) {
  for (std::string_view suffix : {".h5", ".hdf5", ".hdf", ".H5", ".HDF5"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<const char*> positional;
  const char* offset = nullptr;
  const char* t0 = nullptr;
  const char* dr = nullptr;
  const char* size = nullptr;
  const char* photons = nullptr;
  const char* seed = nullptr;
  const char* rows = nullptr;
  const char* flats = nullptr;
  const char* darks = nullptr;
  const char* flat_level = nullptr;
  const char* dark_level = nullptr;
  const char* gain = nullptr;
  const char* sample = nullptr;
  const char* tilt = nullptr;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    }
    if (arg == "--noise" || arg == "--duplicate-end") {
      (arg == "--noise" ? o.noise : o.duplicate_end) = true;
      continue;
    }
    if (arg.size() < 3 || arg.substr(0, 2) != "--") {
      positional.push_back(argv[a]);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name(arg.substr(0, equals));
    const char* value;
    if (equals != std::string_view::npos) {
      value = argv[a] + equals + 1;
    } else if (a + 1 < argc) {
      value = argv[++a];
    } else {
      Fail("option " + name + " needs a value.");
    }
    const char** target = name == "--offset"    ? &offset
                          : name == "--t0"      ? &t0
                          : name == "--dr"      ? &dr
                          : name == "--size"    ? &size
                          : name == "--photons" ? &photons
                          : name == "--seed"    ? &seed
                          : name == "--image"   ? &o.image
                          : name == "--scan"    ? &o.scan
                          : name == "--rows"    ? &rows
                          : name == "--flats"   ? &flats
                          : name == "--darks"   ? &darks
                          : name == "--flat-level" ? &flat_level
                          : name == "--dark-level" ? &dark_level
                          : name == "--gain"    ? &gain
                          : name == "--sample"  ? &sample
                          : name == "--tilt"    ? &tilt
                                                : nullptr;
    if (!target) Fail("unknown option " + name + " (see --help).");
    *target = value;
  }
  if (positional.size() != 3 && !(o.scan && positional.size() == 2)) Fail(kUsage);
  if (!o.scan && (rows || flats || darks || flat_level || dark_level || gain || sample || tilt ||
                  o.noise || o.duplicate_end)) {
    Fail("the raw-scan options apply only with --scan.");
  }

  phantom::Geometry& g = o.geometry;
  if (!ParseInt(positional[0], &g.N) || g.N < 2) {
    Fail("bad number of detector samples N (an integer of at least 2).");
  }
  if (!ParseInt(positional[1], &g.M) || g.M < 1) {
    Fail("bad number of projections M (an integer of at least 1).");
  }
  o.sinogram = positional.size() == 3 ? positional[2] : nullptr;
  if (o.sinogram && *o.sinogram == '\0') Fail("empty sinogram path.");

  g.r0 = -(g.N - 1) * 0.5;
  if (offset && (!ParseDouble(offset, &g.r0) || !(g.r0 < 0) || !(g.r0 > 1 - g.N))) {
    Fail("bad detector offset (in detector intervals, strictly between 1 - N and 0).");
  }
  double degrees = 0;
  if (t0 && !ParseDouble(t0, &degrees)) Fail("bad start angle t0 (degrees).");
  g.t0 = degrees * phantom::kPi / 180;
  if (dr && (!ParseDouble(dr, &g.dr) || !(g.dr > 0))) Fail("bad detector interval.");
  if (size && (!ParseDouble(size, &g.size) || !(g.size > 0) || !(g.size <= phantom::kMaxSize))) {
    Fail("bad phantom size (a fraction of the disc radius, greater than 0, at most 4).");
  }
  if (photons && (!ParseDouble(photons, &o.photons) || !(o.photons > 0))) {
    Fail("bad photon count (greater than 0).");
  }
  if (seed && !ParseSeed(seed, &o.seed)) Fail("bad seed (an integer from 0 to 2^64 - 1).");
  if (seed && !photons && !o.noise) {
    Fail(o.scan ? "--seed applies only with --photons or --noise."
                : "--seed applies only with --photons.");
  }
  if (photons && !o.sinogram) Fail("--photons applies to the sinogram; --noise to the scan.");
  if (o.scan) ParseScan(o, rows, flats, darks, flat_level, dark_level, gain, sample, tilt);
  if (o.image && *o.image == '\0') Fail("empty image path.");
  if (o.image && HasTiffSuffix(o.image)) {
    Fail("the phantom image is written as raw doubles; give it a path not ending in .tif.");
  }
  if (o.image && o.sinogram && std::strcmp(o.image, "-") == 0 &&
      std::strcmp(o.sinogram, "-") == 0) {
    Fail("the sinogram and the image cannot both go to standard output.");
  }
  return o;
}

// An output file, replaced whole or not at all (platform/replace.hpp: a failure, which
// ends the process, leaves the file as it was), or standard output for the path "-";
// every failure is fatal.
class Output {
 public:
  explicit Output(const char* path) : path_(path), stream_(stdout) {
    if (std::strcmp(path, "-") != 0 &&
        !(stream_ = platform::BeginReplace(path, &replacement_))) {
      Fail(std::string("cannot open ") + path + " for writing.");
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Write(const void* data, std::size_t bytes) {
    if (std::fwrite(data, 1, bytes, stream_) != bytes) {
      Fail(std::string("cannot write ") + path_ + ".");
    }
  }

  // Little-endian IEEE 754 doubles, whatever the host's byte order.
  void WriteDoubles(const std::vector<double>& values) {
    bytes_.resize(values.size() * 8);
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto bits = std::bit_cast<std::uint64_t>(values[k]);
      for (int b = 0; b < 8; ++b) bytes_[8 * k + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    Write(bytes_.data(), bytes_.size());
  }

  void Close() {
    const bool ok = stream_ == stdout ? std::fflush(stream_) == 0
                                      : platform::CommitReplace(stream_, &replacement_);
    if (!ok) Fail(std::string("cannot write ") + path_ + ".");
  }

 private:
  const char* path_;
  std::FILE* stream_;
  platform::Replacement replacement_;
  std::vector<unsigned char> bytes_;
};

void WriteSinogram(const Options& o) {
  const phantom::Geometry& g = o.geometry;
  std::vector<double> row(g.N);
  double a = 0;
  if (o.photons > 0) {
    // The attenuation scale depends on the largest sample, hence a first pass.
    double pmax = 0;
    for (int j = 0; j < g.M; ++j) {
      for (int k = 0; k < g.N; ++k) pmax = std::max(pmax, phantom::Sample(g, j, k));
    }
    a = phantom::AttenuationScale(pmax, g.dr);
  }
  std::mt19937_64 rng(o.seed);
  Output out(o.sinogram);
  const std::string header = std::to_string(g.N) + " " + std::to_string(g.M) + "\n";
  out.Write(header.data(), header.size());
  for (int j = 0; j < g.M; ++j) {
    for (int k = 0; k < g.N; ++k) {
      const double p = phantom::Sample(g, j, k);
      row[k] = o.photons > 0 ? phantom::Noisy(p, a, o.photons, rng) : p;
    }
    out.WriteDoubles(row);
  }
  out.Close();
}

void WriteImage(const Options& o) {
  const phantom::Geometry& g = o.geometry;
  std::vector<double> row(g.N);
  Output out(o.image);
  for (int i = 0; i < g.N; ++i) {
    for (int h = 0; h < g.N; ++h) row[h] = phantom::Pixel(g, i, h);
    out.WriteDoubles(row);
  }
  out.Close();
}

void WriteScan(const Options& o) {
  const phantom::Geometry& g = o.geometry;
  const phantom::Detector& d = o.detector;
  const int N = g.N, rows = d.rows;
  std::vector<double> gain, dark;
  phantom::PixelResponse(d, N, &gain, &dark);
  scan::RawLayout layout;
  layout.rows = rows;
  layout.columns = N;
  layout.projections = g.M + (o.duplicate_end ? 1 : 0);
  layout.flats = o.flats;
  layout.darks = o.darks;
  layout.format = o.sample;
  for (int j = 0; j < layout.projections; ++j) {
    layout.angles.push_back(phantom::Angle(g, j) * 180 / phantom::kPi);
  }
  std::mt19937_64 rng(o.seed);
  std::vector<double> line(N);
  auto count = [&](double mean) { return o.noise ? phantom::Poisson(mean, rng) : mean; };
  const scan::ImageSource source = [&](scan::Role role, std::int64_t index, double* image) {
    if (role == scan::Role::kProjections) {
      for (int k = 0; k < N; ++k) line[k] = phantom::Sample(g, static_cast<int>(index), k);
    }
    for (int r = 0; r < rows; ++r) {
      const double scale = phantom::RowScale(r);
      if (role == scan::Role::kProjections && o.tilt != 0 && rows > 1) {
        const double shift = o.tilt * r / (rows - 1);
        for (int k = 0; k < N; ++k) {
          line[k] = phantom::ShiftedSample(g, static_cast<int>(index), k, shift);
        }
      }
      for (int k = 0; k < N; ++k) {
        const std::size_t p = static_cast<std::size_t>(r) * N + k;
        double mean = dark[p];
        if (role == scan::Role::kFlats) mean += d.flat_level * gain[p];
        if (role == scan::Role::kProjections) {
          mean += d.flat_level * gain[p] * std::exp(-line[k] * scale);
        }
        image[p] = count(mean);
      }
    }
  };
  try {
    if (Hdf5Name(o.scan)) {
      scan::WriteHdf5Scan(o.scan, layout, source);
    } else {
      scan::WriteTiffScan(o.scan, layout, source);
    }
  } catch (const scan::Error& e) {
    Fail(std::string(e.what()) + ".");
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareProcess();
  platform::CleanUpOnSignals();
  const Options options = Parse(argc, argv);
  if (options.scan) WriteScan(options);
  if (options.sinogram) WriteSinogram(options);
  if (options.image) WriteImage(options);
  return 0;
}
