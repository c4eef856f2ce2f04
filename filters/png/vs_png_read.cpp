// The read loop: scan lines to the host one at a time, the host asked after
// each whether to go on; copies of the previous rows kept at the positions
// where calls ended, in a fixed number of slots, so that a recorded position
// can be returned to exactly. Also tell and seek.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vs_png_internal.h"

namespace {

bool Interlaced(const PngProc* p) { return p->interlaceMethod != 0; }

int PassCount(const PngProc* p) { return Interlaced(p) ? kPasses : 1; }

// The position the record stands at: the save data words that select lines.
void PositionTag(const PngProc* p, uint32_t* tag) {
  tag[0] = p->currentLine;
  std::memcpy(tag + 1, p->passLine, sizeof p->passLine);
}

bool SameTag(const uint32_t* a, const uint32_t* b) {
  return std::memcmp(a, b, sizeof(uint32_t) * (1 + kPasses)) == 0;
}

// Rows of `pass` read at a tagged position, clamped as RowsRead clamps them.
uint32_t TagRows(const PngProc* p, const uint32_t* tag, int pass) {
  if (!Interlaced(p)) return std::min(tag[0], p->imageHeight);
  return std::min(tag[1 + pass], PassRowCount(p, pass));
}

// Offset of `pass`'s previous row inside a copy: on a kRowAlign boundary of
// the copy, which starts on one itself, as the line buffers do.
size_t CopyOffset(const PngProc* p, int pass) {
  size_t at = 0;
  for (int q = 0; q < pass; ++q) at += AlignRow(uint64_t{PreviousRowBytes(p, q)} + 1);
  return at;
}

// The bytes of one row copy: the previous row of every pass.
size_t RowCopyBytes(const PngProc* p) { return CopyOffset(p, PassCount(p)); }

// Takes a copy of the previous rows into `slot`, tagged with the position.
// On no memory the slot is left empty.
void TakeCopy(PngProc* p, RowCopy& slot) {
  slot.used = 0;
  if (slot.rows == nullptr) slot.rows = static_cast<uint8_t*>(std::aligned_alloc(kRowAlign, RowCopyBytes(p)));
  if (slot.rows == nullptr) return;
  for (int pass = 0; pass < PassCount(p); ++pass) {
    std::memcpy(slot.rows + CopyOffset(p, pass), PreviousRow(p, pass), size_t{PreviousRowBytes(p, pass)} + 1);
  }
  PositionTag(p, slot.tag);
  slot.used = 1;
}

// The slots of the row copies there are: none before the first copy was kept.
uint32_t CopySlots(const PngProc* p) { return p->rowCopies != nullptr ? p->rowCopySlots : 0; }

// Leaves a copy for the position reached: in its band's checkpoint when the
// band has none yet or only a later one, else in the next recent slot. A
// position already kept is not copied again. The table of slots is made by
// the first copy; without memory for it, or without slots, no copy is kept.
void KeepPosition(PngProc* p) {
  if (p->rowCopySlots == 0) return;
  if (p->rowCopies == nullptr) {
    p->rowCopies = static_cast<RowCopy*>(std::calloc(p->rowCopySlots, sizeof(RowCopy)));
    if (p->rowCopies == nullptr) return;
  }
  uint32_t tag[1 + kPasses];
  PositionTag(p, tag);
  for (uint32_t i = 0; i < p->rowCopySlots; ++i) {
    if (p->rowCopies[i].used && SameTag(p->rowCopies[i].tag, tag)) return;
  }
  const uint32_t checkpoints = p->rowCopySlots - p->recentCopies;
  if (checkpoints > 0) {
    const uint32_t band = std::min(p->currentLine / p->copySpacing, checkpoints - 1);
    RowCopy& slot = p->rowCopies[p->recentCopies + band];
    if (!slot.used || slot.tag[0] > p->currentLine) {
      TakeCopy(p, slot);
      return;
    }
  }
  if (p->recentCopies == 0) return;
  TakeCopy(p, p->rowCopies[p->nextRecentCopy]);
  p->nextRecentCopy = (p->nextRecentCopy + 1) % p->recentCopies;
}

// Makes the previous rows those of the position in the save data: for each
// pass, from the copy (or the rows in hand, or the start of the pass) with
// the most rows read that does not pass the position, reading on from there
// to the position. So a position with a copy of its own costs one copy, and
// any other one at most the rows between it and the checkpoint before it.
void PrepareRows(PngProc* p) {
  for (int pass = 0; pass < PassCount(p); ++pass) {
    const uint32_t want = RowsRead(p, pass);
    uint32_t best = 0;  // rows read at the base chosen; 0: the start of the pass
    const RowCopy* copy = nullptr;
    if (p->rowsValid && TagRows(p, p->rowsTag, pass) <= want) best = TagRows(p, p->rowsTag, pass);
    for (uint32_t i = 0; i < CopySlots(p); ++i) {
      const RowCopy& c = p->rowCopies[i];
      const uint32_t rows = c.used ? TagRows(p, c.tag, pass) : 0;
      if (rows <= want && rows > best) {
        best = rows;
        copy = &c;
      }
    }
    if (copy != nullptr) {
      std::memcpy(PreviousRow(p, pass), copy->rows + CopyOffset(p, pass),
                  size_t{PreviousRowBytes(p, pass)} + 1);
    }
    AdvancePreviousRow(p, pass, best, want);
  }
}

// Whether the record stands at the start of the image.
bool AtStart(const PngProc* p) {
  if (p->currentLine != 0) return false;
  for (uint32_t n : p->passLine) {
    if (n != 0) return false;
  }
  return true;
}

int32_t SendScanLine(PngProc* p, bool* rowsKept) {
  if (p->currentLine >= p->imageHeight) return YieldPoint(p, VW_EVENT_END);
  if (!*rowsKept && Interlaced(p)) {
    // A line of this call ended the image, leaving previous rows of passes
    // read for it, and the host answered event 2 with 0: the rows of the
    // position are made again before the line is read again.
    p->rowsValid = 0;
    PrepareRows(p);
    *rowsKept = true;
  }

  const PngLayout& layout = *p->layout;
  uint8_t* alpha = p->alphaBuf;  // the set-up made it for a layout that splits alpha off

  const LineStatus r = ReadScanLine(p->currentLine, p);
  if (r == LineStatus::kEnd || r == LineStatus::kFailed) {
    *rowsKept = false;
    // A failed read is reported by the read call; the end is the host's to hear.
    return r == LineStatus::kFailed ? kReadFailed : YieldPoint(p, VW_EVENT_END);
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
  if (layout.splitAlpha) AddAlphaChannel(line, alpha, p);
  if (layout.squeeze16) SqueezeLine(line, p);
  if (layout.pad2) PadLine(line, p);
  if (layout.alphaCode != 0) {
    CallHost<SoDeliverLineAlphaFn>(p, SO_DELIVER_LINE_ALPHA, static_cast<const uint8_t*>(line + 1),
                                   static_cast<const uint8_t*>(alpha), layout.alphaCode);
  } else {
    CallHost<SoDeliverLineFn>(p, SO_DELIVER_LINE, static_cast<const uint8_t*>(line + 1));
  }
  const int32_t answer = YieldPoint(p, VW_EVENT_LINE);
  if (r != LineStatus::kShort) return answer;
  // The line is delivered as it stands; the read call ends with an error
  // report, once for this end of the data.
  p->cutLine = p->currentLine;
  return kReadFailed;
}

}  // namespace

void SetUpRowCopies(PngProc* p) {
  // kRowCopyBudget bytes, or kRowCopyRows of the image's previous rows as a
  // copy of a progressive image holds them; fewer than two slots are none.
  const uint64_t budget =
      std::max<uint64_t>(kRowCopyBudget, kRowCopyRows * AlignRow(uint64_t{p->rowBytes} + 1));
  const uint64_t fit = std::min<uint64_t>(budget / RowCopyBytes(p), kMaxRowCopies);
  p->rowCopySlots = fit < 2 ? 0 : static_cast<uint32_t>(fit);
  p->recentCopies = std::min(kRecentCopies, p->rowCopySlots / 2);
  const uint32_t checkpoints = p->rowCopySlots - p->recentCopies;
  p->copySpacing =
      checkpoints == 0
          ? 1
          : std::max<uint32_t>(1, p->imageHeight / checkpoints + (p->imageHeight % checkpoints != 0));
  p->nextRecentCopy = 0;
  p->rowsValid = 0;
}

void ReleaseRowCopies(PngProc* p) {
  // The table, when there is one, has rowCopySlots slots (set by the section
  // start before any copy is kept, and left alone until this release).
  if (p->rowCopies != nullptr) {
    for (uint32_t i = 0; i < p->rowCopySlots; ++i) std::free(p->rowCopies[i].rows);
    std::free(p->rowCopies);
    p->rowCopies = nullptr;
  }
  p->rowCopySlots = 0;
  p->rowsValid = 0;
}

extern "C" {

int32_t VwStreamRead(HostStream* stream, PngProc* p) {
  if (p->phase != Phase::kLinesReady) {
    YieldPoint(p, VW_EVENT_END);  // no image data to read; the answer changes nothing
    return 0;
  }
  p->fileStream = stream;
  if (p->currentLine < p->cutLine) p->cutLine = 0;  // before the cut line: as the first reading
  // The previous rows for the position: those in hand when the last call
  // ended here, else made from the copies (see PrepareRows).
  // A call at or past the last line reads no row: the rows in hand, and the
  // position they belong to, stay as they are (the save data's pass counters
  // need not be those of any position the rows were read at).
  const bool readsRows = p->currentLine < p->imageHeight;
  uint32_t tag[1 + kPasses];
  PositionTag(p, tag);
  if (!AtStart(p) && readsRows && !(p->rowsValid && SameTag(tag, p->rowsTag))) {
    PrepareRows(p);  // each pass's rows in hand may serve as its base, if they do not pass the position
    p->rowsValid = 1;
    PositionTag(p, p->rowsTag);
  }

  // A line that could not be read may leave a pass's previous row changed
  // without its row count: the rows in hand then belong to no position.
  bool rowsKept = true;
  int32_t r = 0;
  p->readAhead = 0;
  while (r == 0) {
    r = SendScanLine(p, &rowsKept);
    p->readAhead = 1;  // the host asks for another line: rows may be read ahead
  }
  DropRowInHand(p);
  const bool failed = r < 0;

  if (readsRows) {
    p->rowsValid = rowsKept ? 1 : 0;
    if (rowsKept) {
      PositionTag(p, p->rowsTag);
      if (p->currentLine < p->imageHeight) KeepPosition(p);
    }
  }
  if (failed) CallHost<SoReportErrorFn>(p, SO_REPORT_ERROR, int32_t{1});
  ++p->readCount;
  return 0;
}

int32_t VwStreamTell(HostStream* /*file*/, PngProc* p) {
  if (p->phase != Phase::kLinesReady) return 1;  // no decompressing stream to tell
  p->inflatePos = static_cast<uint32_t>(MyTell(p->inflateStream));
  return 0;
}

int32_t VwStreamSeek(HostStream* /*file*/, PngProc* p) {
  // Without a decompressing stream there is nothing to position. The seek's
  // result does not matter: every row read seeks to its own position first.
  if (p->phase == Phase::kLinesReady) {
    (void)HostStreamCallSeek(p->inflateStream, VW_SEEK_SET, static_cast<int32_t>(p->inflatePos));
  }
  return 0;
}

}  // extern "C"
