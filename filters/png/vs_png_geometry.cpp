// Line geometry: row sizes, Adam7 pass sizes and offsets, line buffers.
#include <cstdint>
#include <cstdlib>

#include "vs_png_internal.h"

namespace {

uint64_t Count(uint64_t size, uint32_t start, uint32_t step) {
  return size > start ? (size - start + step - 1) / step : 0;
}

}  // namespace

uint64_t InflatedSize(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType,
                      bool interlaced) {
  const uint32_t bits = PixelBits(bitDepth, colourType);
  if (!interlaced) return uint64_t{height} * (RowBytesOf(bits, width) + 1);
  uint64_t total = 0;
  for (const Adam7Pass& g : kAdam7) {
    const uint64_t cols = Count(width, g.x0, g.dx);
    const uint64_t rows = Count(height, g.y0, g.dy);
    if (cols != 0 && rows != 0) total += rows * (RowBytesOf(bits, cols) + 1);
  }
  return total;
}

uint32_t PassRowCount(const PngProc* p, int pass) {
  if (p->interlaceMethod == 0) return pass == 0 ? p->imageHeight : 0;
  const Adam7Pass& g = kAdam7[pass];
  if (Count(p->imageWidth, g.x0, g.dx) == 0) return 0;
  return static_cast<uint32_t>(Count(p->imageHeight, g.y0, g.dy));
}

bool SetUpLines(PngProc* p) {
  // Sizes were checked at open: the inflated data lies below 2^31 bytes, so
  // every row size and offset below fits 32 bits.
  const uint32_t bits = p->layout->fileBits;
  const uint32_t w = p->imageWidth;
  const uint32_t h = p->imageHeight;
  p->rowBytes = static_cast<uint32_t>(RowBytesOf(bits, w));
  // The line buffers, one after the other in one block: the line, the
  // previous row (a progressive image: an interlaced one keeps a previous row
  // per pass instead), the alpha bytes of a line (a layout that splits alpha off),
  // the two rows of each pass (an interlaced image) and the row in hand. Each part is at most
  // a few lines of the image: the sum stays far below 2^64, but need not fit
  // the address space. Every part starts on a kRowAlign boundary.
  const uint64_t lineSize = uint64_t{p->layout->lineScale()} * p->rowBytes + 1;
  const uint64_t prevRowSize = p->interlaceMethod == 0 ? lineSize : 0;
  const uint64_t alphaSize = p->layout->splitAlpha ? w : 0;
  uint64_t passRowsSize = 0;
  if (p->interlaceMethod != 0) {
    uint32_t start = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
      const Adam7Pass& g = kAdam7[pass];
      const uint64_t cols = Count(w, g.x0, g.dx);
      const uint64_t rows = Count(h, g.y0, g.dy);
      const bool empty = cols == 0 || rows == 0;  // no rows at all, not even filter bytes
      p->passStart[pass] = start;
      p->passRowBytes[pass] = empty ? 0 : static_cast<uint32_t>(RowBytesOf(bits, cols));
      if (!empty) start += static_cast<uint32_t>(rows * (p->passRowBytes[pass] + 1));
      passRowsSize += 2 * AlignRow(uint64_t{p->passRowBytes[pass]} + 1);
    }
  } else {
    p->passRowBytes[0] = p->rowBytes;
    p->passStart[0] = 0;
  }
  p->pixelBytes = bits >> 3 ? bits >> 3 : 1;
  ChooseKernels(&p->kernels, DetectSimdLevel(), *p->layout);
  // The row in hand of a progressive image, where Paeth rows go in pairs: a
  // line's size, so that it can take the line's place.
  const uint64_t aheadSize = p->interlaceMethod == 0 && p->kernels.paethPair != nullptr ? lineSize : 0;
  const uint64_t blockSize = kRowAlign - 1 + AlignRow(lineSize) + AlignRow(prevRowSize) +
                             AlignRow(alphaSize) + passRowsSize + AlignRow(aheadSize);
  if (blockSize > SIZE_MAX) return false;
  p->lineBlock = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(blockSize)));
  if (p->lineBlock == nullptr) return false;
  uint8_t* at = p->lineBlock + (-reinterpret_cast<uintptr_t>(p->lineBlock) & (kRowAlign - 1));
  p->lineBuf = at;
  at += AlignRow(lineSize);
  if (prevRowSize != 0) p->prevRow = at;
  at += AlignRow(prevRowSize);
  if (alphaSize != 0) p->alphaBuf = at;
  at += AlignRow(alphaSize);
  if (p->interlaceMethod != 0) {
    for (int pass = 0; pass < kPasses; ++pass) {
      const size_t bytes = AlignRow(size_t{p->passRowBytes[pass]} + 1);
      p->passRowBuf[pass] = at;
      p->passPrevRow[pass] = at + bytes;
      at += 2 * bytes;
    }
  }
  if (aheadSize != 0) p->aheadRow = at;
  SetUpRowCopies(p);
  return true;
}
