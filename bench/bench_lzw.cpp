// LZW TIFF writing of a 4096 x 4096 16-bit tomogram: this writer against libtiff's own
// LZW encoder, with the same strip layout (8192-byte rows, one row per strip) and no
// predictor. Both write to the same directory ($TMPDIR or /tmp). BM_SifParts/K is this
// writer coding strips on K threads, as zarkun_mt does with K workers (the same file).
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sif/sif.hpp"

namespace {

constexpr int kSize = 4096;
const char* const kDescription = "0.5\t-2047.5\n1800\t0\n-0.012\t1.034";

// Ellipse of a Shepp-Logan-like phantom: centre, half axes (as fractions of the
// half-width), rotation in degrees, added attenuation.
struct Ellipse {
  double x, y, a, b, degrees, value;
};

// A smooth phantom with the noise of a reconstruction, quantised to 16 bits the way the
// driver does it (over the value range).
struct Phantom {
  std::vector<std::uint16_t> samples;
  std::vector<std::uint16_t*> rows;

  Phantom() : samples(static_cast<std::size_t>(kSize) * kSize), rows(kSize) {
    const Ellipse ellipses[] = {
        {0, 0, 0.69, 0.92, 0, 2.0},          {0, -0.0184, 0.6624, 0.874, 0, -0.98},
        {0.22, 0, 0.11, 0.31, -18, -0.02},   {-0.22, 0, 0.16, 0.41, 18, -0.02},
        {0, 0.35, 0.21, 0.25, 0, 0.01},      {0, 0.1, 0.046, 0.046, 0, 0.01},
        {0, -0.1, 0.046, 0.046, 0, 0.01},    {-0.08, -0.605, 0.046, 0.023, 0, 0.01},
        {0, -0.606, 0.023, 0.023, 0, 0.01},  {0.06, -0.605, 0.023, 0.046, 0, 0.01},
    };
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 0.001);
    std::vector<double> image(samples.size());
    double lo = 1e300, hi = -1e300;
    for (int i = 0; i < kSize; ++i) {
      for (int h = 0; h < kSize; ++h) {
        const double x = (h - (kSize - 1) / 2.0) / (kSize / 2.0);
        const double y = ((kSize - 1) / 2.0 - i) / (kSize / 2.0);
        double v = 0;
        for (const Ellipse& e : ellipses) {
          const double t = e.degrees * std::numbers::pi / 180;
          const double u = ((x - e.x) * std::cos(t) + (y - e.y) * std::sin(t)) / e.a;
          const double w = (-(x - e.x) * std::sin(t) + (y - e.y) * std::cos(t)) / e.b;
          if (u * u + w * w <= 1) v += e.value;
        }
        v += noise(rng);
        image[static_cast<std::size_t>(i) * kSize + h] = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    for (std::size_t k = 0; k < image.size(); ++k)
      samples[k] = static_cast<std::uint16_t>((image[k] - lo) / (hi - lo) * 65535 + 0.5);
    for (int i = 0; i < kSize; ++i) rows[i] = samples.data() + static_cast<std::size_t>(i) * kSize;
  }
};

const Phantom& TheImage() {
  static const Phantom phantom;
  return phantom;
}

std::string OutputPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/bench_lzw_" + std::to_string(::getpid()) +
         "_" + name + ".tif";
}

void Finish(benchmark::State& state, const std::string& path) {
  state.SetBytesProcessed(state.iterations() * std::int64_t{kSize} * kSize * 2);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}

void BM_Sif(benchmark::State& state) {
  const Phantom& im = TheImage();
  const std::string path = OutputPath("sif");
  for (auto _ : state) {
    sif::StoreImageFile(path.c_str(), kSize, kSize, 16, im.rows.data(), kDescription);
  }
  Finish(state, path);
}

// Parts on threads of their own; part 0 on the calling thread.
void OnThreads(int n, void (*task)(int, void*), void* context) {
  std::vector<std::thread> threads;
  for (int part = 1; part < n; ++part) threads.emplace_back(task, part, context);
  task(0, context);
  for (auto& t : threads) t.join();
}

void BM_SifParts(benchmark::State& state) {
  const Phantom& im = TheImage();
  const std::string path = OutputPath("sif_parts");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    sif::StoreImageFile(path.c_str(), kSize, kSize, 16, im.rows.data(), kDescription,
                        sif::Parts{count, OnThreads});
  }
  Finish(state, path);
}

void BM_Libtiff(benchmark::State& state) {
  const Phantom& im = TheImage();
  const std::string path = OutputPath("libtiff");
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) {
      state.SkipWithError("TIFFOpen failed");
      return;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, kDescription);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);  // 8192-byte rows: one row per strip
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (int k = 0; k < kSize; ++k) TIFFWriteEncodedStrip(tif, k, im.rows[k], kSize * 2);
    TIFFClose(tif);
  }
  Finish(state, path);
}

BENCHMARK(BM_Sif)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SifParts)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libtiff)->Unit(benchmark::kMillisecond);

}  // namespace
