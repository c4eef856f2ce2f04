// png_facts.h - what the fuzz targets need to know of a PNG input without
// the filter: the IHDR fields as the filter reads them, row and image data
// sizes, and whether the image data inflates in full.
#ifndef VSPNG_FUZZ_PNG_FACTS_H
#define VSPNG_FUZZ_PNG_FACTS_H

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"

namespace vspng::fuzz::png {

// The IHDR fields as the filter takes them: bytes 16 to 28 when the first
// chunk header says IHDR, 13 (missing bytes read as 0).
struct Ihdr {
  bool present = false;
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0, interlace = 0;
};

inline Ihdr ReadIhdr(const uint8_t* data, size_t size) {
  Ihdr h;
  if (size < 16 || Be32(data + 8) != 13 || Be32(data + 12) != 0x49484452u) return h;
  uint8_t b[13] = {};
  std::memcpy(b, data + 16, std::min<size_t>(13, size - 16));
  h.present = true;
  h.width = Be32(b);
  h.height = Be32(b + 4);
  h.depth = b[8];
  h.colour = b[9];
  h.interlace = b[12];
  return h;
}

// Samples per pixel: 3 for RGB (colour types 2 and 6), else 1; plus alpha.
inline uint64_t SamplesOf(uint8_t colour) {
  uint64_t samples = (colour & 3) == 2 ? 3 : 1;
  if (colour & 4) samples += 1;
  return samples;
}

inline uint64_t RowBytesBound(const Ihdr& h) {
  uint64_t bits = SamplesOf(h.colour) * (h.depth ? h.depth : 1);
  if (bits > 64) bits = 64;
  return (static_cast<uint64_t>(h.width) * bits + 7) / 8;
}

// Bytes of the inflated image data the IHDR calls for (all passes of an
// interlaced image, filter-type bytes included).
inline uint64_t InflatedSizeOf(const Ihdr& h) {
  const uint64_t bits = std::min<uint64_t>(64, SamplesOf(h.colour) * h.depth);
  auto rows = [bits](uint64_t w, uint64_t n) -> uint64_t {
    if (w == 0 || n == 0) return 0;
    const uint64_t row = (w * bits + 7) / 8 + 1;             // below 2^36
    return n > (1ull << 60) / row ? (1ull << 60) : n * row;  // saturated: seven passes still fit
  };
  if (h.interlace == 0) return rows(h.width, h.height);
  static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    uint64_t w = h.width > x0[p] ? (h.width - x0[p] + dx[p] - 1) / dx[p] : 0;
    uint64_t n = h.height > y0[p] ? (h.height - y0[p] + dy[p] - 1) / dy[p] : 0;
    total += rows(w, n);
  }
  return total;
}

// Chunks of the file, up to IEND or the first chunk that does not fit.
inline uint64_t ChunkCount(const uint8_t* data, size_t size) {
  uint64_t n = 0;
  for (size_t pos = 8; pos + 12 <= size; ++n) {
    const uint32_t length = Be32(data + pos);
    if (Be32(data + pos + 4) == 0x49454E44u || length > size - pos - 12) return n + 1;
    pos += 12 + static_cast<size_t>(length);
  }
  return n;
}

// True when the joined IDAT payloads inflate (zlib) to at least the size the
// IHDR calls for. An interlaced image whose data ends early gets rows that
// came back short delivered as they stand, with whatever the row buffer held
// before, so its lines depend on what was read before them.
inline bool ImageDataComplete(const uint8_t* data, size_t size, const Ihdr& h) {
  const uint64_t need = InflatedSizeOf(h);
  if (need == 0 || need > (64u << 20)) return false;
  std::vector<uint8_t> joined;
  size_t pos = 8;
  bool inIdat = false;
  while (pos + 8 <= size) {
    uint32_t length = Be32(data + pos);
    uint32_t type = Be32(data + pos + 4);
    if (type == 0x49444154u) {
      inIdat = true;
      size_t avail = std::min<size_t>(length, size - pos - 8);
      joined.insert(joined.end(), data + pos + 8, data + pos + 8 + avail);
      if (avail < length) break;
    } else if (inIdat || type == 0x49454E44u || length >= 0x7FFFFFFCu) {
      break;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  // Inflated into one small buffer over and over: only the count matters.
  static uint8_t scratch[1 << 15];
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = joined.data();
  z.avail_in = static_cast<uInt>(joined.size());
  uint64_t produced = 0;
  int r = Z_OK;
  while (r == Z_OK && produced < need) {
    z.next_out = scratch;
    z.avail_out = static_cast<uInt>(std::min<uint64_t>(sizeof scratch, need - produced));
    const uInt room = z.avail_out;
    r = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (r == Z_BUF_ERROR && room == z.avail_out) break;  // no progress
  }
  inflateEnd(&z);
  return produced >= need;
}

}  // namespace vspng::fuzz::png

#endif  // VSPNG_FUZZ_PNG_FACTS_H
