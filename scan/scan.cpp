#include "scan/scan.hpp"

#include "scan/full_turn.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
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

}  // namespace

struct Scan::State {
  std::unique_ptr<Frames> projections, flats, darks;
  std::int64_t first = 0;  // index of projection 0 in the input
  std::int64_t M = 0, rows = 0, N = 0;
  AngleFit fit;
  std::string angle_source;
  std::vector<std::string> notes;
  std::vector<double> read, flat, dark, gain;
  FullTurn turn;              // for a full turn (fit.full_turn)
  std::vector<double> whole;  // full-turn sinograms of a slab before the fold

  std::int64_t ReadRaw(std::int64_t first, std::int64_t count, double* out);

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
    s.angle_source = "--angles";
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
  s.fit = FitAngles(angles, s.N);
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

  // A full turn: the axis given, or found from the opposite projections of a few rows
  // about the middle of the detector.
  if (s.fit.full_turn) {
    double c = -o.axis;
    if (std::isnan(o.axis)) {
      const std::int64_t count = std::min<std::int64_t>(s.rows, 4);
      const std::int64_t from = (s.rows - count) / 2;
      Allocate(s.whole, count * s.M * s.N, "the full-turn sinograms");
      s.ReadRaw(from, count, s.whole.data());
      c = FindOppositeAxis(s.whole.data(), count, s.M, s.N);
      s.whole.clear();
      s.whole.shrink_to_fit();
    }
    s.turn = FullTurn(s.M, s.N, c);
    s.notes.push_back(s.turn.Describe() + (std::isnan(o.axis) ? " (axis found from opposite "
                                                                "projections)"
                                                              : " (axis given)"));
  }
}

Scan::~Scan() = default;
Scan::Scan(Scan&&) noexcept = default;
Scan& Scan::operator=(Scan&&) noexcept = default;

std::int64_t Scan::projections() const {
  return state_->fit.full_turn ? state_->turn.projections() : state_->M;
}
std::int64_t Scan::rows() const { return state_->rows; }
std::int64_t Scan::columns() const {
  return state_->fit.full_turn ? state_->turn.columns() : state_->N;
}
const FullTurn* Scan::full_turn() const {
  return state_->fit.full_turn ? &state_->turn : nullptr;
}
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
  const State& s = *state_;
  std::int64_t row = s.M * s.N * 8;
  if (s.fit.full_turn) row += s.turn.projections() * s.turn.columns() * 8;
  return std::clamp<std::int64_t>(budget / row, 1, state_->rows);
}

std::int64_t Scan::ReadSinograms(std::int64_t first, std::int64_t count, double* out) {
  State& s = *state_;
  if (!s.fit.full_turn) return s.ReadRaw(first, count, out);
  // The last stage: a full turn folded or stitched into half turns.
  const std::int64_t whole = s.M * s.N, half = s.turn.projections() * s.turn.columns();
  Allocate(s.whole, count * whole, "the full-turn sinograms");
  const std::int64_t clamped = s.ReadRaw(first, count, s.whole.data());
  for (std::int64_t r = 0; r < count; ++r) {
    s.turn.Apply(s.whole.data() + r * whole, out + r * half);
  }
  return clamped;
}

std::int64_t Scan::State::ReadRaw(std::int64_t first, std::int64_t count, double* out) {
  State& s = *this;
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
  std::int64_t clamped = 0;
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
          if (!(t >= kMinTransmission)) {
            t = kMinTransmission;
            ++clamped;
          }
          o[k] = 0.0 - std::log(t);  // +0, not -0, for a transmission of 1
        }
      }
    }
  }
  return clamped;
}

}  // namespace scan
