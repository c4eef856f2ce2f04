// The read loop: scan lines to the host one at a time, the host asked after
// each whether to go on; the previous rows left under each call's number so
// that a recorded position can be returned to. Also tell and seek.
#include <cstdlib>
#include <cstring>

#include "vs_png_internal.h"

namespace {

constexpr int32_t kNoMemory = kReadFailed;

bool Interlaced(const PngProc* p) { return p->interlaceMethod != 0; }

// Makes room for the copies of call `index`: the tables grow one call at a
// time, so a call number with nothing behind it is never used as an index.
bool GrowCopyTables(PngProc* p, uint32_t index) {
  if (index < p->rowCopyCount) return true;
  if (index != p->rowCopyCount) return false;
  const uint32_t count = p->rowCopyCount + 1;
  // Capacity doubles; the allocated size is always a power of two >= count.
  auto capacity = [](uint32_t n) {
    uint32_t c = 16;
    while (c < n) c *= 2;
    return c;
  };
  const uint32_t oldCap = p->rowCopyCount == 0 ? 0 : capacity(p->rowCopyCount);
  const uint32_t newCap = capacity(count);
  if (newCap != oldCap) {
    auto grow = [&](uint8_t**& table) {
      auto* t = static_cast<uint8_t**>(std::realloc(table, sizeof(uint8_t*) * newCap));
      if (t == nullptr) return false;
      for (uint32_t i = oldCap; i < newCap; ++i) t[i] = nullptr;
      table = t;
      return true;
    };
    if (Interlaced(p)) {
      for (auto& table : p->passRowCopies) {
        if (!grow(table)) return false;
      }
    } else if (!grow(p->rowCopies)) {
      return false;
    }
  }
  p->rowCopyCount = count;
  return true;
}

void RestoreRow(uint8_t** table, uint32_t index, uint32_t count, uint8_t* row, size_t bytes) {
  if (table != nullptr && index < count && table[index] != nullptr && row != nullptr) {
    std::memcpy(row, table[index], bytes);
  }
}

bool SaveRow(uint8_t** table, uint32_t index, const uint8_t* row, size_t bytes) {
  if (row == nullptr) return true;
  if (table[index] == nullptr) {
    table[index] = static_cast<uint8_t*>(std::malloc(bytes));
    if (table[index] == nullptr) return false;
  }
  std::memcpy(table[index], row, bytes);
  return true;
}

void RestoreRows(PngProc* p) {
  const uint32_t index = p->readCount - 1;
  if (Interlaced(p)) {
    for (int pass = 0; pass < kPasses; ++pass) {
      RestoreRow(p->passRowCopies[pass], index, p->rowCopyCount, p->passPrevRow[pass],
                 size_t{p->passRowBytes[pass]} + 1);
    }
  } else {
    RestoreRow(p->rowCopies, index, p->rowCopyCount, p->prevRow, size_t{p->rowBytes} + 1);
  }
}

bool SaveRows(PngProc* p) {
  const uint32_t index = p->readCount;
  if (!GrowCopyTables(p, index)) {
    // A call number the host put back that lies beyond the calls made so
    // far: no copy is left under it.
    return index > p->rowCopyCount;
  }
  if (Interlaced(p)) {
    for (int pass = 0; pass < kPasses; ++pass) {
      if (!SaveRow(p->passRowCopies[pass], index, p->passPrevRow[pass],
                   size_t{p->passRowBytes[pass]} + 1)) {
        return false;
      }
    }
    return true;
  }
  return SaveRow(p->rowCopies, index, p->prevRow, size_t{p->rowBytes} + 1);
}

int32_t SendScanLine(PngProc* p) {
  if (p->currentLine >= p->imageHeight) return YieldPoint(p, kNoLine);

  // Everything the line needs is allocated before it is read, so that a lack
  // of memory leaves the position as it was and delivers nothing.
  const bool hasAlpha = (p->colourType & 4) != 0;
  const bool handOver = !Interlaced(p) && !CopyMode(p);
  uint8_t* alpha = nullptr;
  uint8_t* freshLine = nullptr;
  if (hasAlpha) {
    alpha = static_cast<uint8_t*>(std::malloc(p->imageWidth));
    if (alpha == nullptr) return kNoMemory;
  }
  if (handOver) {
    freshLine = static_cast<uint8_t*>(std::calloc(1, size_t{p->rowBytes} + 1));
    if (freshLine == nullptr) {
      std::free(alpha);
      return kNoMemory;
    }
  }

  const int32_t r = ReadScanLine(p->currentLine, p->lineBuf, p);
  if (r != kLineReady) {
    std::free(alpha);
    std::free(freshLine);
    return r < 0 ? r : YieldPoint(p, r);
  }

  uint8_t* line = p->lineBuf;
  if (!Interlaced(p)) {
    if (handOver) {  // the line's own buffer becomes the previous row
      std::free(p->prevRow);
      p->prevRow = line;
      p->lineBuf = freshLine;
    } else {
      std::memcpy(p->prevRow, line, size_t{p->rowBytes} + 1);
    }
  }
  ++p->currentLine;
  if (hasAlpha) AddAlphaChannel(line, alpha, p);
  if (p->bitDepth == 16) {
    SqueezeLine(line, p);
  } else if (p->bitDepth == 2) {
    PadLine(line, p);
  }
  if (p->colourType == 4 || p->colourType == 6) {
    CallHost<SoDeliverLineAlphaFn>(p, SO_DELIVER_LINE_ALPHA, static_cast<const uint8_t*>(line + 1),
                                   static_cast<const uint8_t*>(alpha),
                                   int32_t{p->colourType == 4 ? VW_ALPHA_CODE_GREY : VW_ALPHA_CODE_RGB});
  } else {
    CallHost<SoDeliverLineFn>(p, SO_DELIVER_LINE, static_cast<const uint8_t*>(line + 1));
  }
  std::free(alpha);
  return YieldPoint(p, kLineReady);
}

}  // namespace

extern "C" {

int32_t VwStreamRead(HostStream* stream, PngProc* p) {
  if (p->firstIdatPos == 0 || p->inflateStream == nullptr || !p->linesReady) {
    YieldPoint(p, kNoLine);  // no image data to read
    return 0;
  }
  p->fileStream = stream;
  if (p->readCount != 0) RestoreRows(p);

  int32_t r;
  do {
    r = SendScanLine(p);
  } while (r == 0);
  bool failed = r < 0;

  if (p->currentLine < p->imageHeight && !SaveRows(p)) failed = true;
  if (failed) CallHost<SoReportErrorFn>(p, SO_REPORT_ERROR, int32_t{1});
  ++p->readCount;
  return 0;
}

int32_t VwStreamTell(HostStream* /*file*/, PngProc* p) {
  if (p->inflateStream == nullptr) return 1;
  p->inflatePos = static_cast<uint32_t>(MyTell(p->inflateStream));
  return 0;
}

int32_t VwStreamSeek(HostStream* /*file*/, PngProc* p) {
  // Without a decompressing stream there is nothing to position.
  if (p->inflateStream != nullptr) {
    StreamSeek(p->inflateStream, VW_SEEK_SET, static_cast<int32_t>(p->inflatePos));
  }
  return 0;
}

}  // extern "C"
