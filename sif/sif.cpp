// TIFF writer: LZW strip coder and file layout.
//
// The file is written in one forward pass (header with a placeholder IFD offset,
// description, strips, strip arrays, IFD) through the module's output buffer; at the end
// one seek back patches the IFD offset into the header. A regular file is written under a
// temporary name and renamed over the target once complete (platform/replace.hpp). Every
// write, the seek, the flush and the close are checked; a failure removes the temporary
// file, leaves the target as it was and ends the process.
#include "sif/sif.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/replace.hpp"
#include "sif/lzw.hpp"

namespace sif {

namespace {

// ---------------------------------------------------------------------------------------
// Coder state. LZWstr is an open-addressed table of the strings entered since the last
// Clear: an entry holds (prefix code + 1) in bits 31..20, the appended byte in 19..12 and
// the code of the new string in 11..0, so that no entry is 0, the empty slot. A pair's
// probe sequence starts at its home slot, (8 * prefix + kByteHash[byte]) mod 8192, and
// goes up one slot at a time without wrapping round; at most 3837 strings are entered
// before the table is cleared, so no sequence passes slot kSlots + 3836 and the table
// needs kProbeReach slots. Its last slot is a scratch slot that the coder writes when it
// has nothing to enter, and never reads.

constexpr std::uint32_t kNoString = 4096;  // LZWhead before the strip's first byte
constexpr std::uint32_t kClear = 256;
constexpr std::uint32_t kEndOfInformation = 257;
constexpr std::uint32_t kFirstCode = 258;
constexpr std::uint32_t kTableFull = 4094;  // codes 258 .. 4093 in use
constexpr std::uint32_t kSlots = 8192;      // home slots
constexpr std::uint32_t kProbeReach = kSlots + 3840;
constexpr std::uint32_t kScratch = kProbeReach;

// A fixed pseudo-random 13-bit value per byte: with it the home slots of the pairs of one
// prefix scatter over the table, and computing a home slot from the prefix takes one
// shift-and-add and a mask.
constexpr auto kByteHash = [] {
  std::array<std::uint16_t, 256> hash{};
  std::uint32_t state = 12345;
  for (auto& h : hash) {
    state = state * 1103515245u + 12345u;
    h = static_cast<std::uint16_t>((state >> 8) & (kSlots - 1));
  }
  return hash;
}();

// Each thread that codes strips has a coder of its own (strips are independent: every
// strip starts with an empty table). LZWroof is the next code at which something
// happens: the width grows (512, 1024, 2048) or the table is full (kTableFull + 1).
// LZWreach is one past the highest slot that may be in use.
thread_local std::uint32_t LZWhead;
thread_local std::uint32_t LZWcode;
thread_local std::uint32_t LZWroof;
thread_local std::uint32_t LZWlen;
thread_local std::uint32_t LZWstr[kProbeReach + 1];
thread_local std::uint32_t LZWreach;
thread_local std::uint64_t LZWgeneration;  // tables cleared so far (never wraps round)
thread_local std::uint32_t LZWbuf;
thread_local std::uint32_t LZWnum;
thread_local std::uint32_t bytes;
std::FILE* file;

// Where coded bytes go: `data` holds `length` bytes of `capacity`, plus 8 bytes of
// slack for PutCode. The file sink is the output buffer in front of file (the stream
// itself is unbuffered) and is emptied into it when full. A part sink is a block in
// memory sized for the strips it receives, so it never fills; if it did, `overflow`
// is set and the file is not stored.
struct Sink {
  unsigned char* data;
  std::size_t length;
  std::size_t capacity;
  bool overflow;
};

// EncodeBytes works in pieces of at most kPiece input bytes and makes room for
// kPieceRoom output bytes before each: a piece of n bytes yields at most n data codes
// and n / 3837 + 1 Clear codes of 12 bits, plus at most 7 pending bits, which is below
// 2 n + 8 bytes.
constexpr std::size_t kOutSize = std::size_t{1} << 18;
constexpr std::size_t kPiece = 8192;
constexpr std::size_t kPieceRoom = 2 * kPiece + 8;

// Uncompressed bytes that a part codes in one round of StoreImageFile with parts, and
// the most parts it uses.
constexpr std::uint64_t kPartBytes = std::uint64_t{1} << 17;
constexpr int kMaxParts = 16;
unsigned char out[kOutSize + 8];
Sink file_sink = {out, 0, kOutSize, false};
thread_local Sink* sink = &file_sink;  // the calling thread's destination
bool broken;                           // a write to file has failed

void Flush() {
  if (sink != &file_sink) {
    sink->overflow = true;  // cannot happen: a part's block holds its strips' worst case
    sink->length = 0;
    return;
  }
  const std::size_t n = file_sink.length;
  if (n != 0 && !broken && std::fwrite(out, 1, n, file) != n) broken = true;
  file_sink.length = 0;
}

void Reserve(std::size_t n) {
  if (sink->capacity - sink->length < n) Flush();
}

// Appends one code of width len to the bit accumulator and moves the complete bytes to
// op. At most 7 bits are pending before and 7 + 12 = 19 after the shift, so one or two
// bytes are completed. Without branching, the pending bits are stored as 8 bytes, most
// significant first, and op advances past the complete ones; the bytes beyond are
// rewritten by the next code (out has 8 bytes of slack for this). Bits of buf above the
// pending ones are shifted out unseen.
inline void PutCode(std::uint32_t code, std::uint32_t len, std::uint64_t& buf,
                    std::uint32_t& num, unsigned char*& op) {
  buf = (buf << len) | code;
  num += len;
  std::uint64_t top = buf << (64 - num);
  if constexpr (std::endian::native == std::endian::little) top = __builtin_bswap64(top);
  std::memcpy(op, &top, 8);
  op += num >> 3;
  num &= 7;
}

// The coder's state while it codes a piece, in locals of its own: the loop must not touch
// thread-local storage, whose address costs a call in position-independent code.
struct Coder {
  std::uint32_t head, code, roof, len, reach;
  std::uint64_t generation;
  std::uint64_t buf;
  std::uint32_t num;
};

void ClearTable(std::uint32_t* table, std::uint32_t& reach, std::uint64_t& generation) {
  std::fill_n(table, reach, 0u);
  reach = kSlots + 1;  // the first two probes reach slot kSlots
  ++generation;
}

// Codes p .. end-1 into op and returns the end of the coded bytes.
//
// The loop has no branch that depends on whether a pair is in the table: each byte looks
// at the first two slots of the pair's probe sequence, selects the new head from what it
// finds, emits a code of width len or 0, and enters the pair in the first empty slot or in
// the scratch slot. Only a probe sequence longer than two slots, a change of width and a
// full table take a branch, and those are rare.
//
// Kept out of line and out of interprocedural constant propagation: g++ would otherwise
// specialise it for its one caller with the table's thread-local address folded in, and
// compute that address by a call inside the loop.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noipa]]
#endif
unsigned char* CodeBytes(std::uint32_t* const table, Coder& state, const unsigned char* p,
                         const unsigned char* const end, unsigned char* op) {
  std::uint32_t head = state.head;
  std::uint32_t code = state.code;
  std::uint32_t roof = state.roof;
  std::uint32_t len = state.len;
  std::uint32_t reach = state.reach;
  std::uint64_t generation = state.generation;
  std::uint64_t buf = state.buf;
  std::uint32_t num = state.num;
  for (; p != end; ++p) {
    const std::uint32_t c = *p;
    const std::uint32_t key = ((head + 1) << 20) | (c << 12);  // head <= 4093
    const std::uint32_t h = (head * 8 + kByteHash[c]) & (kSlots - 1);
    const std::uint32_t e0 = table[h];
    const std::uint32_t e1 = table[h + 1];
    // An entry of this pair gives its code here, an empty slot or another pair's entry
    // a value of at least 4096.
    const std::uint32_t x0 = e0 ^ key;
    const std::uint32_t x1 = e1 ^ key;
    std::uint32_t next = x1 < 4096 ? x1 : c;
    next = x0 < 4096 ? x0 : next;
    std::uint32_t slot = h + (e0 != 0);
    if ((std::min(e0, e1) != 0) & (next < 256)) [[unlikely]] {
      // Both slots hold other pairs: go on up the sequence to this pair or a free slot.
      slot = h + 2;
      std::uint32_t e = table[slot];
      while (e != 0 && (e ^ key) >= 4096) e = table[++slot];
      if (e != 0) next = e ^ key;
      reach = std::max(reach, slot + 1);
    }
    // A byte after a string that is not in the table: the string's code goes out and the
    // pair is entered (in the scratch slot when it was found).
    const std::uint32_t miss = next < 256;
    const std::uint32_t width = len & (0u - miss);
    buf = (buf << width) | (head & (0u - miss));
    num += width;
    std::uint64_t top = buf << (63 - num) << 1;
    if constexpr (std::endian::native == std::endian::little) top = __builtin_bswap64(top);
    std::memcpy(op, &top, 8);
    op += num >> 3;
    num &= 7;
    table[miss != 0 ? slot : kScratch] = key | code;
    code += miss;
    head = next;
    if (code == roof) [[unlikely]] {
      if (code == kTableFull + 1) {
        // The last code was entered: Clear follows it at the full width.
        PutCode(kClear, len, buf, num, op);
        ClearTable(table, reach, generation);
        len = 9;
        code = kFirstCode;
        roof = 512;
      } else {
        ++len;
        roof = roof == 2048 ? kTableFull + 1 : roof << 1;
      }
    }
  }
  state = {head, code, roof, len, reach, generation, buf, num};
  return op;
}

// ---------------------------------------------------------------------------------------
// Repeating regions. A run of one byte, or of one 16-bit sample (a byte pair repeated),
// makes the coder build strings of the repeated pattern one byte longer each time: the
// table holds, for each of the two bytes x, y of the pattern, the strings x, xy, xyx, ...
// up to some length, and every one of them was entered after the one a byte shorter. The
// coder remembers their codes in LZWrun; inside the region, where the next bytes are known
// to follow the pattern, the longest match is then found without a lookup per byte: the
// string grows to the longest one remembered, and only beyond it is the table asked
// whether the next longer string is there (hit: remember it; miss: enter it). The memory
// is valid for one table (generation) and one pattern.

constexpr std::ptrdiff_t kMinRun = 64;  // shorter regions go through CodeBytes
constexpr std::uint32_t kMaxChain = 4096;

struct RunStrings {
  std::uint64_t generation;  // of the table the codes are in
  bool valid;
  unsigned char x, y;         // the pattern's bytes, x <= y
  std::uint32_t known[2];     // strings remembered from x (0) and from y (1)
  std::uint16_t code[2][kMaxChain];  // code[k][j - 1]: the string of length j
};
thread_local RunStrings LZWrun;

// The first region of p .. end-1, at least kMinRun bytes long, in which every byte equals
// the byte two before it; end when there is none. *region_end receives its end.
//
// The search compares eight bytes with the eight two before them, eight bytes apart: a
// region of kMinRun bytes holds such a block wherever it lies, and noise almost never.
const unsigned char* FindRegion(const unsigned char* p, const unsigned char* end,
                                const unsigned char** region_end) {
  *region_end = end;
  if (end - p < kMinRun) return end;
  const auto repeats = [](const unsigned char* q) {
    std::uint64_t a, b;
    std::memcpy(&a, q, 8);
    std::memcpy(&b, q - 2, 8);
    return a == b;
  };
  for (const unsigned char* q = p + 2; end - q >= 8;) {
    if (!repeats(q)) {
      q += 8;
      continue;
    }
    // Back from q to the first byte that differs from the one two before it (or to p + 1):
    // that byte and the one before it begin the region.
    const unsigned char* first = q - 1;
    while (first >= p + 2 && *first == first[-2]) --first;
    const unsigned char* const start = first - 1;
    const unsigned char* stop = q + 8;
    while (end - stop >= 8 && repeats(stop)) stop += 8;
    while (stop != end && *stop == stop[-2]) ++stop;
    if (stop - start >= kMinRun) {
      *region_end = stop;
      return start;
    }
    q = stop;
  }
  return end;
}

// The pair (head, c): its code, or 0 with *slot the free slot where it goes.
std::uint32_t FindPair(const std::uint32_t* table, std::uint32_t head, std::uint32_t c,
                       std::uint32_t* slot) {
  const std::uint32_t key = ((head + 1) << 20) | (c << 12);
  for (std::uint32_t h = (head * 8 + kByteHash[c]) & (kSlots - 1);; ++h) {
    const std::uint32_t e = table[h];
    if (e == 0) {
      *slot = h;
      return 0;
    }
    if ((e ^ key) < 4096) return e ^ key;
  }
}

// A miss of CodeBytes: head goes out, the pair (head, c) is entered in slot, the width
// grows or the table is cleared as there. Returns the code given to the pair, or 0 when
// the table was cleared after it.
std::uint32_t EnterPair(std::uint32_t* table, Coder& s, std::uint32_t c, std::uint32_t slot,
                        unsigned char*& op) {
  PutCode(s.head, s.len, s.buf, s.num, op);
  table[slot] = (((s.head + 1) << 20) | (c << 12)) | s.code;
  s.reach = std::max(s.reach, slot + 1);
  const std::uint32_t entered = s.code++;
  if (s.code == s.roof) {
    if (s.code == kTableFull + 1) {
      PutCode(kClear, s.len, s.buf, s.num, op);
      ClearTable(table, s.reach, s.generation);
      s.len = 9;
      s.code = kFirstCode;
      s.roof = 512;
      return 0;
    }
    ++s.len;
    s.roof = s.roof == 2048 ? kTableFull + 1 : s.roof << 1;
  }
  return entered;
}

// Starts the memory afresh: only the two strings of one byte are known.
void Forget(RunStrings& run, std::uint64_t generation, unsigned char x, unsigned char y) {
  run.generation = generation;
  run.valid = true;
  run.x = x;
  run.y = y;
  run.known[0] = run.known[1] = 1;
  run.code[0][0] = x;
  run.code[1][0] = y;
}

// Codes the region p .. end-1 (every byte equal to the one two before it) as CodeBytes
// would, and returns the end of the coded bytes.
unsigned char* CodeRegion(std::uint32_t* const table, Coder& s, RunStrings& run,
                          const unsigned char* p, const unsigned char* const end,
                          unsigned char* op) {
  // Until the first miss the string may have begun before the region.
  while (p != end) {
    std::uint32_t slot = 0;
    const std::uint32_t c = *p++;
    if (const std::uint32_t found = FindPair(table, s.head, c, &slot)) {
      s.head = found;
      continue;
    }
    EnterPair(table, s, c, slot, op);
    s.head = c;
    break;
  }
  if (p == end) return op;
  const unsigned char x = std::min(p[-1], *p), y = std::max(p[-1], *p);
  if (!run.valid || run.generation != s.generation || run.x != x || run.y != y) {
    Forget(run, s.generation, x, y);
  }
  // s.head is the string of p[-1] alone, the first of chain k.
  std::uint32_t k = p[-1] == x ? 0 : 1;
  std::uint32_t j = 1;  // length of s.head
  while (p != end) {
    if (j < run.known[k]) {
      const auto step = static_cast<std::uint32_t>(
          std::min<std::ptrdiff_t>(run.known[k] - j, end - p));
      j += step;
      p += step;
      s.head = run.code[k][j - 1];
      continue;
    }
    std::uint32_t slot = 0;
    const std::uint32_t c = *p++;
    if (const std::uint32_t found = FindPair(table, s.head, c, &slot)) {
      s.head = found;
      run.code[k][j++] = static_cast<std::uint16_t>(found);
      run.known[k] = j;
      continue;
    }
    const std::uint32_t entered = EnterPair(table, s, c, slot, op);
    if (entered != 0) {
      run.code[k][j] = static_cast<std::uint16_t>(entered);
      run.known[k] = j + 1;
    } else {
      Forget(run, s.generation, x, y);
    }
    s.head = c;
    k = c == x ? 0 : 1;
    j = 1;
  }
  return op;
}

// One piece of at most kPiece bytes, with room for kPieceRoom output bytes reserved.
void EncodePiece(const unsigned char* p, const unsigned char* end) {
  if (LZWhead == kNoString && p != end) LZWhead = *p++;
  Coder state = {LZWhead, LZWcode, LZWroof, LZWlen, LZWreach, LZWgeneration, LZWbuf, LZWnum};
  unsigned char* const start = sink->data + sink->length;
  unsigned char* op = start;
  while (p != end) {
    const unsigned char* region_end;
    const unsigned char* const region = FindRegion(p, end, &region_end);
    if (region != p) op = CodeBytes(LZWstr, state, p, region, op);
    if (region == end) break;
    op = CodeRegion(LZWstr, state, LZWrun, region, region_end, op);
    p = region_end;
  }
  LZWhead = state.head;
  LZWcode = state.code;
  LZWroof = state.roof;
  LZWlen = state.len;
  LZWreach = state.reach;
  LZWgeneration = state.generation;
  LZWbuf = static_cast<std::uint32_t>(state.buf);
  LZWnum = state.num;
  const auto produced = static_cast<std::size_t>(op - start);
  sink->length += produced;
  bytes += static_cast<std::uint32_t>(produced);
}

// ---------------------------------------------------------------------------------------
// File layout.

void PutBytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n != 0) {
    Reserve(1);
    const std::size_t m = std::min(n, sink->capacity - sink->length);
    std::memcpy(sink->data + sink->length, p, m);
    sink->length += m;
    p += m;
    n -= m;
  }
}

void Put16(std::uint32_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  PutBytes(b, 2);
}

void Put32(std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  PutBytes(b, 4);
}

constexpr std::uint32_t kShort = 3;
constexpr std::uint32_t kLong = 4;
constexpr std::uint32_t kAscii = 2;

// IFD entry with a value that fits the value field; a SHORT lands in its first two bytes
// and the other two stay zero.
void PutEntry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
  Put16(tag);
  Put16(type);
  Put32(count);
  Put32(value);
}

const char* name;                 // path of the file being written
platform::Replacement replacement;  // where the stream writes until it is committed

[[noreturn]] void Report(const char* what) {
  std::fprintf(stderr, "%s : %s\n", name, what);
  std::exit(1);
}

// Ends the call after a failure with the file open: closes it, removes the temporary
// file (the target keeps what it held) and reports.
[[noreturn]] void NotStored() {
  if (file != nullptr) {
    platform::AbandonReplace(file, &replacement);
    file = nullptr;
  }
  Report("file not stored.");
}

// Packs one row into bytes and codes them. Samples are taken in groups of a multiple of
// 8, so every group but the row's last ends on a byte boundary.
void EncodeRow(const std::uint16_t* row, std::uint32_t width, int bits) {
  thread_local unsigned char packed[kPiece];
  if (bits == 16 && std::endian::native == std::endian::little) {
    // Little-endian samples are already the row's bytes.
    EncodeBytes(reinterpret_cast<const unsigned char*>(row), std::size_t{width} * 2);
    return;
  }
  const std::uint32_t group = 8 * (kPiece / static_cast<std::uint32_t>(bits));
  for (std::uint32_t first = 0; first < width; first += group) {
    const std::uint32_t n = std::min(group, width - first);
    const std::uint16_t* s = row + first;
    unsigned char* o = packed;
    if (bits == 8) {
      for (std::uint32_t i = 0; i < n; ++i) o[i] = static_cast<unsigned char>(s[i]);
      o += n;
    } else if (bits == 16) {
      for (std::uint32_t i = 0; i < n; ++i) {
        *o++ = static_cast<unsigned char>(s[i]);
        *o++ = static_cast<unsigned char>(s[i] >> 8);
      }
    } else {
      // Values most significant bit first; a row's last byte is filled with zero bits.
      std::uint32_t acc = 0;
      std::uint32_t nbits = 0;
      for (std::uint32_t i = 0; i < n; ++i) {
        acc = (acc << bits) | s[i];
        nbits += static_cast<std::uint32_t>(bits);
        while (nbits >= 8) {
          nbits -= 8;
          *o++ = static_cast<unsigned char>(acc >> nbits);
        }
      }
      if (nbits != 0) *o++ = static_cast<unsigned char>(acc << (8 - nbits));
    }
    EncodeBytes(packed, static_cast<std::size_t>(o - packed));
  }
}

// Bytes of a strip of n uncompressed bytes, padding included, at most: n data codes (one
// per byte at most), one full-table Clear per 3837 data codes, the opening Clear and
// EndOfInformation, every code at most 12 bits wide; then the padding byte.
std::uint64_t StripBound(std::uint64_t n) {
  return (12 * (n + n / 3837 + 2) + 7) / 8 + 1;
}

// Codes strips first .. last-1 (R rows each, the last strip of the image possibly
// shorter) into the calling thread's sink, each followed by its padding byte when its
// length is odd, and records their lengths in counts.
void CodeStrips(const std::uint16_t* const* rows, std::uint32_t W, std::uint32_t H,
                std::uint32_t R, int bits, std::uint32_t first, std::uint32_t last,
                std::uint32_t* counts) {
  for (std::uint32_t k = first; k < last; ++k) {
    const std::uint32_t end_row = std::min(H, (k + 1) * R);
    BeginStrip();
    for (std::uint32_t y = k * R; y < end_row; ++y) EncodeRow(rows[y], W, bits);
    EndStrip();
    counts[k] = bytes;
    if (bytes & 1) PutBytes("", 1);
  }
}

// One round of the writer with parts: part p codes strips begin + p C .. begin + (p+1) C
// - 1 (those below S).
struct Round {
  const std::uint16_t* const* rows;
  std::uint32_t W, H, R, S, C;
  int bits;
  int used;             // parts that take strips
  std::uint32_t begin;  // first strip of the round
  std::uint32_t* counts;
  Sink* sinks;          // sinks[p] for parts 1 .. used-1
};

void CodePart(int part, void* context) {
  const Round& round = *static_cast<const Round*>(context);
  if (part < 0 || part >= round.used) return;
  const std::uint64_t first = round.begin + std::uint64_t{round.C} * static_cast<unsigned>(part);
  if (first >= round.S) return;
  const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(round.S, first + round.C));
  Sink* const own = part == 0 ? &file_sink : &round.sinks[part];
  Sink* const saved = sink;
  sink = own;
  CodeStrips(round.rows, round.W, round.H, round.R, round.bits,
             static_cast<std::uint32_t>(first), last, round.counts);
  sink = saved;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Coder.

void EmitCode(int code) {
  Reserve(2);
  unsigned char* const start = sink->data + sink->length;
  unsigned char* op = start;
  std::uint64_t buf = LZWbuf;
  PutCode(static_cast<std::uint32_t>(code), LZWlen, buf, LZWnum, op);
  LZWbuf = static_cast<std::uint32_t>(buf);
  sink->length += static_cast<std::size_t>(op - start);
  bytes += static_cast<std::uint32_t>(op - start);
}

void BeginStrip() {
  bytes = 0;
  LZWlen = 9;
  LZWnum = 0;  // bits of the previous strip were written in its last byte
  EmitCode(kClear);
  ClearTable(LZWstr, LZWreach, LZWgeneration);
  LZWcode = kFirstCode;
  LZWroof = 512;
  LZWhead = kNoString;
}

void EncodeBytes(const unsigned char* data, std::size_t count) {
  while (count != 0) {
    const std::size_t n = std::min(count, kPiece);
    Reserve(kPieceRoom);
    EncodePiece(data, data + n);
    data += n;
    count -= n;
  }
}

void Encode(int byte) {
  const auto b = static_cast<unsigned char>(byte);
  EncodeBytes(&b, 1);
}

void EndStrip() {
  if (LZWhead != kNoString) {
    EmitCode(static_cast<int>(LZWhead));
    // The reader adds an entry for this code; count it so that EndOfInformation is
    // written at the width the reader expects.
    if (++LZWcode == 1u << LZWlen) ++LZWlen;
  }
  EmitCode(kEndOfInformation);
  if (LZWnum > 0) {
    Reserve(1);
    sink->data[sink->length++] = static_cast<unsigned char>(LZWbuf << (8 - LZWnum));
    ++bytes;
  }
}

std::uint32_t StripBytes() { return bytes; }

void SetOutput(std::FILE* stream) {
  file = stream;
  sink = &file_sink;
  file_sink.length = 0;
  broken = false;
}

bool FlushOutput() {
  Flush();
  return !broken;
}

// The bound: header, description and its padding, the strips at their worst-case
// lengths (StripBound), the two strip arrays when there is more than one strip, and the
// IFD of at most 11 entries. Every offset in the file is below this bound, so an image
// whose bound is below 4 GiB can be stored with 32-bit offsets.
std::uint64_t StoredSizeBound(int width, int height, int bits_per_sample,
                              std::uint64_t description_size) {
  constexpr std::uint64_t kSaturated = UINT64_MAX;
  constexpr std::uint64_t kLarge = std::uint64_t{1} << 32;
  if (width < 1 || height < 1 || bits_per_sample < 1 || bits_per_sample > 16) return kSaturated;
  const std::uint64_t B = (static_cast<std::uint64_t>(width) * bits_per_sample + 7) / 8;
  const std::uint64_t R = B <= 8192 ? 8192 / B : 1;
  const std::uint64_t S = (static_cast<std::uint64_t>(height) + R - 1) / R;
  const std::uint64_t total = static_cast<std::uint64_t>(height) * B;  // below 2^63
  // Either alone already makes the file larger than 4 GiB; beyond this point no sum or
  // product can overflow.
  if (total > kLarge || description_size > kLarge) return kSaturated;
  const std::uint64_t D = description_size;
  std::uint64_t size = 8;
  if (D > 4) size += D + (D & 1);
  size += (S - 1) * StripBound(R * B) + StripBound(total - (S - 1) * R * B);
  if (S > 1) size += 8 * S;
  size += 2 + 12 * 11 + 4;
  return size;
}

// ---------------------------------------------------------------------------------------
// The writer.

void CheckStorable(const char* path, int width, int height, int bits_per_sample,
                   std::uint64_t description_size) {
  name = path;
  if (StoredSizeBound(width, height, bits_per_sample, description_size) > UINT32_MAX) {
    Report("file not stored.");
  }
}

void StoreImageFile(const char* path, int width, int height, int bits_per_sample,
                    const std::uint16_t* const* rows, const char* description) {
  StoreImageFile(path, width, height, bits_per_sample, rows, description, Parts{1, nullptr});
}

void StoreImageFile(const char* path, int width, int height, int bits_per_sample,
                    const std::uint16_t* const* rows, const char* description,
                    const Parts& parts) {
  name = path;
  file = nullptr;
  const std::uint64_t D = description != nullptr ? std::strlen(description) + 1 : 0;

  // Refuse before anything is opened when 32-bit offsets might not reach the end.
  CheckStorable(path, width, height, bits_per_sample, D);

  const auto W = static_cast<std::uint32_t>(width);
  const auto H = static_cast<std::uint32_t>(height);
  const auto B = static_cast<std::uint32_t>((std::uint64_t{W} * bits_per_sample + 7) / 8);
  const std::uint32_t R = B <= 8192 ? 8192 / B : 1;
  const std::uint32_t S = H / R + (H % R != 0);
  const bool inline_description = D <= 4;

  // Compressed length of every strip (S < 2^31, so the size cannot overflow).
  auto* counts = new (std::nothrow) std::uint32_t[S];
  if (counts == nullptr) Report("no allocatable memory.");

  // Parts: each takes C strips of a round, about kPartBytes uncompressed bytes; parts
  // 1 .. used-1 code into blocks of the worst-case size of their strips (StripBound,
  // padding included, plus the room that EncodeBytes reserves ahead). Only worth it
  // with at least four parts' worth of strips.
  const std::uint64_t strip_bytes = std::uint64_t{R} * B;
  const auto C = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, kPartBytes / strip_bytes));
  int used = std::min(parts.count, kMaxParts);
  if (parts.run == nullptr || S / C < 4) used = 1;
  Sink part_sinks[kMaxParts];
  Sink* blocks = nullptr;  // part_sinks once the blocks are allocated
  unsigned char* block_memory = nullptr;
  if (used > 1) {
    const std::uint64_t capacity = C * StripBound(strip_bytes) + kPieceRoom;
    const std::uint64_t stride = capacity + 8;  // PutCode's slack
    if (stride <= SIZE_MAX / kMaxParts) {
      block_memory = static_cast<unsigned char*>(
          std::malloc(static_cast<std::size_t>(stride) * static_cast<unsigned>(used - 1)));
    }
    if (block_memory == nullptr) {
      used = 1;
    } else {
      blocks = part_sinks;
      for (int p = 1; p < used; ++p) {
        blocks[p] = {block_memory + stride * static_cast<unsigned>(p - 1), 0,
                     static_cast<std::size_t>(capacity), false};
      }
    }
  }

  file = platform::BeginReplace(path, &replacement);
  if (file == nullptr) Report("file not stored.");
  std::setvbuf(file, nullptr, _IONBF, 0);  // the module buffers
  SetOutput(file);

  Put16(0x4949);  // "II"
  Put16(42);
  Put32(0);       // IFD offset, patched at the end
  std::uint32_t first = 8;
  if (!inline_description) {
    PutBytes(description, D);
    if (D & 1) PutBytes("", 1);
    first += static_cast<std::uint32_t>(D + (D & 1));
  }

  // Strips: R rows each, the last one possibly shorter; each strip starts at an even
  // offset and its count excludes the padding byte.
  std::uint32_t end = first;  // offset past the strips written so far
  if (blocks != nullptr) {
    Round round = {rows, W, H, R, S, C, bits_per_sample, used, 0, counts, blocks};
    for (; round.begin < S; round.begin += std::min<std::uint32_t>(S - round.begin, used * C)) {
      for (int p = 1; p < used; ++p) blocks[p].length = 0;
      parts.run(used, CodePart, &round);
      for (int p = 1; p < used; ++p) {
        if (blocks[p].overflow) NotStored();
        PutBytes(blocks[p].data, blocks[p].length);
      }
      const std::uint32_t last = std::min<std::uint32_t>(S, round.begin + used * C);
      for (std::uint32_t k = round.begin; k < last; ++k) end += counts[k] + (counts[k] & 1);
      if (broken) NotStored();
    }
  } else {
    for (std::uint32_t k = 0; k < S; ++k) {
      CodeStrips(rows, W, H, R, bits_per_sample, k, k + 1, counts);
      end += counts[k] + (counts[k] & 1);
      if (broken) NotStored();
    }
  }

  std::uint32_t ifd = end;
  if (S > 1) {
    std::uint32_t offset = first;
    for (std::uint32_t k = 0; k < S; ++k) {
      Put32(offset);
      offset += counts[k] + (counts[k] & 1);
    }
    for (std::uint32_t k = 0; k < S; ++k) Put32(counts[k]);
    ifd = end + 8 * S;
  }

  Put16(description != nullptr ? 11 : 10);
  PutEntry(256, W <= 65535 ? kShort : kLong, 1, W);
  PutEntry(257, H <= 65535 ? kShort : kLong, 1, H);
  PutEntry(258, kShort, 1, static_cast<std::uint32_t>(bits_per_sample));
  PutEntry(259, kShort, 1, 5);                          // LZW
  PutEntry(262, kShort, 1, bits_per_sample == 1 ? 0 : 1);  // WhiteIsZero at 1 bit
  if (description != nullptr) {
    Put16(270);
    Put16(kAscii);
    Put32(static_cast<std::uint32_t>(D));
    if (inline_description) {
      unsigned char value[4] = {};
      std::memcpy(value, description, D);
      PutBytes(value, 4);
    } else {
      Put32(8);
    }
  }
  PutEntry(273, kLong, S, S == 1 ? first : end);
  PutEntry(277, kShort, 1, 1);
  PutEntry(278, kLong, 1, R);
  PutEntry(279, kLong, S, S == 1 ? counts[0] : end + 4 * S);
  PutEntry(284, kShort, 1, 1);
  Put32(0);

  const unsigned char patch[4] = {static_cast<unsigned char>(ifd),
                                  static_cast<unsigned char>(ifd >> 8),
                                  static_cast<unsigned char>(ifd >> 16),
                                  static_cast<unsigned char>(ifd >> 24)};
  if (!FlushOutput() || std::fseek(file, 4, SEEK_SET) != 0 ||
      std::fwrite(patch, 1, 4, file) != 4) {
    NotStored();
  }
  std::FILE* const done = file;
  file = nullptr;
  if (!platform::CommitReplace(done, &replacement)) Report("file not stored.");
  delete[] counts;
  std::free(block_memory);
}

}  // namespace sif
