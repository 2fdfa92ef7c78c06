#include "scan/sinogram.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/replace.hpp"
#include "scan/frames.hpp"

namespace scan {

namespace {

// Writes all of bytes, resuming after interrupted or partial writes.
bool WriteAll(int fd, const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = write(fd, p, bytes > (1u << 30) ? (1u << 30) : bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string TemporaryName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, start) + "." + path.substr(start) + "." + std::to_string(getpid()) +
         ".part";
}

bool WriteSinogramTo(int fd, std::int64_t N, std::int64_t M, const double* samples) {
  const std::string header = std::to_string(N) + " " + std::to_string(M) + "\n";
  if (!WriteAll(fd, header.data(), header.size())) return false;
  const std::size_t count = static_cast<std::size_t>(N) * static_cast<std::size_t>(M);
  if constexpr (std::endian::native == std::endian::little) {
    return WriteAll(fd, samples, count * sizeof(double));
  } else {
    std::vector<std::uint64_t> block;
    for (std::size_t i = 0; i < count; i += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, count - i);
      block.resize(n);
      for (std::size_t k = 0; k < n; ++k) {
        block[k] = __builtin_bswap64(std::bit_cast<std::uint64_t>(samples[i + k]));
      }
      if (!WriteAll(fd, block.data(), n * 8)) return false;
    }
    return true;
  }
}

void WriteSinogram(const std::string& path, std::int64_t N, std::int64_t M,
                   const double* samples) {
  platform::Replacement replacement;
  std::FILE* const stream = platform::BeginReplace(path.c_str(), &replacement);
  if (stream == nullptr) {
    throw Error(path + ": cannot create the sinogram (" + std::strerror(errno) + ")");
  }
  // The samples go straight to the descriptor; the stream's buffer stays empty.
  if (!WriteSinogramTo(fileno(stream), N, M, samples)) {
    const int error = errno;
    platform::AbandonReplace(stream, &replacement);
    throw Error(path + ": cannot write the sinogram (" +
                (error ? std::strerror(error) : "write failed") + ")");
  }
  if (!platform::CommitReplace(stream, &replacement)) {
    throw Error(path + ": cannot write the sinogram (" + std::strerror(errno) + ")");
  }
}

}  // namespace scan
