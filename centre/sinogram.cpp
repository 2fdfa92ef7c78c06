// Reading a sinogram file in the format of zarkun.
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "centre/centre.hpp"
#include "filter/spectrum.hpp"

namespace centre {
namespace {

// An optionally signed decimal integer after optional white space, as "%d" reads it;
// false without digits or beyond the range of int.
bool ScanInt(const char** cursor, int* value) {
  char* end;
  errno = 0;
  const long v = std::strtol(*cursor, &end, 10);
  // strtol also takes "0x" prefixes; "%d" stops at the x, and so does this check.
  if (end == *cursor || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  for (const char* c = *cursor; c < end; ++c) {
    if (*c == 'x' || *c == 'X') return false;
  }
  *value = static_cast<int>(v);
  *cursor = end;
  return true;
}

}  // namespace

bool ReadSinogram(const std::string& path, Sinogram* sinogram, std::string* message) {
  std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  struct stat status;
  if (in == nullptr || fstat(fileno(in), &status) != 0 || S_ISDIR(status.st_mode)) {
    if (in != nullptr && in != stdin) std::fclose(in);
    *message = "sinogram file not found.";
    return false;
  }
  const auto fail = [&](const char* text) {
    if (in != stdin) std::fclose(in);
    *message = text;
    return false;
  };
  char line[256];
  int N = 0, M = 0;
  const char* cursor = line;
  if (std::fgets(line, sizeof line, in) == nullptr || !ScanInt(&cursor, &N) ||
      !ScanInt(&cursor, &M) || N <= 0 || M <= 0) {
    return fail("bad number of sinogram data.");
  }
  std::size_t total = 0, bytes = 0;
  if (!filter::MultiplySize(static_cast<std::size_t>(N), static_cast<std::size_t>(M), &total) ||
      !filter::MultiplySize(total, sizeof(double), &bytes)) {
    return fail("memory allocation error.");
  }
  try {
    sinogram->samples.assign(total, 0.0);
  } catch (const std::bad_alloc&) {
    return fail("memory allocation error.");
  }
  if (std::fread(sinogram->samples.data(), sizeof(double), total, in) != total) {
    sinogram->samples.clear();
    return fail("sinogram data read error.");
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (double& v : sinogram->samples) {
      v = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(v)));
    }
  }
  if (in != stdin) std::fclose(in);
  sinogram->N = N;
  sinogram->M = M;
  return true;
}

}  // namespace centre
