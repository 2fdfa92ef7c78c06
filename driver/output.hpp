// The second half of a run: value range, description text, CT-value window and the
// in-place quantisation of the tomogram to unsigned levels.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace driver {

struct ValueRange {
  double min;
  double max;
};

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

// Overwrites each row in place with N unsigned 16-bit levels, level i at 16-bit
// position i. Level i lies in bytes of samples already read, so one pass suffices.
template <class Sample>
void Quantise(Sample* const* rows, int N, const Window& w, std::uint16_t maxval) {
  const double threshold = w.base - w.step / 2;
  for (int r = 0; r < N; ++r) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(rows[r]);
    for (int i = 0; i < N; ++i) {
      Sample sample;
      std::memcpy(&sample, bytes + i * sizeof(Sample), sizeof sample);
      const std::uint16_t level = Level(sample, threshold, w, maxval);
      std::memcpy(bytes + i * sizeof level, &level, sizeof level);
    }
  }
}

}  // namespace driver
