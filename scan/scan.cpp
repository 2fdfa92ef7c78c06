#include "scan/scan.hpp"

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
  Rings rings;
  bool look_for_stripes = true;
  double zingers = 0;
  CorrectionReport report;
  std::vector<double> read, flat, dark, gain;
  std::vector<std::uint8_t> dead;

  // Rows of a slab read per call of Frames::Read, and images per call: at most
  // kReadBlock doubles (one image row more when a single row is larger).
  void Block(std::int64_t nrows, std::int64_t images, std::int64_t* rows_per_read,
             std::int64_t* images_per_read) const {
    *rows_per_read = std::clamp<std::int64_t>(kReadBlock / N, 1, nrows);
    *images_per_read =
        std::clamp<std::int64_t>(kReadBlock / (*rows_per_read * N), 1, std::max<std::int64_t>(images, 1));
  }

  // Rows [row, row + nrows) of the images of stack combined pixel by pixel into field
  // (nrows x N): their mean, or with --zingers and 3 or more images their median.
  void Combine(Frames& stack, std::int64_t row, std::int64_t nrows, double* field,
               bool counted) {
    const std::int64_t n = stack.count();
    if (zingers > 0 && n >= 3) {
      // Every image of a few rows at a time.
      const std::int64_t sub = std::clamp<std::int64_t>(kReadBlock / (n * N), 1, nrows);
      Allocate(read, n * sub * N, "reading the images");
      for (std::int64_t r = 0; r < nrows; r += sub) {
        const std::int64_t m = std::min(sub, nrows - r);
        stack.Read(0, n, row + r, m, read.data());
        const std::int64_t found = MedianFrames(read.data(), n, m * N, zingers, field + r * N);
        if (counted) report.field_zingers += found;
      }
      return;
    }
    std::int64_t rows_per_read, per_read;
    Block(nrows, n, &rows_per_read, &per_read);
    Allocate(read, per_read * rows_per_read * N, "reading the images");
    for (std::int64_t r = 0; r < nrows; r += rows_per_read) {
      const std::int64_t m = std::min(rows_per_read, nrows - r);
      const std::int64_t image = m * N;
      double* mean = field + r * N;
      std::fill(mean, mean + image, 0.0);
      for (std::int64_t f = 0; f < n; f += per_read) {
        const std::int64_t frames = std::min(per_read, n - f);
        stack.Read(f, frames, row + r, m, read.data());
        for (std::int64_t i = 0; i < frames; ++i) {
          const double* src = read.data() + i * image;
          for (std::int64_t p = 0; p < image; ++p) mean[p] += src[p];
        }
      }
      const double scale = 1.0 / static_cast<double>(n);
      for (std::int64_t p = 0; p < image; ++p) mean[p] *= scale;
    }
  }

  // Flats and darks of a slab: the fields flat and dark and their gains 1 / (F - D), NaN
  // where the flat does not exceed the dark. Returns the number of such pixels.
  std::int64_t Fields(std::int64_t row, std::int64_t nrows, bool counted) {
    const std::int64_t image = nrows * N;
    Allocate(flat, image, "the flat field");
    Allocate(dark, image, "the dark field");
    Allocate(gain, image, "the gains");
    Combine(*flats, row, nrows, flat.data(), counted);
    Combine(*darks, row, nrows, dark.data(), counted);
    Gains(flat.data(), dark.data(), image, gain.data());
    std::int64_t dead_pixels = 0;
    for (std::int64_t p = 0; p < image; ++p) dead_pixels += std::isnan(gain[p]);
    return dead_pixels;
  }

  // The raw projections of rows [first, first + count) laid out as sinograms in out.
  void ReadRaw(std::int64_t first, std::int64_t count, double* out) {
    std::int64_t rows_per_read, per_read;
    Block(count, M, &rows_per_read, &per_read);
    Allocate(read, per_read * rows_per_read * N, "reading the projections");
    for (std::int64_t r0 = 0; r0 < count; r0 += rows_per_read) {
      const std::int64_t m = std::min(rows_per_read, count - r0);
      for (std::int64_t j0 = 0; j0 < M; j0 += per_read) {
        const std::int64_t frames = std::min(per_read, M - j0);
        projections->Read(this->first + j0, frames, first + r0, m, read.data());
        for (std::int64_t f = 0; f < frames; ++f) {
          for (std::int64_t r = 0; r < m; ++r) {
            const double* src = read.data() + (f * m + r) * N;
            std::copy(src, src + N, out + ((r0 + r) * M + j0 + f) * N);
          }
        }
      }
    }
  }

  // The corrections of one detector row, its raw sinogram to line integrals in place;
  // flat, dark and gain are the row's. Returns the samples clamped.
  std::int64_t Correct(double* sino, double* flat_row, double* dark_row, double* gain_row) {
    CorrectionReport& rep = report;
    rep.samples += M * N;
    rep.zingers += Zingers(sino, M, N, dark_row, gain_row,
                           zingers > 0 ? zingers : kZingerThreshold, zingers > 0,
                           rep.zingers_per_projection.data());
    Allocate(dead, N, "the dead pixels");
    const std::int64_t found = FindDeadPixels(flat_row, dark_row, sino, M, N, dead.data());
    if (found > 0 && FillDeadPixels(flat_row, N, dead.data())) {
      FillDeadPixels(dark_row, N, dead.data());
      for (std::int64_t j = 0; j < M; ++j) FillDeadPixels(sino + j * N, N, dead.data());
      Gains(flat_row, dark_row, N, gain_row);
      rep.dead += found;
      for (std::int64_t k = 0; k < N; ++k) rep.dead_columns[k] |= dead[k];
    }
    const std::int64_t clamped = LineIntegrals(sino, M, N, dark_row, gain_row);
    rep.clamped += clamped;
    const StripeReport st = rings.method != Rings::Method::kNone ? RemoveStripes(rings, sino, M, N)
                            : look_for_stripes                   ? FindStripes(sino, M, N)
                                                                 : StripeReport{};
    ++rep.sinograms;
    if (st.full + st.partial > 0) ++rep.striped;
    rep.stripes.full += st.full;
    rep.stripes.partial += st.partial;
    rep.stripes.dead += st.dead;
    rep.stripes.strongest = std::max(rep.stripes.strongest, st.strongest);
    for (std::int64_t k : st.columns) {
      if (k >= 0 && k < N) rep.stripe_columns[k] = 1;
    }
    return clamped;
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
  // A sinogram too small for the stripe filter's windows is refused before any output.
  try {
    CheckStripeWindows(o.rings, s.M, s.N);
  } catch (const Error& e) {
    throw Error(o.input + ": " + e.what());
  }
  s.rings = o.rings;
  // Without --rings the stripes are only looked for, where the default windows fit.
  try {
    CheckStripeWindows(ParseRings("vo"), s.M, s.N);
  } catch (const Error&) {
    s.look_for_stripes = false;
  }
  s.zingers = o.zingers;
  s.report.zingers_per_projection.assign(static_cast<std::size_t>(s.M), 0);
  s.report.first_projection = s.first;
  s.report.dead_columns.assign(static_cast<std::size_t>(s.N), 0);
  s.report.stripe_columns.assign(static_cast<std::size_t>(s.N), 0);
  std::int64_t dead = 0;
  const std::int64_t step = std::max<std::int64_t>(1, (1 << 16) / s.N);
  for (std::int64_t row = 0; row < s.rows; row += step) {
    dead += s.Fields(row, std::min(step, s.rows - row), false);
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
                      "interpolated from their neighbours in the row");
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

namespace {

// "3, 17, 200" for the columns flagged, the first few of them.
std::string ColumnList(const std::vector<std::uint8_t>& flags) {
  constexpr int kShown = 8;
  std::string text;
  int shown = 0;
  std::int64_t more = 0;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (!flags[k]) continue;
    if (shown == kShown) {
      ++more;
      continue;
    }
    text += (shown++ ? ", " : "") + std::to_string(k);
  }
  if (more > 0) text += " and " + std::to_string(more) + " more";
  return text;
}

std::string Share(std::int64_t part, std::int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g",
                whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0);
  return std::string(text) + "% of the samples";
}

}  // namespace

std::vector<std::string> CorrectionLines(const CorrectionReport& r, const Options& o) {
  std::vector<std::string> lines;
  if (r.zingers > 0 || r.field_zingers > 0 || o.zingers > 0) {
    std::string line = "zingers: " + std::to_string(r.zingers) +
                       (o.zingers > 0 ? " replaced" : " found") + " in the projections (" +
                       Share(r.zingers, r.samples);
    // The projections with most, up to three, in decreasing count, then index.
    std::vector<std::int64_t> order;
    for (std::size_t j = 0; j < r.zingers_per_projection.size(); ++j) {
      if (r.zingers_per_projection[j] > 0) order.push_back(static_cast<std::int64_t>(j));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return r.zingers_per_projection[a] > r.zingers_per_projection[b];
    });
    if (!order.empty()) {
      line += "; most in projection";
      for (std::size_t i = 0; i < std::min<std::size_t>(3, order.size()); ++i) {
        line += (i ? ", " : " ") + std::to_string(r.first_projection + order[i]) + " (" +
                std::to_string(r.zingers_per_projection[order[i]]) + ")";
      }
    }
    line += ")";
    if (o.zingers > 0) {
      line += ", " + std::to_string(r.field_zingers) + " left out of the flats and darks";
    } else {
      line += ": replace them with --zingers " + Number(kZingerThreshold);
    }
    lines.push_back(line);
  }
  if (r.dead > 0) {
    lines.push_back("dead pixels: " + std::to_string(r.dead) +
                    " interpolated from their neighbours in the row (columns " +
                    ColumnList(r.dead_columns) + ")");
  }
  const bool removing = o.rings.method != Rings::Method::kNone;
  if (r.striped > 0 || removing) {
    std::string line = std::string(removing ? "stripes removed: " : "stripes: ") +
                       std::to_string(r.stripes.full) + " full and " +
                       std::to_string(r.stripes.partial) + " partial in " +
                       std::to_string(r.striped) + " of " + std::to_string(r.sinograms) +
                       " sinograms";
    if (r.striped > 0) {
      line += ", strongest " + Number(r.stripes.strongest) + " (columns " +
              ColumnList(r.stripe_columns) + ")";
    }
    if (!removing) line += ": they give rings; remove them with --rings vo";
    lines.push_back(line);
  }
  return lines;
}

const CorrectionReport& Scan::report() const { return state_->report; }

void Scan::ClearReport() {
  CorrectionReport& r = state_->report;
  CorrectionReport fresh;
  fresh.zingers_per_projection.assign(r.zingers_per_projection.size(), 0);
  fresh.first_projection = r.first_projection;
  fresh.dead_columns.assign(r.dead_columns.size(), 0);
  fresh.stripe_columns.assign(r.stripe_columns.size(), 0);
  r = std::move(fresh);
}

std::int64_t Scan::RowsPerSlab(std::int64_t budget) const {
  // The sinograms, and the flat, dark and gain of each row.
  const std::int64_t row = (state_->M + 3) * state_->N * 8;
  return std::clamp<std::int64_t>(budget / row, 1, state_->rows);
}

std::int64_t Scan::held_bytes() const {
  const State& s = *state_;
  std::int64_t bytes = static_cast<std::int64_t>(s.dead.capacity());
  for (const std::vector<double>* v : {&s.read, &s.flat, &s.dark, &s.gain}) {
    bytes += static_cast<std::int64_t>(v->capacity() * sizeof(double));
  }
  return bytes;
}

std::int64_t Scan::ReadSinograms(std::int64_t first, std::int64_t count, double* out) {
  State& s = *state_;
  if (first < 0 || count < 0 || first > s.rows - count) {
    throw Error("rows " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                " are outside the detector rows 0 to " + std::to_string(s.rows - 1));
  }
  if (count == 0) return 0;
  s.Fields(first, count, true);
  s.ReadRaw(first, count, out);
  const std::int64_t N = s.N, M = s.M;
  std::int64_t clamped = 0;
  for (std::int64_t r = 0; r < count; ++r) {
    clamped += s.Correct(out + r * M * N, s.flat.data() + r * N, s.dark.data() + r * N,
                         s.gain.data() + r * N);
  }
  return clamped;
}

}  // namespace scan
