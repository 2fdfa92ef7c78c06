// Independent readers and a plain coder for the TIFF writer's tests (and its fuzzer): a
// TIFF LZW decoder that also reports every code with the width it was read at, a greedy
// LZW coder of one strip, a little-endian IFD parser, and input in which no byte pair
// repeats.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace sif_test {

using Bytes = std::vector<std::uint8_t>;

struct Code {
  int value;
  int width;
};

struct Decoded {
  Bytes data;               // decoded bytes
  std::vector<Code> codes;  // every code read, Clear and EndOfInformation included
  bool ok = false;          // ended with EndOfInformation in the last byte, zero filled
};

// TIFF LZW reader: codes most significant bit first; no table entry for the first code
// after a Clear; the width grows when the next free code reaches 511, 1023 and 2047.
inline Decoded DecodeLzw(const std::uint8_t* p, std::size_t n) {
  Decoded d;
  std::vector<Bytes> table(4096);
  for (int i = 0; i < 256; ++i) table[i] = Bytes{static_cast<std::uint8_t>(i)};
  std::size_t bit = 0;
  int width = 9;
  int next = 258;
  int prev = -1;
  for (;;) {
    if (bit + width > n * 8) return d;  // ran out before EndOfInformation
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = (code << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1);
    d.codes.push_back({code, width});
    if (code == 256) {
      next = 258;
      width = 9;
      prev = -1;
      continue;
    }
    if (code == 257) break;
    Bytes entry;
    if (prev < 0) {
      if (code > 255) return d;
      entry = table[code];
    } else {
      if (code < next) {
        entry = table[code];
      } else if (code == next) {
        entry = table[prev];
        entry.push_back(table[prev][0]);
      } else {
        return d;  // a code the reader does not know yet
      }
      if (next >= 4094) return d;  // the writer must have sent a Clear
      table[next] = table[prev];
      table[next].push_back(entry[0]);
      ++next;
    }
    d.data.insert(d.data.end(), entry.begin(), entry.end());
    prev = code;
    width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
  }
  const bool last_byte = (bit + 7) / 8 == n;
  const bool zero_fill = bit % 8 == 0 || (p[n - 1] & ((1u << (8 - bit % 8)) - 1)) == 0;
  d.ok = last_byte && zero_fill;
  return d;
}

inline Decoded DecodeLzw(const Bytes& b) { return DecodeLzw(b.data(), b.size()); }

// A plain coder of one strip to compare the writer's coder with: greedy longest match
// through an ordered map of (prefix code, byte) pairs, codes written most significant bit
// first, the width one bit wider once the next code reaches 512, 1024 and 2048, and a Clear
// after the data code that finds codes 258 .. 4093 all in use.
inline Bytes PlainLzw(const Bytes& in) {
  Bytes out;
  std::uint64_t bits = 0;
  int pending = 0;
  auto put = [&](int code, int width) {
    bits = (bits << width) | static_cast<std::uint64_t>(code);
    pending += width;
    while (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> pending));
    }
  };
  auto width_for = [](int next) { return next < 512 ? 9 : next < 1024 ? 10 : next < 2048 ? 11 : 12; };
  std::map<std::pair<int, int>, int> table;
  int next = 258;
  put(256, 9);
  if (!in.empty()) {
    int head = in[0];
    for (std::size_t i = 1; i < in.size(); ++i) {
      const auto found = table.find({head, in[i]});
      if (found != table.end()) {
        head = found->second;
        continue;
      }
      put(head, width_for(next));
      if (next == 4094) {
        put(256, 12);
        table.clear();
        next = 258;
      } else {
        table[{head, in[i]}] = next++;
      }
      head = in[i];
    }
    put(head, width_for(next));
    ++next;
  }
  put(257, width_for(next));
  if (pending > 0) out.push_back(static_cast<std::uint8_t>(bits << (8 - pending)));
  return out;
}

// Prefix of a de Bruijn sequence of order 2 over all byte values, in which no byte pair
// occurs twice: the Lyndon words of length 1 and 2 in lexicographic order,
// 0, 0 1, 0 2, ..., 0 255, 1, 1 2, ..., 254, 254 255, 255.
inline Bytes NoRepeatedPairs(std::size_t n) {
  Bytes s;
  for (int a = 0; a < 256 && s.size() < n; ++a) {
    s.push_back(static_cast<std::uint8_t>(a));
    for (int b = a + 1; b < 256; ++b) {
      s.push_back(static_cast<std::uint8_t>(a));
      s.push_back(static_cast<std::uint8_t>(b));
    }
  }
  s.resize(std::min(s.size(), n));
  return s;
}

inline std::uint32_t Le16(const Bytes& f, std::size_t at) { return f.at(at) | f.at(at + 1) << 8; }
inline std::uint32_t Le32(const Bytes& f, std::size_t at) {
  return Le16(f, at) | Le16(f, at + 2) << 16;
}

struct Entry {
  std::uint32_t tag, type, count, value;  // value: the 4-byte field, little-endian
  std::size_t field;                      // file offset of the value field
};

// Entries of the first IFD; next receives the offset of the next IFD.
inline std::vector<Entry> ParseIfd(const Bytes& f, std::uint32_t* ifd_offset,
                                   std::uint32_t* next) {
  const std::uint32_t at = Le32(f, 4);
  *ifd_offset = at;
  std::vector<Entry> entries;
  const std::uint32_t n = Le16(f, at);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t e = at + 2 + 12 * i;
    entries.push_back({Le16(f, e), Le16(f, e + 2), Le32(f, e + 4), Le32(f, e + 8), e + 8});
  }
  *next = Le32(f, at + 2 + 12 * n);
  return entries;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sif_test
