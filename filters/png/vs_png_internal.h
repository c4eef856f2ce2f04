// vs_png_internal.h - the per-file state record and the routines that the
// parts of the filter share. Not installed; hosts see PngProc as opaque.
#ifndef VS_PNG_INTERNAL_H
#define VS_PNG_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "vs_png_kernels.h"
#include "vs_png_layout.h"
#include "vspng.h"

#ifndef VS_HIDDEN
#define VS_HIDDEN __attribute__((visibility("hidden")))
#endif

// Chunk types as 32-bit numbers, first character in the most significant byte.
constexpr uint32_t kChunkIHDR = 0x49484452;
constexpr uint32_t kChunkIEND = 0x49454E44;
constexpr uint32_t kChunkIDAT = 0x49444154;
constexpr uint32_t kChunkPLTE = 0x504C5445;
constexpr uint32_t kChunktRNS = 0x74524E53;
constexpr uint32_t kChunkgAMA = 0x67414D41;
constexpr uint32_t kChunkpHYs = 0x70485973;

// The chunk buffer: at most kChunkBufSize bytes of a chunk are read at once.
// It starts as the record's own kChunkBufInline bytes (the IHDR data and CRC
// and every fixed-size chunk the filter reads) and grows to what a longer
// read needs, up to kChunkBufSize, when one comes (see ChunkBuffer).
constexpr uint32_t kChunkBufSize = 4096;
constexpr uint32_t kChunkBufInline = 32;
constexpr int kPasses = 7;
// The negative value SendScanLine returns when a line could not be read
// (the stream failed), or was delivered from a pass row the data ended
// inside: the read call ends and reports an error.
constexpr int32_t kReadFailed = static_cast<int32_t>(0x80000001u);

// How far a file got. Each routine that needs a phase checks it once, at
// its entry; VwStreamOpen starts from kNone (the record cleared) and
// VwStreamClose returns to it.
enum class Phase : uint8_t {
  kNone = 0,        // nothing open: after VwAllocProc, a failed open, or a close
  kOpened,          // the open succeeded: the IHDR values are sound
  kSectionStarted,  // the section start ran (once per open), but left nothing to read
  kLinesReady,      // ... and opened the decompressing stream over the image data and set up the lines
};

// What reading one line came to.
enum class LineStatus : uint8_t {
  kReady,   // the line is in the line buffer
  kShort,   // interlaced: the line is in the line buffer, but a pass row of it was read short (the
            // data ends inside it; the bytes it lacks are zeros)
  kEnd,     // the image data ended before the line
  kFailed,  // the decompressing stream failed
};

// The Adam7 passes in the standard's order: first column and row, and the
// steps between columns and rows. The one interlacing table of the filter.
struct Adam7Pass {
  uint32_t x0, dx, y0, dy;
};
inline constexpr Adam7Pass kAdam7[kPasses] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                              {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};

// Passes of an output line by line number mod 8, in reading and merging order.
struct LinePasses {
  uint8_t count;
  uint8_t pass[4];
};
inline constexpr LinePasses kLinePasses[8] = {{4, {0, 1, 3, 5}}, {1, {6}}, {2, {4, 5}}, {1, {6}},
                                              {3, {2, 3, 5}},    {1, {6}}, {2, {4, 5}}, {1, {6}}};

// A PNG number: four bytes, most significant first.
inline uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Row copies: at most kMaxRowCopies slots per file, holding together at most
// kRowCopyBudget bytes, or kRowCopyRows previous rows of the image when those
// take more (so a very wide progressive image keeps kRowCopyRows copies, and
// a very wide interlaced one, whose copy holds about 2.75 rows, none: a
// single slot would keep only the first position a call ended at, no nearer
// a later return than the starts of the passes); of them up to
// kRecentCopies for the latest positions, the rest checkpoints.
// Every row buffer (the parts of lineBlock, the row copies and each row in
// them) starts on a multiple of this: rows are copied between them, and a
// copy whose destination lies 1 to 63 bytes past its source modulo 4 KiB
// runs many times slower on some processors (glibc's `rep movsb`); between
// such buffers it never does.
constexpr uint64_t kRowAlign = 64;
// `n` rounded up to a multiple of kRowAlign (n is far below 2^64).
constexpr uint64_t AlignRow(uint64_t n) { return (n + kRowAlign - 1) & ~(kRowAlign - 1); }

constexpr uint32_t kMaxRowCopies = 64;
constexpr uint32_t kRowCopyRows = 4;
constexpr uint32_t kRecentCopies = 4;
constexpr uint64_t kRowCopyBudget = 1u << 20;

// One row copy: the position (currentLine, passLine[7]) and the previous row
// of every pass at it, one after the other (the image's previous row only,
// when not interlaced). rows is allocated on first use, as is the table of
// slots itself (a read call that ends the image keeps no copy).
struct RowCopy {
  uint32_t tag[1 + kPasses];
  uint8_t used;
  uint8_t* rows;
};

// The filter's stream over the joined IDAT payloads; shaped like a HostStream.
struct ChunkStream {
  VwRoutine ops[12];
  HostStream* sourceStream;
  int32_t chunkDataStart;
  int32_t chunkDataEnd;
  int32_t chunkFilePos;
  int32_t firstDataStart;
  int32_t joinedPos;
};

struct PngProc {
  // The save data: the first ten 32-bit words, copied out and in as 40 bytes.
  uint32_t inflatePos;
  uint32_t currentLine;
  uint32_t passLine[kPasses];
  uint32_t readCount;

  HostStream* inflateStream;
  uint32_t imageWidth;
  uint32_t imageHeight;
  uint8_t bitDepth;
  uint8_t colourType;
  uint8_t compressionMethod;
  uint8_t interlaceMethod;
  // What the host receives for the IHDR's colour type and bit depth; set by
  // a successful open.
  const PngLayout* layout;
  HostStream* fileStream;
  ChunkStream chunkStream;
  uint32_t chunkLength;
  uint32_t chunkType;
  uint32_t firstIdatPos;
  uint32_t gammaChunkPos;
  uint32_t gammaValue;
  const uint8_t* gammaTable16;
  const uint8_t* gammaTable256;
  // The chunk buffer: chunkInline, or the block chunkBufAlloc once a read
  // needed more; chunkBufBytes bytes, those never read into zeros.
  uint8_t* chunkBufAlloc;
  uint8_t* chunkBuf;
  uint32_t chunkBufBytes;
  uint8_t chunkInline[kChunkBufInline];
  uint32_t rowBytes;
  uint32_t passRowBytes[kPasses];
  uint32_t passStart[kPasses];
  uint32_t pixelBytes;
  // The line buffers, all parts of the one block lineBlock made at the set-up:
  // the line and, for a progressive image, the previous row (lineBuf and
  // prevRow, exchanged in hand-over mode; an interlaced image has no prevRow);
  // the alpha bytes of a line, for a layout whose alpha the
  // host gets beside the line (imageWidth bytes); for an interlaced image the
  // row buffer and the previous row of each pass, both passRowBytes + 1 bytes.
  // A pass row read becomes the previous row (copied there in copy mode, the
  // two exchanged in hand-over mode), where the line assembly takes it from.
  // lineBlock is the allocation; every part starts on a 64-byte boundary in it.
  uint8_t* lineBlock;
  uint8_t* lineBuf;
  uint8_t* alphaBuf;
  uint32_t paletteCount;
  uint8_t* passRowBuf[kPasses];
  uint8_t* passPrevRow[kPasses];
  uint8_t* prevRow;
  // The row in hand (a progressive image whose kernels reverse Paeth rows in
  // pairs; null otherwise): a line's size in lineBlock, so that the line in
  // hand and lineBuf are exchanged when its line comes. When aheadValid,
  // it holds line aheadLine, read and reconstructed together with the line
  // before it (against that line as the previous row), and the decompressing
  // stream stands after it. It lives only inside one read call: the first
  // line of a call never reads ahead (readAhead is set once the host asked
  // for a second line), and a row still in hand when the call ends is
  // dropped, the stream put back to its start.
  uint8_t* aheadRow;
  uint32_t aheadLine;
  uint8_t aheadValid;
  uint8_t readAhead;
  // Row copies: the previous rows (of every pass) as they stood at the end
  // of a read call, each tagged with the position it belongs to. A fixed
  // number of slots (rowCopySlots, at most kMaxRowCopies, none for a very
  // wide interlaced image), sized by the image's width: the first
  // kRecentCopies keep the latest positions in turn, the others are
  // checkpoints, one per band of copySpacing lines, keeping the earliest
  // position seen in their band. A position with no copy left is rebuilt from
  // the nearest copy before it (see vs_png_resume.cpp). The table of
  // rowCopySlots slots is allocated when the first copy is kept (null before,
  // and after a failed allocation: then no copy is kept).
  RowCopy* rowCopies;
  uint32_t rowCopySlots;
  uint32_t recentCopies;
  uint32_t copySpacing;
  uint32_t nextRecentCopy;
  // The position the previous rows in prevRow / passPrevRow belong to, when
  // rowsValid: a read call that goes on from there restores nothing.
  uint32_t rowsTag[1 + kPasses];
  uint8_t rowsValid;
  // Interlaced images: one more than the line delivered from a pass row
  // that the data ended inside, once that line's error was reported; 0
  // before. While set, a line with a row read short lies past the end of
  // the data and is not delivered. A read from a position at or before that
  // line clears it, so a return there reads as the first time did. Not part
  // of the save data.
  uint32_t cutLine;
  Phase phase;
  // The kernels for this file's pixel size and layout, chosen when the lines
  // are set up.
  Kernels kernels;

  SoBitmapHeader bitmapHeader;

  // Everything above is cleared by VwStreamOpen; the host's routines and user
  // words below stay. Entry n holds routine number n (entry 0 is unused).
  VwRoutine soRtn[SO_ROUTINE_MAX + 1];
  uintptr_t userWord1;
  uintptr_t userWord2;
};

static_assert(offsetof(PngProc, readCount) == 36, "save data is the first 40 bytes");
static_assert(sizeof(SoBitmapHeader) == 52, "bitmap header is 52 bytes");
static_assert(sizeof(PngSaveData) == 40, "save data is 40 bytes");
static_assert(offsetof(ChunkStream, ops) == 0, "a ChunkStream starts with its operation slots");

// ---- Host services --------------------------------------------------------

// The host routine of `number`, or null while the entry holds SODummy (or is
// null, as in a record fresh from VwAllocProc).
inline VwRoutine HostRoutine(const PngProc* p, int number) {
  VwRoutine r = p->soRtn[number];
  return r == reinterpret_cast<VwRoutine>(&SODummy) ? nullptr : r;
}

template <typename Fn, typename... Args>
inline int32_t CallHost(const PngProc* p, int number, Args... args) {
  VwRoutine r = HostRoutine(p, number);
  if (r == nullptr) return 0;
  return reinterpret_cast<Fn>(r)(args..., p->userWord1, p->userWord2);
}

// SoYieldPoint; a host without one answers the event code.
int32_t YieldPoint(const PngProc* p, int32_t event) VS_HIDDEN;

// Seeks the decompressing stream to `position` of the inflated data;
// VW_STREAM_END beyond the reach of its 32-bit positions.
inline int32_t SeekTo(HostStream* s, uint64_t position) {
  if (position > INT32_MAX) return VW_STREAM_END;
  return HostStreamCallSeek(s, VW_SEEK_SET, static_cast<int32_t>(position));
}

// ---- Shared routines --------------------------------------------------------

int32_t ReadChunkHeader(PngProc* p) VS_HIDDEN;
// The chunk buffer made to hold min(count, kChunkBufSize) bytes (grown, its
// bytes kept, when it is smaller); the bytes it can hold, fewer than asked
// only on no memory (never fewer than kChunkBufInline).
uint32_t ChunkBuffer(PngProc* p, uint32_t count) VS_HIDDEN;
int32_t MyTell(HostStream* s) VS_HIDDEN;

// Geometry (line sizes, pass offsets) and the line buffers. False on no memory.
bool SetUpLines(PngProc* p) VS_HIDDEN;
// Bits of one pixel in the file's layout (0 for a pair PNG does not define).
inline uint32_t PixelBits(uint8_t bitDepth, uint8_t colourType) {
  const PngLayout* l = FindPngLayout(colourType, bitDepth);
  return l == nullptr ? 0 : l->fileBits;
}
// Byte count of a row of n pixels of `bits` each (64-bit, no wrap).
inline uint64_t RowBytesOf(uint64_t bits, uint64_t n) { return (bits * n + 7) >> 3; }
// Size of the inflated data of an image (all rows with filter bytes, all
// passes).
uint64_t InflatedSize(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                      bool interlaced) VS_HIDDEN;
// Copy mode (each finished row copied into the previous row) or hand-over mode.
inline bool CopyMode(const PngProc* p) { return p->layout->copyMode(); }

// Gamma table selection from gammaValue.
void SelectGammaTables(PngProc* p) VS_HIDDEN;

// The end of an IDAT payload that starts at `dataStart`: the length as
// stored, cut at 2^31 - 1, the reach of 32-bit stream positions (a file that
// ends before cuts it again, at the first read that comes short). For the
// first payload (the section start) and every later one (the chunk stream).
int32_t IdatPayloadEnd(int32_t dataStart, uint32_t length) VS_HIDDEN;

// The chunk stream's operations.
int32_t ChunkRead(HostStream* s, uint8_t* buffer, int32_t count, int32_t* gotCount) VS_HIDDEN;
int32_t ChunkSeek(HostStream* s, int32_t mode, int32_t offset) VS_HIDDEN;
int32_t ChunkTell(HostStream* s, int32_t* position) VS_HIDDEN;
int32_t ChunkClose(HostStream* s) VS_HIDDEN;

// Line assembly.
// The row of `line` into lineBuf: reconstructed (progressive) or the line
// assembled from its passes (interlaced).
LineStatus ReadScanLine(uint32_t line, PngProc* p) VS_HIDDEN;
// Drops the row in hand, if there is one, and puts the decompressing stream
// back where it stood after the line before it.
void DropRowInHand(PngProc* p) VS_HIDDEN;
// Reads the next row of `pass` (the one after passLine[pass]) into the
// pass's row buffer and reverses its filter against the previous row, which
// it leaves as it is: kReady, kShort (read with status 0 but short: the bytes
// not read are zeros) or kEnd (the seek or read failed, or found nothing).
LineStatus ReadPass(int pass, PngProc* p) VS_HIDDEN;

// The merge of interlaced pass rows (vs_png_merge.cpp).
// The line currentLine into lineBuf from the previous rows of its passes.
void CollectLine(PngProc* p) VS_HIDDEN;
// Merges the row `src` of `pass` (its filter-type byte first) into the line
// `dest`.
void CopyLine(uint8_t* dest, const uint8_t* src, uint32_t pixelBits, int pass, const PngProc* p) VS_HIDDEN;

// Resumable positions (vs_png_resume.cpp).
// At the start of a read call: makes the previous rows those of the
// position in the save data; whether the call reads rows (the position lies
// before the last line).
bool RowsAtCallStart(PngProc* p) VS_HIDDEN;
// At the end of a read call that reads rows: the rows in hand belong to the
// position reached, and a copy of them is kept for it.
void RowsAtCallEnd(PngProc* p) VS_HIDDEN;
// Makes the previous rows those of the position in the save data, from the
// nearest copy (or the rows in hand, or the start of each pass) before it.
void PrepareRows(PngProc* p) VS_HIDDEN;
// Sets the row copy slots up for the image's geometry (SetUpLines).
void SetUpRowCopies(PngProc* p) VS_HIDDEN;
// Releases the row copies.
void ReleaseRowCopies(PngProc* p) VS_HIDDEN;
// Rows of pass `pass` of the image (0 for an empty pass); for a progressive
// image pass 0 is the image.
uint32_t PassRowCount(const PngProc* p, int pass) VS_HIDDEN;

// Pixel conversions, in place on a line (byte 0 is the filter-type position).
void AddAlphaChannel(uint8_t* line, uint8_t* alpha, PngProc* p) VS_HIDDEN;
void SqueezeLine(uint8_t* line, PngProc* p) VS_HIDDEN;
void PadLine(uint8_t* line, PngProc* p) VS_HIDDEN;

// Releases every block the record owns (as VwStreamClose does, without the
// stream).
void ReleaseBuffers(PngProc* p) VS_HIDDEN;

#endif  // VS_PNG_INTERNAL_H
