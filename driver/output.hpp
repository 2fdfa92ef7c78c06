// The second half of a run: value range, description text, CT-value window and the
// in-place quantisation of the tomogram to unsigned levels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "filter/cpu.hpp"
#include "sif/sif.hpp"

namespace driver {

struct ValueRange {
  double min;
  double max;
};

// Work split over parts (sif::Parts): rows in at most kMaxBands bands, band b from row
// BandStart(N, b, bands) up to the next band's start.
constexpr int kMaxBands = 16;
inline int BandStart(int N, int band, int bands) {
  return static_cast<int>(static_cast<long long>(N) * band / bands);
}

// Scans rows 0 .. N-1, samples 0 .. N-1, starting from the first sample of row 0. A
// sample that is not a number never changes either value.
template <class Sample>
ValueRange FindValueRange(Sample* const* rows, int N) {
  Sample lo = rows[0][0], hi = rows[0][0];
  for (int r = 0; r < N; ++r) {
    const Sample* row = rows[r];
    for (int i = 0; i < N; ++i) {
      if (row[i] < lo) {
        lo = row[i];
      } else if (row[i] > hi) {
        hi = row[i];
      }
    }
  }
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

// FindValueRange with the rows dealt out in bands to the parts (sif::Parts). Band 0
// starts from the first sample of row 0 as the single scan does; a later band from its
// first sample that is a number. The bands are then merged in order with the same
// strict comparisons, which keeps, like the single scan, the first sample holding the
// least and the greatest value: the result is FindValueRange's, to the bit.
template <class Sample>
ValueRange FindValueRange(Sample* const* rows, int N, const sif::Parts& parts) {
  if (parts.count < 2 || parts.run == nullptr) return FindValueRange(rows, N);
  struct Band {
    Sample lo, hi;
    bool found;
  };
  struct Scan {
    Sample* const* rows;
    int N, bands;
    Band band[kMaxBands];
  } scan{rows, N, std::min(parts.count, kMaxBands), {}};
  parts.run(
      scan.bands,
      [](int part, void* context) {
        Scan& s = *static_cast<Scan*>(context);
        if (part < 0 || part >= s.bands) return;
        const int first = BandStart(s.N, part, s.bands);
        const int last = BandStart(s.N, part + 1, s.bands);
        Band b{s.rows[0][0], s.rows[0][0], part == 0};
        for (int r = first; r < last; ++r) {
          const Sample* row = s.rows[r];
          for (int i = 0; i < s.N; ++i) {
            const Sample x = row[i];
            if (!b.found) {
              if (x == x) b = {x, x, true};
              continue;
            }
            if (x < b.lo) {
              b.lo = x;
            } else if (x > b.hi) {
              b.hi = x;
            }
          }
        }
        s.band[part] = b;
      },
      &scan);
  Sample lo = scan.band[0].lo, hi = scan.band[0].hi;
  for (int b = 1; b < scan.bands; ++b) {
    if (!scan.band[b].found) continue;
    if (scan.band[b].lo < lo) lo = scan.band[b].lo;
    if (scan.band[b].hi > hi) hi = scan.band[b].hi;
  }
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

// printf into a string of whatever length the result needs.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The detector offset dr * r0 in length units, "%21.18lf" with trailing zeros and then a
// trailing point removed: -127.75, -200.
std::string OffsetText(double dr, double r0);

// The image description: the detector interval as typed and the offset; M and the
// start angle as typed; the value range; with a window (f0_text not null) the window base
// and step as typed. Tabs between fields, newlines between lines, none at the end.
std::string Description(const char* dr_text, const std::string& offset, int M,
                        const char* t0_text, const ValueRange& range, const char* f0_text,
                        const char* df_text);

// The window of the quantisation: a sample equal to base maps to level 0, each step adds
// one level, and top is the value of the highest level.
struct Window {
  double base;
  double step;
  double top;
};

// With f0 and df given, level 0 is f0 and each level adds df; otherwise the value range
// is spread over levels 0 .. maxval.
inline Window MakeWindow(bool given, double f0, double df, const ValueRange& range,
                         std::uint16_t maxval) {
  if (given) return {f0, df, f0 + maxval * df};
  return {range.min, (range.max - range.min) / maxval, range.max};
}

// Level of one sample: the nearest level to (sample - base) / step, halves rounded up,
// clamped to 0 .. maxval. A sample that is not a number, or a window whose arithmetic
// gives no number (a step of 0 for a constant image), yields level 0.
inline std::uint16_t Level(double sample, double threshold, const Window& w,
                           std::uint16_t maxval) {
  if (sample < threshold) return 0;
  if (sample > w.top) return maxval;
  const double q = (sample - threshold) / w.step;
  if (!(q >= 0.0)) return 0;
  if (q >= maxval) return maxval;
  return static_cast<std::uint16_t>(q);
}

// Level without branches, for loops that the compiler turns into vector code: the same
// level as Level for every sample, window and maxval, the tests of Level taken in the
// same order of precedence.
inline std::uint16_t SelectLevel(double sample, double threshold, const Window& w,
                                 std::uint16_t maxval) {
  const double q = (sample - threshold) / w.step;
  const double inside = q >= 0.0 && q < maxval ? q : 0.0;
  std::uint16_t level = static_cast<std::uint16_t>(static_cast<int>(inside));
  level = q >= maxval ? maxval : level;
  level = sample > w.top ? maxval : level;
  return sample < threshold ? 0 : level;
}

#if defined(__x86_64__)
// QuantiseRows at the AVX2 level: blocks of kBlock samples are read whole before their
// levels are written, which in place is safe because a block's levels lie in the bytes
// of the block's own samples or earlier ones.
template <class Sample>
[[gnu::target("avx2")]] void QuantiseRowsAvx2(Sample* const* rows, int first, int last, int N,
                                              const Window& w, std::uint16_t maxval) {
  constexpr int kBlock = 256;
  const double threshold = w.base - w.step / 2;
  for (int r = first; r < last; ++r) {
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(rows[r]);
    for (int start = 0; start < N; start += kBlock) {
      const int n = std::min(kBlock, N - start);
      Sample samples[kBlock];
      std::uint16_t levels[kBlock];
      std::memcpy(samples, bytes + start * sizeof(Sample), n * sizeof(Sample));
      for (int i = 0; i < n; ++i) levels[i] = SelectLevel(samples[i], threshold, w, maxval);
      std::memcpy(bytes + start * sizeof(std::uint16_t), levels, n * sizeof(std::uint16_t));
    }
  }
}
#endif

// Overwrites each row in place with N unsigned 16-bit levels, level i at 16-bit
// position i. Level i lies in bytes of samples already read, so one pass suffices.
template <class Sample>
void QuantiseRows(Sample* const* rows, int first, int last, int N, const Window& w,
                  std::uint16_t maxval) {
#if defined(__x86_64__)
  if (filter::ActiveKernelLevel() != filter::KernelLevel::kPlain) {
    return QuantiseRowsAvx2(rows, first, last, N, w, maxval);
  }
#endif
  const double threshold = w.base - w.step / 2;
  for (int r = first; r < last; ++r) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(rows[r]);
    for (int i = 0; i < N; ++i) {
      Sample sample;
      std::memcpy(&sample, bytes + i * sizeof(Sample), sizeof sample);
      const std::uint16_t level = Level(sample, threshold, w, maxval);
      std::memcpy(bytes + i * sizeof level, &level, sizeof level);
    }
  }
}

template <class Sample>
void Quantise(Sample* const* rows, int N, const Window& w, std::uint16_t maxval) {
  QuantiseRows(rows, 0, N, N, w, maxval);
}

// Quantise with the rows dealt out in bands to the parts; rows are independent, so the
// result is Quantise's.
template <class Sample>
void Quantise(Sample* const* rows, int N, const Window& w, std::uint16_t maxval,
              const sif::Parts& parts) {
  if (parts.count < 2 || parts.run == nullptr) return Quantise(rows, N, w, maxval);
  struct Job {
    Sample* const* rows;
    int N, bands;
    const Window* w;
    std::uint16_t maxval;
  } job{rows, N, std::min(parts.count, kMaxBands), &w, maxval};
  parts.run(
      job.bands,
      [](int part, void* context) {
        const Job& j = *static_cast<const Job*>(context);
        if (part < 0 || part >= j.bands) return;
        QuantiseRows(j.rows, BandStart(j.N, part, j.bands), BandStart(j.N, part + 1, j.bands),
                     j.N, *j.w, j.maxval);
      },
      &job);
}

}  // namespace driver
