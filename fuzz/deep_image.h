// deep_image.h - the tall images of fuzz_deep, described by a few bytes.
//
// An input of fuzz_deep that is not a PNG file is a TallImage, the
// description of an image: a layout (any colour type and bit depth PNG
// defines, interlaced or not), a width and a height on a logarithmic scale
// (1 to 131,071 pixels wide, 1 to 1,048,575 lines tall, within a budget of
// inflated image data), how the image data is compressed and split into IDAT
// chunks, and damage: the inflated data ending early (a clean zlib stream of
// fewer bytes), a byte of the zlib stream changed, the file cut. The rows'
// bytes and filter-type bytes are taken from the input's remaining bytes, so
// that a mutation of a few bytes gives another image of up to a million
// lines: libFuzzer steers what the filter meets deep into a tall image,
// which it could not by mutating a PNG file of that size (each of those
// takes seconds and inflates to megabytes).
//
// DeepPng makes the file (fuzz_deep); EncodeTallImage writes the bytes of a
// description (fuzz_make_seeds --deep writes the seeds with it). The chunks
// are laid out by the tests' PNG writer.
#ifndef VSPNG_FUZZ_DEEP_IMAGE_H
#define VSPNG_FUZZ_DEEP_IMAGE_H

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "png_writer.h"

namespace vspng::fuzz::deep {

using vspng::test::Bytes;

// The colour type and bit depth pairs PNG defines.
struct Layout {
  uint8_t colour, depth;
};
// clang-format off
constexpr std::array<Layout, 15> kLayouts = {{{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16},
                                              {2, 8}, {2, 16},
                                              {3, 1}, {3, 2}, {3, 4}, {3, 8},
                                              {4, 8}, {4, 16},
                                              {6, 8}, {6, 16}}};
// clang-format on

// Inflated image data of one image at most (filter-type bytes included): the
// height gives way to it, so that a wide image stays within memory and time.
constexpr uint64_t kMaxInflatedBytes = 8u << 20;
constexpr int kMaxHeightExponent = 19;  // heights below 2^20
constexpr int kMaxWidthExponent = 16;   // widths below 2^17

enum Flags : uint8_t {
  kInterlaced = 1,
  kRawFilterBytes = 2,  // filter-type bytes as given (5 and above included), else modulo 5
  kTrns = 4,            // a tRNS chunk (grey, RGB and palette images)
  kNoIend = 8,
};

struct TallImage {
  uint8_t host[8] = {'d', 'e', 'e', 'p', 0, 0, 0, 0};  // the host's behaviour (the target's Rng)
  uint8_t layout = 3;                                  // index into kLayouts (modulo)
  uint8_t flags = 0;
  uint8_t heightExponent = 10;  // height: 2^e + mantissa modulo 2^e
  uint32_t heightMantissa = 0;  // 24 bits
  uint8_t widthExponent = 0;    // width: the same
  uint16_t widthMantissa = 0;
  uint16_t keptData = 0;         // 0: all the inflated data; else this many 65536ths of it
  uint8_t compression = 6;       // zlib level (modulo 10); strategy (/10 modulo 4)
  uint8_t idatExponent = 14;     // IDAT chunks of 2^(e modulo 17) bytes (at most 65,536 chunks)
  uint16_t changeAt = 0;         // 0: none; else a byte at this many 65536ths of the zlib stream
  uint8_t changeXor = 0;         // what it is XORed with (0 taken as 0x80)
  uint8_t cutFile = 0;           // 0: none; else the file is cut to this many 256ths
  uint8_t paletteEntries = 255;  // PLTE entries - 1
  uint8_t rowShift = 1;          // pattern bytes the rows move by, one row to the next
  Bytes pattern;                 // the rows' bytes, cyclic; empty: a fixed pattern
};

constexpr size_t kTallImageBytes = 27;  // before the pattern

inline Bytes EncodeTallImage(const TallImage& s) {
  Bytes b(s.host, s.host + 8);
  auto put16 = [&b](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  };
  b.push_back(s.layout);
  b.push_back(s.flags);
  b.push_back(s.heightExponent);
  b.push_back(static_cast<uint8_t>(s.heightMantissa >> 16));
  put16(static_cast<uint16_t>(s.heightMantissa));
  b.push_back(s.widthExponent);
  put16(s.widthMantissa);
  put16(s.keptData);
  b.push_back(s.compression);
  b.push_back(s.idatExponent);
  put16(s.changeAt);
  b.push_back(s.changeXor);
  b.push_back(s.cutFile);
  b.push_back(s.paletteEntries);
  b.push_back(s.rowShift);
  b.insert(b.end(), s.pattern.begin(), s.pattern.end());
  return b;
}

// Any bytes describe an image: those missing at the end read as 0.
inline TallImage DecodeTallImage(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto get8 = [&]() -> uint8_t { return at < size ? data[at++] : (++at, 0); };
  auto get16 = [&]() -> uint16_t {
    const uint16_t high = get8();
    return static_cast<uint16_t>(high << 8 | get8());
  };
  TallImage s;
  for (uint8_t& h : s.host) h = get8();
  s.layout = get8();
  s.flags = get8();
  s.heightExponent = get8();
  s.heightMantissa = uint32_t{get8()} << 16;
  s.heightMantissa |= get16();
  s.widthExponent = get8();
  s.widthMantissa = get16();
  s.keptData = get16();
  s.compression = get8();
  s.idatExponent = get8();
  s.changeAt = get16();
  s.changeXor = get8();
  s.cutFile = get8();
  s.paletteEntries = get8();
  s.rowShift = get8();
  if (size > kTallImageBytes) s.pattern.assign(data + kTallImageBytes, data + size);
  return s;
}

inline uint32_t FromExponent(uint8_t exponent, int maxExponent, uint32_t mantissa) {
  const uint32_t e = exponent % (maxExponent + 1);
  return (1u << e) + (e == 0 ? 0 : mantissa % (1u << e));
}

// The image a description gives: its IHDR fields.
struct DeepGeometry {
  uint32_t width, height;
  uint8_t colour, depth, interlace;
};

inline DeepGeometry GeometryOf(const TallImage& s) {
  const Layout layout = kLayouts[s.layout % kLayouts.size()];
  DeepGeometry g{FromExponent(s.widthExponent, kMaxWidthExponent, s.widthMantissa),
                 FromExponent(s.heightExponent, kMaxHeightExponent, s.heightMantissa), layout.colour,
                 layout.depth, static_cast<uint8_t>(s.flags & kInterlaced ? 1 : 0)};
  const uint64_t row = vspng::test::PngRowBytes(g.width, g.colour, g.depth) + 1;
  if (row * g.height > kMaxInflatedBytes)
    g.height = static_cast<uint32_t>(std::max<uint64_t>(1, kMaxInflatedBytes / row));
  return g;
}

// The zlib stream of the image data: every row of every pass, a filter-type
// byte and the row's bytes from the pattern (the filter reverses whatever it
// is given), compressed as the description says, ended after `kept` bytes of it.
inline Bytes DeepImageData(const TallImage& s, const DeepGeometry& g) {
  static const uint8_t kFixedPattern[] = {
      0x00, 0x07, 0x0e, 0x15, 0x1c, 0x23, 0x2a, 0x31, 0x38, 0x3f, 0x46, 0x4d, 0x54, 0x5b, 0x62, 0x69, 0x70,
      0x77, 0x7e, 0x85, 0x8c, 0x93, 0x9a, 0xa1, 0xa8, 0xaf, 0xb6, 0xbd, 0xc4, 0xcb, 0xd2, 0xd9, 0xe0, 0xe7,
      0xee, 0xf5, 0xfc, 0x03, 0x0a, 0x11, 0x18, 0x1f, 0x26, 0x2d, 0x34, 0x3b, 0x42, 0x49, 0x50, 0x57, 0x5e};
  const uint8_t* pattern = s.pattern.empty() ? kFixedPattern : s.pattern.data();
  const size_t n = s.pattern.empty() ? sizeof kFixedPattern : s.pattern.size();

  static const int kStrategies[4] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
  z_stream z{};
  if (deflateInit2(&z, s.compression % 10, Z_DEFLATED, 15, 8, kStrategies[s.compression / 10 % 4]) != Z_OK)
    return {};
  Bytes out;
  Bytes row;
  uint8_t buffer[16384];
  auto deflateSome = [&](const uint8_t* in, size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  };

  uint64_t total = 0;
  const int passes = g.interlace ? 7 : 1;
  for (int p = 0; p < passes; ++p) {
    const uint32_t w = g.interlace ? vspng::test::Adam7PassWidth(p, g.width) : g.width;
    const uint32_t h = g.interlace ? vspng::test::Adam7PassHeight(p, g.height) : g.height;
    if (w != 0) total += uint64_t{h} * (vspng::test::PngRowBytes(w, g.colour, g.depth) + 1);
  }
  const uint64_t kept = s.keptData == 0 ? total : total * s.keptData / 65536;

  uint64_t written = 0;
  uint64_t r = 0;  // rows so far, over all passes
  for (int p = 0; p < passes && written < kept; ++p) {
    const uint32_t w = g.interlace ? vspng::test::Adam7PassWidth(p, g.width) : g.width;
    const uint32_t h = g.interlace ? vspng::test::Adam7PassHeight(p, g.height) : g.height;
    if (w == 0) continue;
    row.resize(vspng::test::PngRowBytes(w, g.colour, g.depth) + 1);
    for (uint32_t y = 0; y < h && written < kept; ++y, ++r) {
      const uint8_t type = pattern[r % n];
      row[0] = s.flags & kRawFilterBytes ? type : static_cast<uint8_t>(type % 5);
      // The pattern from an offset that moves with the row, copied in runs.
      size_t from = (r * s.rowShift + p) % n;
      for (size_t x = 1; x < row.size();) {
        const size_t run = std::min(n - from, row.size() - x);
        std::copy(pattern + from, pattern + from + run, row.begin() + static_cast<long>(x));
        x += run;
        from = 0;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(row.size(), kept - written));
      deflateSome(row.data(), take, Z_NO_FLUSH);
      written += take;
    }
  }
  deflateSome(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  if (s.changeAt != 0 && !out.empty())
    out[out.size() * s.changeAt / 65536] ^= s.changeXor ? s.changeXor : 0x80;
  return out;
}

inline Bytes DeepPng(const TallImage& s) {
  const DeepGeometry g = GeometryOf(s);
  vspng::test::RawImage image;  // its dimensions only: the image data is given
  image.width = g.width;
  image.height = g.height;
  image.colourType = g.colour;
  image.bitDepth = g.depth;
  vspng::test::PngOptions options;
  options.interlace = g.interlace;
  options.idatPayload = DeepImageData(s, g);
  // At most 65,536 IDAT chunks: the file stays within a few MiB of its data.
  options.idatChunkSizes = {
      std::max(size_t{1} << (s.idatExponent % 17), options.idatPayload->size() / 65536 + 1)};
  options.iend = !(s.flags & kNoIend);
  const size_t entries = size_t{s.paletteEntries} + 1;
  if (g.colour == 3) {
    std::vector<std::array<uint8_t, 3>> palette;
    for (size_t i = 0; i < entries; ++i)
      palette.push_back({static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 5), static_cast<uint8_t>(i)});
    options.beforeIdat.push_back(vspng::test::PlteChunk(palette));
  }
  if (s.flags & kTrns) {
    if (g.colour == 0) options.beforeIdat.push_back(vspng::test::TrnsGreyChunk(s.rowShift));
    if (g.colour == 2) options.beforeIdat.push_back(vspng::test::TrnsRgbChunk(s.rowShift, 0, s.changeXor));
    if (g.colour == 3) {
      Bytes alpha(std::min<size_t>(entries, 1 + s.rowShift % entries));
      for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>(i * 85);
      options.beforeIdat.push_back(vspng::test::TrnsChunk(alpha));
    }
  }
  Bytes png = vspng::test::WritePng(image, options);
  if (s.cutFile != 0) png.resize(png.size() * s.cutFile / 256);
  return png;
}

}  // namespace vspng::fuzz::deep

#endif  // VSPNG_FUZZ_DEEP_IMAGE_H
