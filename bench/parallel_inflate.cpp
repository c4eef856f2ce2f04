// Speculative parallel inflate: see parallel_inflate.h. The own deflate
// decoder here is written from RFC 1951: a bit reader with a 64-bit buffer,
// canonical Huffman codes decoded through an 11-bit table with a bit-serial
// path for longer codes, and every table, buffer and input access
// bounds-checked. The ISA-L part decoder (IsalChunkDecoder) runs ISA-L's
// inflate, twice from two tagged windows for a part after the first.
#include "parallel_inflate.h"

#if defined(VSPNG_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vspng::bench {
namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

constexpr int64_t kWindow = 32768;
constexpr int kMaxThreads = 64;
constexpr int kMaxParts = 4096;
constexpr int64_t kResolveSlice = 1 << 20;  // output a thread resolves at a time
constexpr int kMaxMatch = 258;
constexpr int kTrialBlocks = 16;  // blocks a candidate may take to show its evidence

// Published chunk starts: a boundary key, or one of these.
constexpr int64_t kUnknown = -1;  // the search is still running
constexpr int64_t kNone = -2;     // the search found no start in its range

// A block boundary's key: the bit where its header starts, times 2; for a
// stored block the bit of its LEN field (byte-aligned, so the padding before
// it does not matter) times 2, plus 1.
int64_t Key(int64_t bit, bool stored) { return bit * 2 + (stored ? 1 : 0); }
int64_t KeyBit(int64_t key) { return key >> 1; }
bool KeyStored(int64_t key) { return (key & 1) != 0; }

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Bits, least significant first. Past the end of the data the reader yields
// zeros; Overrun() tells that it went there.

class BitReader {
 public:
  BitReader(const uint8_t* data, int64_t size) : data_(data), size_(size) {}

  void SeekBit(int64_t bit) {
    next_ = bit >> 3;
    buf_ = 0;
    count_ = 0;
    Refill();
    Drop(static_cast<int>(bit & 7));
  }

  // Afterwards at least 56 bits are buffered.
  void Refill() {
    if (next_ >= 0 && next_ + 8 <= size_) {
      uint64_t v;
      std::memcpy(&v, data_ + next_, 8);
      buf_ |= v << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      const uint64_t b = (next_ >= 0 && next_ < size_) ? data_[next_] : 0;
      buf_ |= b << count_;
      count_ += 8;
      next_ += 1;
    }
  }

  uint32_t Peek(int n) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1)); }
  void Drop(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  uint32_t Take(int n) {
    const uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  int64_t Bit() const { return next_ * 8 - count_; }
  bool Overrun() const { return Bit() > size_ * 8; }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t next_ = 0;  // the next byte to load
  uint64_t buf_ = 0;
  int count_ = 0;  // bits in buf_, 0 to 63
};

// 64 bits from bit `bit` on, zeros past the end.
uint64_t Load64(const uint8_t* data, int64_t size, int64_t bit) {
  const int64_t at = bit >> 3;
  uint64_t lo = 0;
  uint8_t tmp[9] = {};
  if (at + 9 <= size) {
    std::memcpy(tmp, data + at, 9);
  } else {
    for (int64_t i = 0; i < 9; i++) tmp[i] = at + i < size ? data[at + i] : 0;
  }
  std::memcpy(&lo, tmp, 8);
  const int r = static_cast<int>(bit & 7);
  return r == 0 ? lo : (lo >> r) | (static_cast<uint64_t>(tmp[8]) << (64 - r));
}

// ---------------------------------------------------------------------------
// Canonical Huffman codes.

constexpr int kFastBits = 11;
constexpr int kMaxSymbols = 288;

enum class CodeShape { kComplete, kPermitted, kInvalid };

// A code's decoding tables: a direct table for codes of up to `FastBits`
// bits, and the counts and symbols in code order for longer ones.
template <int FastBits>
struct Code {
  uint32_t fast[1 << FastBits];  // symbol | length << 16; length 0: a longer code, or none
  uint16_t count[16];
  uint16_t sorted[kMaxSymbols];

  // kPermitted: incomplete, but a single code of length 1 or no code at all
  // (as RFC 1951 allows for distances and zlib for both alphabets).
  CodeShape Build(const uint8_t* lengths, int n) {
    if (n < 0 || n > kMaxSymbols) return CodeShape::kInvalid;
    std::memset(count, 0, sizeof(count));
    for (int i = 0; i < n; i++) {
      if (lengths[i] > 15) return CodeShape::kInvalid;
      count[lengths[i]] += 1;
    }
    count[0] = 0;
    int left = 1, maxLen = 0;
    for (int len = 1; len <= 15; len++) {
      left = (left << 1) - count[len];
      if (left < 0) return CodeShape::kInvalid;
      if (count[len] != 0) maxLen = len;
    }
    CodeShape shape = CodeShape::kComplete;
    if (left > 0) {
      if (maxLen > 1) return CodeShape::kInvalid;
      shape = CodeShape::kPermitted;
    }
    uint16_t offs[17];
    offs[1] = 0;
    for (int len = 1; len <= 15; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    for (int i = 0; i < n; i++) {
      if (lengths[i] != 0) sorted[offs[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    std::memset(fast, 0, sizeof(fast));
    uint32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 15; len++) {
      for (int c = 0; c < count[len]; c++, code++) {
        const uint32_t sym = sorted[k++];
        if (len > FastBits) continue;
        uint32_t rev = 0;
        for (int b = 0; b < len; b++) rev |= ((code >> b) & 1u) << (len - 1 - b);
        for (uint32_t j = rev; j < (1u << FastBits); j += 1u << len)
          fast[j] = sym | static_cast<uint32_t>(len) << 16;
      }
      code <<= 1;
    }
    return shape;
  }

  // At least 15 bits must be buffered. Returns the symbol, or -1.
  int Decode(BitReader& br) const {
    const uint32_t e = fast[br.Peek(FastBits)];
    if ((e >> 16) != 0) {
      br.Drop(static_cast<int>(e >> 16));
      return static_cast<int>(e & 0xFFFF);
    }
    const uint32_t bits = br.Peek(15);
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; len++) {
      code |= static_cast<int>((bits >> (len - 1)) & 1u);
      const int c = count[len];
      if (code - c < first) {
        const int at = index + (code - first);
        if (at < 0 || at >= kMaxSymbols) return -1;
        br.Drop(len);
        return sorted[at];
      }
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return -1;
  }
};

using Huffman = Code<kFastBits>;
using LengthsCode = Code<7>;  // code-length codes are at most 7 bits long

const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct FixedCodes {
  Huffman lit, dist;
  FixedCodes() {
    uint8_t l[288];
    for (int i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    lit.Build(l, 288);
    uint8_t d[32];
    std::memset(d, 5, sizeof(d));
    dist.Build(d, 32);
  }
};

const FixedCodes& Fixed() {
  static const FixedCodes codes;
  return codes;
}

// The dynamic block header after BFINAL and BTYPE. `strict` (a search's
// candidate) also wants a complete literal/length code; `complete` tells
// whether it is one (the distance code may be a single code).
bool ReadDynamicHeader(BitReader& br, bool strict, Huffman* lit, Huffman* dist, LengthsCode* lengthsCode,
                       bool* complete) {
  *complete = false;
  br.Refill();
  const int hlit = static_cast<int>(br.Take(5)) + 257;
  const int hdist = static_cast<int>(br.Take(5)) + 1;
  const int hclen = static_cast<int>(br.Take(4)) + 4;
  if (hlit > 286 || hdist > 30) return false;
  uint8_t cl[19] = {};
  for (int i = 0; i < hclen; i++) {
    if (i % 8 == 0) br.Refill();
    cl[kCodeOrder[i]] = static_cast<uint8_t>(br.Take(3));
  }
  if (lengthsCode->Build(cl, 19) != CodeShape::kComplete) return false;
  uint8_t lens[286 + 30] = {};
  const int total = hlit + hdist;
  int i = 0;
  while (i < total) {
    br.Refill();
    const int sym = lengthsCode->Decode(br);
    if (sym < 0 || sym > 18) return false;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    int rep = 0;
    uint8_t val = 0;
    if (sym == 16) {
      if (i == 0) return false;
      val = lens[i - 1];
      rep = 3 + static_cast<int>(br.Take(2));
    } else if (sym == 17) {
      rep = 3 + static_cast<int>(br.Take(3));
    } else {
      rep = 11 + static_cast<int>(br.Take(7));
    }
    if (rep > total - i) return false;
    std::memset(lens + i, val, static_cast<size_t>(rep));
    i += rep;
  }
  if (lens[256] == 0 || br.Overrun()) return false;
  const CodeShape l = lit->Build(lens, hlit);
  if (l == CodeShape::kInvalid || (strict && l != CodeShape::kComplete)) return false;
  const CodeShape d = dist->Build(lens + hlit, hdist);
  *complete = l == CodeShape::kComplete && d != CodeShape::kInvalid;
  return d != CodeShape::kInvalid;
}

// The cheap part of a search's check at bit `p`: a non-final dynamic header
// with counts in range and a complete code-length code.
bool PlausibleDynamic(const uint8_t* data, int64_t size, int64_t p) {
  const uint64_t v = Load64(data, size, p);
  if ((v & 7) != 4) return false;  // BFINAL 0, BTYPE 2
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const int hclen = static_cast<int>((v >> 13) & 15) + 4;
  const uint64_t c = Load64(data, size, p + 17);
  int kraft = 0;
  for (int i = 0; i < hclen; i++) {
    const int len = static_cast<int>((c >> (3 * i)) & 7);
    if (len != 0) kraft += 128 >> len;
  }
  return kraft == 128;
}

// A stored block whose LEN field is at byte `q`: LEN and NLEN agree and the
// three bits before it are zero (a non-final stored header, or its padding).
bool PlausibleStored(const uint8_t* data, int64_t size, int64_t q) {
  if (q < 1 || q + 4 > size) return false;
  if ((data[q - 1] >> 5) != 0) return false;
  const uint32_t len = data[q] | static_cast<uint32_t>(data[q + 1]) << 8;
  const uint32_t nlen = data[q + 2] | static_cast<uint32_t>(data[q + 3]) << 8;
  return len == (~nlen & 0xFFFFu);
}

// The block finder's first stage, word-parallel: one 16-byte load per byte of
// data covers the eight bit positions in it. A table over 16 header bits
// tells at once for four positions whether BFINAL is 0, BTYPE 2 and HLIT and
// HDIST are at most 29 (a position passes with a chance of 0.11); a second
// lookup does the next four. Only those left get the Kraft sum of their
// code-length code, from a table over four 3-bit lengths at a time. A
// position it passes is exactly one PlausibleDynamic() passes, which is kept
// as the full check.
struct FinderTables {
  uint8_t header[1 << 16];  // bit r (0 to 3): a plausible header at bit r of the index
  uint16_t kraft[1 << 12];  // the Kraft sum (of 128) of four 3-bit code lengths
  FinderTables() {
    for (uint32_t x = 0; x < (1u << 16); x++) {
      uint8_t m = 0;
      for (int r = 0; r < 4; r++) {
        const uint32_t v = x >> r;
        if ((v & 7) == 4 && ((v >> 3) & 31) <= 29 && ((v >> 8) & 31) <= 29) m |= static_cast<uint8_t>(1u << r);
      }
      header[x] = m;
    }
    for (uint32_t x = 0; x < (1u << 12); x++) {
      int k = 0;
      for (int i = 0; i < 4; i++) {
        const uint32_t len = (x >> (3 * i)) & 7;
        if (len != 0) k += 128 >> len;
      }
      kraft[x] = static_cast<uint16_t>(k);
    }
  }
};

const FinderTables& Finder() {
  static const FinderTables tables;
  return tables;
}

// Calls `candidate(bit, stored)` for each position in [fromBit, toBit) in
// order, the stored candidate of a byte (at its LEN field) before the dynamic
// one at the same bit, until it returns true; returns that bit, or -1.
// `wordParallel` false: every position through the full checks alone.
template <typename F>
int64_t ScanCandidates(const uint8_t* data, int64_t size, int64_t fromBit, int64_t toBit, bool wordParallel,
                       F&& candidate) {
  toBit = std::min(toBit, size * 8);
  const FinderTables& t = Finder();
  int64_t p = std::max<int64_t>(fromBit, 0);
  while (p < toBit) {
    const int64_t b = p >> 3;
    if (!wordParallel || (p & 7) != 0 || b + 16 > size || p + 8 > toBit) {
      // One position through the full checks.
      if ((p & 7) == 0 && PlausibleStored(data, size, b) && candidate(p, true)) return p;
      if (PlausibleDynamic(data, size, p) && candidate(p, false)) return p;
      p += 1;
      continue;
    }
    uint64_t w, w2;
    std::memcpy(&w, data + b, 8);
    std::memcpy(&w2, data + b + 8, 8);
    // A stored block's LEN at this byte: LEN the complement of NLEN, and the
    // three bits before it zero.
    if (((w ^ (w >> 16)) & 0xFFFF) == 0xFFFF && b >= 1 && (data[b - 1] >> 5) == 0 &&
        PlausibleStored(data, size, b) && candidate(p, true)) {
      return p;
    }
    unsigned mask = t.header[w & 0xFFFF] | static_cast<unsigned>(t.header[(w >> 4) & 0xFFFF]) << 4;
    while (mask != 0) {
      const int r = std::countr_zero(mask);
      mask &= mask - 1;
      const int hclen = static_cast<int>((w >> (r + 13)) & 15) + 4;
      // The 3-bit lengths start at bit r + 17 of the byte: 57 bits at most.
      const int at = r + 17;
      const uint64_t c = (at >> 3) == 2 ? (w >> 16) | (w2 << 48) : (w >> 24) | (w2 << 40);
      const uint64_t lengths = (c >> (at & 7)) & ((uint64_t{1} << (3 * hclen)) - 1);
      const int kraft = t.kraft[lengths & 0xFFF] + t.kraft[(lengths >> 12) & 0xFFF] +
                        t.kraft[(lengths >> 24) & 0xFFF] + t.kraft[(lengths >> 36) & 0xFFF] +
                        t.kraft[(lengths >> 48) & 0xFFF];
      if (kraft != 128) continue;
      if (PlausibleDynamic(data, size, p + r) && candidate(p + r, false)) return p + r;
    }
    p += 8;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Where a chunk ends: at the first of its recorded boundaries that is the
// start a later chunk published. A published start that the boundaries pass
// over was a false one; the next chunk's start is the target then.

struct Boundary {
  int64_t key;
  int64_t out;  // symbols decoded before it
};

struct Decision {
  bool decided = false;
  int64_t boundary = -1;  // index into the boundaries
  int target = -1;        // the chunk that follows
};

struct Shared;
class ChunkDecoder;
int64_t StartOf(Shared* sh, int k, ChunkDecoder* searcher);

// `searcher`: the thread's decoder for searches, to search a start not yet
// searched for (else such a start leaves the decision open).
Decision Decide(const std::vector<Boundary>& b, Shared* sh, int from, int parts, std::vector<int>* refuted,
                ChunkDecoder* searcher) {
  int k = from;
  size_t r = 0;
  for (;;) {
    while (k < parts && StartOf(sh, k, searcher) == kNone) k++;
    if (k >= parts) return {};
    const int64_t s = StartOf(sh, k, searcher);
    if (s == kUnknown || r >= b.size()) return {};
    if (b[r].key == s) return Decision{true, static_cast<int64_t>(r), k};
    if (KeyBit(b[r].key) >= KeyBit(s)) {
      if (refuted != nullptr) refuted->push_back(k);
      k++;
      continue;
    }
    r++;
  }
}

// ---------------------------------------------------------------------------
// The chunk decoder: 16-bit output symbols, markers for the unknown window.

enum class RunStatus {
  kHeaderInvalid,  // a search candidate whose first header is not valid
  kTrialFailed,    // a candidate that failed before its second header was read
  kFailed,         // corrupt data after the trial
  kDone,           // stopped at a decided boundary or at the end of the data
};

// A search's figures.
struct ChunkRun {
  RunStatus status = RunStatus::kHeaderInvalid;
  int64_t startBit = -1;
  bool stored = false;
  int64_t positions = 0, headers = 0, rejected = 0;
  double searchSeconds = 0, decodeSeconds = 0;
};

struct Shared {
  explicit Shared(int n)
      : parts(n),
        starts(new std::atomic<int64_t>[static_cast<size_t>(n)]),
        claimed(new std::atomic<bool>[static_cast<size_t>(n)]),
        nominalBit(static_cast<size_t>(n) + 1, 0),
        runs(static_cast<size_t>(n)) {
    for (int i = 0; i < n; i++) {
      starts[i].store(i == 0 ? 0 : kUnknown);
      claimed[i].store(i == 0);
    }
  }
  const uint8_t* data = nullptr;  // the deflate data
  int64_t size = 0;
  int parts = 1;
  int64_t capacity = 0;  // the most output symbols anyone may produce
  bool wordParallelFinder = true;
  std::unique_ptr<std::atomic<int64_t>[]> starts;  // published starts (keys), kUnknown, kNone
  std::unique_ptr<std::atomic<bool>[]> claimed;    // a search for the start has begun
  std::vector<int64_t> nominalBit;                 // where each part's search begins; then "infinity"
  std::vector<ChunkRun> runs;                      // each part's search
};

class ChunkDecoder {
 public:
  // Decodes chunk `index` from `startBit` (at a stored block's LEN when
  // `storedStart`). A search's candidate (`trial`) publishes its start once
  // its first block and the next header have been read; `trialOnly` stops
  // there (another decoder decodes the chunk).
  // `searcher`: see Decide().
  RunStatus Run(Shared* sh, int index, int64_t startBit, bool storedStart, bool trial, bool trialOnly,
                ChunkDecoder* searcher) {
    sh_ = sh;
    index_ = index;
    n_ = 0;
    n16_ = -1;
    nextCheck_ = 0;
    boundaries_.clear();
    reachedEnd_ = false;
    endBit_ = -1;
    headerValid_ = !trial;
    const int64_t window = index == 0 ? 0 : kWindow;
    const int64_t recordFrom = sh->nominalBit[index + 1];
    BitReader br(sh->data, sh->size);
    br.SeekBit(startBit);
    int blocks = 0;
    // A candidate's evidence: its own header, then each later header that is
    // a complete dynamic one or a stored one with a matching NLEN. Fixed-code
    // headers are no evidence: three bits, and garbage decodes as fixed codes
    // for a while.
    int evidence = 0;
    auto publish = [&] {
      if (!trial || published_) return;
      sh->starts[index].store(Key(startBit, storedStart), std::memory_order_release);
      sh->starts[index].notify_all();
      published_ = true;
      publishedAt_ = Now();
    };
    for (;;) {
      const int64_t hdrBit = br.Bit();
      bool final = false;
      int type = 0;
      if (blocks == 0 && storedStart) {
        type = 0;
      } else {
        br.Refill();
        final = br.Take(1) != 0;
        type = static_cast<int>(br.Take(2));
        if (type == 3) return Fail(trial, blocks);
        if (type == 0) br.Drop(static_cast<int>((8 - (br.Bit() & 7)) & 7));
      }
      if (blocks == 0 && trial && (final || (!storedStart && type != 2))) return RunStatus::kHeaderInvalid;
      const Huffman* lit = &Fixed().lit;
      const Huffman* dist = &Fixed().dist;
      bool strong = false;
      if (type == 2) {
        bool complete = false;
        if (!ReadDynamicHeader(br, trial && blocks == 0, &lit_, &dist_, &lengths_, &complete)) {
          return Fail(trial, blocks);
        }
        lit = &lit_;
        dist = &dist_;
        strong = complete;
      } else if (type == 0) {
        br.Refill();
        const uint32_t v = br.Peek(32);
        strong = (v & 0xFFFF) == (~(v >> 16) & 0xFFFF);
      }
      if (blocks == 0) headerValid_ = true;
      if (strong) evidence += 1;
      if (trial && !published_) {
        if (evidence >= 2) {
          publish();
          if (trialOnly) return RunStatus::kDone;
        } else if (blocks >= kTrialBlocks) {
          return RunStatus::kTrialFailed;
        }
      }
      if (blocks > 0) {
        const int64_t key = type == 0 ? Key(br.Bit(), true) : Key(hdrBit, false);
        if (KeyBit(key) >= recordFrom) {
          boundaries_.push_back(Boundary{key, n_});
          if (Decide(boundaries_, sh, index + 1, sh->parts, nullptr, searcher).decided) {
            // Ending exactly at the next chunk's start is evidence enough.
            publish();
            return RunStatus::kDone;
          }
        }
      }
      bool ok = false;
      if (trialOnly) {
        ok = type == 0 ? SkipStored(br) : SkipCodes(br, *lit, *dist, window);
      } else if (type == 0) {
        ok = CopyStored(br);
      } else if (n16_ >= 0) {
        ok = DecodeCodes<false>(br, *lit, *dist, window) == Decoded::kEnd;
      } else {
        const Decoded r = DecodeCodes<true>(br, *lit, *dist, window);
        ok = r == Decoded::kEnd;
        if (r == Decoded::kNarrow)
          ok = Narrow() && DecodeCodes<false>(br, *lit, *dist, window) == Decoded::kEnd;
      }
      if (!ok) return Fail(trial, blocks);
      blocks += 1;
      if (final) {
        publish();
        reachedEnd_ = true;
        endBit_ = br.Bit();
        return RunStatus::kDone;
      }
    }
  }

  int64_t Symbols() const { return n_; }
  // Symbols [0, WideSymbols()) are 16-bit (markers possible), the rest bytes.
  int64_t WideSymbols() const { return n16_ >= 0 ? n16_ : n_; }
  const uint16_t* WideOutput() const { return out_.get(); }
  const uint8_t* NarrowOutput() const { return out8_.get() + kWindow; }  // from symbol WideSymbols()
  int64_t HeldBytes() const { return cap_ * 2 + cap8_; }
  int64_t UsedBytes() const { return WideSymbols() * 2 + (n16_ >= 0 ? kWindow + n_ - n16_ : 0); }
  const std::vector<Boundary>& Boundaries() const { return boundaries_; }
  bool ReachedEnd() const { return reachedEnd_; }
  int64_t EndBit() const { return endBit_; }
  bool HeaderValid() const { return headerValid_; }
  bool Published() const { return published_; }
  double PublishedAt() const { return publishedAt_; }
  void ClearPublished() { published_ = false; }

 private:
  RunStatus Fail(bool trial, int blocks) const {
    if (trial && blocks == 0 && !headerValid_) return RunStatus::kHeaderInvalid;
    return trial && !published_ ? RunStatus::kTrialFailed : RunStatus::kFailed;
  }

  // Room for `more` symbols past n_ in the 16-bit buffer (Wide) or the byte
  // buffer; false beyond the capacity.
  template <bool Wide>
  bool Reserve(int64_t more) {
    const int64_t used = Wide ? n_ : kWindow + n_ - n16_;
    const int64_t need = used + more;
    int64_t& cap = Wide ? cap_ : cap8_;
    if (need <= cap) return true;
    const int64_t limit = sh_->capacity + kSlack + (Wide ? 0 : kWindow);
    if (need > limit) return false;
    int64_t grow = std::max<int64_t>(cap * 2, int64_t{1} << 16);
    grow = std::min(std::max(grow, need), limit);
    if constexpr (Wide) {
      std::unique_ptr<uint16_t[]> bigger(new uint16_t[static_cast<size_t>(grow)]);
      if (used > 0 && out_ != nullptr) std::memcpy(bigger.get(), out_.get(), static_cast<size_t>(used) * 2);
      out_ = std::move(bigger);
    } else {
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[static_cast<size_t>(grow)]);
      if (used > 0 && out8_ != nullptr) std::memcpy(bigger.get(), out8_.get(), static_cast<size_t>(used));
      out8_ = std::move(bigger);
    }
    cap = grow;
    return true;
  }

  // From here on bytes: the last 32 KiB of 16-bit symbols, which hold no
  // marker, become the byte buffer's history.
  bool Narrow() {
    n16_ = n_;
    if (!Reserve<false>(kSlack)) return false;
    const uint16_t* src = out_.get() + n_ - kWindow;
    uint16_t any = 0;
    for (int64_t i = 0; i < kWindow; i++) {
      any |= src[i];
      out8_[static_cast<size_t>(i)] = static_cast<uint8_t>(src[i]);
    }
    return any < 256;  // AnyMarker() saw none
  }

  bool CopyStored(BitReader& br) {
    br.Refill();
    const uint32_t len = br.Take(16);
    const uint32_t nlen = br.Take(16);
    if (len != (~nlen & 0xFFFFu) || br.Overrun()) return false;
    const int64_t at = br.Bit() >> 3;
    const bool wide = n16_ < 0;
    if (at + len > br.size() || !(wide ? Reserve<true>(len + kSlack) : Reserve<false>(len + kSlack)))
      return false;
    const uint8_t* src = br.data() + at;
    if (wide) {
      uint16_t* dst = out_.get() + n_;
      for (uint32_t i = 0; i < len; i++) dst[i] = src[i];
    } else {
      std::memcpy(out8_.get() + kWindow + n_ - n16_, src, len);
    }
    n_ += len;
    br.SeekBit((at + len) * 8);
    return true;
  }

  // A trial's blocks are only parsed: the same checks as CopyStored() and
  // DecodeCodes() (the capacity, the input's end, every code, every distance
  // within what came before), the output counted, not written.
  bool SkipStored(BitReader& br) {
    br.Refill();
    const uint32_t len = br.Take(16);
    const uint32_t nlen = br.Take(16);
    if (len != (~nlen & 0xFFFFu) || br.Overrun()) return false;
    const int64_t at = br.Bit() >> 3;
    if (at + len > br.size() || n_ + len > sh_->capacity) return false;
    n_ += len;
    br.SeekBit((at + len) * 8);
    return true;
  }

  bool SkipCodes(BitReader& br, const Huffman& lit, const Huffman& dist, int64_t window) {
    const int64_t endBit = br.size() * 8;
    for (;;) {
      br.Refill();
      if (br.Bit() > endBit || n_ > sh_->capacity) return false;
      int sym = lit.Decode(br);
      if (sym < 256) {
        if (sym < 0) return false;
        n_ += 1;
        continue;
      }
      if (sym == 256) return true;
      sym -= 257;
      if (sym >= 29) return false;
      const int64_t len = kLenBase[sym] + br.Take(kLenExtra[sym]);
      br.Refill();
      const int ds = dist.Decode(br);
      if (ds < 0 || ds >= 30) return false;
      const int64_t d = kDistBase[ds] + br.Take(kDistExtra[ds]);
      if (d > n_ + window) return false;
      n_ += len;
    }
  }

  // Slack past the output for the copies in 8- and 16-symbol blocks.
  static constexpr int64_t kSlack = kMaxMatch + 32;

  enum class Decoded { kEnd, kError, kNarrow };

  // How often the 16-bit phase looks whether its last 32 KiB are free of
  // markers (a scan of 64 KB, a few per cent of decoding as many symbols).
  static constexpr int64_t kCheckEvery = 65536;

  static bool AnyMarker(const uint16_t* p, int64_t n) {
    const int64_t blocks = n / 8;
    uint16_t any = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (int64_t b = 0; b < blocks; b++) {
      acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b * 8)));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi16(acc, 8), _mm_setzero_si128())) != 0xFFFF) return true;
#else
    for (int64_t i = 0; i < blocks * 8; i++) any |= p[i];
#endif
    for (int64_t i = blocks * 8; i < n; i++) any |= p[i];
    return any >= 256;
  }

  // One block's codes, into the 16-bit buffer (Wide: a back-reference before
  // the chunk's start gives markers; returns kNarrow once the last 32 KiB
  // hold no marker) or into the byte buffer.
  template <bool Wide>
  Decoded DecodeCodes(BitReader& br, const Huffman& lit, const Huffman& dist, int64_t window) {
    using Sym = std::conditional_t<Wide, uint16_t, uint8_t>;
    const int64_t endBit = br.size() * 8;
    // m: the buffer index of the next symbol; symbol index n_ = m + base.
    const int64_t base = Wide ? 0 : n16_ - kWindow;
    auto buffer = [this] {
      if constexpr (Wide) {
        return out_.get();
      } else {
        return out8_.get();
      }
    };
    Sym* out = buffer();
    int64_t m = n_ - base;
    Decoded result = Decoded::kError;
    for (;;) {
      if (m + kSlack > (Wide ? cap_ : cap8_)) {
        n_ = m + base;
        if (!Reserve<Wide>(kSlack)) break;
        out = buffer();
      }
      if constexpr (Wide) {
        if (m >= nextCheck_) {
          nextCheck_ = m + kCheckEvery;
          if (m >= kWindow && !AnyMarker(out + m - kWindow, kWindow)) {
            result = Decoded::kNarrow;
            break;
          }
        }
      }
      br.Refill();
      if (br.Bit() > endBit) break;
      int sym = lit.Decode(br);
      if (sym < 256) {
        if (sym < 0) break;
        out[m++] = static_cast<Sym>(sym);
        // At least 41 bits are left: a second literal needs no refill.
        sym = lit.Decode(br);
        if (sym < 256) {
          if (sym < 0) break;
          out[m++] = static_cast<Sym>(sym);
          continue;
        }
      }
      if (sym == 256) {
        result = Decoded::kEnd;
        break;
      }
      sym -= 257;
      if (sym >= 29) break;
      const int64_t len = kLenBase[sym] + br.Take(kLenExtra[sym]);
      br.Refill();
      const int ds = dist.Decode(br);
      if (ds < 0 || ds >= 30) break;
      const int64_t d = kDistBase[ds] + br.Take(kDistExtra[ds]);
      // The byte buffer's 32 KiB of history count as data before m.
      if (d > m + (Wide ? window : 0)) break;
      Sym* o = out + m;
      constexpr int64_t kBlock = 16 / sizeof(Sym);  // symbols in 16 bytes
      if (d >= 2 * kBlock && d <= m) {
        // As below, 32 bytes at a time.
        const Sym* s = o - d;
        for (int64_t j = 0; j < len; j += 2 * kBlock) {
          std::memcpy(o + j, s + j, 16);
          std::memcpy(o + j + kBlock, s + j + kBlock, 16);
        }
      } else if (d >= kBlock && d <= m) {
        // Every 16-byte block read lies before the one written (d >= a
        // block); the last one may write up to a block less one symbol into
        // the slack (two blocks above).
        const Sym* s = o - d;
        for (int64_t j = 0; j < len; j += kBlock) std::memcpy(o + j, s + j, 16);
      } else if (!Wide && d >= 8 && d <= m) {
        // Bytes: 8 at a time likewise.
        const Sym* s = o - d;
        for (int64_t j = 0; j < len; j += 8) std::memcpy(o + j, s + j, 8);
      } else if (d <= m) {
        const Sym* s = o - d;
        for (int64_t j = 0; j < len; j++) o[j] = s[j];
      } else if constexpr (Wide) {
        for (int64_t j = 0; j < len; j++) {
          const int64_t src = m + j - d;
          o[j] = src >= 0 ? out[static_cast<size_t>(src)] : static_cast<uint16_t>(256 + kWindow + src);
        }
      }
      m += len;
    }
    n_ = m + base;
    return result;
  }

  Shared* sh_ = nullptr;
  int index_ = 0;
  std::unique_ptr<uint16_t[]> out_;  // symbols [0, WideSymbols())
  int64_t cap_ = 0;
  std::unique_ptr<uint8_t[]> out8_;  // 32 KiB of history, then symbols from n16_ on
  int64_t cap8_ = 0;
  int64_t n_ = 0;          // symbols decoded
  int64_t n16_ = -1;       // where the bytes begin; -1: all 16-bit so far
  int64_t nextCheck_ = 0;  // where the 16-bit phase next looks for markers
  std::vector<Boundary> boundaries_;
  bool reachedEnd_ = false;
  int64_t endBit_ = -1;
  bool headerValid_ = false;
  bool published_ = false;
  double publishedAt_ = 0;
  Huffman lit_, dist_;
  LengthsCode lengths_;
};

}  // namespace

// ---------------------------------------------------------------------------


int64_t FindCandidates(const uint8_t* deflate, size_t size, bool wordParallel, std::vector<int64_t>* keys) {
  keys->clear();
  ScanCandidates(deflate, static_cast<int64_t>(size), 0, static_cast<int64_t>(size) * 8, wordParallel,
                 [&](int64_t p, bool stored) {
                   keys->push_back(Key(p, stored));
                   return false;
                 });
  return static_cast<int64_t>(size) * 8;
}

bool SpeculativeIsalBuiltIn() {
#if defined(VSPNG_HAVE_ISAL)
  return true;
#else
  return false;
#endif
}

namespace {


// Part `index` >= 1: searches its range for the first start whose trial
// decode (on `dec`) passes, and publishes it, or kNone.
void SearchStart(Shared* sh, int index, ChunkDecoder* dec) {
  ChunkRun* run = &sh->runs[static_cast<size_t>(index)];
  const double t0 = Now();
  dec->ClearPublished();
  const int64_t from = sh->nominalBit[index], to = std::min(sh->nominalBit[index + 1], sh->size * 8);
  const int64_t found =
      ScanCandidates(sh->data, sh->size, from, to, sh->wordParallelFinder, [&](int64_t p, bool stored) {
        const RunStatus st = dec->Run(sh, index, p, stored, true, true, nullptr);
        if (st == RunStatus::kHeaderInvalid) return false;
        run->headers += 1;
        if (st == RunStatus::kTrialFailed) {
          run->rejected += 1;
          return false;
        }
        run->status = st;
        run->startBit = p;
        run->stored = stored;
        return true;
      });
  run->positions = found >= 0 ? found - from + 1 : to - from;
  run->searchSeconds = Now() - t0;
  if (!dec->Published()) {
    sh->starts[index].store(kNone, std::memory_order_release);
    sh->starts[index].notify_all();
  }
}

// Part k's start, searched here with `searcher` when no thread has begun to
// (null: kUnknown then), else waited for.
int64_t StartOf(Shared* sh, int k, ChunkDecoder* searcher) {
  const int64_t s = sh->starts[k].load(std::memory_order_acquire);
  if (s != kUnknown || searcher == nullptr) return s;
  if (!sh->claimed[k].exchange(true)) SearchStart(sh, k, searcher);
  sh->starts[k].wait(kUnknown, std::memory_order_acquire);
  return sh->starts[k].load(std::memory_order_acquire);
}

#if defined(VSPNG_HAVE_ISAL)
// The two windows: in run A window byte k holds k & 0xFF, in run B
// (k & 0xFF) + 1 + (k >> 8), mod 256. The two never hold the same value, so
// an output byte that differs between the runs is a window byte and the pair
// names it; a byte equal in both does not depend on the window.
struct TagWindows {
  uint8_t a[kWindow], b[kWindow];
  TagWindows() {
    for (int64_t k = 0; k < kWindow; k++) {
      a[k] = static_cast<uint8_t>(k);
      b[k] = static_cast<uint8_t>(k + 1 + (k >> 8));
    }
  }
};

const TagWindows& Tags() {
  static const TagWindows tags;
  return tags;
}

// The window byte that A's byte `x` and B's byte `y` name, or -1.
inline int WindowIndex(uint8_t x, uint8_t y) {
  const int hi = (y - x - 1) & 0xFF;
  return hi < (kWindow >> 8) ? (hi << 8 | x) : -1;
}

// A growing output buffer, kept from call to call.
struct ByteBuffer {
  std::unique_ptr<uint8_t[]> data;
  int64_t cap = 0;
  // Room for `need` bytes, the first `keep` kept; false beyond `limit`.
  bool Reserve(int64_t need, int64_t keep, int64_t limit) {
    if (need <= cap) return true;
    if (need > limit) return false;
    const int64_t grow = std::min(limit, std::max({cap * 2, need, int64_t{1} << 20}));
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[static_cast<size_t>(grow)]);
    if (keep > 0) std::memcpy(bigger.get(), data.get(), static_cast<size_t>(keep));
    data = std::move(bigger);
    cap = grow;
    return true;
  }
};

// One chunk with ISA-L. Chunk 0 decodes from the start into the caller's
// buffer. A later chunk starts at the boundary its search found, its start
// bit set into ISA-L's bit buffer, and runs twice in lockstep, A and B, from
// the two tagged windows (set as ISA-L's dictionary), each into its own
// buffer, in steps of kStep bytes. Once the last 32 KiB of both agree, no
// later byte can depend on the window: B stops and A goes on alone. The
// bytes before that point are resolved later, where A and B differ, from the
// real window (ResolveTagged). Leans on ISA-L keeping its 32 KiB of history
// in its state (the dictionary, then the output copied there at the end of
// each call), so the output buffer may move from call to call;
// TwoWindowIsalWorks() checks that.
//
// Where the chunk ends: ISA-L is fed up to where the next chunk's search
// begins, then for each published start in turn up to it. A start is
// confirmed when a copy of the state, fed the bits before it followed by a
// final fixed block holding only an end-of-block code, finishes exactly after
// those 10 bits; the copy's output length is the chunk's.
class IsalChunkDecoder {
 public:
  // `direct`: chunk 0's output (at most the capacity); null for a later
  // chunk. Sets the following chunk (-1: the data ended). `searcher`: see
  // Decide().
  bool Run(Shared* sh, int index, int64_t startKey, uint8_t* direct, ChunkDecoder* searcher, int* target,
           std::vector<int>* refuted, std::string* error) {
    sh_ = sh;
    direct_ = direct;
    len_ = 0;
    both_ = 0;
    const bool speculative = direct == nullptr;
    tagged_ = speculative;
    isal_inflate_init(&a_);
    a_.crc_flag = ISAL_DEFLATE;
    if (speculative) {
      isal_inflate_init(&b_);
      b_.crc_flag = ISAL_DEFLATE;
      if (isal_inflate_set_dict(&a_, const_cast<uint8_t*>(Tags().a), kWindow) != COMP_OK ||
          isal_inflate_set_dict(&b_, const_cast<uint8_t*>(Tags().b), kWindow) != COMP_OK) {
        return Error(error, "ISA-L refused the window");
      }
    }
    // The start bit into the bit buffer: a stored block's three header bits
    // (zero) before its LEN byte, or the bits of the start's byte after it.
    const int64_t bit = KeyBit(startKey);
    fed_ = bit >> 3;
    uint64_t readIn = 0;
    int readInLength = 0;
    if (KeyStored(startKey)) {
      readInLength = 3;
    } else if ((bit & 7) != 0 && fed_ < sh->size) {
      readIn = sh->data[fed_] >> (bit & 7);
      readInLength = 8 - static_cast<int>(bit & 7);
      fed_ += 1;
    }
    for (inflate_state* st : {&a_, &b_}) {
      st->read_in = readIn;
      st->read_in_length = readInLength;
      st->block_state = ISAL_BLOCK_NEW_HDR;
      if (!speculative) break;
    }
    const std::string corrupt = "corrupt deflate data (chunk " + std::to_string(index) + ")";
    if (!Feed(sh->nominalBit[index + 1] / 8 - 2)) return Error(error, corrupt);
    for (int k = index + 1; k < sh->parts; k++) {
      const int64_t s = StartOf(sh, k, searcher);
      if (s == kNone) continue;
      if (a_.block_state == ISAL_BLOCK_FINISH) break;
      // The header bits where the block may begin.
      int64_t lo = KeyBit(s), hi = KeyBit(s);
      if (KeyStored(s)) {
        lo = KeyBit(s) - 10;
        hi = KeyBit(s) - 3;
      }
      for (int64_t h = lo; h <= hi; h++) {
        if (h < 0 || (h >> 3) < fed_) continue;
        if (KeyStored(s) && (Load64(sh->data, sh->size, h) & 7) != 0) continue;
        if (!Feed(h >> 3)) return Error(error, corrupt);
        if (fed_ != (h >> 3) || a_.block_state == ISAL_BLOCK_FINISH) break;
        const int64_t len = EndsAt(h, &a_);
        if (len < 0) continue;
        // The bits of the last byte may complete a symbol: B's copy of them
        // too while B runs.
        if (tagged_) {
          if (EndsAt(h, &b_) != len) {
            return Error(error, "the two tagged runs disagree (chunk " + std::to_string(index) + ")");
          }
          both_ = len;
        }
        len_ = len;
        *target = k;
        return true;
      }
      refuted->push_back(k);
    }
    if (!Feed(sh->size) || a_.block_state != ISAL_BLOCK_FINISH) {
      return Error(error, "corrupt or truncated deflate data (chunk " + std::to_string(index) + ")");
    }
    len_ = a_.total_out;
    if (tagged_) both_ = len_;
    *target = -1;
    return true;
  }

  int64_t Length() const { return len_; }
  // A's output, and B's for the first TwoRunBytes() bytes.
  const uint8_t* Output() const { return a_buf_.data.get(); }
  const uint8_t* OutputB() const { return b_buf_.data.get(); }
  int64_t TwoRunBytes() const { return both_; }
  int64_t HeldBytes() const { return a_buf_.cap + b_buf_.cap + 3 * static_cast<int64_t>(sizeof(inflate_state)); }
  int64_t UsedBytes() const {
    return (direct_ != nullptr ? 0 : len_) + both_ + (direct_ != nullptr ? 1 : 3) * static_cast<int64_t>(sizeof(inflate_state));
  }

 private:
  static constexpr int64_t kStep = 256 * 1024;  // output per lockstep call
  static constexpr int64_t kRoom = 1024;        // for the bytes an end test may complete

  static bool Error(std::string* error, const std::string& what) {
    *error = what;
    return false;
  }

  uint8_t* Out(const inflate_state* st) {
    if (st == &b_) return b_buf_.data.get();
    return direct_ != nullptr ? direct_ : a_buf_.data.get();
  }

  // Room for `more` bytes past what `st` decoded; the total at most the
  // capacity (plus kRoom in a later chunk's buffers, for the end test).
  int64_t Room(const inflate_state* st, int64_t more) {
    const int64_t have = st->total_out;
    if (direct_ != nullptr && st == &a_) return std::min(sh_->capacity - have, more);
    ByteBuffer& b = st == &b_ ? b_buf_ : a_buf_;
    const int64_t limit = sh_->capacity + kRoom;
    if (!b.Reserve(std::min(have + more, limit), have, limit)) return 0;
    return std::min(b.cap - have, more);
  }

  // Feeds the deflate data up to byte `to`, in lockstep while tagged.
  bool Feed(int64_t to) {
    to = std::min(to, sh_->size);
    if (to <= fed_) return true;
    for (inflate_state* st : {&a_, &b_}) {
      st->next_in = const_cast<uint8_t*>(sh_->data + fed_);
      st->avail_in = static_cast<uint32_t>(to - fed_);
      if (!tagged_) break;
    }
    for (;;) {
      const int64_t done = a_.total_out;
      const uint32_t inBefore = a_.avail_in;
      // Steps of kStep while tagged; then all the room there is (a later
      // chunk's buffer grows by doubling).
      const int64_t space = Room(&a_, tagged_ ? kStep : direct_ != nullptr ? INT64_MAX / 4
                                                      : std::max<int64_t>(a_buf_.cap - done, 1 << 20));
      a_.next_out = Out(&a_) + done;
      a_.avail_out = static_cast<uint32_t>(std::min<int64_t>(space, UINT32_MAX));
      const uint32_t given = a_.avail_out;
      const int r = isal_inflate(&a_);
      if (r != ISAL_DECOMP_OK) return false;
      if (tagged_) {
        if (Room(&b_, given) != given) return false;
        b_.next_out = Out(&b_) + done;
        b_.avail_out = given;
        if (isal_inflate(&b_) != r || b_.total_out != a_.total_out || b_.avail_in != a_.avail_in ||
            b_.block_state != a_.block_state) {
          return false;
        }
        const int64_t n = a_.total_out;
        if (n >= kWindow && std::memcmp(Out(&a_) + n - kWindow, Out(&b_) + n - kWindow, kWindow) == 0) {
          tagged_ = false;
          both_ = n;
        }
      }
      if (a_.block_state == ISAL_BLOCK_FINISH || a_.avail_out > 0) break;
      if (a_.total_out == done && a_.avail_in == inBefore) return false;  // the output is full
    }
    fed_ = to - a_.avail_in;
    return true;
  }

  // Whether the block boundary at bit `h` ends what `st` decoded (fed up to
  // byte h >> 3): the output length then, else -1. Runs on a copy of `st`.
  int64_t EndsAt(int64_t h, const inflate_state* st) {
    std::memcpy(&trial_, st, sizeof(inflate_state));
    const int r = static_cast<int>(h & 7);
    const uint32_t last = (h >> 3) < sh_->size ? sh_->data[h >> 3] : 0;
    const uint32_t v = (last & ((1u << r) - 1)) | (3u << r);  // BFINAL 1, BTYPE 1, then 7 zero bits
    uint8_t tail[8] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    trial_.next_in = tail;
    trial_.avail_in = sizeof(tail);
    trial_.avail_out = static_cast<uint32_t>(std::max<int64_t>(Room(st, kRoom), 0));
    trial_.next_out = Out(st) + st->total_out;
    if (isal_inflate(&trial_) != ISAL_DECOMP_OK || trial_.block_state != ISAL_BLOCK_FINISH) return -1;
    const int64_t used = (static_cast<int64_t>(sizeof(tail)) - trial_.avail_in) * 8 - trial_.read_in_length;
    if (h - r + used != h + 10) return -1;
    return trial_.total_out;
  }

  Shared* sh_ = nullptr;
  uint8_t* direct_ = nullptr;
  inflate_state a_{}, b_{}, trial_{};
  ByteBuffer a_buf_, b_buf_;  // a later chunk's output: A's, and B's while it runs
  bool tagged_ = false;       // B runs
  int64_t both_ = 0;          // bytes decoded by both runs
  int64_t fed_ = 0;           // deflate bytes fed
  int64_t len_ = 0;
};

// Bytes [from, to) of a chunk decoded with two windows, placed at `at` in
// `out`: A's bytes, and where B's differ, the window byte they name, from the
// 32 KiB before `at`. Returns the window bytes met, or -1 for one before the
// start of the data (or a pair that names none).
int64_t ResolveTagged(const IsalChunkDecoder& d, int64_t from, int64_t to, uint8_t* out, int64_t at,
                      int64_t* lastWindowByte) {
  if (from >= to) return 0;
  const uint8_t* x = d.Output();
  const uint8_t* y = d.OutputB();
  uint8_t* o = out + at;
  const int64_t both = std::min(to, d.TwoRunBytes());
  int64_t met = 0, last = -1;
  bool bad = false;
  auto one = [&](int64_t i) {
    const int k = WindowIndex(x[i], y[i]);
    const int64_t src = at - kWindow + k;
    if (k < 0 || src < 0) {
      bad = true;
      return;
    }
    o[i] = out[src];
    met += 1;
    last = i;
  };
  int64_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= both; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), a);
    unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu;
    while (m != 0) {
      one(i + std::countr_zero(m));
      m &= m - 1;
    }
  }
#endif
  for (; i < both; i++) {
    o[i] = x[i];
    if (x[i] != y[i]) one(i);
  }
  if (i < to) std::memcpy(o + i, x + i, static_cast<size_t>(to - i));
  *lastWindowByte = std::max(*lastWindowByte, last);
  return bad ? -1 : met;
}

// Whether the two-window decode gives zlib's output here: a generated stream
// with a block boundary at a bit that is not a byte's first, decoded from it
// with both windows and resolved against the 32 KiB before it. Checked once;
// without it the later chunks use the own decoder.
bool TwoWindowIsalWorks() {
  static const bool works = [] {
    uint32_t x = 2463534242u;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    // Text-like bytes: literals from a small alphabet and copies from up to
    // 32 KiB back; the part after the boundary copies much from before it,
    // then has 40 KiB of literals only (the window dependence ends there).
    std::vector<uint8_t> data;
    const size_t first = 96 * 1024, total = 256 * 1024;
    const size_t plainFrom = first + 64 * 1024, plainTo = plainFrom + 40 * 1024;
    while (data.size() < total) {
      const uint32_t v = next();
      const bool plain = data.size() >= plainFrom && data.size() < plainTo;
      if (data.size() > 64 && !plain && (v & 3) != 0) {
        const size_t back = std::min<size_t>(data.size(), 1 + (v >> 8) % kWindow);
        const size_t len = 3 + (v >> 2) % 40;
        for (size_t i = 0; i < len; i++) data.push_back(data[data.size() - back]);
      } else {
        // The literals-only part from another alphabet: no match reaches
        // from it to before it.
        data.push_back(static_cast<uint8_t>(plain ? 128 + (v >> 4) % 128 : 'a' + (v >> 4) % 20));
      }
    }
    data.resize(total);
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<uint8_t> packed(deflateBound(&z, total) + 64);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(first);
    int bits = 0;
    unsigned pending = 0;
    bool ok = deflate(&z, Z_BLOCK) == Z_OK && deflatePending(&z, &pending, &bits) == Z_OK && pending == 0;
    const int64_t startBit = static_cast<int64_t>(z.total_out) * 8 + bits;
    z.next_in = data.data() + first;
    z.avail_in = static_cast<uInt>(total - first);
    ok = ok && deflate(&z, Z_FINISH) == Z_STREAM_END;
    packed.resize(z.total_out);
    deflateEnd(&z);
    if (!ok || (startBit & 7) == 0) return false;
    auto sh = std::make_unique<Shared>(2);
    sh->data = packed.data();
    sh->size = static_cast<int64_t>(packed.size());
    sh->capacity = static_cast<int64_t>(total);
    sh->nominalBit[2] = INT64_MAX / 4;
    auto d = std::make_unique<IsalChunkDecoder>();
    int target = 0;
    std::vector<int> refuted;
    std::string error;
    if (!d->Run(sh.get(), 1, Key(startBit, false), nullptr, nullptr, &target, &refuted, &error)) return false;
    if (d->Length() != static_cast<int64_t>(total - first)) return false;
    std::vector<uint8_t> out(total);
    std::memcpy(out.data(), data.data(), first);
    int64_t last = -1;
    const int64_t met = ResolveTagged(*d, 0, d->Length(), out.data(), static_cast<int64_t>(first), &last);
    // Both phases ran: window bytes, and an end without them.
    return met > 0 && last + kWindow < d->Length() && out == data;
  }();
  return works;
}
#endif

// Resolves symbols [from, to) of a chunk placed at `at` in `out`; the window
// is the 32 KiB before `at`. Returns the markers met, or -1 for a marker that
// reaches before the start of the data.
int64_t Resolve(const uint16_t* sym, int64_t from, int64_t to, uint8_t* out, int64_t at, const uint8_t* lut,
                int64_t* lastMarker) {
  int64_t markers = 0;
  int64_t last = -1;
  uint8_t* o = out + at;
  const bool whole = at >= kWindow;  // the lookup table holds the whole window
  bool bad = false;
  auto one = [&](int64_t k) {
    const uint16_t s = sym[k];
    if (whole) {
      markers += s >= 256;
      last = s >= 256 ? k : last;
      o[k] = lut[s];
      return;
    }
    if (s < 256) {
      o[k] = static_cast<uint8_t>(s);
      return;
    }
    const int64_t src = at - kWindow + (s - 256);
    if (src < 0) {
      bad = true;
      return;
    }
    o[k] = out[src];
    markers += 1;
    last = k;
  };
  int64_t i = from;
#if defined(__SSE2__)
  // 16 symbols at a time: packed to bytes, then the markers among them (a
  // high byte not zero) looked up one by one.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= to; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sym + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sym + i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(a, b));
    const __m128i high = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero))) & 0xFFFFu;
    while (m != 0) {
      one(i + std::countr_zero(m));
      m &= m - 1;
    }
  }
#endif
  for (; i < to; i++) one(i);
  *lastMarker = std::max(*lastMarker, last);
  return bad ? -1 : markers;
}

// Symbols [from, to) of a decoded chunk placed at `at`: the 16-bit part
// resolved, the byte part copied.
int64_t ResolveChunk(const ChunkDecoder& d, int64_t from, int64_t to, uint8_t* out, int64_t at,
                     const uint8_t* lut, int64_t* lastMarker) {
  const int64_t wide = d.WideSymbols();
  int64_t markers = 0;
  if (from < std::min(to, wide)) {
    markers = Resolve(d.WideOutput(), from, std::min(to, wide), out, at, lut, lastMarker);
    if (markers < 0) return -1;
  }
  const int64_t b = std::max(from, wide);
  if (b < to) std::memcpy(out + at + b, d.NarrowOutput() + (b - wide), static_cast<size_t>(to - b));
  return markers;
}

}  // namespace

int64_t FindStart(const uint8_t* deflate, size_t size, int64_t fromBit, int64_t toBit, int64_t* positions,
                  int64_t* trials) {
  Shared sh(2);
  sh.data = deflate;
  sh.size = static_cast<int64_t>(size);
  sh.capacity = int64_t{1} << 40;
  sh.nominalBit[1] = fromBit;
  sh.nominalBit[2] = toBit;
  ChunkDecoder searcher;
  SearchStart(&sh, 1, &searcher);
  *positions = sh.runs[1].positions;
  *trials = sh.runs[1].headers;
  const int64_t s = sh.starts[1].load();
  return s >= 0 ? s : -1;
}

struct SpeculativeInflater::Impl {
  std::vector<std::unique_ptr<ChunkDecoder>> decoders;   // per slot (a part in flight)
  std::vector<std::unique_ptr<ChunkDecoder>> searchers;  // per thread, for the searches' trial decodes
  std::vector<std::unique_ptr<uint8_t[]>> luts;          // per slot: 256 literals then the window
#if defined(VSPNG_HAVE_ISAL)
  std::vector<std::unique_ptr<IsalChunkDecoder>> isal;  // per slot
#endif
};

SpeculativeInflater::SpeculativeInflater() : impl_(new Impl) {}
SpeculativeInflater::~SpeculativeInflater() { delete impl_; }

bool SpeculativeInflater::Inflate(const uint8_t* zlib, size_t size, uint8_t* out, size_t capacity,
                                  const SpeculativeOptions& options, size_t* outLen, SpeculativeStats* stats,
                                  std::string* error) {
  *outLen = 0;
  error->clear();
  const int threads = options.threads;
  if (threads < 1 || threads > kMaxThreads || options.firstWeight <= 0 || options.firstWeight > 1000) {
    *error = "bad options";
    return false;
  }
  if (size < 2 + 4 || capacity > (size_t{1} << 40)) {
    *error = "stream too short, or capacity too large";
    return false;
  }
  if ((zlib[0] & 0x0F) != 8 || (zlib[0] >> 4) > 7 || (zlib[1] & 0x20) != 0 ||
      ((zlib[0] << 8) | zlib[1]) % 31 != 0) {
    *error = "bad zlib header";
    return false;
  }
  bool useIsal = options.first == FirstChunkEngine::kIsal && SpeculativeIsalBuiltIn();
  if (useIsal && capacity > UINT32_MAX) useIsal = false;
  // Later chunks with ISA-L from two tagged windows, where it checks out.
  bool twoWindows = options.later == LaterChunkEngine::kIsalTwoWindows && SpeculativeIsalBuiltIn() &&
                    capacity <= UINT32_MAX;
#if defined(VSPNG_HAVE_ISAL)
  if (twoWindows && !TwoWindowIsalWorks()) twoWindows = false;
#endif
  // Whether chunk c is decoded by an IsalChunkDecoder.
  auto isalChunk = [&](int c) { return c == 0 ? useIsal : twoWindows; };
  const double t0 = Now();

  // The parts: one per thread, or as many as give about `partBytes` of
  // output each at the stream's mean compression ratio (the capacity is the
  // expected output size).
  int parts = threads;
  if (options.partBytes > 0) {
    const int64_t want = (static_cast<int64_t>(capacity) + options.partBytes - 1) / options.partBytes;
    parts = static_cast<int>(std::clamp<int64_t>(want, threads, kMaxParts));
  }
  // Parts in flight, each with its buffers: one more than the threads, so
  // that a thread whose part waits for its place can go on with another.
  const int slots = threads + 1;
  auto sh = std::make_unique<Shared>(parts);
  sh->data = zlib + 2;
  sh->size = static_cast<int64_t>(size) - 2;
  sh->capacity = static_cast<int64_t>(capacity);
  sh->wordParallelFinder = options.wordParallelFinder;
  const double total = options.firstWeight + (parts - 1);
  for (int i = 0; i < parts; i++) {
    const double share = i == 0 ? 0 : (options.firstWeight + (i - 1)) / total;
    sh->nominalBit[static_cast<size_t>(i)] = static_cast<int64_t>(share * static_cast<double>(sh->size)) * 8;
  }
  sh->nominalBit[static_cast<size_t>(parts)] = INT64_MAX / 4;

  Impl& im = *impl_;
  while (static_cast<int>(im.decoders.size()) < slots) {
    im.decoders.push_back(std::make_unique<ChunkDecoder>());
    im.searchers.push_back(std::make_unique<ChunkDecoder>());
    im.luts.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[256 + kWindow]));
#if defined(VSPNG_HAVE_ISAL)
    im.isal.push_back(std::make_unique<IsalChunkDecoder>());
#endif
  }
  const auto n = static_cast<size_t>(parts);
  auto slotOf = [&](int c) { return static_cast<size_t>(c % slots); };

  // The chain of trusted parts, placed in order as their decodes end: a
  // part's place is known once its predecessor in the chain is placed and
  // its own decode has ended. Placing a part resolves its last 32 KiB (the
  // window of the next); any thread then resolves the rest (the part waits
  // in slices in `toResolve`) and releases its slot to the part `slots`
  // later.
  struct Chain {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> finished, used, released;
    int nextPart = 0;  // the next part a thread takes
    int releasedParts = 0;
    struct Slice {
      int part;
      int64_t from, to;
    };
    std::vector<Slice> toResolve;  // of placed parts' bodies
    std::vector<int> slicesLeft;   // per part
    std::vector<int> fate;  // 0 not yet known, 1 placed, 2 not used
    std::vector<int64_t> at, len, markers, lastMarker, usedBytes;
    std::vector<RunStatus> status;  // the own decoder's
    int next = 0;  // the part the chain goes on with; -1: the chain has ended
    int64_t total = 0;
    bool failed = false;
    std::string error;
    std::vector<int> refuted;
    double lastDecodeEnd = 0;
    // parts decoded with ISA-L: their length and following part, or failure
    std::vector<int64_t> isalLen;
    std::vector<int> isalTarget;
    std::vector<std::string> isalError;  // empty: decoded
  } ch;
  ch.isalLen.assign(n, 0);
  ch.isalTarget.assign(n, -1);
  ch.isalError.assign(n, "");
  ch.finished.assign(n, false);
  ch.used.assign(n, false);
  ch.released.assign(n, false);
  ch.fate.assign(n, 0);
  ch.at.assign(n, 0);
  ch.len.assign(n, 0);
  ch.markers.assign(n, 0);
  ch.lastMarker.assign(n, -1);
  ch.usedBytes.assign(n, 0);
  ch.slicesLeft.assign(n, 0);
  ch.status.assign(n, RunStatus::kFailed);

  // Output [from, to) of a later part placed at ch.at[c]: markers or window
  // bytes taken from the 32 KiB before it. The own decoder's lookup table is
  // made with the part's last 32 KiB, the first range resolved.
  auto resolve = [&](int c, int64_t from, int64_t to, int64_t* last) -> int64_t {
    const auto ci = static_cast<size_t>(c);
#if defined(VSPNG_HAVE_ISAL)
    if (isalChunk(c)) return ResolveTagged(*im.isal[slotOf(c)], from, to, out, ch.at[ci], last);
#endif
    uint8_t* lut = im.luts[slotOf(c)].get();
    if (to == ch.len[ci]) {
      for (int v = 0; v < 256; v++) lut[v] = static_cast<uint8_t>(v);
      if (ch.at[ci] >= kWindow) std::memcpy(lut + 256, out + ch.at[ci] - kWindow, kWindow);
    }
    return ResolveChunk(*im.decoders[slotOf(c)], from, to, out, ch.at[ci], lut, last);
  };

  // Under ch.mu: part c's slot is free.
  auto release = [&](int c) {
    ch.released[static_cast<size_t>(c)] = true;
    ch.releasedParts += 1;
  };
  // Under ch.mu: places parts while the next one in the chain has ended.
  auto place = [&] {
    while (!ch.failed && ch.next >= 0 && ch.finished[static_cast<size_t>(ch.next)]) {
      const int c = ch.next;
      const auto ci = static_cast<size_t>(c);
      int64_t len = 0;
      int following = -1;
      if (isalChunk(c)) {
        if (!ch.isalError[ci].empty()) {
          ch.failed = true;
          ch.error = ch.isalError[ci];
          break;
        }
        len = ch.isalLen[ci];
        following = ch.isalTarget[ci];
      } else {
        const ChunkDecoder& d = *im.decoders[slotOf(c)];
        const Decision dec = Decide(d.Boundaries(), sh.get(), c + 1, parts, &ch.refuted, nullptr);
        if (dec.decided) {
          len = d.Boundaries()[static_cast<size_t>(dec.boundary)].out;
          following = dec.target;
        } else if (d.ReachedEnd() && ch.status[ci] == RunStatus::kDone) {
          len = d.Symbols();
        } else {
          ch.failed = true;
          ch.error = "corrupt deflate data (chunk " + std::to_string(c) + ")";
          break;
        }
      }
      if (len > static_cast<int64_t>(capacity) - ch.total || (following >= 0 && following <= c)) {
        ch.failed = true;
        ch.error = following >= 0 && following <= c ? "internal: chunks out of order"
                                                    : "output larger than the capacity";
        break;
      }
      ch.at[ci] = ch.total;
      ch.len[ci] = len;
      ch.total += len;
      const bool inPlace = c == 0 && useIsal;  // ISA-L's part 0 decoded into the output
      if (!inPlace) {
        const int64_t tail = std::min(len, kWindow);
        const int64_t m = resolve(c, len - tail, len, &ch.lastMarker[ci]);
        if (m < 0) {
          ch.failed = true;
          ch.error = "a back-reference reaches before the start of the data";
          break;
        }
        ch.markers[ci] += m;
      }
      ch.used[ci] = true;
      ch.fate[ci] = 1;
      // The body in slices that free threads resolve side by side (the
      // last part's body is resolved after every decode has ended).
      const int64_t body = len - std::min(len, kWindow);
      for (int64_t from = 0; !inPlace && from < body; from += kResolveSlice) {
        ch.toResolve.push_back({c, from, std::min(body, from + kResolveSlice)});
        ch.slicesLeft[ci] += 1;
      }
      if (ch.slicesLeft[ci] == 0) release(c);
      for (int k = c + 1; k < (following >= 0 ? following : parts); k++) {
        ch.fate[static_cast<size_t>(k)] = 2;
        if (ch.finished[static_cast<size_t>(k)]) release(k);
      }
      ch.next = following;
    }
    ch.cv.notify_all();
  };
  // Part c with ISA-L from `startKey`; the result goes to the chain.
  auto isalRun = [&](int c, int64_t startKey, ChunkDecoder* searcher) {
    const auto ci = static_cast<size_t>(c);
    std::string err;
    std::vector<int> refuted;
    int target = -1;
    bool ok = false;
    int64_t length = 0, used = 0;
#if defined(VSPNG_HAVE_ISAL)
    IsalChunkDecoder& d = *im.isal[slotOf(c)];
    ok = d.Run(sh.get(), c, startKey, c == 0 ? out : nullptr, searcher, &target, &refuted, &err);
    length = d.Length();
    used = d.UsedBytes();
#endif
    std::lock_guard<std::mutex> lock(ch.mu);
    ch.refuted.insert(ch.refuted.end(), refuted.begin(), refuted.end());
    ch.isalLen[ci] = ok ? length : 0;
    ch.isalTarget[ci] = target;
    ch.isalError[ci] = ok ? "" : err.empty() ? "corrupt deflate data (chunk " + std::to_string(c) + ")" : err;
    ch.usedBytes[ci] = used;
  };

  // Part c's decode: its start (searched here unless another thread has
  // begun to, typically the previous part's when it reached the end of its
  // range), then the engine's.
  auto decode = [&](int c, ChunkDecoder* searcher) {
    const auto ci = static_cast<size_t>(c);
    const double d0 = Now();
    const int64_t start = c == 0 ? Key(0, false) : StartOf(sh.get(), c, searcher);
    if (isalChunk(c) && start >= 0) {
      isalRun(c, start, searcher);
    } else if (isalChunk(c)) {
      std::lock_guard<std::mutex> lock(ch.mu);
      ch.isalError[ci] = "no start found (chunk " + std::to_string(c) + ")";
    } else if (start >= 0) {
      ChunkDecoder& d = *im.decoders[slotOf(c)];
      const RunStatus st = d.Run(sh.get(), c, KeyBit(start), KeyStored(start), false, false, searcher);
      std::lock_guard<std::mutex> lock(ch.mu);
      ch.status[ci] = st;
      ch.usedBytes[ci] = d.UsedBytes();
    }
    sh->runs[ci].decodeSeconds = Now() - d0;
  };

  // Each thread resolves a placed part's body when one waits, else takes the
  // next part once the part `slots` before it has released its slot, until
  // every part is released.
  auto work = [&](int w) {
    ChunkDecoder* searcher = im.searchers[static_cast<size_t>(w)].get();
    std::unique_lock<std::mutex> lock(ch.mu);
    for (;;) {
      if (ch.failed || ch.releasedParts == parts) break;
      if (!ch.toResolve.empty()) {
        const Chain::Slice slice = ch.toResolve.back();
        ch.toResolve.pop_back();
        const int c = slice.part;
        const auto ci = static_cast<size_t>(c);
        lock.unlock();
        int64_t last = -1;
        const int64_t m = resolve(c, slice.from, slice.to, &last);
        lock.lock();
        if (m < 0) {
          ch.failed = true;
          ch.error = "a back-reference reaches before the start of the data";
        } else {
          ch.markers[ci] += m;
          ch.lastMarker[ci] = std::max(ch.lastMarker[ci], last);
        }
        if (--ch.slicesLeft[ci] == 0) release(c);
        ch.cv.notify_all();
        continue;
      }
      const int c = ch.nextPart;
      if (c < parts && (c < slots || ch.released[static_cast<size_t>(c - slots)])) {
        ch.nextPart += 1;
        const auto ci = static_cast<size_t>(c);
        if (ch.fate[ci] != 2) {  // not a part the chain has passed over
          lock.unlock();
          decode(c, searcher);
          lock.lock();
        }
        ch.finished[ci] = true;
        ch.lastDecodeEnd = std::max(ch.lastDecodeEnd, Now());
        if (ch.fate[ci] == 2) release(c);
        place();
        continue;
      }
      ch.cv.wait(lock);
    }
    ch.cv.notify_all();
  };
  std::vector<std::thread> workers;
  for (int w = 1; w < threads; w++) workers.emplace_back(work, w);
  work(0);
  for (std::thread& w : workers) w.join();
  const double t2 = Now();
  if (ch.failed) {
    *error = ch.error;
    return false;
  }
  if (ch.next >= 0) {
    *error = "internal: the chain did not end";
    return false;
  }
  *outLen = static_cast<size_t>(ch.total);

  if (stats != nullptr) {
    *stats = SpeculativeStats{};
    stats->chunks.resize(n);
    // The memory this call needed: per slot, the most any of its parts
    // filled; the searchers' trial decodes.
    std::vector<int64_t> slotBytes(static_cast<size_t>(slots), 0);
    for (int i = 0; i < parts; i++) {
      const auto ii = static_cast<size_t>(i);
      SpeculativeChunkStats& cs = stats->chunks[ii];
      const ChunkRun& r = sh->runs[ii];
      cs.nominalBit = sh->nominalBit[ii];
      const int64_t s = sh->starts[i].load();
      cs.startBit = i == 0 ? 0 : s >= 0 ? KeyBit(s) : -1;
      cs.startStored = i > 0 && s >= 0 && KeyStored(s);
      cs.used = ch.used[ii];
      cs.refuted = std::find(ch.refuted.begin(), ch.refuted.end(), i) != ch.refuted.end();
      cs.positionsTested = r.positions;
      cs.headersValid = r.headers;
      cs.trialsRejected = r.rejected;
      cs.outputSymbols = cs.used ? ch.len[ii] : 0;
      cs.markers = ch.markers[ii];
      cs.markerSpan = ch.lastMarker[ii] + 1;
      cs.usedBytes = ch.usedBytes[ii];
      cs.searchSeconds = r.searchSeconds;
      cs.decodeSeconds = r.decodeSeconds;
      slotBytes[slotOf(i)] = std::max(slotBytes[slotOf(i)], cs.usedBytes);
      stats->peakPartBytes = std::max(stats->peakPartBytes, cs.usedBytes);
      stats->falsePositives += r.rejected + (cs.refuted ? 1 : 0);
      stats->markers += cs.markers;
      if (i != 0) stats->speculativeBytes += cs.outputSymbols;
    }
    for (int w = 0; w < slots; w++) {
      const auto wi = static_cast<size_t>(w);
      stats->usedBytes += slotBytes[wi] + im.searchers[wi]->UsedBytes();
      stats->heldBytes += im.decoders[wi]->HeldBytes() + im.searchers[wi]->HeldBytes();
#if defined(VSPNG_HAVE_ISAL)
      stats->heldBytes += im.isal[wi]->HeldBytes();
#endif
    }
    stats->parts = parts;
    stats->outputBytes = ch.total;
    stats->decodeSeconds = ch.lastDecodeEnd - t0;
    stats->resolveSeconds = t2 - ch.lastDecodeEnd;
  }
  return true;
}

}  // namespace vspng::bench
