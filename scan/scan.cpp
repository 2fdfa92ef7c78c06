#include "scan/scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>

namespace scan {

namespace {

// Doubles read from the files per call of Frames::Read (one image more when a single
// image of the slab is larger).
constexpr std::int64_t kReadBlock = 2 << 20;

bool ParseLevel(const std::string& text, double* level) {
  if (text.empty()) return false;
  char* end;
  errno = 0;
  *level = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno != ERANGE && std::isfinite(*level);
}

std::int64_t PhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(pages) * size;
}

std::string Gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
  return text;
}

// a x b x c, or -1 when it does not fit in 63 bits.
std::int64_t Product(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  std::int64_t ab, abc;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return -1;
  return abc;
}

template <typename T>
void Allocate(std::vector<T>& v, std::int64_t n, const std::string& what) {
  try {
    v.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    throw Error("not enough memory for " + what + " (" + Gigabytes(n * double(sizeof(T))) + ")");
  } catch (const std::length_error&) {
    throw Error("not enough memory for " + what);
  }
}

// path/name when that is a directory, else empty.
std::string SubDirectory(const std::string& path, const char* name) {
  std::error_code ec;
  const std::filesystem::path sub = std::filesystem::path(path) / name;
  return std::filesystem::is_directory(sub, ec) ? sub.string() + "/" : std::string();
}

}  // namespace

bool IsScanFolder(const std::string& path) { return !SubDirectory(path, "proj").empty(); }

struct Scan::State {
  std::unique_ptr<Frames> projections, flats, darks;
  std::string input;       // the path given, for messages
  std::int64_t first = 0;  // index of projection 0 in the input
  std::int64_t M = 0, rows = 0, N = 0;
  AngleFit fit;
  std::string angle_source;
  std::vector<std::string> notes;
  std::vector<double> read, flat, dark, gain;

  // Per-pixel mean of rows [row, row + nrows) of stack into mean (nrows x N).
  void Mean(Frames& stack, std::int64_t row, std::int64_t nrows, double* mean) {
    const std::int64_t image = nrows * N;
    const std::int64_t per_read = std::max<std::int64_t>(1, kReadBlock / image);
    Allocate(read, std::min(per_read, stack.count()) * image, "reading the images");
    std::fill(mean, mean + image, 0.0);
    for (std::int64_t f = 0; f < stack.count(); f += per_read) {
      const std::int64_t frames = std::min(per_read, stack.count() - f);
      stack.Read(f, frames, row, nrows, read.data());
      for (std::int64_t i = 0; i < frames; ++i) {
        const double* src = read.data() + i * image;
        for (std::int64_t p = 0; p < image; ++p) mean[p] += src[p];
      }
    }
    const double scale = 1.0 / static_cast<double>(stack.count());
    for (std::int64_t p = 0; p < image; ++p) mean[p] *= scale;
  }

  // Flat and dark means of a slab and the gain 1 / (F - D) of each pixel: NaN where the
  // flat does not exceed the dark. Returns the number of such pixels.
  std::int64_t Gains(std::int64_t row, std::int64_t nrows) {
    const std::int64_t image = nrows * N;
    Allocate(flat, image, "the flat field");
    Allocate(dark, image, "the dark field");
    Allocate(gain, image, "the gains");
    Mean(*flats, row, nrows, flat.data());
    Mean(*darks, row, nrows, dark.data());
    std::int64_t dead = 0;
    for (std::int64_t p = 0; p < image; ++p) {
      const double d = flat[p] - dark[p];
      if (d > 0) {
        gain[p] = 1.0 / d;
      } else {
        gain[p] = std::numeric_limits<double>::quiet_NaN();
        ++dead;
      }
    }
    return dead;
  }
};

Scan::Scan(const Options& o) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.input = o.input;
  // A scan folder: proj/, and flat/, dark/ and angles.txt where present and not given.
  Options folder = o;
  std::string folder_angles;
  if (IsScanFolder(o.input)) {
    folder.input = SubDirectory(o.input, "proj");
    if (folder.flat.empty()) folder.flat = SubDirectory(o.input, "flat");
    if (folder.dark.empty()) folder.dark = SubDirectory(o.input, "dark");
    std::error_code ec;
    const std::string angles = (std::filesystem::path(o.input) / "angles.txt").string();
    if (folder.angles.empty() && std::filesystem::is_regular_file(angles, ec)) {
      folder.angles = folder_angles = angles;
    }
    s.notes.push_back("scan folder " + o.input + ": proj/" +
                      (o.flat.empty() && !folder.flat.empty() ? ", flat/" : "") +
                      (o.dark.empty() && !folder.dark.empty() ? ", dark/" : "") +
                      (folder_angles.empty() ? "" : ", angles.txt"));
  }
  Open(folder, folder_angles);
}

void Scan::Open(const Options& o, const std::string& folder_angles) {
  State& s = *state_;
  s.projections = OpenFrames(o.input, Role::kProjections);
  if (!s.projections) throw Error(o.input + ": no projections (dataset /exchange/data)");
  Frames& p = *s.projections;
  const bool hdf5 = IsHdf5(o.input);
  s.rows = p.rows();
  s.N = p.columns();
  s.notes.push_back("projections: " + p.name() + ", " + std::to_string(p.count()) + " of " +
                    std::to_string(s.rows) + " rows x " + std::to_string(s.N) + " columns, " +
                    p.type() + (p.order().empty() ? std::string() : ", " + p.order()));

  // The projections used.
  const std::int64_t last = o.last_projection < 0 ? p.count() - 1 : o.last_projection;
  if (o.first_projection < 0 || last >= p.count() || o.first_projection > last) {
    throw Error("--projections " + std::to_string(o.first_projection) + ":" +
                std::to_string(last) + ": outside the projections 0 to " +
                std::to_string(p.count() - 1));
  }
  s.first = o.first_projection;
  const std::int64_t selected = last - s.first + 1;

  // Flats and darks: given, stored, or (floating-point projections without either)
  // taken as already normalised.
  auto open = [&](const std::string& given, Role role) -> std::unique_ptr<Frames> {
    if (given.empty()) return hdf5 ? OpenFrames(o.input, role) : nullptr;
    double level;
    if (ParseLevel(given, &level)) return ConstantFrames(level, s.rows, s.N);
    std::unique_ptr<Frames> f = OpenFrames(given, role);
    if (!f) f = OpenFrames(given, Role::kProjections);
    if (!f) throw Error(given + ": no images (dataset /exchange/data)");
    return f;
  };
  s.flats = open(o.flat, Role::kFlats);
  s.darks = open(o.dark, Role::kDarks);
  if (!s.flats && !s.darks && !p.integer()) {
    s.flats = ConstantFrames(1, s.rows, s.N);
    s.darks = ConstantFrames(0, s.rows, s.N);
    s.notes.push_back("no flat or dark fields: the floating-point projections are taken as "
                      "normalised transmissions (flat 1, dark 0)");
  }
  if (!s.flats) {
    throw Error(o.input + ": no flat fields" +
                (hdf5 ? std::string(" (dataset /exchange/data_white)") : std::string()) +
                "; give them with --flat FILE, or --flat LEVEL for a uniform beam");
  }
  if (!s.darks) {
    throw Error(o.input + ": no dark fields" +
                (hdf5 ? std::string(" (dataset /exchange/data_dark)") : std::string()) +
                "; give them with --dark FILE, or --dark 0 for a detector without offset");
  }
  for (Frames* f : {s.flats.get(), s.darks.get()}) {
    if (f->rows() != s.rows || f->columns() != s.N) {
      throw Error(f->name() + ": images of " + std::to_string(f->rows()) + " x " +
                  std::to_string(f->columns()) + ", the projections are " +
                  std::to_string(s.rows) + " x " + std::to_string(s.N) + " (rows x columns)");
    }
    if (f->type() != "constant") {
      s.notes.push_back(std::string(f == s.flats.get() ? "flats: " : "darks: ") + f->name() +
                        ", " + std::to_string(f->count()) + " images, " + f->type());
    }
  }

  // Angles.
  std::vector<double> angles;
  if (!o.angles.empty()) {
    angles = ParseAngles(o.angles, p.count());
    s.angle_source = folder_angles.empty() ? "--angles" : folder_angles;
  } else if (hdf5 && !(angles = StoredAngles(o.input)).empty()) {
    if (static_cast<std::int64_t>(angles.size()) != p.count()) {
      throw Error(o.input + ":/exchange/theta: " + std::to_string(angles.size()) +
                  " angles for " + std::to_string(p.count()) + " projections");
    }
    s.angle_source = "/exchange/theta";
  } else {
    angles = HalfTurn(selected);
    angles.insert(angles.begin(), s.first, 0.0);
    s.angle_source = "default";
    s.notes.push_back("no angles stored: taken as uniform over a half turn (--angles to give "
                      "them)");
  }
  angles = std::vector<double>(angles.begin() + s.first, angles.begin() + s.first + selected);
  s.fit = FitAngles(angles);
  s.M = s.fit.M;

  // Sizes: one sinogram of the slab must fit in memory.
  const std::int64_t sinogram = Product(s.M, s.N, 8);
  if (sinogram < 0 || sinogram > PhysicalMemory()) {
    throw Error(o.input + ": a sinogram of " + std::to_string(s.M) + " x " +
                std::to_string(s.N) + " doubles needs " +
                Gigabytes(static_cast<double>(s.M) * static_cast<double>(s.N) * 8) +
                ", more than this machine's memory");
  }

  // Flats above darks: a pass over both, a few rows at a time.
  std::int64_t dead = 0;
  const std::int64_t step = std::max<std::int64_t>(1, (1 << 16) / s.N);
  for (std::int64_t row = 0; row < s.rows; row += step) {
    dead += s.Gains(row, std::min(step, s.rows - row));
  }
  for (std::vector<double>* v : {&s.read, &s.flat, &s.dark, &s.gain}) {
    v->clear();
    v->shrink_to_fit();
  }
  if (dead == s.rows * s.N) {
    throw Error(s.flats->name() + ": the flat field does not exceed the dark field at any "
                "pixel (flat equal to dark, or the two swapped?)");
  }
  if (dead > 0) {
    s.notes.push_back(std::to_string(dead) + " pixels whose flat does not exceed the dark: "
                      "their samples are clamped");
  }
}

Scan::~Scan() = default;
Scan::Scan(Scan&&) noexcept = default;
Scan& Scan::operator=(Scan&&) noexcept = default;

std::int64_t Scan::projections() const { return state_->M; }
std::int64_t Scan::rows() const { return state_->rows; }
std::int64_t Scan::columns() const { return state_->N; }
const AngleFit& Scan::angles() const { return state_->fit; }
const std::string& Scan::angle_source() const { return state_->angle_source; }
const std::vector<std::string>& Scan::notes() const { return state_->notes; }

std::int64_t Scan::input_bytes_per_row() const {
  const State& s = *state_;
  std::int64_t bytes = 0;
  for (const Frames* f : {s.projections.get(), s.flats.get(), s.darks.get()}) {
    bytes += f->count() * f->sample_bytes() * s.N;
  }
  return bytes;
}

std::int64_t Scan::RowsPerSlab(std::int64_t budget) const {
  const std::int64_t row = state_->M * state_->N * 8;
  return std::clamp<std::int64_t>(budget / row, 1, state_->rows);
}

std::int64_t Scan::ReadSinograms(std::int64_t first, std::int64_t count, double* out) {
  State& s = *state_;
  if (first < 0 || count < 0 || first > s.rows - count) {
    throw Error("rows " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                " are outside the detector rows 0 to " + std::to_string(s.rows - 1));
  }
  if (count == 0) return 0;
  s.Gains(first, count);
  const std::int64_t N = s.N, M = s.M;
  const std::int64_t image = count * N;
  const std::int64_t per_read = std::max<std::int64_t>(1, kReadBlock / image);
  Allocate(s.read, std::min(per_read, M) * image, "reading the projections");
  std::int64_t clamped = 0, bright = 0;
  for (std::int64_t j0 = 0; j0 < M; j0 += per_read) {
    const std::int64_t frames = std::min(per_read, M - j0);
    s.projections->Read(s.first + j0, frames, first, count, s.read.data());
    for (std::int64_t f = 0; f < frames; ++f) {
      for (std::int64_t r = 0; r < count; ++r) {
        const double* P = s.read.data() + (f * count + r) * N;
        const double* D = s.dark.data() + r * N;
        const double* G = s.gain.data() + r * N;
        double* o = out + (r * M + j0 + f) * N;
        for (std::int64_t k = 0; k < N; ++k) {
          double t = (P[k] - D[k]) * G[k];
          if (t > kMaxTransmission) ++bright;
          if (!(t >= kMinTransmission)) {
            t = kMinTransmission;
            ++clamped;
          }
          o[k] = 0.0 - std::log(t);  // +0, not -0, for a transmission of 1
        }
      }
    }
  }
  // Transmissions far above 1 in most samples: counts that were never divided by a flat.
  if (bright > count * M * N / 2) {
    throw Error(s.input + ": transmissions (P - D) / (F - D) above " +
                std::to_string(static_cast<int>(kMaxTransmission)) + " in " +
                std::to_string(bright) + " of " + std::to_string(count * M * N) +
                " samples of rows " + std::to_string(first) + " to " +
                std::to_string(first + count - 1) + ": the projections are raw counts, not "
                "transmissions; give their flat and dark fields with --flat and --dark");
  }
  return clamped;
}

}  // namespace scan
