// The sinogram reader on arbitrary bytes: the header line and the samples, read from a
// file and from standard input into rows of floats (zarkun) or into one block of doubles
// (zarkun_mt), each compared with a model of the format built on the C library.
//
// Input: one byte of options, then the bytes of the sinogram.
//   bit 0 of the options: read through standard input (else through a file opened by name)
//   bit 1: the threaded engine's contiguous doubles (else the fixed-point engine's floats,
//          each row an allocation of its own so that a row overrun is caught)
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/input.hpp"
#include "driver/zarkun.hpp"
#include "fuzz/check.hpp"
#include "fuzz/exit_seam.hpp"

namespace {

// The largest M x N whose samples are read; larger headers are checked for the header
// alone (the allocation would only measure the machine).
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 13;

struct FloatRows {
  using Sample = float;
  static constexpr bool kContiguousProjections = false;
};

struct DoubleBlock {
  using Sample = double;
  static constexpr bool kContiguousProjections = true;
};

// What the format says about the bytes: the header line is what fgets reads into 256
// bytes (up to and including the first newline, at most 255 characters); N and M are
// what strtol finds there as "%d %d" would, accepted when they fit an int and are
// positive; the samples start right after the line.
struct Model {
  bool header_ok = false;
  int N = 0, M = 0;
  std::size_t samples_at = 0;
};

bool ScanInt(const char** cursor, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(*cursor, &end, 10);
  if (end == *cursor || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  *cursor = end;
  return true;
}

Model ModelOf(const std::string& bytes) {
  Model model;
  if (bytes.empty()) return model;
  std::size_t n = 0;
  while (n < bytes.size() && n < 255) {
    if (bytes[n++] == '\n') break;
  }
  model.samples_at = n;
  const std::string line = bytes.substr(0, n);  // c_str() ends at an embedded NUL
  const char* cursor = line.c_str();
  model.header_ok = ScanInt(&cursor, &model.N) && ScanInt(&cursor, &model.M) &&
                    model.N > 0 && model.M > 0;
  return model;
}

double SampleAt(const std::string& bytes, std::size_t at) {
  return driver::LittleEndianDouble(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

// Each sample against the double at its place in the bytes, rounded to the row type.
template <class Sample>
FUZZ_CHECKER void CompareSamples(const std::vector<Sample*>& rows, const std::string& bytes,
                                 const Model& model) {
  const std::size_t N = static_cast<std::size_t>(model.N);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    for (std::size_t i = 0; i < N; ++i) {
      const Sample expected =
          static_cast<Sample>(SampleAt(bytes, model.samples_at + (j * N + i) * sizeof(double)));
      FUZZ_CHECK(std::memcmp(&rows[j][i], &expected, sizeof expected) == 0,
                 "sample %zu of projection %zu differs", i, j);
    }
  }
}

template <class Engine>
void ReadAndCompare(std::FILE* in, const std::string& bytes, const Model& model) {
  using Sample = typename Engine::Sample;
  const std::size_t N = static_cast<std::size_t>(model.N);
  const std::size_t M = static_cast<std::size_t>(model.M);
  std::vector<std::unique_ptr<Sample[]>> storage;
  std::vector<Sample*> rows(M);
  if constexpr (Engine::kContiguousProjections) {
    storage.emplace_back(new Sample[N * M]);
    for (std::size_t j = 0; j < M; ++j) rows[j] = storage[0].get() + j * N;
  } else {
    for (std::size_t j = 0; j < M; ++j) {
      storage.emplace_back(new Sample[N]);
      rows[j] = storage.back().get();
    }
  }

  const bool complete = bytes.size() - model.samples_at >= N * M * sizeof(double);
  std::string failure;
  try {
    driver::ReadSamples<Engine>(in, rows.data(), model.N, model.M);
  } catch (const fuzz::ProgramExit& exit) {
    failure = exit.message;
  }
  if (!complete) {
    FUZZ_CHECK(failure == "sinogram data read error.", "a short sinogram gave \"%s\"",
               failure.c_str());
    return;
  }
  FUZZ_CHECK(failure.empty(), "a complete sinogram gave \"%s\"", failure.c_str());
  CompareSamples(rows, bytes, model);
}

std::string InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/zarkun-fuzz-sinogram-" +
           std::to_string(getpid());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool from_stdin = (data[0] & 1) != 0;
  const bool doubles = (data[0] & 2) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string path = InputPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  std::FILE* in = from_stdin ? std::freopen(path.c_str(), "rb", stdin)
                             : std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(in != nullptr, "cannot read %s", path.c_str());

  const Model model = ModelOf(bytes);
  int N = -1, M = -1;
  const bool header_ok = driver::ReadHeader(in, &N, &M);
  FUZZ_CHECK(header_ok == model.header_ok, "header accepted: %d, expected %d", header_ok,
             model.header_ok);
  if (header_ok) {
    FUZZ_CHECK(N == model.N && M == model.M, "N, M = %d, %d; expected %d, %d", N, M, model.N,
               model.M);
    FUZZ_CHECK(std::ftell(in) == static_cast<long>(model.samples_at),
               "samples start at %ld, expected %zu", std::ftell(in), model.samples_at);
    if (static_cast<std::uint64_t>(N) * static_cast<std::uint64_t>(M) <= kMaxSamples) {
      if (doubles) {
        ReadAndCompare<DoubleBlock>(in, bytes, model);
      } else {
        ReadAndCompare<FloatRows>(in, bytes, model);
      }
    }
  }
  if (!from_stdin) std::fclose(in);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The seam must be in place: the driver's own Error would end the fuzzer here.
  try {
    Error("fuzz_sinogram_reader: the throwing Error of exit_seam.cpp is not linked in");
  } catch (const fuzz::ProgramExit&) {
  }
  InputPath();  // made before the handler is registered, so it outlives it
  std::atexit([] { std::remove(InputPath().c_str()); });
  return 0;
}
