// stream_internal.h - result codes and limits of the decompressing
// stream (kind 19) made by OpenInflateStream; for the host layer's own files,
// its tests and benchmarks.
#ifndef VSPNG_INFLATE_STREAM_INTERNAL_H
#define VSPNG_INFLATE_STREAM_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "vspng_host.h"

namespace vspng::host {

// Results of the stream's operations besides 0 (success).
enum InflateStreamResult : int32_t {
  kInflateErrArgument = -1,             // read with a null buffer, tell with a null position
  kInflateErrData = -3,                 // corrupt deflate data or a bad zlib header
  kInflateErrChecksum = -4,             // the Adler-32 trailer does not match the inflated data
  kInflateErrSource = -5,               // the source stream failed with a code other than -9
  kInflateErrMemory = -6,               // no memory for a cursor or a buffer
  kInflateErrPosition = VW_STREAM_END,  // seek to a position below 0 or above INT32_MAX
};

// The decompressing stream's tuning constants, which InflateOptions::tuning
// overrides for tests and benchmarks (the caller keeps the record alive
// while streams opened with it live).
struct InflateTuning {
  // A cursor moves to a worker only once it has inflated this many bytes.
  uint64_t workersFrom = 256 * 1024;
  // A lone reader's cursor moves to a worker (at `workersFrom`) once the
  // caller's time between reads reaches this share of the time the stream
  // spent inflating for it. Negative: never.
  double oneReaderShare = 0.25;
  // The smallest distance in inflated bytes between two access points of
  // the index, and where the first one may lie.
  uint64_t indexSpacing = 64 * 1024;
};

// Cursors move to workers as early as their engine lets them: tests and
// fuzz targets reach the workers with small data.
inline constexpr InflateTuning kEagerWorkers{0, 0.25};

// Limits applied to InflateOptions.
constexpr int kInflateMaxCursors = 64;
// The most access points an index holds, whatever the budget.
constexpr int kInflateMaxIndexPoints = 256;
constexpr size_t kInflateMinInputBlock = 256;
constexpr size_t kInflateMaxInputBlock = 16u << 20;
// What a cursor on a worker holds ahead of its reader: a ring of inflated
// blocks and queued input blocks (each of InflateOptions::inputBlock bytes).
constexpr int kAheadSlots = 3;
constexpr size_t kAheadSlotBytes = 32 * 1024;        // a lone reader's
constexpr size_t kAheadSlotBytesShared = 28 * 1024;  // with several readers
constexpr int kAheadInputs = 1;

// The worker threads that InflateOptions::workers asks for on this machine:
// -1 (or any negative number) one per core beyond the caller's, at most
// kInflateAutoWorkers; else the number, at most kInflateMaxWorkers.
int InflateWorkerCount(int workers);

// The most memory a stream opened with `options` ever holds (what
// InflateStats::peakBytes can reach): the stream record plus, per cursor, the
// cursor record, its output buffer, its input block and the inflater's state,
// and with worker threads its ring and queued input blocks.
size_t InflateStreamMemoryBound(const InflateOptions& options);

// Whether this build carries the engine (zlib always; ISA-L when found at
// configure time). OpenInflateStream returns null for an engine not built in.
bool InflateEngineBuiltIn(InflateEngine engine);

// Whether this build carries ISA-L and it inflates a generated stream
// correctly, across state copies and small output pieces, and its Adler-32
// routine agrees with zlib's. Checked once per process; DefaultInflateEngine()
// answers kIsal only when this is true, and the zlib engine borrows ISA-L's
// Adler-32 routine only then.
bool IsalInflateWorks();

}  // namespace vspng::host

#endif  // VSPNG_INFLATE_STREAM_INTERNAL_H
