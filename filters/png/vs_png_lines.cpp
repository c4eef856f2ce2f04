// Line assembly: each output line of a progressive image is one row; each
// line of an Adam7 image is merged from the rows of exactly the passes that
// contribute to it (CollectLine, vs_png_merge.cpp). Every row is read from
// its own position in the inflated data; besides the rows being read, only
// the previous row of each pass is kept.
#include <cstring>
#include <utility>

#include "vs_png_internal.h"

LineStatus ReadPass(int pass, PngProc* p) {
  const uint32_t n = p->passRowBytes[pass];
  if (n == 0) return LineStatus::kReady;
  const int32_t sought = SeekTo(p->inflateStream, p->passStart[pass] + uint64_t{p->passLine[pass]} * (n + 1));
  if (sought != 0) return LineStatus::kEnd;
  uint8_t* row = p->passRowBuf[pass];
  int32_t got = 0;
  const int32_t result = HostStreamCallRead(p->inflateStream, row, static_cast<int32_t>(n + 1), &got);
  const bool whole = result == 0 && got == static_cast<int32_t>(n + 1);
  if (whole) {
    UnfilterWith(p->kernels, row, p->passPrevRow[pass], n, p->pixelBytes, p->passLine[pass] == 0);
  } else {
    // The bytes the data did not hold are zeros, never what the block held
    // before (a reused block holds an earlier row).
    const size_t have = got > 0 && got <= static_cast<int32_t>(n + 1) ? static_cast<size_t>(got) : 0;
    std::memset(row + have, 0, size_t{n} + 1 - have);
  }
  if (result != 0) return LineStatus::kEnd;
  return whole ? LineStatus::kReady : LineStatus::kShort;
}

// The row of `pass` that ReadPass read becomes the pass's previous row.
static void TakePassRow(int pass, PngProc* p) {
  if (p->passRowBytes[pass] == 0) return;
  if (CopyMode(p)) {
    std::memcpy(p->passPrevRow[pass], p->passRowBuf[pass], size_t{p->passRowBytes[pass]} + 1);
  } else {  // the row becomes the previous row; the old one's block takes the next row
    std::swap(p->passRowBuf[pass], p->passPrevRow[pass]);
  }
}

void DropRowInHand(PngProc* p) {
  if (p->aheadValid == 0) return;
  p->aheadValid = 0;
  (void)SeekTo(p->inflateStream, uint64_t{p->aheadLine} * (uint64_t{p->rowBytes} + 1));
}

// Reads the row of `line` (the stream standing at its start) into the row in
// hand; true when the whole row was there. Otherwise the stream goes back to
// the row's start, and the line's own read later meets the same end of the data.
static bool ReadAhead(PngProc* p, uint32_t line) {
  const int32_t rowSize = static_cast<int32_t>(p->rowBytes + 1);
  int32_t got = 0;
  if (HostStreamCallRead(p->inflateStream, p->aheadRow, rowSize, &got) == 0 && got == rowSize) return true;
  (void)SeekTo(p->inflateStream, uint64_t{line} * static_cast<uint32_t>(rowSize));
  return false;
}

LineStatus ReadScanLine(uint32_t line, PngProc* p) {
  if (p->interlaceMethod == 0) {
    p->passLine[0] = line;
    const size_t rowSize = size_t{p->rowBytes} + 1;
    if (p->aheadValid && p->aheadLine == line) {  // read and reconstructed with the line before
      std::swap(p->lineBuf, p->aheadRow);         // both blocks have a line's size
      p->aheadValid = 0;
      return LineStatus::kReady;
    }
    p->aheadValid = 0;
    uint8_t* row = p->lineBuf;
    int32_t result = SeekTo(p->inflateStream, uint64_t{line} * rowSize);
    int32_t got = 0;
    if (result == 0) {
      result = HostStreamCallRead(p->inflateStream, row, static_cast<int32_t>(rowSize), &got);
    }
    if (result != 0 || got != static_cast<int32_t>(rowSize)) {
      return (result == 0 || result == VW_STREAM_END) ? LineStatus::kEnd : LineStatus::kFailed;
    }
    // A Paeth row with a previous row, when the host reads on: the next row
    // too, both reconstructed at once if it is a Paeth row as well (else one
    // after the other), and kept in hand for the next line.
    const bool pairs = p->aheadRow != nullptr && p->readAhead && line != 0 && line + 1 < p->imageHeight;
    if (pairs && row[0] == 4 && ReadAhead(p, line + 1)) {
      if (p->aheadRow[0] == 4) {
        p->kernels.paethPair(row, p->prevRow, p->aheadRow, p->rowBytes, p->pixelBytes);
      } else {
        UnfilterWith(p->kernels, row, p->prevRow, p->rowBytes, p->pixelBytes, false);
        UnfilterWith(p->kernels, p->aheadRow, row, p->rowBytes, p->pixelBytes, false);
      }
      p->aheadLine = line + 1;
      p->aheadValid = 1;
      return LineStatus::kReady;
    }
    UnfilterWith(p->kernels, row, p->prevRow, p->rowBytes, p->pixelBytes, line == 0);
    return LineStatus::kReady;
  }

  // A line whose pass rows were all read, one of them short, is delivered
  // once: the first such line of a reading (cutLine 0) is the one the data
  // ends in; any later one lies wholly past that end and ends the image.
  // The rows become the previous rows, and count as read, only for a line
  // that is delivered: a line that ends the image leaves the rows of its
  // position as they were, and is read again from them by a later attempt.
  const LinePasses& lp = kLinePasses[p->currentLine & 7];
  bool ended = false, cut = false;
  for (int i = 0; i < lp.count; ++i) {
    const LineStatus r = ReadPass(lp.pass[i], p);
    ended = ended || r == LineStatus::kEnd;
    cut = cut || r == LineStatus::kShort;
  }
  if (ended || (cut && p->cutLine != 0)) return LineStatus::kEnd;
  for (int i = 0; i < lp.count; ++i) {
    TakePassRow(lp.pass[i], p);
    ++p->passLine[lp.pass[i]];
  }
  CollectLine(p);
  return cut ? LineStatus::kShort : LineStatus::kReady;
}
