// png_writer.h - builds PNG files in memory for the tests.
//
// The writer is deliberately small and explicit: the caller gives the raw
// (unfiltered) rows of an image in PNG layout and chooses, per row, which
// filter type is written; the writer filters the rows (per Adam7 pass for an
// interlaced image), compresses them with zlib and lays out the chunks.
// Options cover what malformed-file tests need: wrong CRCs, IDAT split into
// chosen sizes (zero-length chunks included), arbitrary chunks before and
// after the image data, no IEND, truncation at a byte offset, and a raw
// chunk builder that writes any length field and any type.
#ifndef VSPNG_TEST_PNG_WRITER_H
#define VSPNG_TEST_PNG_WRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vspng::test {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Layout helpers.

// Bits of one pixel in the file for a colour type and bit depth; 0 when PNG
// does not define the pair.
uint32_t PngPixelBits(uint8_t colourType, uint8_t bitDepth);
// Samples per pixel (1 grey/palette, 2 grey+alpha, 3 RGB, 4 RGBA); 0 if undefined.
uint32_t PngChannels(uint8_t colourType);
// Bytes of one row of `width` pixels, without the filter-type byte.
size_t PngRowBytes(uint32_t width, uint8_t colourType, uint8_t bitDepth);
// True when PNG allows the colour type / bit depth pair.
bool PngLayoutDefined(uint8_t colourType, uint8_t bitDepth);

struct Adam7Pass {
  uint32_t xStart, yStart, xStep, yStep;
};
extern const std::array<Adam7Pass, 7> kAdam7Passes;
uint32_t Adam7PassWidth(int pass, uint32_t width);
uint32_t Adam7PassHeight(int pass, uint32_t height);

// ---------------------------------------------------------------------------
// Raw images.

// An image as raw rows in PNG layout: samples big-endian, sub-byte pixels
// packed from the most significant bit, each row `rowBytes` bytes.
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t colourType = 0;
  uint8_t bitDepth = 8;
  size_t rowBytes = 0;
  Bytes data;  // height x rowBytes

  uint8_t* row(uint32_t y) { return data.data() + size_t{y} * rowBytes; }
  const uint8_t* row(uint32_t y) const { return data.data() + size_t{y} * rowBytes; }
  // The bits of pixel x of row y (all channels, as stored), right-aligned
  // for sub-byte pixels; for pixels of 8 bits or more the first 8 bytes at
  // most, big-endian.
  uint64_t pixel(uint32_t x, uint32_t y) const;
  void setPixel(uint32_t x, uint32_t y, uint64_t value);
};

// An all-zero image. Throws std::invalid_argument for a colour type / bit
// depth pair that PNG does not define (write such files with RawChunk) and
// std::overflow_error for a size that does not fit.
RawImage BlankImage(uint32_t width, uint32_t height, uint8_t colourType, uint8_t bitDepth);
// Pseudo-random pixels from `seed`; the bits after the last pixel of a row
// are random too. For a palette image every index is below
// `paletteEntries` (when given, else any value of the bit depth).
RawImage RandomImage(uint32_t width, uint32_t height, uint8_t colourType, uint8_t bitDepth, uint32_t seed,
                     uint32_t paletteEntries = 0);
// Sets the bits after the last pixel of every row to zero.
void ClearPadBits(RawImage& image);

// ---------------------------------------------------------------------------
// Chunks.

struct Chunk {
  std::string type;  // four bytes, any values
  Bytes data;
  bool badCrc = false;  // the CRC written is the right one with all bits flipped
};

Chunk MakeChunk(const std::string& type, Bytes data);
Chunk PlteChunk(const std::vector<std::array<uint8_t, 3>>& entries);
Chunk TrnsChunk(Bytes data);
Chunk TrnsGreyChunk(uint16_t grey);
Chunk TrnsRgbChunk(uint16_t red, uint16_t green, uint16_t blue);
Chunk GamaChunk(uint32_t gammaTimes100000);
Chunk PhysChunk(uint32_t x, uint32_t y, uint8_t unit);
Chunk TextChunk(const std::string& keyword, const std::string& text);
// zTXt and iTXt: the text compressed with zlib (iTXt: when `compressed`).
Chunk ZtxtChunk(const std::string& keyword, const std::string& text);
Chunk ItxtChunk(const std::string& keyword, const std::string& language, const std::string& translated,
                const std::string& text, bool compressed);
// An iCCP chunk: the profile's name, and the profile compressed with zlib.
Chunk IccpChunk(const std::string& name, const Bytes& profile);
// An ICC profile that libpng accepts: a display profile's 128-byte header
// for `colourSpace` ("RGB " or "GRAY"), an empty tag table, and `extra`
// bytes of pseudo-random filler counted in its size (libpng wants a
// compressed profile of some length: 256 bytes are enough).
Bytes IccProfile(const std::string& colourSpace, size_t extra = 256);

// One chunk as stored: length, type, data, CRC over type and data.
Bytes EncodeChunk(const Chunk& chunk);
// A chunk with any length field and any type; the CRC is computed over the
// type and data unless given.
Bytes RawChunk(uint32_t lengthField, const std::string& type, const Bytes& data,
               std::optional<uint32_t> crc = std::nullopt);
// A file of the signature followed by the given pieces (chunks from
// EncodeChunk or RawChunk, or any bytes), for files the writer's options do
// not describe.
Bytes AssemblePng(const std::vector<Bytes>& pieces, const std::array<uint8_t, 8>& signature);
Bytes AssemblePng(const std::vector<Bytes>& pieces);
// The 13 IHDR data bytes.
Bytes IhdrData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, uint8_t compression = 0,
               uint8_t filterMethod = 0, uint8_t interlace = 0);

extern const std::array<uint8_t, 8> kPngSignature;

// Shorthands for hand-laid files: the signature's bytes, a chunk as stored
// (EncodeChunk of its type and data), the IHDR and IEND chunks, and pieces
// joined in order.
Bytes SignatureBytes();
Bytes ChunkBytes(const std::string& type, const Bytes& data, bool badCrc = false);
Bytes IhdrChunk(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, uint8_t interlace = 0);
Bytes IendChunk();
Bytes Concat(std::initializer_list<Bytes> pieces);

// Where each chunk of a file stands (a walk that stops at the end of the
// bytes or at a chunk that does not fit).
struct ChunkInfo {
  size_t offset = 0;  // of the length field
  uint32_t length = 0;
  std::string type;
  size_t dataOffset() const { return offset + 8; }
};
std::vector<ChunkInfo> ListChunks(const Bytes& png);

// ---------------------------------------------------------------------------
// Writing a PNG.

struct PngOptions {
  // The interlace byte written to IHDR; any value other than 0 lays the image
  // data out in the seven Adam7 passes.
  uint8_t interlace = 0;
  // Filter type of each row: pass (0 for a non-interlaced image) and the row
  // number within the pass. Values 0 to 4 are applied; any other value is
  // written as the filter-type byte in front of the unfiltered row. Null: 0.
  std::function<uint8_t(int pass, uint32_t row)> filter;
  int zlibLevel = 6;
  // The IDAT payload is split into chunks of these sizes, the list repeated
  // until the data is used up; an entry 0 writes a zero-length IDAT chunk.
  // Empty: one IDAT chunk.
  std::vector<size_t> idatChunkSizes;
  uint32_t emptyIdatAfter = 0;  // zero-length IDAT chunks after the data
  // When set, stored as the IDAT payload instead of the compressed rows.
  std::optional<Bytes> idatPayload;
  std::vector<Chunk> beforeIdat;  // in this order, after IHDR
  std::vector<Chunk> afterIdat;   // before IEND
  bool iend = true;
  bool badIhdrCrc = false;
  bool badIdatCrc = false;  // every IDAT chunk
  std::array<uint8_t, 8> signature = kPngSignature;
  uint8_t compressionMethod = 0;
  uint8_t filterMethod = 0;
  size_t truncateAt = SIZE_MAX;  // the file is cut to this many bytes
  // Bytes written as they are after `beforeIdat`, e.g. chunks made with RawChunk.
  std::vector<Bytes> rawBeforeIdat;
};

// Filter type functions for PngOptions::filter.
std::function<uint8_t(int, uint32_t)> FilterAll(uint8_t type);
// Cycles 0, 1, 2, 3, 4 through the rows, starting at a different type in
// each pass, so that every pass of an image with enough rows uses all five.
std::function<uint8_t(int, uint32_t)> FilterCycle();
// Pseudo-random filter types 0 to 4 from a seed.
std::function<uint8_t(int, uint32_t)> FilterRandom(uint32_t seed);

// The image data as inflated: every row of every non-empty pass, each
// preceded by its filter-type byte.
Bytes FilterImage(const RawImage& image, const PngOptions& options = {});
// The whole file.
Bytes WritePng(const RawImage& image, const PngOptions& options = {});

// ---------------------------------------------------------------------------
// zlib.

Bytes ZlibCompress(const Bytes& data, int level = 6);
// A zlib stream of `data` with a sync flush after the first `flushAt` bytes:
// inflating the first `*flushOffset` bytes of the result yields exactly those
// `flushAt` bytes. With `finish` false the stream ends at the flush point
// (no final block, no Adler-32 trailer).
Bytes ZlibCompressWithFlush(const Bytes& data, size_t flushAt, int level, bool finish, size_t* flushOffset);
// Inflates a zlib stream; `complete` tells whether its end was reached with a
// valid trailer. Returns what could be inflated.
Bytes ZlibInflate(const Bytes& stream, bool* complete = nullptr);
// The file with image data that ends after the first `keep` inflated bytes
// of its own: the IDAT payloads joined, inflated, cut, and deflated again
// into one IDAT chunk where the first one stood (the other chunks as they
// are). `clean`: a whole zlib stream (final block, Adler-32 trailer) that
// holds less than the rows need; else the stream itself stops there, after a
// sync flush, without final block or trailer.
Bytes CutImageData(const Bytes& png, size_t keep, bool clean);
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler = 1);

void PutBe32(Bytes& out, uint32_t value);
void PutBe16(Bytes& out, uint16_t value);

}  // namespace vspng::test

#endif  // VSPNG_TEST_PNG_WRITER_H
