// LZW strip coder: exact streams, code widths, full-table resets, round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sif/lzw.hpp"
#include "sif_test_support.hpp"

namespace {

using sif_test::Bytes;
using sif_test::DecodeLzw;
using sif_test::Decoded;

enum class Feed { kByteByByte, kRandomPieces };

// Codes one strip and returns its stream as written to a file.
Bytes CodeStrip(const Bytes& in, Feed feed = Feed::kByteByByte) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  sif::SetOutput(f);
  sif::BeginStrip();
  if (feed == Feed::kByteByByte) {
    for (std::uint8_t b : in) sif::Encode(b);
  } else {
    std::mt19937 rng(7);
    std::size_t at = 0;
    while (at < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - at, rng() % 20000);
      sif::EncodeBytes(in.data() + at, n);
      at += n;
    }
  }
  sif::EndStrip();
  EXPECT_TRUE(sif::FlushOutput());
  Bytes out(static_cast<std::size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  sif::SetOutput(nullptr);
  EXPECT_EQ(out.size(), sif::StripBytes());
  return out;
}

Bytes Iota(int n) {
  Bytes b(static_cast<std::size_t>(n));
  std::iota(b.begin(), b.end(), 0);
  return b;
}

struct Golden {
  const char* name;
  Bytes input;
  Bytes stream;
};

TEST(LzwCoder, ShortStreamsAreExact) {
  const std::vector<Golden> cases = {
      {"empty", {}, {0x80, 0x40, 0x40}},
      {"single 0", {0}, {0x80, 0x00, 0x20, 0x20}},
      {"0 0, pair in slot 0", {0, 0}, {0x80, 0x00, 0x00, 0x10, 0x10}},
      {"0 1 2 3", {0, 1, 2, 3}, {0x80, 0x00, 0x00, 0x20, 0x20, 0x1C, 0x04}},
      {"abc", {'a', 'b', 'c'}, {0x80, 0x18, 0x4C, 0x46, 0x38, 0x08}},
      {"ten 7s", Bytes(10, 7), {0x80, 0x01, 0xE0, 0x50, 0x38, 0x24, 0x04}},
      {"single 255", {255}, {0x80, 0x3F, 0xE0, 0x20}},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeStrip(c.input), c.stream);
    const Decoded d = DecodeLzw(c.stream);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.data, c.input);
  }
  // Runs of 1, 2, 3 and 4 bytes are the codes 7, 258, 259, 260.
  const Decoded run = DecodeLzw(CodeStrip(Bytes(10, 7)));
  std::vector<int> codes;
  for (const auto& code : run.codes) codes.push_back(code.value);
  EXPECT_EQ(codes, (std::vector<int>{256, 7, 258, 259, 260, 257}));
}

// The coder finds the same longest matches as the plain one, whatever the statistics of
// the data: every stream is the reference stream byte for byte.
TEST(LzwCoder, StreamsEqualThePlainCoder) {
  std::mt19937 rng(99);
  auto random_bytes = [&](std::size_t n, int alphabet) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
    return b;
  };
  // Samples of a noisy reconstruction quantised to 16 bits (low byte first) or 8 bits.
  auto noisy_image = [&](std::size_t samples, int bits, double noise) {
    Bytes b;
    std::normal_distribution<double> gauss(0.0, noise);
    for (std::size_t i = 0; i < samples; ++i) {
      const double v = 0.5 + 0.3 * std::sin(static_cast<double>(i) * 3e-3) + gauss(rng);
      const double top = bits == 16 ? 65535 : 255;
      const auto q = static_cast<std::uint16_t>(std::clamp(v, 0.0, 1.0) * top + 0.5);
      b.push_back(static_cast<std::uint8_t>(q));
      if (bits == 16) b.push_back(static_cast<std::uint8_t>(q >> 8));
    }
    return b;
  };
  Bytes runs;
  while (runs.size() < 60000) runs.insert(runs.end(), 1 + rng() % 700, static_cast<std::uint8_t>(rng() % 3));
  // Noise between regions of one repeated byte or byte pair, in either order, of
  // lengths around the shortest that the coder treats as a region, again and again with
  // the same few patterns so that the table already holds their strings.
  Bytes regions;
  while (regions.size() < 200000) {
    for (std::uint32_t n = rng() % 40; n > 0; --n) regions.push_back(static_cast<std::uint8_t>(rng()));
    const std::uint8_t pair[2] = {static_cast<std::uint8_t>(rng() % 3), static_cast<std::uint8_t>(rng() % 3)};
    const std::size_t length = rng() % 2 == 0 ? 50 + rng() % 40 : rng() % 3000;
    for (std::size_t i = 0; i < length; ++i) regions.push_back(pair[i % 2]);
  }
  Bytes pattern;  // a constant 16-bit sample and a repeated short pattern
  for (int i = 0; i < 20000; ++i) pattern.insert(pattern.end(), {0x34, 0x12});
  for (int i = 0; i < 20000; ++i) pattern.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));

  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"empty", {}},
      {"one byte 0", {0}},
      {"one byte 255", {255}},
      {"pair 0 0", {0, 0}},
      {"random bytes, resets", random_bytes(50000, 256)},
      {"two symbols", random_bytes(50000, 2)},
      {"sixteen symbols", random_bytes(50000, 16)},
      {"runs", runs},
      {"one long run", Bytes(100000, 0)},
      {"patterns", pattern},
      {"noise and repeating regions", regions},
      {"noisy 16-bit image, resets", noisy_image(40000, 16, 0.01)},
      {"noisy 8-bit image", noisy_image(40000, 8, 0.01)},
      {"smooth 16-bit image", noisy_image(40000, 16, 1e-5)},
      {"no repeated pair, table full at the end", sif_test::NoRepeatedPairs(3837)},
      {"no repeated pair, one reset", sif_test::NoRepeatedPairs(3838)},
      {"no repeated pair, many resets", sif_test::NoRepeatedPairs(65536)},
  };
  for (const auto& [name, in] : inputs) {
    SCOPED_TRACE(name);
    const Bytes expected = sif_test::PlainLzw(in);
    EXPECT_TRUE(CodeStrip(in, Feed::kRandomPieces) == expected);
    if (in.size() <= 4) {
      EXPECT_TRUE(CodeStrip(in) == expected);
    }
  }
}

// Many strips in a row on one coder, of the lengths the writer uses (8192 bytes and
// shorter) and of one byte: each equals the plain coder's stream, whatever the strips
// before it left in the table.
TEST(LzwCoder, ConsecutiveStripsEqualThePlainCoder) {
  std::mt19937 rng(5);
  std::vector<Bytes> strips;
  for (int k = 0; k < 40; ++k) {
    const std::size_t n = k % 5 == 4 ? 1 : k % 3 == 0 ? 8192 : 1 + rng() % 9000;
    Bytes b(n);
    const int alphabet = 1 << (1 + k % 8);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
    strips.push_back(b);
  }
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  sif::SetOutput(f);
  Bytes expected;
  for (const Bytes& strip : strips) {
    sif::BeginStrip();
    sif::EncodeBytes(strip.data(), strip.size());
    sif::EndStrip();
    const Bytes one = sif_test::PlainLzw(strip);
    ASSERT_EQ(sif::StripBytes(), one.size());
    expected.insert(expected.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(sif::FlushOutput());
  Bytes all(static_cast<std::size_t>(std::ftell(f)));
  std::rewind(f);
  ASSERT_EQ(std::fread(all.data(), 1, all.size(), f), all.size());
  std::fclose(f);
  sif::SetOutput(nullptr);
  EXPECT_TRUE(all == expected);
}

// The width grows one code before the table needs it, and EndStrip counts the entry that
// the reader makes for the last data code.
TEST(LzwCoder, WidthGrowsAtTheTiffPoint) {
  struct Case {
    int n;
    std::size_t stream_bytes;
    int last_data_width;
    int end_width;
  };
  for (const Case c : {Case{253, 287, 9, 9}, Case{254, 289, 9, 10}, Case{255, 290, 10, 10}}) {
    SCOPED_TRACE(c.n);
    const Bytes in = Iota(c.n);
    const Bytes stream = CodeStrip(in);
    EXPECT_EQ(stream.size(), c.stream_bytes);
    const Decoded d = DecodeLzw(stream);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.data, in);
    ASSERT_EQ(d.codes.size(), static_cast<std::size_t>(c.n) + 2);
    for (std::size_t i = 0; i + 2 < d.codes.size(); ++i) ASSERT_EQ(d.codes[i].width, 9) << i;
    EXPECT_EQ(d.codes[c.n].width, c.last_data_width);
    EXPECT_EQ(d.codes.back().value, 257);
    EXPECT_EQ(d.codes.back().width, c.end_width);
  }
}

// Every byte after the first adds an entry, so the table fills at a known code: counting
// the Clear as code 0, 10, 11 and 12 bits start at codes 255, 767 and 1791, and code 3837
// (the first after 4093 was entered) is followed by a 12-bit Clear.
TEST(LzwCoder, FullTableIsClearedAfterTheNextCode) {
  const Bytes full = sif_test::NoRepeatedPairs(3838);
  ASSERT_EQ(full.size(), 3838u);

  auto width_changes = [](const Decoded& d) {
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < d.codes.size(); ++i)
      if (d.codes[i].width != d.codes[i - 1].width) at.push_back(i);
    return at;
  };

  {
    SCOPED_TRACE("3837 bytes: the strip ends with every code in use");
    const Bytes in(full.begin(), full.end() - 1);
    const Decoded d = DecodeLzw(CodeStrip(in));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.data, in);
    ASSERT_EQ(d.codes.size(), 3839u);
    EXPECT_EQ(width_changes(d), (std::vector<std::size_t>{255, 767, 1791}));
    EXPECT_EQ(d.codes[3837].width, 12);
    EXPECT_EQ(d.codes[3838].value, 257);
    EXPECT_EQ(d.codes[3838].width, 12);
    for (std::size_t i = 1; i < 3838; ++i) ASSERT_LT(d.codes[i].value, 256) << i;
  }
  {
    SCOPED_TRACE("3838 bytes: one more byte clears the table");
    const Decoded d = DecodeLzw(CodeStrip(full));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.data, full);
    ASSERT_EQ(d.codes.size(), 3841u);
    EXPECT_EQ(width_changes(d), (std::vector<std::size_t>{255, 767, 1791, 3839}));
    EXPECT_EQ(d.codes[3837].value, full[3836]);
    EXPECT_EQ(d.codes[3838].value, 256);
    EXPECT_EQ(d.codes[3838].width, 12);
    EXPECT_EQ(d.codes[3839].value, full[3837]);
    EXPECT_EQ(d.codes[3839].width, 9);
    EXPECT_EQ(d.codes[3840].value, 257);
    EXPECT_EQ(d.codes[3840].width, 9);
  }
}

// Larger inputs of different statistics, fed byte by byte and in pieces of random size
// (so that the coder's state crosses piece boundaries), decode to the input and give the
// same stream either way.
TEST(LzwCoder, RoundTripsWhateverThePieces) {
  std::mt19937 rng(12345);
  auto random_bytes = [&](std::size_t n, int alphabet) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
    return b;
  };
  Bytes runs;
  while (runs.size() < 150000) runs.insert(runs.end(), rng() % 3000, static_cast<std::uint8_t>(rng()));
  Bytes smooth(120000);  // slowly varying 16-bit samples, low byte first
  for (std::size_t i = 0; i + 1 < smooth.size(); i += 2) {
    const auto v = static_cast<std::uint16_t>(20000 + 8000 * std::sin(i * 1e-4) + rng() % 16);
    smooth[i] = static_cast<std::uint8_t>(v);
    smooth[i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"random bytes", random_bytes(100000, 256)},
      {"four symbols", random_bytes(200000, 4)},
      {"one long run", Bytes(300000, 0)},
      {"runs", runs},
      {"smooth 16-bit", smooth},
      {"no repeated pair, many resets", sif_test::NoRepeatedPairs(65536)},
  };
  for (const auto& [name, in] : inputs) {
    SCOPED_TRACE(name);
    const Bytes stream = CodeStrip(in);
    const Decoded d = DecodeLzw(stream);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.data == in);
    EXPECT_TRUE(CodeStrip(in, Feed::kRandomPieces) == stream);
  }
}

// A strip starts from the same state whatever the previous strip left behind.
TEST(LzwCoder, StripsAreIndependent) {
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes expected = CodeStrip(abc);
  for (const std::size_t before : {1, 2, 3837, 3838, 70000}) {
    SCOPED_TRACE(before);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    sif::SetOutput(f);
    sif::BeginStrip();
    const Bytes first = sif_test::NoRepeatedPairs(before);
    sif::EncodeBytes(first.data(), first.size());
    sif::EndStrip();
    const std::uint32_t first_bytes = sif::StripBytes();
    sif::BeginStrip();
    for (std::uint8_t b : abc) sif::Encode(b);
    sif::EndStrip();
    ASSERT_TRUE(sif::FlushOutput());
    Bytes all(first_bytes + sif::StripBytes());
    ASSERT_EQ(static_cast<std::size_t>(std::ftell(f)), all.size());
    std::rewind(f);
    ASSERT_EQ(std::fread(all.data(), 1, all.size(), f), all.size());
    std::fclose(f);
    sif::SetOutput(nullptr);
    EXPECT_EQ(Bytes(all.begin() + first_bytes, all.end()), expected);
    EXPECT_EQ(DecodeLzw(Bytes(all.begin(), all.begin() + first_bytes)).data, first);
  }
}

}  // namespace
