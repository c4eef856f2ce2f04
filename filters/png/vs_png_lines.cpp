// Line assembly: each output line of a progressive image is one row; each
// line of an Adam7 image is merged from the rows of exactly the passes that
// contribute to it. Every row is read from its own position in the inflated
// data; besides the rows being read, only the previous row of each pass is
// kept.
#include <cstdlib>
#include <cstring>

#include "vs_png_internal.h"

namespace {

struct PassColumns {
  uint32_t first, step;
};
constexpr PassColumns kColumns[6] = {{0, 8}, {4, 8}, {0, 4}, {2, 4}, {0, 2}, {1, 2}};

// Passes of an output line by line number mod 8, in reading and merging order.
struct LinePasses {
  uint8_t count;
  uint8_t pass[4];
};
constexpr LinePasses kLinePasses[8] = {{4, {0, 1, 3, 5}}, {1, {6}}, {2, {4, 5}}, {1, {6}},
                                       {3, {2, 3, 5}},    {1, {6}}, {2, {4, 5}}, {1, {6}}};

// Gives a pass whose row buffer was handed over as its previous row a row
// buffer of its own again: the block the previous row had before, else a new
// one. False on no memory (the pass then keeps no row buffer of its own).
bool RenewRowBuffer(PngProc* p, int pass) {
  if (p->passRowBuf[pass] != nullptr && p->passRowBuf[pass] != p->passPrevRow[pass]) return true;
  uint8_t* fresh = p->passSpare[pass];
  p->passSpare[pass] = nullptr;
  if (fresh == nullptr) fresh = static_cast<uint8_t*>(std::calloc(1, size_t{p->passRowBytes[pass]} + 1));
  if (fresh == nullptr) return false;
  p->passRowBuf[pass] = fresh;
  return true;
}

void RenewHandedOver(PngProc* p, int pass) {
  // A failure is noticed by the next read of the pass, before it reads.
  if (!CopyMode(p) && p->passRowBytes[pass] != 0) RenewRowBuffer(p, pass);
}

int32_t SeekTo(HostStream* s, uint64_t position) {
  if (position > INT32_MAX) return VW_STREAM_END;
  return StreamSeek(s, VW_SEEK_SET, static_cast<int32_t>(position));
}

}  // namespace

int32_t ReadPass(int pass, PngProc* p) {
  const uint32_t n = p->passRowBytes[pass];
  if (n == 0) return 0;
  const int32_t sought =
      SeekTo(p->inflateStream, p->passStart[pass] + uint64_t{p->passLine[pass]} * (n + 1));
  if (sought != 0) return sought;
  uint8_t* row = p->passRowBuf[pass];
  int32_t got = 0;
  const int32_t result = StreamRead(p->inflateStream, row, static_cast<int32_t>(n + 1), &got);
  if (result == 0 && got == static_cast<int32_t>(n + 1)) {
    UnfilterRow(row, p->passPrevRow[pass], n, p->pixelBytes, p->passLine[pass] == 0, p->simdLevel);
  }
  if (CopyMode(p)) {
    std::memcpy(p->passPrevRow[pass], row, size_t{n} + 1);
  } else {  // the row becomes the previous row; the old block waits to be reused
    std::free(p->passSpare[pass]);
    p->passSpare[pass] = p->passPrevRow[pass];
    p->passPrevRow[pass] = row;
  }
  return result;
}

void CopyLine(uint8_t* dest, uint32_t pixelBits, int pass, PngProc* p) {
  const uint8_t* src = p->passRowBuf[pass];
  if (src == nullptr) return;
  ++src;  // past the filter-type byte
  const uint32_t width = p->imageWidth;
  const uint32_t step = kColumns[pass].step;
  uint32_t x = kColumns[pass].first;
  switch (pixelBits) {
    case 1:
      for (uint32_t k = 0; x < width; ++k, x += step) {
        const uint32_t bit = (src[k >> 3] >> (7 - (k & 7))) & 1;
        dest[x >> 3] |= static_cast<uint8_t>(bit << (7 - (x & 7)));
      }
      break;
    case 2:
      for (uint32_t k = 0; x < width; ++k, x += step) {
        const uint32_t v = (src[k >> 2] >> (6 - 2 * (k & 3))) & 3;
        dest[x >> 2] |= static_cast<uint8_t>(v << (6 - 2 * (x & 3)));
      }
      break;
    case 4:
      for (uint32_t k = 0; x < width; ++k, x += step) {
        const uint32_t v = (src[k >> 1] >> (4 - 4 * (k & 1))) & 15;
        dest[x >> 1] |= static_cast<uint8_t>(v << (4 - 4 * (x & 1)));
      }
      break;
    default: {
      const size_t bytes = pixelBits >> 3;
      uint8_t* out = dest + x * bytes;
      const size_t stride = step * bytes;
      switch (bytes) {
        case 1:
          for (; x < width; x += step, out += stride, src += 1) *out = *src;
          break;
        case 3:
          for (; x < width; x += step, out += stride, src += 3) std::memcpy(out, src, 3);
          break;
        case 4:
          for (; x < width; x += step, out += stride, src += 4) std::memcpy(out, src, 4);
          break;
        default:
          for (; x < width; x += step, out += stride, src += bytes) std::memcpy(out, src, bytes);
          break;
      }
      break;
    }
  }
  RenewHandedOver(p, pass);
}

void CollectLine(PngProc* p) {
  const uint32_t bits = PixelBits(p->bitDepth, p->colourType);
  uint8_t* dest = p->lineBuf + 1;
  if ((p->currentLine & 1) != 0) {
    // The whole line is the current row of pass 6: full width, output layout.
    if (p->passRowBuf[6] != nullptr) std::memcpy(dest, p->passRowBuf[6] + 1, p->passRowBytes[6]);
    RenewHandedOver(p, 6);
    return;
  }
  std::memset(dest, 0, p->rowBytes);
  const LinePasses& lp = kLinePasses[p->currentLine & 7];
  for (int i = 0; i < lp.count; ++i) CopyLine(dest, bits, lp.pass[i], p);
}

bool RebuildPreviousRows(PngProc* p) {
  if (p->interlaceMethod == 0) {
    const uint32_t n = p->rowBytes;
    const uint32_t line = p->currentLine < p->imageHeight ? p->currentLine : p->imageHeight;
    for (uint32_t r = 0; r < line; ++r) {
      int32_t got = 0;
      if (SeekTo(p->inflateStream, uint64_t{r} * (uint64_t{n} + 1)) != 0 ||
          StreamRead(p->inflateStream, p->lineBuf, static_cast<int32_t>(n + 1), &got) != 0 ||
          got != static_cast<int32_t>(n + 1)) {
        break;  // the data ends before the position: its line cannot be read either
      }
      UnfilterRow(p->lineBuf, p->prevRow, n, p->pixelBytes, r == 0, p->simdLevel);
      uint8_t* row = p->lineBuf;  // both blocks have the same size
      p->lineBuf = p->prevRow;
      p->prevRow = row;
    }
    return true;
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    const uint32_t n = p->passRowBytes[pass];
    if (n == 0) continue;
    if (!RenewRowBuffer(p, pass)) return false;
    const uint32_t rows = p->passLine[pass] < PassRowCount(p, pass) ? p->passLine[pass]
                                                                     : PassRowCount(p, pass);
    for (uint32_t k = 0; k < rows; ++k) {
      int32_t got = 0;
      if (SeekTo(p->inflateStream, p->passStart[pass] + uint64_t{k} * (n + 1)) != 0 ||
          StreamRead(p->inflateStream, p->passRowBuf[pass], static_cast<int32_t>(n + 1), &got) != 0 ||
          got != static_cast<int32_t>(n + 1)) {
        break;
      }
      UnfilterRow(p->passRowBuf[pass], p->passPrevRow[pass], n, p->pixelBytes, k == 0, p->simdLevel);
      uint8_t* row = p->passRowBuf[pass];
      p->passRowBuf[pass] = p->passPrevRow[pass];
      p->passPrevRow[pass] = row;
    }
  }
  return true;
}

int32_t ReadScanLine(uint32_t line, uint8_t* row, PngProc* p) {
  if (p->interlaceMethod == 0) {
    p->passLine[0] = line;
    int32_t result = SeekTo(p->inflateStream, uint64_t{line} * (uint64_t{p->rowBytes} + 1));
    int32_t got = 0;
    if (result == 0) {
      result = StreamRead(p->inflateStream, row, static_cast<int32_t>(p->rowBytes + 1), &got);
    }
    if (result == 0 && got == static_cast<int32_t>(p->rowBytes + 1)) {
      UnfilterRow(row, p->prevRow, p->rowBytes, p->pixelBytes, p->passLine[0] == 0, p->simdLevel);
      return kLineReady;
    }
    return (result == 0 || result == VW_STREAM_END) ? kNoLine : kReadFailed;
  }

  const LinePasses& lp = kLinePasses[p->currentLine & 7];
  // Every pass of the line gets its row buffer before anything is read, so
  // that a lack of memory changes nothing.
  for (int i = 0; i < lp.count; ++i) {
    if (p->passRowBytes[lp.pass[i]] != 0 && !RenewRowBuffer(p, lp.pass[i])) return kReadFailed;
  }
  int32_t status = kLineReady;
  for (int i = 0; i < lp.count; ++i) {
    const int pass = lp.pass[i];
    if (ReadPass(pass, p) == 0) {
      ++p->passLine[pass];
    } else {
      status = kNoLine;
    }
  }
  CollectLine(p);
  return status;
}
