// Stream open and close, chunk headers.
#include <cstdlib>
#include <cstring>

#include "vs_png_internal.h"

namespace {

// Frees a block the record owns; a null one costs no call.
template <typename T>
void Release(T*& block) {
  if (block == nullptr) return;
  std::free(block);
  block = nullptr;
}

void CloseInflateStream(PngProc* p) {
  if (p->inflateStream != nullptr) {
    HostStreamCallClose(p->inflateStream);
    p->inflateStream = nullptr;
  }
}

}  // namespace

int32_t ReadChunkHeader(PngProc* p) {
  uint8_t header[8] = {};
  int32_t got = 0;
  const int32_t status = HostStreamCallRead(p->fileStream, header, 8, &got);
  if (got < 8) {
    p->chunkLength = 0;
    p->chunkType = kChunkIEND;
  } else {
    p->chunkLength = Be32(header);
    p->chunkType = Be32(header + 4);
  }
  return status;
}

uint32_t ChunkBuffer(PngProc* p, uint32_t count) {
  const uint32_t want = count < kChunkBufSize ? count : kChunkBufSize;
  if (want <= p->chunkBufBytes) return p->chunkBufBytes;
  uint8_t* grown = static_cast<uint8_t*>(std::calloc(1, want));
  if (grown == nullptr) return p->chunkBufBytes;
  std::memcpy(grown, p->chunkBuf, p->chunkBufBytes);
  std::free(p->chunkBufAlloc);
  p->chunkBufAlloc = p->chunkBuf = grown;
  p->chunkBufBytes = want;
  return want;
}

int32_t MyTell(HostStream* s) {
  int32_t pos = 0;
  // The position the tell wrote, whatever status it returns: a stream may
  // report a position with a warning, and one that wrote none leaves 0.
  (void)HostStreamCallTell(s, &pos);
  return pos;
}

void ReleaseBuffers(PngProc* p) {
  Release(p->chunkBufAlloc);
  p->chunkBuf = p->chunkInline;
  p->chunkBufBytes = kChunkBufInline;
  if (p->lineBlock != nullptr) {
    Release(p->lineBlock);
    p->lineBuf = p->prevRow = p->alphaBuf = p->aheadRow = nullptr;
    p->aheadValid = 0;
    for (int pass = 0; pass < kPasses; ++pass) p->passRowBuf[pass] = p->passPrevRow[pass] = nullptr;
  }
  ReleaseRowCopies(p);
  p->phase = Phase::kNone;
}

extern "C" {

int32_t VwStreamOpen(HostStream* file, int32_t fileType, void* /*reserved*/, FilterFileInfo* info,
                     PngProc* p) {
  if (static_cast<int16_t>(fileType & 0xFFFF) != VW_PNG_FILE_TYPE) return VW_ERR_TYPE;

  if (info != nullptr) {
    info->fileKind = VW_FILE_KIND;
    info->fileFlags = VW_FILE_FLAGS;
    std::memcpy(info->formatName, VwPngId[0].name, sizeof info->formatName);
  }

  // A record that was read before and not closed gives its blocks back first.
  CloseInflateStream(p);
  ReleaseBuffers(p);
  std::memset(p, 0, offsetof(PngProc, soRtn));
  p->fileStream = file;
  // The open needs no block of its own: the IHDR goes to the record's bytes.
  p->chunkBuf = p->chunkInline;
  p->chunkBufBytes = kChunkBufInline;

  // Past the signature, which is not verified. The seek's result is not
  // looked at: what the read after it finds decides (a stream that did not
  // move gives no IHDR there, and the open fails on that).
  (void)HostStreamCallSeek(file, VW_SEEK_SET, 8);
  if (ReadChunkHeader(p) != 0 || p->chunkType != kChunkIHDR || p->chunkLength != 13) {
    return VW_ERR_HEADER;
  }
  // The 13 data bytes and the CRC, which is not verified: only the count of
  // bytes matters (a file that ends inside the CRC still has its IHDR).
  static_assert(kChunkBufInline >= 17, "the IHDR data and CRC fit the record's chunk bytes");
  int32_t got = 0;
  (void)HostStreamCallRead(file, p->chunkBuf, 17, &got);
  if (got < 13) return VW_ERR_HEADER;  // the file ends inside the IHDR data

  SoBitmapHeader& h = p->bitmapHeader;
  std::memset(&h, 0, sizeof h);
  h.headerSize = sizeof(SoBitmapHeader);

  const uint8_t* d = p->chunkBuf;
  p->imageWidth = Be32(d);
  p->imageHeight = Be32(d + 4);
  p->bitDepth = d[8];
  p->colourType = d[9];
  p->compressionMethod = d[10];
  if (p->compressionMethod != 0) return VW_ERR_COMPRESSION;
  p->interlaceMethod = d[12];

  h.width = h.tileWidth = p->imageWidth;
  h.height = p->imageHeight;
  h.tileHeight = h.planeCount = 1;
  h.xResolution = h.yResolution = 72;

  // The host is told one layout and handed lines of it: only pairs that PNG
  // defines, and sizes whose inflated data 32-bit stream positions reach.
  p->layout = FindPngLayout(p->colourType, p->bitDepth);
  if (p->layout == nullptr) return VW_ERR_TYPE;
  h.imageType = p->layout->imageType;
  h.bitsPerPixel = p->layout->deliveredBits;
  h.transparencyFlags = p->layout->alphaFlags;
  if (p->imageWidth == 0 || p->imageWidth > 0x7FFFFFFFu || p->imageHeight == 0 ||
      p->imageHeight > 0x7FFFFFFFu) {
    return VW_ERR_HEADER;
  }
  if (InflatedSize(p->imageWidth, p->imageHeight, p->bitDepth, p->colourType, p->interlaceMethod != 0) >=
      0x80000000ull) {
    return VW_ERR_HEADER;
  }
  p->phase = Phase::kOpened;
  return VW_OK;
}

void VwStreamClose(HostStream* /*file*/, PngProc* p) {
  if (p == nullptr) return;
  // Every block the record owns, each pointer null after its release, a
  // block held by two fields released once; then the decompressing stream.
  ReleaseBuffers(p);
  CloseInflateStream(p);
}

}  // extern "C"
