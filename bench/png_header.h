// png_header.h - what bench_decode reads from a PNG file by itself: the IHDR
// fields that choose the file's group, the joined IDAT payloads for the
// inflate floor, and the size of the inflated image data.
#ifndef VSPNG_BENCH_PNG_HEADER_H
#define VSPNG_BENCH_PNG_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitDepth = 0;
  uint32_t colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  uint32_t interlace = 0;   // 0 none, 1 Adam7
};

// Reads the signature and the IHDR chunk. False with `error` set when the
// bytes are no PNG file or the header has fields PNG does not define.
bool ReadPngHeader(const uint8_t* data, size_t size, PngHeader* header, std::string* error);

// Channels per pixel of a colour type (1 to 4).
uint32_t ChannelCount(uint32_t colourType);

// The group of a file, from its header alone, first match wins:
//   tiny        at most 64 x 64 pixels, interlaced or not (the cost per file dominates)
//   interlaced  Adam7, any layout
//   16bit       16 bits per sample
//   lowbit      1, 2 or 4 bits per sample (grey or palette)
//   palette     8-bit palette
//   grey        8-bit grey, with or without alpha
//   rgba8       8-bit RGB with alpha
//   rgb8        8-bit RGB
const char* GroupOf(const PngHeader& header);
// The groups in the order the report lists them.
const std::vector<std::string>& GroupOrder();

// "RGBA8", "palette4", "grey16 Adam7", ... for the report.
std::string DescribeLayout(const PngHeader& header);

// The payloads of all IDAT chunks joined, in file order (the zlib datastream).
// False when the chunk layout is broken or there is no IDAT chunk.
bool JoinIdat(const uint8_t* data, size_t size, std::vector<uint8_t>* idat, std::string* error);

// Bytes of the inflated image data: every row of every pass with its filter
// byte. False when the size does not fit in 64 bits.
bool InflatedSize(const PngHeader& header, uint64_t* bytes);

}  // namespace bench

#endif  // VSPNG_BENCH_PNG_HEADER_H
