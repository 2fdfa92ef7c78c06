// The LZW strip coder on arbitrary byte sequences, strip after strip into one stream,
// through both of its entries (Encode for one byte, EncodeBytes for a run). Every strip
// is wrapped in a one-row TIFF image and decoded by libtiff, and decoded again by a strict
// reader here (EndOfInformation in the last byte, zero filled, a Clear before the table
// overflows); both must give back exactly the bytes coded.
//
// Input: a program of steps, each an opcode byte and its operands:
//   0: EncodeBytes of the next n bytes (n = next byte + 1)
//   1: Encode of the next byte
//   2: EncodeBytes of the next n bytes (n = next byte + 1), repeated r times
//      (r = next byte + 1): long runs that the table has seen, up to its wider codes
//   3: EncodeBytes of 1024 x (next byte % 8 + 1) pseudo-random bytes seeded by the byte
//      after it: strings the table has not seen, which fill it and force a Clear
//   4: end the strip and begin the next one
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/tiff_reader.hpp"
#include "sif/lzw.hpp"
#include "tests/sif_test_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Enough for several full tables (a Clear comes after at most 3837 new strings).
constexpr std::size_t kMaxStripBytes = std::size_t{1} << 14;
constexpr std::size_t kMaxBytes = std::size_t{1} << 15;  // over all strips

void Append16(std::string& f, std::uint32_t v) {
  f += static_cast<char>(v & 0xFF);
  f += static_cast<char>(v >> 8 & 0xFF);
}

void Append32(std::string& f, std::uint32_t v) {
  Append16(f, v & 0xFFFF);
  Append16(f, v >> 16);
}

// A little-endian TIFF of one row of `width` 8-bit samples whose only strip is `stream`.
FUZZ_CHECKER std::string OneRowTiff(const std::string& stream, std::uint32_t width) {
  std::string f = "II";
  Append16(f, 42);
  const std::uint32_t strip = 8;
  std::uint32_t ifd = strip + static_cast<std::uint32_t>(stream.size());
  ifd += ifd & 1;
  Append32(f, ifd);
  f += stream;
  f.resize(ifd, '\0');
  const std::uint32_t entries[][4] = {
      {256, 4, 1, width}, {257, 3, 1, 1},   {258, 3, 1, 8},
      {259, 3, 1, 5},     {262, 3, 1, 1},   {273, 4, 1, strip},
      {277, 3, 1, 1},     {278, 4, 1, 1},   {279, 4, 1, static_cast<std::uint32_t>(stream.size())},
  };
  Append16(f, sizeof entries / sizeof entries[0]);
  for (const auto& e : entries) {
    Append16(f, e[0]);
    Append16(f, e[1]);
    Append32(f, e[2]);
    Append32(f, e[3]);
  }
  Append32(f, 0);
  return f;
}

// TIFF LZW reader that accepts only what the coder must write: codes most significant
// bit first, widths growing when the next free code reaches 511, 1023 and 2047, no code
// the reader does not know yet, a Clear before the table would pass 4093, and
// EndOfInformation within the last byte, followed by zero bits. False otherwise.
FUZZ_CHECKER bool DecodeStrict(const std::string& stream, Bytes* out) {
  std::vector<std::uint16_t> prefix(4096);
  std::vector<std::uint8_t> last(4096), first(4096);
  for (int c = 0; c < 256; ++c) first[c] = last[c] = static_cast<std::uint8_t>(c);
  const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
  const std::uint64_t bits = stream.size() * std::uint64_t{8};
  std::uint64_t bit = 0;
  int width = 9, next = 258, prev = -1;
  Bytes string;
  for (;;) {
    if (bit + width > bits) return false;
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = code << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
    if (code == 256) {
      next = 258;
      width = 9;
      prev = -1;
      continue;
    }
    if (code == 257) break;
    if (prev < 0 ? code > 255 : code > next) return false;
    if (prev >= 0) {
      if (next >= 4094) return false;
      prefix[next] = static_cast<std::uint16_t>(prev);
      first[next] = first[prev];
      last[next] = first[code == next ? prev : code];
      ++next;
    }
    string.clear();
    for (int c = code; c >= 0; c = c < 256 ? -1 : prefix[c]) string.push_back(last[c]);
    out->insert(out->end(), string.rbegin(), string.rend());
    prev = code;
    width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
  }
  return (bit + 7) / 8 == stream.size() &&
         (bit % 8 == 0 || (p[stream.size() - 1] & ((1u << (8 - bit % 8)) - 1)) == 0);
}

FUZZ_CHECKER void CheckStrip(const std::string& stream, const Bytes& input) {
  Bytes decoded;
  FUZZ_CHECK(DecodeStrict(stream, &decoded),
             "the stream of a strip of %zu bytes is not clean LZW", input.size());
  FUZZ_CHECK(decoded == input, "a strip of %zu bytes decodes to %zu other bytes", input.size(),
             decoded.size());
  const Bytes plain = sif_test::PlainLzw(input);
  FUZZ_CHECK(stream.size() == plain.size() &&
                 std::equal(plain.begin(), plain.end(),
                            reinterpret_cast<const std::uint8_t*>(stream.data())),
             "a strip of %zu bytes is not the plain coder's stream", input.size());
  if (input.empty()) return;  // a TIFF row has at least one sample

  const fuzz::TiffImage image =
      fuzz::ReadTiff(OneRowTiff(stream, static_cast<std::uint32_t>(input.size())));
  FUZZ_CHECK(image.complaint.empty(), "libtiff: %s", image.complaint.c_str());
  FUZZ_CHECK(image.samples.size() == input.size(), "libtiff decoded %zu of %zu bytes",
             image.samples.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    FUZZ_CHECK(image.samples[i] == input[i], "libtiff: byte %zu of %zu differs", i,
               input.size());
  }
}

class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t Next() { return p_ != end_ ? *p_++ : 0; }
  Bytes Take(std::size_t n) {
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    Bytes b(p_, p_ + n);
    p_ += n;
    return b;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* stream = open_memstream(&buffer, &length);
  FUZZ_CHECK(stream != nullptr, "no memory stream");
  sif::SetOutput(stream);

  std::vector<Bytes> strips(1);
  std::vector<std::uint32_t> counts;
  std::size_t total = 0;
  sif::BeginStrip();
  Cursor in(data, size);
  while (!in.done()) {
    Bytes& strip = strips.back();
    const std::uint8_t op = in.Next() % 5;
    if (op == 4) {
      sif::EndStrip();
      counts.push_back(sif::StripBytes());
      strips.emplace_back();
      sif::BeginStrip();
      continue;
    }
    Bytes chunk;
    std::size_t repeat = 1;
    if (op == 0 || op == 2) {
      const std::size_t n = in.Next() + 1u;
      if (op == 2) repeat = in.Next() + 1u;
      chunk = in.Take(n);
    } else if (op == 1) {
      const std::uint8_t byte = in.Next();
      if (strip.size() < kMaxStripBytes && total < kMaxBytes) {
        sif::Encode(byte);
        strip.push_back(byte);
        ++total;
      }
      continue;
    } else {
      const std::size_t n = 1024 * (in.Next() % 8 + 1u);
      std::uint32_t x = 0x9E3779B9u ^ in.Next();
      for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        chunk.push_back(static_cast<std::uint8_t>(x >> 24));
      }
    }
    for (std::size_t r = 0; r < repeat && strip.size() + chunk.size() <= kMaxStripBytes &&
                            total + chunk.size() <= kMaxBytes;
         ++r) {
      sif::EncodeBytes(chunk.data(), chunk.size());
      strip.insert(strip.end(), chunk.begin(), chunk.end());
      total += chunk.size();
    }
  }
  sif::EndStrip();
  counts.push_back(sif::StripBytes());
  FUZZ_CHECK(sif::FlushOutput(), "writing to the memory stream failed");
  std::fclose(stream);
  const std::string all(buffer, length);
  std::free(buffer);

  std::size_t offset = 0;
  for (std::size_t k = 0; k < strips.size(); ++k) {
    FUZZ_CHECK(offset + counts[k] <= all.size(), "strip %zu ends past the stream", k);
    CheckStrip(all.substr(offset, counts[k]), strips[k]);
    offset += counts[k];
  }
  FUZZ_CHECK(offset == all.size(), "%zu bytes in the stream, %zu counted", all.size(), offset);
  return 0;
}
