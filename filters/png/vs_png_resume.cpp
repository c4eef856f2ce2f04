// vs_png_resume.cpp - positions a host can return to exactly: the save data
// it records (VwGetData) and hands back (VwSetData), and the previous rows
// that reading on from such a position needs. Copies of them are kept where
// read calls end, in a fixed number of slots sized by the image's width,
// and put back at the next call; a position with no copy left is rebuilt
// from the nearest copy before it by reading the rows between again.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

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

// The previous-row buffer of `pass` (pass 0: the image's, when not
// interlaced) and its byte count without the filter-type byte.
uint8_t* PreviousRow(PngProc* p, int pass) {
  return p->interlaceMethod == 0 ? p->prevRow : p->passPrevRow[pass];
}

uint32_t PreviousRowBytes(const PngProc* p, int pass) {
  return p->interlaceMethod == 0 ? p->rowBytes : p->passRowBytes[pass];
}

// Rows of `pass` read before the position in the save data (clamped to the
// pass's rows; the line count for a progressive image).
uint32_t RowsRead(const PngProc* p, int pass) {
  if (p->interlaceMethod == 0) return std::min(p->currentLine, p->imageHeight);
  return std::min(p->passLine[pass], PassRowCount(p, pass));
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

// Reads rows from .. from + rows - 1 of n bytes (filter-type byte included:
// n + 1) of the pass that starts at `start`, in one sequential pass in blocks
// of the chunk buffer (grown to the bytes to read, up to kChunkBufSize; on no
// memory the blocks are what it holds already), and reconstructs each into `row`, handing it over as
// `prev`: on entry `prev` holds row from - 1 (nothing when from is 0), at the
// end the last row reconstructed. Stops where the data ends.
void RebuildRows(PngProc* p, uint64_t start, uint32_t n, uint32_t from, uint32_t rows, uint8_t*& row,
                 uint8_t*& prev) {
  const size_t rowSize = size_t{n} + 1;
  if (rows == 0 || SeekTo(p->inflateStream, start + uint64_t{from} * rowSize) != 0) return;
  uint64_t left = uint64_t{rows} * rowSize;
  const uint32_t block = ChunkBuffer(p, left < kChunkBufSize ? static_cast<uint32_t>(left) : kChunkBufSize);
  uint32_t done = 0;  // rows reconstructed
  size_t have = 0;    // bytes of the current row gathered
  while (left > 0) {
    int32_t got = 0;
    const int32_t want = static_cast<int32_t>(left < block ? left : block);
    if (HostStreamCallRead(p->inflateStream, p->chunkBuf, want, &got) != 0 && got <= 0) return;
    if (got <= 0 || got > want) return;
    left -= static_cast<uint32_t>(got);
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const size_t k = std::min(rowSize - have, static_cast<size_t>(got) - at);
      std::memcpy(row + have, p->chunkBuf + at, k);
      have += k;
      at += k;
      if (have == rowSize) {
        UnfilterWith(p->kernels, row, prev, n, p->pixelBytes, from + done == 0);
        std::swap(row, prev);  // both blocks have the same size
        ++done;
        have = 0;
      }
    }
    if (got < want) return;  // the data ends before the position
  }
}

// Brings the previous row of `pass` from `from` rows read to `to` rows read
// by reading rows from .. to - 1 again; on entry the previous-row buffer holds
// row from - 1 (nothing when from is 0). Needs no memory of its own (the
// chunk buffer grows for it when it can, else it reads in smaller blocks).
void AdvancePreviousRow(PngProc* p, int pass, uint32_t from, uint32_t to) {
  if (to <= from) return;
  if (p->interlaceMethod == 0) {
    RebuildRows(p, 0, p->rowBytes, from, to - from, p->lineBuf, p->prevRow);
    return;
  }
  const uint32_t n = p->passRowBytes[pass];
  if (n == 0) return;
  RebuildRows(p, p->passStart[pass], n, from, to - from, p->passRowBuf[pass], p->passPrevRow[pass]);
}

// Whether the record stands at the start of the image.
bool AtStart(const PngProc* p) {
  if (p->currentLine != 0) return false;
  for (uint32_t n : p->passLine) {
    if (n != 0) return false;
  }
  return true;
}

}  // namespace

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

bool RowsAtCallStart(PngProc* p) {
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
  return readsRows;
}

void RowsAtCallEnd(PngProc* p) {
  p->rowsValid = 1;
  PositionTag(p, p->rowsTag);
  if (p->currentLine < p->imageHeight) KeepPosition(p);
}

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

void VwGetData(void* saveData, PngProc* proc) { std::memcpy(saveData, proc, sizeof(PngSaveData)); }

void VwSetData(const void* saveData, PngProc* proc) {
  // The host's words: the read loop checks them against the image before use.
  std::memcpy(proc, saveData, sizeof(PngSaveData));
}

}  // extern "C"
