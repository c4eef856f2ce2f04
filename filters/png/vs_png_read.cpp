// The read loop: scan lines to the host one at a time, the host asked after
// each whether to go on, from the previous rows of the position the call
// starts at (vs_png_resume.cpp). Also tell and seek.
#include <cstring>

#include "vs_png_internal.h"

namespace {

// A line that is not delivered (the data ended, or the read failed) leaves
// the previous rows as they were: they stay those of the position, for the
// next attempt in this call or a later one.
int32_t SendScanLine(PngProc* p) {
  if (p->currentLine >= p->imageHeight) return YieldPoint(p, VW_EVENT_END);

  const PngLayout& layout = *p->layout;
  uint8_t* alpha = p->alphaBuf;  // the set-up made it for a layout that splits alpha off

  const LineStatus r = ReadScanLine(p->currentLine, p);
  if (r == LineStatus::kEnd || r == LineStatus::kFailed) {
    // A failed read is reported by the read call; the end is the host's to hear.
    return r == LineStatus::kFailed ? kReadFailed : YieldPoint(p, VW_EVENT_END);
  }

  uint8_t* line = p->lineBuf;
  if (p->interlaceMethod == 0) {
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

extern "C" {

int32_t VwStreamRead(HostStream* stream, PngProc* p) {
  if (p->phase != Phase::kLinesReady) {
    YieldPoint(p, VW_EVENT_END);  // no image data to read; the answer changes nothing
    return 0;
  }
  p->fileStream = stream;
  if (p->currentLine < p->cutLine) p->cutLine = 0;  // before the cut line: as the first reading
  const bool readsRows = RowsAtCallStart(p);

  int32_t r = 0;
  p->readAhead = 0;
  while (r == 0) {
    r = SendScanLine(p);
    p->readAhead = 1;  // the host asks for another line: rows may be read ahead
  }
  DropRowInHand(p);
  const bool failed = r < 0;

  if (readsRows) RowsAtCallEnd(p);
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
