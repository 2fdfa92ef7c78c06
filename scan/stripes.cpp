#include "scan/stripes.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "filter/fft.hpp"
#include "scan/frames.hpp"

namespace scan {

namespace {

// ---------------------------------------------------------------------------------------
// Parameters

struct Parameter {
  const char* name;
  bool integer;
  double min, max;
  const char* what;  // for the message of a bad value
};

constexpr Parameter kVoParameters[] = {
    {"snr", false, 1, 100, "a number from 1 to 100"},
    {"size", true, 3, 4097, "an odd number of columns from 3 to 4097"},
    {"large", true, 3, 16385, "an odd number of columns from 3 to 16385"},
};
constexpr Parameter kFwParameters[] = {
    {"level", true, 1, 12, "a whole number from 1 to 12"},
    {"sigma", false, 0.01, 1000, "a number from 0.01 to 1000"},
    {"wavelet", true, 1, 10, "a whole number from 1 to 10 (Daubechies order)"},
};

std::string Names(const Parameter* begin, const Parameter* end) {
  std::string names;
  for (const Parameter* p = begin; p != end; ++p) names += (names.empty() ? "" : ", ") + std::string(p->name);
  return names;
}

// The value given for name, or fallback.
double Get(const Rings& rings, const char* name, double fallback) {
  for (const auto& [n, v] : rings.parameters) {
    if (n == name) return v;
  }
  return fallback;
}

std::int64_t Odd(std::int64_t n) { return n % 2 == 0 ? n + 1 : n; }

// The method's parameters with the defaults for a sinogram of N samples filled in.
struct VoParameters {
  double snr;
  std::int64_t size, large;
};

VoParameters Vo(const Rings& rings, std::int64_t N) {
  VoParameters p;
  p.snr = Get(rings, "snr", 4);
  p.size = static_cast<std::int64_t>(Get(rings, "size", static_cast<double>(Odd(std::max<std::int64_t>(5, N / 64)))));
  p.large = static_cast<std::int64_t>(
      Get(rings, "large", static_cast<double>(Odd(std::max<std::int64_t>(4 * p.size + 1, N / 16)))));
  return p;
}

struct FwParameters {
  int level, wavelet;
  double sigma;
};

FwParameters Fw(const Rings& rings, std::int64_t N) {
  // Two levels, three from 2048 samples: deeper ones reach the object's own coarse
  // shape across the detector, which the damping then takes away with the stripes.
  FwParameters p;
  p.level = static_cast<int>(Get(rings, "level", N >= 2048 ? 3 : 2));
  p.sigma = Get(rings, "sigma", 1);
  p.wavelet = static_cast<int>(Get(rings, "wavelet", 5));
  return p;
}

std::string Size(std::int64_t M, std::int64_t N) {
  return std::to_string(M) + " x " + std::to_string(N);
}

// ---------------------------------------------------------------------------------------
// Robust statistics on short sequences

double Median(std::vector<double>& v) {
  const std::size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  double m = v[h];
  if (v.size() % 2 == 0) {
    m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h)));
  }
  return m;
}

// Median of x over the window of width w (odd) centred on each point, narrowed near the
// ends so that it stays centred (a monotone stretch is then left as it is).
std::vector<double> MedianFilter(const std::vector<double>& x, std::int64_t w) {
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  std::vector<double> out(x.size()), window;
  window.reserve(static_cast<std::size_t>(w));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t h = std::min({w / 2, i, n - 1 - i});
    window.assign(x.begin() + (i - h), x.begin() + (i + h + 1));
    out[static_cast<std::size_t>(i)] = Median(window);
  }
  return out;
}

// MedianFilter taken at every quarter window only, linearly interpolated between: the
// same smoothing of a slowly varying offset at a quarter of the cost.
std::vector<double> CoarseMedianFilter(const std::vector<double>& x, std::int64_t w) {
  const std::int64_t n = static_cast<std::int64_t>(x.size()), step = std::max<std::int64_t>(1, w / 4);
  if (step == 1) return MedianFilter(x, w);
  std::vector<double> out(x.size()), window;
  std::int64_t last = -1;
  double last_value = 0;
  for (std::int64_t c = 0;; c = std::min(n - 1, c + step)) {
    const std::int64_t h = std::min({w / 2, c, n - 1 - c});
    window.assign(x.begin() + (c - h), x.begin() + (c + h + 1));
    const double v = Median(window);
    if (last < 0) {
      out[0] = v;
    } else {
      for (std::int64_t i = last + 1; i <= c; ++i) {
        const double t = static_cast<double>(i - last) / static_cast<double>(c - last);
        out[static_cast<std::size_t>(i)] = last_value + t * (v - last_value);
      }
    }
    last = c;
    last_value = v;
    if (c == n - 1) break;
  }
  return out;
}

// A local noise scale of the residual d: 1.4826 times the median of |d| over a window of
// width w about each point, computed once per stretch of step points.
std::vector<double> LocalScale(const std::vector<double>& d, std::int64_t w, std::int64_t step,
                               double floor) {
  const std::int64_t n = static_cast<std::int64_t>(d.size()), h = w / 2;
  std::vector<double> out(d.size()), window;
  for (std::int64_t c = 0; c < n; c += step) {
    const std::int64_t mid = std::min(n - 1, c + step / 2);
    window.clear();
    for (std::int64_t i = std::max<std::int64_t>(0, mid - h); i < std::min(n, mid + h + 1); ++i) {
      window.push_back(std::fabs(d[static_cast<std::size_t>(i)]));
    }
    const double s = std::max(1.4826 * Median(window), floor);
    for (std::int64_t i = c; i < std::min(n, c + step); ++i) out[static_cast<std::size_t>(i)] = s;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Detection

enum class Kind { kNone, kStripe, kDead };

// One column to correct: dead columns are replaced whole by the interpolation from their
// neighbours; a stripe gets its offset subtracted at the angles where it was found.
struct Fix {
  std::int64_t column;
  bool dead, partial;
  double height;
  std::vector<double> offset;  // per projection; 0 where the column stays as it is
};

struct Analysis {
  std::vector<Fix> fixes;
  // Interpolation from the nearest good columns, per fixed column: left and right
  // neighbour (-1 where there is none).
  std::vector<std::int64_t> left, right;
};

void CheckVo(const VoParameters& p, std::int64_t M, std::int64_t N) {
  if (p.size % 2 == 0 || p.large % 2 == 0) {
    throw Error("bad --rings vo: size and large are odd numbers of columns");
  }
  if (p.large < p.size) throw Error("bad --rings vo: large must not be below size");
  if (N < p.large || M < 16) {
    throw Error("sinogram of " + Size(M, N) + " too small for --rings vo (window large=" +
                std::to_string(p.large) + " needs at least that many samples, and 16 projections)");
  }
}

// Value of column k at projection j interpolated between the good columns l and r.
double Interpolate(const double* sino, std::int64_t N, std::int64_t j, std::int64_t k,
                   std::int64_t l, std::int64_t r) {
  if (l < 0) return sino[j * N + r];
  if (r < 0) return sino[j * N + l];
  const double t = static_cast<double>(k - l) / static_cast<double>(r - l);
  return sino[j * N + l] + t * (sino[j * N + r] - sino[j * N + l]);
}

Analysis Analyse(const VoParameters& p, const double* sino, std::int64_t M, std::int64_t N) {
  CheckVo(p, M, N);
  const std::size_t n = static_cast<std::size_t>(N);
  // Column means and mean variation from one projection to the next.
  std::vector<double> mean(n, 0.0), variation(n, 0.0);
  for (std::int64_t j = 0; j < M; ++j) {
    const double* row = sino + j * N;
    for (std::size_t k = 0; k < n; ++k) mean[k] += row[k];
    if (j > 0) {
      const double* prev = row - N;
      for (std::size_t k = 0; k < n; ++k) variation[k] += std::fabs(row[k] - prev[k]);
    }
  }
  double top = 0;
  for (std::size_t k = 0; k < n; ++k) {
    mean[k] /= static_cast<double>(M);
    variation[k] /= static_cast<double>(M - 1);
    top = std::max(top, std::fabs(mean[k]));
  }
  const double floor = 1e-9 * (1 + top);

  // Dead (unresponsive) columns: far less variation than the most variable column on
  // each side within half the small window.
  std::vector<Kind> kind(n, Kind::kNone);
  const std::int64_t h = p.size / 2;
  for (std::int64_t k = 0; k < N; ++k) {
    double l = -1, r = -1;
    for (std::int64_t i = std::max<std::int64_t>(0, k - h); i < k; ++i) l = std::max(l, variation[static_cast<std::size_t>(i)]);
    for (std::int64_t i = k + 1; i <= std::min(N - 1, k + h); ++i) r = std::max(r, variation[static_cast<std::size_t>(i)]);
    const double side = l < 0 ? r : r < 0 ? l : std::min(l, r);
    if (side > floor && variation[static_cast<std::size_t>(k)] < 0.25 * side) kind[static_cast<std::size_t>(k)] = Kind::kDead;
  }

  // Stripes: runs of w adjacent columns (w from 1 to half the large window) whose mean
  // stands off the columns on either side of the run, against a local scale of that
  // difference (noise and the object's own curvature). A second difference ignores
  // slopes, which hide a stripe from a median filter. Over all projections, then over
  // each of eight blocks of projections (partial stripes). Runs are taken strongest
  // first, none overlapping another.
  struct Run {
    double z;
    std::int64_t start, width;
  };
  std::vector<Run> runs;
  const std::int64_t widest = std::max<std::int64_t>(1, std::min(p.large / 2, N / 4));
  auto scan_profile = [&](const std::vector<double>& profile, double snr, std::int64_t max_width) {
    std::vector<double> sum(n + 1, 0.0), e(n), s;
    for (std::size_t k = 0; k < n; ++k) sum[k + 1] = sum[k] + profile[k];
    for (std::int64_t w = 1; w <= max_width; w = w < 4 ? w + 1 : w * 3 / 2) {
      // e[k]: run [k, k + w) against the columns k - 1 and k + w.
      std::fill(e.begin(), e.end(), 0.0);
      const double scale = 1 / std::sqrt(1.0 / static_cast<double>(w) + 0.5);
      for (std::int64_t k = 1; k + w < N; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        const double inside = (sum[i + static_cast<std::size_t>(w)] - sum[i]) / static_cast<double>(w);
        e[i] = (inside - 0.5 * (profile[i - 1] + profile[i + static_cast<std::size_t>(w)])) * scale;
      }
      s = LocalScale(e, p.large, p.size, floor);
      for (std::int64_t k = 1; k + w < N; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (std::fabs(e[i]) > snr * s[i]) runs.push_back({std::fabs(e[i]) / s[i] / snr, k, w});
      }
    }
  };
  scan_profile(mean, p.snr, widest);
  const std::int64_t blocks = M >= 64 ? 8 : 0;
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t j0 = b * M / blocks, j1 = (b + 1) * M / blocks;
    std::vector<double> profile(n, 0.0);
    for (std::int64_t j = j0; j < j1; ++j) {
      for (std::size_t k = 0; k < n; ++k) profile[k] += sino[j * N + static_cast<std::int64_t>(k)];
    }
    for (double& v : profile) v /= static_cast<double>(j1 - j0);
    scan_profile(profile, p.snr + 1, std::min<std::int64_t>(widest, 3));  // narrow partial stripes
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    if (a.z != b.z) return a.z > b.z;
    if (a.width != b.width) return a.width < b.width;
    return a.start < b.start;
  });
  std::vector<char> taken(n, 0);
  for (const Run& r : runs) {
    // Neither overlapping a run taken nor beside one (whose offset it would see in its
    // neighbour).
    bool free = true;
    for (std::int64_t k = r.start - 1; k <= r.start + r.width; ++k) free = free && !taken[static_cast<std::size_t>(k)];
    if (!free) continue;
    for (std::int64_t k = r.start; k < r.start + r.width; ++k) {
      taken[static_cast<std::size_t>(k)] = 1;
      if (kind[static_cast<std::size_t>(k)] == Kind::kNone) kind[static_cast<std::size_t>(k)] = Kind::kStripe;
    }
  }

  // Nearest good neighbours, and the offsets of each candidate along the angles.
  Analysis a;
  std::vector<std::int64_t> left(n, -1), right(n, -1);
  for (std::int64_t k = 0, last = -1; k < N; ++k) {
    left[static_cast<std::size_t>(k)] = last;
    if (kind[static_cast<std::size_t>(k)] == Kind::kNone) last = k;
  }
  for (std::int64_t k = N - 1, last = -1; k >= 0; --k) {
    right[static_cast<std::size_t>(k)] = last;
    if (kind[static_cast<std::size_t>(k)] == Kind::kNone) last = k;
  }
  const std::int64_t window = Odd(std::max<std::int64_t>(5, M / 16));
  std::vector<double> delta(static_cast<std::size_t>(M)), spread;
  for (std::int64_t k = 0; k < N; ++k) {
    const Kind kk = kind[static_cast<std::size_t>(k)];
    if (kk == Kind::kNone) continue;
    const std::int64_t l = left[static_cast<std::size_t>(k)], r = right[static_cast<std::size_t>(k)];
    if (l < 0 && r < 0) continue;  // no good column at all: nothing to go by
    for (std::int64_t j = 0; j < M; ++j) {
      delta[static_cast<std::size_t>(j)] = sino[j * N + k] - Interpolate(sino, N, j, k, l, r);
    }
    Fix fix{k, kk == Kind::kDead, false, 0, {}};
    if (fix.dead) {
      std::vector<double> copy = delta;
      fix.height = std::fabs(Median(copy));
      a.fixes.push_back(std::move(fix));
      a.left.push_back(l);
      a.right.push_back(r);
      continue;
    }
    {
      // A quick look first: the offset's means over blocks of a window of angles against
      // the noise of such a mean (from the differences from one angle to the next). A
      // column none of whose blocks stands out has no stripe the finer test would keep.
      spread.resize(static_cast<std::size_t>(M - 1));
      for (std::size_t j = 0; j + 1 < delta.size(); ++j) spread[j] = std::fabs(delta[j + 1] - delta[j]);
      const double noise = 1.4826 * Median(spread) / std::sqrt(2.0);
      double strongest = 0;
      for (std::int64_t j0 = 0; j0 < M; j0 += window) {
        const std::int64_t j1 = std::min(M, j0 + window);
        double sum = 0;
        for (std::int64_t j = j0; j < j1; ++j) sum += delta[static_cast<std::size_t>(j)];
        strongest = std::max(strongest, std::fabs(sum) / static_cast<double>(j1 - j0));
      }
      if (strongest < 0.5 * p.snr * noise / std::sqrt(static_cast<double>(window))) continue;
    }
    const std::vector<double> smooth = CoarseMedianFilter(delta, window);
    // Noise of the smoothed offset: the spread of the raw offsets about it.
    spread.resize(static_cast<std::size_t>(M));
    for (std::size_t j = 0; j < spread.size(); ++j) spread[j] = std::fabs(delta[j] - smooth[j]);
    const double sigma = 1.4826 * Median(spread);
    const double local = std::max(p.snr * 1.25 * sigma / std::sqrt(static_cast<double>(window)), floor);
    std::vector<double> copy = delta;
    const double whole = Median(copy);
    const double global = 2 * p.snr * 1.25 * sigma / std::sqrt(static_cast<double>(M));
    std::int64_t covered = 0;
    fix.offset.assign(static_cast<std::size_t>(M), 0.0);
    for (std::size_t j = 0; j < fix.offset.size(); ++j) {
      if (std::fabs(smooth[j]) > local) {
        fix.offset[j] = smooth[j];
        ++covered;
      }
    }
    if (covered == 0 && std::fabs(whole) > std::max(global, floor)) {
      // A stripe too weak to see at each angle, but clear over the whole column.
      for (std::size_t j = 0; j < fix.offset.size(); ++j) fix.offset[j] = smooth[j];
      covered = M;
    }
    // Fewer angles than the smoothing window are chance.
    if (covered < 2 * window) continue;
    // A stripe is a steady offset over the angles it covers; the object's own features
    // left by the interpolation come and go with the angle.
    {
      std::vector<double> held;
      for (double v : fix.offset) {
        if (v != 0) held.push_back(v);
      }
      std::vector<double> copy2 = held;
      const double m = Median(copy2);
      for (double& v : held) v = std::fabs(v - m);
      if (1.4826 * Median(held) > 0.25 * std::fabs(m) + local / p.snr) continue;
      // The good columns beside it stand off the other way, each by about half the
      // offset at the same angles (an edge or a curve of the object bends them the same
      // way as the column).
      bool against = true;
      auto bend = [&](std::int64_t j, std::int64_t c) {
        return sino[j * N + c] - 0.5 * (sino[j * N + c - 1] + sino[j * N + c + 1]);
      };
      for (const std::int64_t c : {l, r}) {
        // The bend of the column beside, less that of the next one out: the object's
        // own curvature cancels.
        const std::int64_t out = c < k ? c - 1 : c + 1;
        if (c < 0 || out <= 0 || out >= N - 1) continue;
        double side = 0;
        std::int64_t count = 0;
        for (std::int64_t j = 0; j < M; ++j) {
          if (fix.offset[static_cast<std::size_t>(j)] == 0) continue;
          side += bend(j, c) - bend(j, out);
          ++count;
        }
        side /= static_cast<double>(count);
        against = against && -side / m > 0.2;
      }
      if (!against) continue;
    }
    fix.partial = covered < M * 9 / 10;
    // One offset over the angles covered (all of them for a full stripe): the median of
    // the raw offsets there, which the object's features passing the column move least.
    {
      std::vector<double> raw;
      for (std::size_t j = 0; j < fix.offset.size(); ++j) {
        if (fix.offset[j] != 0 || !fix.partial) raw.push_back(delta[j]);
      }
      const double height = Median(raw);
      for (std::size_t j = 0; j < fix.offset.size(); ++j) {
        if (fix.offset[j] != 0 || !fix.partial) fix.offset[j] = height;
      }
      fix.height = std::fabs(height);
      if (height == 0) continue;
    }
    a.fixes.push_back(std::move(fix));
    a.left.push_back(l);
    a.right.push_back(r);
  }
  return a;
}

StripeReport Report(const Analysis& a) {
  StripeReport r;
  for (const Fix& f : a.fixes) {
    (f.dead ? r.dead : f.partial ? r.partial : r.full) += 1;
    r.strongest = std::max(r.strongest, f.height);
    r.columns.push_back(f.column);
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// The wavelet-Fourier filter

// Daubechies scaling filters of orders 1 to 10 (2 to 20 taps), normalised to a sum of
// sqrt(2): the minimum-phase spectral factors of the maximally flat half-band filters.
constexpr double kDaubechies[10][20] = {
    {0.70710678118654757, 0.70710678118654757},
    {0.48296291314453416, 0.83651630373780794, 0.22414386804201339, -0.1294095225512604},
    {0.33267055295008258, 0.80689150931109244, 0.45987750211849165, -0.13501102001025458,
     -0.085441273882026672, 0.035226291885709526},
    {0.2303778133088964, 0.71484657055291545, 0.63088076792985892, -0.02798376941685948,
     -0.18703481171909297, 0.030841381835560646, 0.032883011666885155, -0.010597401785069016},
    {0.16010239797419296, 0.60382926979718976, 0.72430852843777316, 0.1384281459013206,
     -0.24229488706638219, -0.03224486958463843, 0.077571493840045747, -0.006241490212798283,
     -0.012580751999082002, 0.0033357252854737734},
    {0.11154074335010943, 0.49462389039845306, 0.75113390802109503, 0.31525035170919785,
     -0.22626469396543947, -0.12976686756726202, 0.097501605587323098, 0.027522865530305626,
     -0.031582039317486002, 0.00055384220116150296, 0.0047772575109455064,
     -0.00107730108530848},
    {0.077852054085009254, 0.39653931948191751, 0.72913209084623554, 0.46978228740519318,
     -0.14390600392856581, -0.22403618499387484, 0.071309219266830509, 0.080612609151083231,
     -0.038029936935014601, -0.016574541630666885, 0.01255099855609988,
     0.00042957797292136375, -0.0018016407040474956, 0.00035371379997452111},
    {0.054415842243104029, 0.31287159091430006, 0.67563073629728976, 0.58535468365420706,
     -0.015829105256350048, -0.28401554296154663, 0.00047248457391374841, 0.12874742662047792,
     -0.017369301001807225, -0.044088253930794852, 0.013981027917398277,
     0.0087460940474058148, -0.0048703529934515906, -0.00039174037337694559,
     0.00067544940645056998, -0.00011747678412476963},
    {0.038077947363878338, 0.24383467461259037, 0.60482312369011093, 0.65728807805130085,
     0.13319738582500817, -0.29327378327917475, -0.096840783222977178, 0.14854074933810665,
     0.03072568147933322, -0.067632829061329794, 0.00025094711483137657, 0.022361662123679078,
     -0.0047232047577513911, -0.0042815036824634251, 0.0018476468830562222,
     0.000230385763523197, -0.00025196318894271007, 3.9347320316271535e-05},
    {0.026670057900555565, 0.18817680007769161, 0.52720118893172585, 0.6884590394536042,
     0.28117234366057792, -0.24984642432731571, -0.19594627437737736, 0.12736934033579261,
     0.093057364603572293, -0.071394147166396887, -0.029457536821875921, 0.033212674059341085,
     0.0036065535669560439, -0.010733175483330524, 0.0013953517470528872,
     0.0019924052951850622, -0.00068585669495971324, -0.00011646685512928553,
     9.3588670320069714e-05, -1.3264202894521258e-05},
};

class Wavelet {
 public:
  explicit Wavelet(int order) : taps_(2 * order), h_(kDaubechies[order - 1]), g_(taps_) {
    for (int t = 0; t < taps_; ++t) g_[t] = ((t % 2) ? -1 : 1) * h_[taps_ - 1 - t];
  }

  // One level of the periodic transform of x[0], x[stride], ... (n values, n even): the
  // approximation to out[0 .. n/2), the detail to out[n/2 .. n).
  void Forward(const double* x, std::int64_t n, std::int64_t stride, double* out) const {
    const std::int64_t half = n / 2;
    for (std::int64_t i = 0; i < half; ++i) {
      double a = 0, d = 0;
      for (int t = 0; t < taps_; ++t) {
        const double v = x[((2 * i + t) % n) * stride];
        a += h_[t] * v;
        d += g_[static_cast<std::size_t>(t)] * v;
      }
      out[i] = a;
      out[half + i] = d;
    }
  }

  // The inverse: in holds the approximation and the detail, x[0], x[stride], ... gets n
  // values.
  void Inverse(const double* in, std::int64_t n, std::int64_t stride, double* x) const {
    const std::int64_t half = n / 2;
    for (std::int64_t i = 0; i < n; ++i) x[i * stride] = 0;
    for (std::int64_t i = 0; i < half; ++i) {
      for (int t = 0; t < taps_; ++t) {
        x[((2 * i + t) % n) * stride] += h_[t] * in[i] + g_[static_cast<std::size_t>(t)] * in[half + i];
      }
    }
  }

 private:
  int taps_;
  const double* h_;
  std::vector<double> g_;
};

// Index of x reflected into [0, n) (x[-1] = x[0], x[n] = x[n - 1]).
std::int64_t Reflect(std::int64_t i, std::int64_t n) {
  const std::int64_t period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

// Damps, along each column of the h x w block b (row stride s), the Fourier components of
// low frequency f (cycles over the block's height) by 1 - exp(-f^2 / (2 sigma^2)).
void DampColumns(double* b, std::int64_t h, std::int64_t w, std::int64_t s, double sigma) {
  std::size_t n = 1;
  while (n < static_cast<std::size_t>(2 * h)) n *= 2;
  std::vector<double> E(2 * n), Z(2 * n), gain(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = 3.141592653589793 * static_cast<double>(k) / static_cast<double>(n);
    E[2 * k] = std::cos(angle);
    E[2 * k + 1] = std::sin(angle);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Frequency in cycles over the block's height: the mirrored column is 2h long.
    const double f = static_cast<double>(std::min(k, n - k)) * static_cast<double>(2 * h) /
                     static_cast<double>(n) / 2;
    gain[k] = (1 - std::exp(-f * f / (2 * sigma * sigma))) / static_cast<double>(n);
  }
  for (std::int64_t c = 0; c < w; ++c) {
    // The column, its mirror image, then its first value up to n: continuous when
    // taken periodically.
    for (std::size_t t = 0; t < n; ++t) {
      const std::int64_t i = static_cast<std::int64_t>(t);
      const std::int64_t src = i < h ? i : i < 2 * h ? 2 * h - 1 - i : 0;
      Z[2 * t] = b[src * s + c];
      Z[2 * t + 1] = 0;
    }
    filter::FFT(n, E.data(), Z.data(), filter::Direction::kForward);
    for (std::size_t k = 0; k < n; ++k) {
      Z[2 * k] *= gain[k];
      Z[2 * k + 1] *= gain[k];
    }
    filter::FFT(n, E.data(), Z.data(), filter::Direction::kInverse);
    for (std::int64_t i = 0; i < h; ++i) b[i * s + c] = Z[2 * static_cast<std::size_t>(i)];
  }
}

void CheckFw(const FwParameters& p, std::int64_t M, std::int64_t N) {
  const std::int64_t need = std::int64_t{2} << p.level;
  if (N < need || M < need) {
    throw Error("sinogram of " + Size(M, N) + " too small for --rings fw level=" +
                std::to_string(p.level) + " (needs at least " + std::to_string(need) +
                " projections and samples)");
  }
}

void WaveletFourier(const FwParameters& p, double* sino, std::int64_t M, std::int64_t N) {
  CheckFw(p, M, N);
  const std::int64_t unit = std::int64_t{1} << p.level;
  const std::int64_t H = (M + unit - 1) / unit * unit, W = (N + unit - 1) / unit * unit;
  // The sinogram reflected at its far edges up to multiples of 2^level.
  std::vector<double> img(static_cast<std::size_t>(H * W)), line;
  for (std::int64_t j = 0; j < H; ++j) {
    for (std::int64_t k = 0; k < W; ++k) img[static_cast<std::size_t>(j * W + k)] = sino[Reflect(j, M) * N + Reflect(k, N)];
  }
  const Wavelet wavelet(p.wavelet);
  std::int64_t h = H, w = W;
  line.resize(static_cast<std::size_t>(std::max(H, W)));
  for (int level = 0; level < p.level; ++level, h /= 2, w /= 2) {
    for (std::int64_t j = 0; j < h; ++j) {
      wavelet.Forward(&img[static_cast<std::size_t>(j * W)], w, 1, line.data());
      std::copy(line.begin(), line.begin() + w, img.begin() + j * W);
    }
    for (std::int64_t k = 0; k < w; ++k) {
      wavelet.Forward(&img[static_cast<std::size_t>(k)], h, W, line.data());
      for (std::int64_t j = 0; j < h; ++j) img[static_cast<std::size_t>(j * W + k)] = line[static_cast<std::size_t>(j)];
    }
    // Stripes along the angle axis: low-pass along the angles, high-pass across the
    // detector, the upper right quarter.
    DampColumns(&img[static_cast<std::size_t>(w / 2)], h / 2, w / 2, W, p.sigma);
  }
  for (int level = p.level - 1; level >= 0; --level) {
    h *= 2;
    w *= 2;
    for (std::int64_t k = 0; k < w; ++k) {
      for (std::int64_t j = 0; j < h; ++j) line[static_cast<std::size_t>(j)] = img[static_cast<std::size_t>(j * W + k)];
      wavelet.Inverse(line.data(), h, W, &img[static_cast<std::size_t>(k)]);
    }
    for (std::int64_t j = 0; j < h; ++j) {
      std::copy(img.begin() + j * W, img.begin() + j * W + w, line.begin());
      wavelet.Inverse(line.data(), w, 1, &img[static_cast<std::size_t>(j * W)]);
    }
  }
  for (std::int64_t j = 0; j < M; ++j) {
    std::copy(img.begin() + j * W, img.begin() + j * W + N, sino + j * N);
  }
}

bool ParseValue(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace

Rings ParseRings(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string method = text.substr(0, colon);
  Rings rings;
  const Parameter *begin = nullptr, *end = nullptr;
  if (method == "none") {
    rings.method = Rings::Method::kNone;
  } else if (method == "vo") {
    rings.method = Rings::Method::kVo;
    begin = std::begin(kVoParameters);
    end = std::end(kVoParameters);
  } else if (method == "fw") {
    rings.method = Rings::Method::kFw;
    begin = std::begin(kFwParameters);
    end = std::end(kFwParameters);
  } else {
    throw Error("bad --rings " + text + ": unknown method " + method + " (vo, fw or none)");
  }
  if (colon == std::string::npos) return rings;
  if (!begin) throw Error("bad --rings " + text + ": none takes no parameters");
  const std::string list = text.substr(colon + 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const Parameter* p = begin;
    while (p != end && name != p->name) ++p;
    if (p == end || equals == std::string::npos) {
      throw Error("bad --rings " + text + ": " + (p == end ? "unknown parameter '" + name + "'" : "no value for " + name) +
                  " (" + method + " takes " + Names(begin, end) + ", as NAME=VALUE)");
    }
    double v;
    if (!ParseValue(item.substr(equals + 1), &v) || v < p->min || v > p->max ||
        (p->integer && (v != std::floor(v) || (name != "level" && name != "wavelet" && static_cast<std::int64_t>(v) % 2 == 0)))) {
      throw Error("bad --rings " + text + ": " + name + " is " + p->what);
    }
    for (const auto& given : rings.parameters) {
      if (given.first == name) throw Error("bad --rings " + text + ": " + name + " given twice");
    }
    rings.parameters.emplace_back(name, v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (rings.method == Rings::Method::kVo && Get(rings, "large", 1e9) < Get(rings, "size", 0)) {
    throw Error("bad --rings " + text + ": large must not be below size");
  }
  return rings;
}

StripeReport RemoveStripes(const Rings& rings, double* sino, std::int64_t M, std::int64_t N) {
  if (rings.method == Rings::Method::kNone) return {};
  if (M <= 0 || N <= 0) throw Error("empty sinogram of " + Size(M, N));
  if (rings.method == Rings::Method::kFw) {
    const FwParameters p = Fw(rings, N);
    CheckFw(p, M, N);
    // What the detection finds beforehand, where the sinogram is large enough for it.
    StripeReport before;
    try {
      before = Report(Analyse(Vo({}, N), sino, M, N));
    } catch (const Error&) {
    }
    WaveletFourier(p, sino, M, N);
    return before;
  }
  const Analysis a = Analyse(Vo(rings, N), sino, M, N);
  for (std::size_t i = 0; i < a.fixes.size(); ++i) {
    const Fix& f = a.fixes[i];
    const std::int64_t k = f.column;
    for (std::int64_t j = 0; j < M; ++j) {
      if (f.dead) {
        sino[j * N + k] = Interpolate(sino, N, j, k, a.left[i], a.right[i]);
      } else if (f.offset[static_cast<std::size_t>(j)] != 0) {
        sino[j * N + k] -= f.offset[static_cast<std::size_t>(j)];
      }
    }
  }
  return Report(a);
}

void CheckStripeWindows(const Rings& rings, std::int64_t M, std::int64_t N) {
  if (rings.method == Rings::Method::kNone) return;
  if (M <= 0 || N <= 0) throw Error("empty sinogram of " + Size(M, N));
  if (rings.method == Rings::Method::kFw) {
    CheckFw(Fw(rings, N), M, N);
  } else {
    CheckVo(Vo(rings, N), M, N);
  }
}

StripeReport FindStripes(const double* sino, std::int64_t M, std::int64_t N) {
  if (M <= 0 || N <= 0) throw Error("empty sinogram of " + Size(M, N));
  return Report(Analyse(Vo({}, N), sino, M, N));
}

}  // namespace scan
