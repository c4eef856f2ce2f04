// The read loop: scan lines to the host one at a time, the host asked after
// each whether to go on; the previous rows left under each call's number so
// that a recorded position can be returned to. Also tell and seek.
#include <cstdlib>
#include <cstring>

#include "vs_png_internal.h"

namespace {

constexpr int32_t kNoMemory = kReadFailed;

bool Interlaced(const PngProc* p) { return p->interlaceMethod != 0; }

// The position a copy belongs to: the save data words that select lines.
void PositionTag(const PngProc* p, uint32_t* tag) {
  tag[0] = p->currentLine;
  std::memcpy(tag + 1, p->passLine, sizeof p->passLine);
}

// Makes room for the copies of call `index`: the tables grow one call at a
// time, so a call number with nothing behind it is never used as an index.
bool GrowCopyTables(PngProc* p, uint32_t index) {
  if (index < p->rowCopyCount) return true;
  if (index != p->rowCopyCount || index == UINT32_MAX) return false;
  const uint32_t count = index + 1;
  // The allocated size is a power of two, at least 16 and at least count.
  auto capacity = [](uint32_t n) {
    uint64_t c = 16;
    while (c < n) c *= 2;
    return c;
  };
  const uint64_t oldCap = p->rowCopyCount == 0 ? 0 : capacity(p->rowCopyCount);
  const uint64_t newCap = capacity(count);
  if (newCap != oldCap) {
    auto grow = [&](uint8_t**& table) {
      auto* t = static_cast<uint8_t**>(std::realloc(table, sizeof(uint8_t*) * newCap));
      if (t == nullptr) return false;
      for (uint64_t i = oldCap; i < newCap; ++i) t[i] = nullptr;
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
    auto* tags = static_cast<uint32_t(*)[1 + kPasses]>(
        std::realloc(p->rowCopyTags, sizeof(*p->rowCopyTags) * newCap));
    if (tags == nullptr) return false;
    p->rowCopyTags = tags;
  }
  p->rowCopyCount = count;
  return true;
}

bool SaveRow(uint8_t** table, uint32_t index, const uint8_t* row, size_t bytes) {
  if (table[index] == nullptr) {
    table[index] = static_cast<uint8_t*>(std::malloc(bytes));
    if (table[index] == nullptr) return false;
  }
  std::memcpy(table[index], row, bytes);
  return true;
}

// Puts back the previous rows left by the call before, when they were taken
// at the position the record now holds. False when there are none such.
bool RestoreRows(PngProc* p) {
  const uint32_t index = p->readCount - 1;
  if (p->readCount == 0 || index >= p->rowCopyCount) return false;
  uint32_t tag[1 + kPasses];
  PositionTag(p, tag);
  if (std::memcmp(tag, p->rowCopyTags[index], sizeof tag) != 0) return false;
  if (Interlaced(p)) {
    for (int pass = 0; pass < kPasses; ++pass) {
      if (p->passRowCopies[pass][index] == nullptr) return false;
    }
    for (int pass = 0; pass < kPasses; ++pass) {
      std::memcpy(p->passPrevRow[pass], p->passRowCopies[pass][index],
                  size_t{p->passRowBytes[pass]} + 1);
    }
    return true;
  }
  if (p->rowCopies[index] == nullptr) return false;
  std::memcpy(p->prevRow, p->rowCopies[index], size_t{p->rowBytes} + 1);
  return true;
}

// Leaves the previous rows under this call's number. False on no memory.
bool SaveRows(PngProc* p) {
  const uint32_t index = p->readCount;
  if (index > p->rowCopyCount) return true;  // a call number the host made up: no copy
  if (!GrowCopyTables(p, index)) return false;
  PositionTag(p, p->rowCopyTags[index]);
  bool saved = true;
  if (Interlaced(p)) {
    for (int pass = 0; pass < kPasses; ++pass) {
      saved = saved && SaveRow(p->passRowCopies[pass], index, p->passPrevRow[pass],
                               size_t{p->passRowBytes[pass]} + 1);
    }
  } else {
    saved = SaveRow(p->rowCopies, index, p->prevRow, size_t{p->rowBytes} + 1);
  }
  // A copy that could not be taken must not pass for one of this position.
  if (!saved) p->rowCopyTags[index][0] = UINT32_MAX;
  return saved;
}

// Whether the record stands at the start of the image.
bool AtStart(const PngProc* p) {
  if (p->currentLine != 0) return false;
  for (uint32_t n : p->passLine) {
    if (n != 0) return false;
  }
  return true;
}

int32_t SendScanLine(PngProc* p) {
  if (p->currentLine >= p->imageHeight) return YieldPoint(p, kNoLine);

  // The alpha buffer is allocated before the line is read, so that a lack of
  // memory leaves the position as it was and delivers nothing.
  const bool hasAlpha = (p->colourType & 4) != 0;
  uint8_t* alpha = nullptr;
  if (hasAlpha) {
    alpha = static_cast<uint8_t*>(std::malloc(p->imageWidth));
    if (alpha == nullptr) return kNoMemory;
  }

  const int32_t r = ReadScanLine(p->currentLine, p->lineBuf, p);
  if (r != kLineReady) {
    std::free(alpha);
    return r < 0 ? r : YieldPoint(p, r);
  }

  uint8_t* line = p->lineBuf;
  if (!Interlaced(p)) {
    if (!CopyMode(p)) {
      // Hand-over: the line's own buffer becomes the previous row, and the
      // old previous row's block serves as the next line buffer.
      p->lineBuf = p->prevRow;
      p->prevRow = line;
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
  // The previous rows for the position: the copies the last call left, or,
  // after a return to a position whose copies were since overwritten (or
  // never taken), the rows before the position read again.
  bool failed = false;
  if (!AtStart(p) && p->currentLine < p->imageHeight && !RestoreRows(p) &&
      !RebuildPreviousRows(p)) {
    failed = true;
  }

  int32_t r = failed ? kNoMemory : 0;
  while (r == 0) r = SendScanLine(p);
  failed = r < 0;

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
