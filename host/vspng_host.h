// vspng_host.h - the project's own host layer for the PNG import filter.
//
// It stands in for a document host: it loads a filter library, gives it a
// file stream, opens decompressing streams when the filter asks for one,
// receives the host routine calls and drives a file through the calling order
// (alloc, local-up, set routines, set user, open, section, read..., close,
// free). The command-line tool, the tests, the benchmarks and the fuzz
// targets all use it.
#ifndef VSPNG_HOST_H
#define VSPNG_HOST_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vspng.h"

namespace vspng::host {

// ---------------------------------------------------------------------------
// The filter library.

// A loaded filter library with its entry points. Every routine that the
// interface names is resolved with dlsym; the routine table of VwGetRtns is
// fetched as well (interface version 29) and its slots must agree with dlsym.
class FilterLibrary {
 public:
  // Loads the library at `path`. On failure returns null and sets `error` to a
  // message that names the path and, when the library loaded, the missing
  // symbol ("libfoo.so does not export VwStreamSection").
  static std::unique_ptr<FilterLibrary> Load(const std::string& path, std::string* error);

  // Where the filter is found when nobody says: $VSPNG_FILTER when set, else
  // libvs_png.so beside the host layer's own library (or the program it is
  // linked into) and beside the running executable, in the installation's
  // library directory as configured relative to its program directory
  // (../lib, ../lib/x86_64-linux-gnu, ...: a staged or moved installation
  // finds its own filter) or in ../filters/png from them (a build tree);
  // else where the dynamic loader finds libvs_png.so.0 (the installed
  // package gives the programs that link the host layer a run path to it);
  // else the configured library directory.
  static std::string DefaultPath();

  ~FilterLibrary();
  FilterLibrary(const FilterLibrary&) = delete;
  FilterLibrary& operator=(const FilterLibrary&) = delete;

  const std::string& path() const { return path_; }

  VwGetRtnsFn getRtns = nullptr;
  VwGetInfoFn getInfo = nullptr;
  VwAllocProcFn allocProc = nullptr;
  VwFreeProcFn freeProc = nullptr;
  VwLocalUpFn localUp = nullptr;
  VwLocalDownFn localDown = nullptr;
  VwSetSoRtnFn setSoRtn = nullptr;
  VwSetUserFn setUser = nullptr;
  VwGetDataFn getData = nullptr;
  VwSetDataFn setData = nullptr;
  VwStreamOpenFn streamOpen = nullptr;
  VwStreamSectionFn streamSection = nullptr;
  VwStreamReadFn streamRead = nullptr;
  VwStreamTellFn streamTell = nullptr;
  VwStreamSeekFn streamSeek = nullptr;
  VwStreamCloseFn streamClose = nullptr;
  VwRoutine soDummy = nullptr;
  // Exported entries that do nothing in this filter (no typed form).
  VwRoutine streamReadRecord = nullptr;
  VwRoutine doSpecial = nullptr;
  VwRoutine getSectionData = nullptr;
  VwRoutine setSectionData = nullptr;
  const VwPngIdRecord* pngId = nullptr;
  const uint8_t* pngInit = nullptr;

 private:
  FilterLibrary() = default;
  void* handle_ = nullptr;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Streams.

// Which inflater serves the decompressing stream.
enum class InflateEngine { kAuto, kZlib, kIsal };

// Worker threads of a decompressing stream: at most kInflateMaxWorkers;
// InflateOptions::workers = -1 takes one per core beyond the caller's, at
// most kInflateAutoWorkers.
constexpr int kInflateMaxWorkers = 8;
constexpr int kInflateAutoWorkers = 4;
// The memory a decompressing stream may hold beyond its cursors by default
// (InflateOptions::budget).
constexpr size_t kInflateDefaultBudget = 16u << 20;

struct InflateTuning;

struct InflateOptions {
  InflateEngine engine = InflateEngine::kAuto;  // kAuto: ISA-L where built in, else zlib
  int cursors = 8;                              // live decompression cursors kept (at least 1)
  size_t inputBlock = 32 * 1024;                // bytes read from the source stream at a time, per cursor
  bool verifyAdler = true;                      // check the zlib trailer when the end of the data is reached
  // About how many bytes the inflated data holds, when the caller knows (0:
  // unknown). With kAuto, data expected to be large starts on the fast
  // engine at once, however well it compresses; small data starts cheaply.
  // The session sets it from the bitmap header, which arrives before the
  // filter asks for its decompressing stream.
  uint64_t sizeHint = 0;
  // Worker threads that inflate ahead of the reader, on other cores, while
  // the caller works on what it read: 0 none (everything on the calling
  // thread); -1 one per core beyond the caller's, at most 4; at most 8. A
  // cursor moves to a worker only once it has inflated 256 KiB, so small
  // data never starts a thread; each cursor on a worker holds a
  // ring of 3 x 32 KiB inflated blocks (28 KiB with several readers) and
  // one input block ahead (see
  // docs/decompressing-stream.md). Reads, seeks, positions and results are
  // the same with and without workers.
  int workers = -1;
  // Whether a lone reader's cursor (the sequential reads of a non-interlaced
  // image) always moves to a worker too. Off: cursors move while the stream
  // serves several readers (an interlaced image's passes), and a lone
  // reader's when its caller is busy enough: when its time between reads
  // reaches a quarter of the time the stream spent inflating for it (a
  // worker can hide at most that time; where it is small, as for palette and
  // low-bit images, the hand-overs would cost more than it hides).
  bool workersForOneReader = false;
  // Memory the stream may hold beyond what its cursors need, whatever the
  // size of the data: its index of access points (positions where a cursor
  // can start inflating other than at the beginning, recorded as the data is
  // inflated). A return, a seek or an interlaced image's later pass then
  // inflates from the nearest point before it instead of from the start.
  // 0: no index (the stream holds only its cursors). See
  // docs/decompressing-stream.md for what each point costs.
  size_t budget = kInflateDefaultBudget;
  // The stream's tuning constants, for tests and benchmarks
  // (host/inflate/stream_internal.h); null: the stream's own.
  const InflateTuning* tuning = nullptr;
};

// What a decompressing stream did; for tests and benchmarks.
struct InflateStats {
  uint64_t bytesInflated = 0;   // output produced by the inflater, discarded bytes included
  uint64_t bytesDelivered = 0;  // bytes handed to readers
  uint64_t restarts = 0;        // times a cursor started again from position 0
  uint64_t clones = 0;          // times a cursor was cloned from another
  uint64_t sourceSeeks = 0;     // seeks of the source stream
  size_t peakBytes = 0;         // largest memory held by the stream at once
  uint64_t shortReads = 0;      // reads that delivered fewer bytes than asked (end of the data)
  uint64_t failedReads = 0;     // reads with a nonzero result (corrupt data, bad trailer, the end)
  // The first read that failed with another result than the end of the data
  // (-9): its result (0: none; see DescribeInflateFailure) and the position in
  // the inflated data where the bytes that can be read end (the fault).
  int32_t failure = 0;
  int64_t failurePos = -1;
  uint64_t engineSwitches = 0;  // kAuto: small data begun with zlib that ISA-L took over (inflated again)
  int workerThreads = 0;        // worker threads the stream started (InflateOptions::workers)
  int aheadCursors = 0;         // cursors that hold a ring for a worker (allocated once, kept until close)
  uint64_t aheadStarts = 0;     // times a cursor moved to a worker
  int indexPoints = 0;          // access points the index holds now (InflateOptions::budget)
  size_t indexBytes = 0;        // memory those points hold (counted in peakBytes too)
  uint64_t indexStarts = 0;     // times a cursor started at an access point rather than at 0
};

// Opens a decompressing stream (kind 19) over `source`, which it reads only
// through the source's own read, seek and tell operations (slots 1, 3, 4).
// Positions are offsets in the inflated data. read delivers fewer bytes than
// asked, with result 0, at the end of the data; corrupt deflate data gives a
// negative result other than -9. close (slot 0) releases it. Null on no
// memory.
HostStream* OpenInflateStream(HostStream* source, const InflateOptions& options);
// The statistics of a stream made by OpenInflateStream (null for any other).
const InflateStats* GetInflateStats(HostStream* inflateStream);
// The engine that kAuto resolves to in this build.
InflateEngine DefaultInflateEngine();
const char* InflateEngineName(InflateEngine engine);
// The engine named `name` ("auto", "zlib", "isa-l"; hyphens may be left out),
// into *engine; false for a name this host layer does not know. Whether the
// engine is built in is a separate question (OpenInflateStream answers null).
bool InflateEngineFromName(const char* name, InflateEngine* engine);

// A HostStream over a file or over bytes in memory, with read, seek and tell,
// and the open operation (slot 6) that makes a decompressing stream (kind 19)
// with this stream's InflateOptions. Every stream it opens stays the caller's
// to close (the filter closes the one it asked for).
class FileStream {
 public:
  // Null on failure, with `error` naming the path and the reason.
  static std::unique_ptr<FileStream> OpenFile(const std::string& path, std::string* error);
  // The bytes are not copied and must outlive the stream. Null when `size` is
  // 2 GiB or more (positions are 32-bit) or `data` is null with a size.
  static std::unique_ptr<FileStream> FromMemory(const uint8_t* data, size_t size);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  HostStream* stream();
  InflateOptions& inflateOptions() { return inflateOptions_; }
  uint64_t size() const;
  // The last decompressing stream opened through slot 6, or null; its stats
  // stay readable after it was closed, until the next open.
  const InflateStats* lastInflateStats() const;
  // How many decompressing streams slot 6 has opened successfully.
  uint64_t inflateOpenCount() const;

  struct Impl;

 private:
  FileStream() = default;
  std::unique_ptr<Impl> impl_;
  InflateOptions inflateOptions_;
};

// ---------------------------------------------------------------------------
// Host routines and the driver.

// What the host does with each routine the filter calls. The defaults record
// nothing; Yield answers `linesPerCall` as a host would (see SessionOptions).
// An exception thrown here (or by SessionOptions::trace) does not pass through
// the filter: the session ignores the rest of that filter call, ending a read
// call at the next SoYieldPoint, and rethrows it when the filter returns.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void BeginSection(int32_t /*kind*/, int32_t /*a*/, int32_t /*b*/) {}
  virtual void BitmapHeader(const SoBitmapHeader& /*header*/) {}
  virtual void BeginPalette() {}
  virtual void PaletteEntry(int32_t /*r*/, int32_t /*g*/, int32_t /*b*/) {}
  virtual void EndPalette() {}
  virtual void BeginTransparency() {}
  virtual void TransparencyEntry(int32_t /*a*/, int32_t /*b*/, int32_t /*c*/) {}
  virtual void EndTransparency() {}
  // alpha is null for SoDeliverLine (routine 30), and alphaCode 0 then.
  virtual void Line(const uint8_t* /*pixels*/, const uint8_t* /*alpha*/, int32_t /*alphaCode*/) {}
  virtual void ReportError(int32_t /*code*/) {}
  // The answer to SoYieldPoint. Return a negative number to let the session
  // decide (SessionOptions::linesPerCall).
  virtual int32_t Yield(int32_t /*event*/) { return -1000; }
};

// One host call or filter entry, as `trace` shows it.
struct TraceEvent {
  bool hostRoutine = false;   // true: filter -> host routine; false: host -> filter entry
  int32_t number = 0;         // routine number (host routine) or table slot (filter entry)
  std::string name;           // "SoDeliverLine", "VwStreamRead", ...
  std::vector<int64_t> args;  // numeric arguments, in order (addresses as numbers)
  std::string detail;         // a short description of pointed-to data, if any
  int64_t result = 0;         // the result returned (0 for routines without one)
};

struct Limits {
  uint32_t maxWidth = 1u << 24;          // pixels
  uint32_t maxHeight = 1u << 24;         // lines
  uint64_t maxPixels = 1ull << 30;       // width x height
  uint64_t maxLineBytes = 256ull << 20;  // bytes of one delivered line
};

struct SessionOptions {
  // Lines per VwStreamRead call: after this many lines SoYieldPoint answers 1;
  // 0 means all lines in one call. Event 2 is always answered with 1.
  uint32_t linesPerCall = 0;
  // Whether SoYieldPoint is installed at all (off: the filter's stand-in
  // answers the event code, one line per call).
  bool installYield = true;
  Limits limits;
  // Called for every host routine and every filter entry when set.
  std::function<void(const TraceEvent&)> trace;
};

// Drives one file through the filter: owns one state record for its life.
class Session {
 public:
  Session(const FilterLibrary& library, Receiver& receiver, SessionOptions options = {});
  ~Session();  // closes the stream if open and frees the record
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // VwAllocProc, VwLocalUp, VwSetSoRtn for every routine, VwSetUser. False on no memory.
  // Out of order calls do not reach the filter: Open without a record gives
  // VW_ERR_MEMORY; Section before Open VW_ERR_HEADER; Read, GetData, SetData,
  // Seek and Close before Open do nothing; Tell before Open gives 1.
  bool Begin();
  int32_t Open(FileStream& file, FilterFileInfo* info);  // VwStreamOpen (file type 1574)
  int32_t Section();                                     // VwStreamSection
  void Read();                                           // one VwStreamRead call
  int32_t Tell();                                        // VwStreamTell
  PngSaveData GetData();                                 // VwGetData
  void SetData(const PngSaveData& data);                 // VwSetData
  int32_t Seek();                                        // VwStreamSeek
  void Close();                                          // VwStreamClose
  void Free();                                           // VwFreeProc

  PngProc* proc() const { return proc_; }
  const FilterLibrary& library() const { return library_; }
  // Lines delivered (routine 30 or 109) and errors reported so far.
  uint64_t linesDelivered() const { return linesDelivered_; }
  uint32_t errorsReported() const { return errorsReported_; }
  // True once SoYieldPoint saw event 2 during the last Read().
  bool sawEnd() const { return sawEnd_; }
  // Host routine calls that came with other user words than this session
  // installed, or outside a call into the filter; such calls are ignored.
  uint32_t userWordErrors() const { return userWordErrors_; }

  // Used by the host routine trampolines; not for callers.
  struct Hooks;

 private:
  const FilterLibrary& library_;
  Receiver& receiver_;
  SessionOptions options_;
  PngProc* proc_ = nullptr;
  FileStream* file_ = nullptr;
  bool open_ = false;
  uint64_t linesDelivered_ = 0;
  uint32_t linesThisCall_ = 0;
  uint32_t errorsReported_ = 0;
  bool sawEnd_ = false;
  uint32_t userWordErrors_ = 0;
  uint32_t endAnswersThisCall_ = 0;  // event 2 answered with 0 in this Read()
  bool haveHeader_ = false;
  uint64_t lineBytes_ = 0;  // of the delivered header, for trace details
  uint32_t width_ = 0;
  std::exception_ptr pending_;  // thrown by the receiver inside a filter call
  void RethrowPending();
};

// ---------------------------------------------------------------------------
// Decoding a whole file, as the tool, tests and benchmarks do.

// Bytes of one delivered line for a bitmap header: ceil(width x bits / 8).
uint64_t DeliveredLineBytes(const SoBitmapHeader& header);

struct PaletteDelivery {
  std::vector<uint8_t> rgb;  // 3 bytes per entry
};
struct TransparencyDelivery {
  std::vector<bool> transparent;  // one per entry: true for (-1, -1, -1)
};

// Which of the Limits an image broke.
enum class LimitKind { kNone, kWidth, kHeight, kPixels, kLineBytes };

struct DecodeResult;

// What Decode hands over while it reads, so that a caller can use each line
// as it arrives instead of gathering the image. Every pointer is valid only
// during the call. Returning false stops the decode: the read call ends at
// the next SoYieldPoint and no further call is made (the result then counts
// the lines received so far, as for a file that ended early).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, after the section start, when the header was delivered and is
  // within the limits, before any line: `r` holds the header, lineBytes,
  // linesExpected and the palettes and transparency that the section
  // delivered. Not called for a file that cannot be read.
  virtual bool Begin(const DecodeResult& /*r*/) { return true; }
  // Each line in the order it arrives, `index` from 0 at the top, only lines
  // that the header announced: `pixels` has r.lineBytes bytes (zeros when
  // the filter passed none); `alpha` has r.header.width bytes, or is null for
  // a line without alpha. r.linesReceived counts this line (the progress).
  virtual bool Line(const DecodeResult& /*r*/, uint64_t /*index*/, const uint8_t* /*pixels*/,
                    const uint8_t* /*alpha*/) {
    return true;
  }
};

struct DecodeOptions {
  SessionOptions session;
  // Gather the delivered lines into `pixels` / `alpha`. On by default for the
  // callers that want the image whole; a caller with a sink sets it off, and
  // then nothing of the image is kept.
  bool keepPixels = true;
  uint64_t maxReadCalls =
      0;  // 0: until the filter reports the end (bounded by height + 2 calls of no progress)
  RowSink* sink = nullptr;  // receives the header and each line as they arrive; may be null
};

struct DecodeResult {
  int32_t openStatus = 0;
  int32_t sectionStatus = 0;
  bool sectionStarted = false;  // Section() was called (open succeeded)
  FilterFileInfo info{};
  // The IHDR bit depth as the file stores it (0 when not read). The host
  // does not receive it; it tells whether a colour key can be matched
  // exactly against the delivered samples (16-bit samples arrive as their
  // high bytes).
  uint8_t fileBitDepth = 0;
  bool headerDelivered = false;
  SoBitmapHeader header{};
  std::vector<PaletteDelivery> palettes;
  std::vector<TransparencyDelivery> transparencies;
  bool inflateOpened = false;  // a decompressing stream was opened
  uint64_t linesExpected = 0;  // header height
  uint64_t linesReceived = 0;
  uint64_t readCalls = 0;
  uint32_t errorsReported = 0;
  // The image data ended before the image did: fewer lines than expected,
  // or (interlaced images, whose lines are assembled from whatever rows the
  // data still held) a row read that came short or failed.
  bool endedEarly = false;
  bool dataShort = false;  // the decompressing stream had less data than the rows
  // The decompressing stream failed (corrupt deflate data, a bad trailer, a
  // file that could not be read, no memory): inflateStats.failure says why
  // and failurePos where, DescribeInflateFailure in words. For an interlaced
  // image the filter reports no error for it (the image just ends: event 2),
  // so this is the only word of the damage.
  bool dataDamaged = false;
  bool limitExceeded = false;  // the header broke SessionOptions::limits; nothing read
  LimitKind limitBroken = LimitKind::kNone;
  std::string limitMessage;     // names the limit and the image's value
  bool stoppedBySink = false;   // the sink returned false
  uint64_t lineBytes = 0;       // bytes of each delivered line
  int32_t alphaCode = 0;        // 0: no alpha; else the code passed with the lines
  std::vector<uint8_t> pixels;  // linesReceived x lineBytes, with keepPixels
  std::vector<uint8_t> alpha;   // linesReceived x width when alphaCode != 0, with keepPixels
  InflateStats inflateStats;    // of the decompressing stream, when one was opened
};

// The one read loop: open, the limits checked against the IHDR before the
// section start allocates anything for the lines, the section, read calls
// until the filter reports the end (or two calls in a row bring no line),
// close. Lines go to options.sink as they arrive and are gathered only with
// options.keepPixels.
DecodeResult Decode(const FilterLibrary& library, FileStream& file, const DecodeOptions& options = {});

// Words for a status: "the first chunk is not a 13-byte IHDR (status -2)" etc.
std::string DescribeOpenStatus(int32_t status);
std::string DescribeSectionStatus(int32_t status);
// Words for the failure of a decompressing stream made by OpenInflateStream:
// "corrupt deflate data at byte 4113 of the inflated image data (status -3)".
std::string DescribeInflateFailure(const InflateStats& stats);

}  // namespace vspng::host

#endif  // VSPNG_HOST_H
