// Speculative parallel inflate of one zlib stream: a measured prototype for
// the benches, not part of the filter or the host layer (see
// docs/parallel-inflate.md).
//
// The deflate data is split at nominal byte offsets into parts ("chunks" in
// the names below): one per thread, or parts of about a given inflated size.
// The threads take them in order, at most threads + 1 in flight. Part 0
// inflates from the start (with ISA-L into the caller's buffer, or with the
// prototype's own decoder). Every later part starts at the first block
// boundary after its nominal offset that a search finds (a bit position where
// a dynamic-Huffman or a stored block starts, checked by a trial decode), and
// decodes without the 32 KiB before it: with the own decoder into 16-bit
// symbols, where a back-reference before the part's start yields a marker
// (256 + the index into the unknown window), or with ISA-L run twice from two
// tagged windows, where the bytes that differ between the runs name the
// window bytes they copy. A part ends at the first block boundary at or after
// its nominal end that is the start a later part found. As parts end, they
// are placed and resolved: the last 32 KiB of each in order (each needs only
// its predecessor's), then the bodies in slices by any free thread.
//
// A start found by a search is trusted only when the part before it (itself
// trusted, part 0 is) ends exactly there; a start that the predecessor's
// decode passes over was a false one, and the predecessor decodes on to the
// next part's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vspng::bench {

enum class FirstChunkEngine {
  kIsal,  // ISA-L's inflate, stopped at the boundary the next chunk found
  kOwn,   // the prototype's own decoder (also what builds without ISA-L use)
};

enum class LaterChunkEngine {
  kOwn,             // the own decoder, 16-bit symbols with markers for the unknown window
  kIsalTwoWindows,  // ISA-L twice in lockstep from two tagged windows, then once
};

struct SpeculativeOptions {
  int threads = 1;  // 1 to 64
  FirstChunkEngine first = FirstChunkEngine::kIsal;
  // Chunks 1 on; kIsalTwoWindows falls back to kOwn without ISA-L, or when
  // ISA-L's two-window decode fails its check on a generated stream.
  LaterChunkEngine later = LaterChunkEngine::kOwn;
  // The share of the deflate data chunk 0 gets relative to each later chunk
  // (a faster first engine can take more); 1 splits evenly.
  double firstWeight = 1.0;
  // The block finder's word-parallel first stage; false: every bit position
  // through the full header checks alone (the same starts, slower).
  bool wordParallelFinder = true;
  // 0: one part per thread (the deflate data split evenly, or by
  // firstWeight). Else parts of about this many inflated bytes each (at the
  // stream's mean ratio, the capacity taken as the inflated size), at least
  // one per thread; the threads take them in order, at most threads + 1 in
  // flight, each part's buffers reused by the part threads + 1 later.
  int64_t partBytes = 0;
};

struct SpeculativeChunkStats {
  int64_t nominalBit = 0;       // where the search started
  int64_t startBit = -1;        // the block start it found (-1: none in its range)
  bool startStored = false;     // that block is a stored one (startBit is its LEN)
  bool used = false;            // part of the decoded result
  bool refuted = false;         // found, but the decode before it passed over it
  int64_t positionsTested = 0;  // bit positions looked at by the search
  int64_t headersValid = 0;     // of those, with a complete, valid block header
  int64_t trialsRejected = 0;   // valid headers whose trial decode failed
  int64_t outputSymbols = 0;    // symbols (bytes) this chunk contributes
  int64_t markers = 0;          // of those, markers (window bytes) resolved from the window
  int64_t markerSpan = 0;       // symbols up to and with the last marker
  int64_t usedBytes = 0;        // what its decode filled: 2 bytes a 16-bit symbol, 1 a byte; ISA-L's states
  int64_t compressedBits = 0;   // deflate bits this chunk decoded for the result
  double searchSeconds = 0;
  double decodeSeconds = 0;
};

struct SpeculativeStats {
  std::vector<SpeculativeChunkStats> chunks;
  int64_t outputBytes = 0;
  int64_t speculativeBytes = 0;  // output decoded by chunks other than chunk 0
  int64_t markers = 0;
  int parts = 0;
  int64_t heldBytes = 0;       // all buffers the inflater holds (kept from call to call)
  int64_t usedBytes = 0;       // what this call needed: per slot the most a part filled, and the searches'
  int64_t peakPartBytes = 0;   // the most one part filled
  int64_t falsePositives = 0;  // valid headers rejected by trial decode, and refuted starts
  double decodeSeconds = 0;    // until the last decode ended (wall)
  double resolveSeconds = 0;   // from then on: resolving not overlapped with decoding (wall)
};

// Inflates zlib streams; holds each chunk's output buffers and decoder tables
// from one call to the next, as a product would (first-touch page faults of
// fresh buffers would otherwise dominate a 20 ms inflate).
class SpeculativeInflater {
 public:
  SpeculativeInflater();
  ~SpeculativeInflater();
  SpeculativeInflater(const SpeculativeInflater&) = delete;
  SpeculativeInflater& operator=(const SpeculativeInflater&) = delete;

  // Inflates the zlib stream `zlib` (header, deflate data, trailer; the
  // trailer is not checked) into `out`, at most `capacity` bytes (more is an
  // error), and sets `*outLen`. Returns false with `error` set for a malformed
  // stream or bad options; `stats` may be null.
  bool Inflate(const uint8_t* zlib, size_t size, uint8_t* out, size_t capacity,
               const SpeculativeOptions& options, size_t* outLen, SpeculativeStats* stats,
               std::string* error);

 private:
  struct Impl;
  Impl* impl_;
};

// The block finder's candidates over all of `deflate` (raw deflate data):
// the keys (bit * 2, + 1 for a stored block's LEN byte) of the positions that
// pass the header checks a search makes before its trial decode, in order.
// Returns the bit positions looked at.
int64_t FindCandidates(const uint8_t* deflate, size_t size, bool wordParallel, std::vector<int64_t>* keys);

// A search as a part makes it, from bit `fromBit` to `toBit` of `deflate`:
// the key of the start it finds (-1: none), the bit positions it looked at
// and the candidates it trial-decoded ("headers" of any kind).
int64_t FindStart(const uint8_t* deflate, size_t size, int64_t fromBit, int64_t toBit, int64_t* positions,
                  int64_t* trials);

// Whether FirstChunkEngine::kIsal is built in.
bool SpeculativeIsalBuiltIn();

}  // namespace vspng::bench
