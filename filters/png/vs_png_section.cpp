// Section start: the walk over the chunks before the image data, the palette,
// transparency and bitmap header deliveries, and the decompressing stream.
#include <algorithm>
#include <cstring>

#include "vs_png_internal.h"

namespace {

// Reads up to `count` bytes of the current chunk into the chunk buffer (never
// more than kChunkBufSize) and counts them off the chunk's unread length.
// -1 when the buffer cannot grow to the bytes asked for (no memory).
int32_t ReadChunkData(PngProc* p, uint32_t count) {
  count = std::min(count, kChunkBufSize);
  if (ChunkBuffer(p, count) < count) return -1;
  // What was read counts, whatever the result says (a file that ends inside
  // a chunk gives the bytes it holds).
  int32_t got = 0;
  (void)HostStreamCallRead(p->fileStream, p->chunkBuf, static_cast<int32_t>(count), &got);
  got = std::clamp<int32_t>(got, 0, static_cast<int32_t>(count));
  p->chunkLength -= static_cast<uint32_t>(got);
  return got;
}

// False on no memory (nothing delivered).
bool HandlePalette(PngProc* p) {
  const int32_t got = ReadChunkData(p, p->chunkLength);
  if (got < 0) return false;
  p->paletteCount = static_cast<uint32_t>(got) / 3;
  CallHost<SoBeginPaletteFn>(p, SO_BEGIN_PALETTE);
  for (uint32_t i = 0; i < p->paletteCount; ++i) {
    const uint8_t* e = p->chunkBuf + 3 * i;
    CallHost<SoDeliverPaletteEntryFn>(p, SO_DELIVER_PALETTE_ENTRY, int32_t{e[0]}, int32_t{e[1]},
                                      int32_t{e[2]});
  }
  CallHost<SoEndPaletteFn>(p, SO_END_PALETTE);
  return true;
}

// False on no memory (nothing delivered).
bool HandleTransparency(PngProc* p) {
  SoBitmapHeader& h = p->bitmapHeader;
  // Each case looks at the chunk buffer after its read, which may move it.
  switch (p->colourType) {
    case 0: {
      ReadChunkData(p, 2);
      const uint8_t* b = p->chunkBuf;
      h.transparencyFlags = VW_TRANS_COLOUR_KEY;
      // The key in the form the lines reach the host: 16-bit samples as
      // their high byte, 2-bit samples widened to 4 bits.
      const uint32_t stored = uint32_t{b[0]} * 256 + b[1];
      if (p->layout->squeeze16) {
        h.transparentValue = b[0];
      } else if (p->layout->pad2) {
        h.transparentValue = stored * 5;
      } else {
        h.transparentValue = stored;
      }
      break;
    }
    case 2: {
      ReadChunkData(p, 6);
      const uint8_t* b = p->chunkBuf;
      h.transparencyFlags = VW_TRANS_COLOUR_KEY;
      if (p->layout->squeeze16) {
        h.transparentValue = b[0] + uint32_t{b[2]} * 256 + uint32_t{b[4]} * 65536;
      } else {
        h.transparentValue = b[1] + uint32_t{b[3]} * 256 + uint32_t{b[5]} * 65536;
      }
      break;
    }
    case 3: {
      const int32_t got = ReadChunkData(p, p->chunkLength);
      if (got < 0) return false;
      const uint8_t* b = p->chunkBuf;
      CallHost<SoBeginTransparencyFn>(p, SO_BEGIN_TRANSPARENCY);
      for (uint32_t i = 0; i < p->paletteCount; ++i) {
        const int32_t v = (i < static_cast<uint32_t>(got) && b[i] == 0) ? -1 : 0;
        CallHost<SoDeliverTransparencyEntryFn>(p, SO_DELIVER_TRANSPARENCY_ENTRY, v, v, v);
      }
      CallHost<SoEndTransparencyFn>(p, SO_END_TRANSPARENCY);
      h.transparencyFlags = VW_TRANS_PALETTE;
      break;
    }
    default: break;  // alpha samples already say it all
  }
  return true;
}

void HandleGamma(PngProc* p) {
  p->gammaChunkPos = static_cast<uint32_t>(MyTell(p->fileStream) - 8);
  ReadChunkData(p, 4);
  p->gammaValue = Be32(p->chunkBuf);
  SelectGammaTables(p);
}

// The fixed-size reads (tRNS colour keys, gAMA, pHYs) fit the record's own
// chunk bytes, so they never need memory.
static_assert(kChunkBufInline >= 9, "the fixed-size chunk reads fit the record's chunk bytes");

void HandleResolution(PngProc* p) {
  ReadChunkData(p, 9);
  uint32_t x = Be32(p->chunkBuf);
  uint32_t y = Be32(p->chunkBuf + 4);
  if (p->chunkBuf[8] != 0) {  // pixels per metre to dots per inch
    x = static_cast<uint32_t>(uint64_t{x} * 254 / 10000);
    y = static_cast<uint32_t>(uint64_t{y} * 254 / 10000);
  }
  p->bitmapHeader.xResolution = x;
  p->bitmapHeader.yResolution = y;
}

// Lengths of 2^31 - 4 and more would turn the skip over data and CRC into a
// backward seek.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFBu;

}  // namespace

extern "C" int32_t VwStreamSection(HostStream* file, PngProc* p) {
  // Only once, and only after an open that succeeded: the IHDR values are
  // then known to be sound.
  if (p->phase != Phase::kOpened) return VW_ERR_HEADER;
  p->phase = Phase::kSectionStarted;
  p->fileStream = file;
  CallHost<SoBeginSectionFn>(p, SO_BEGIN_SECTION, 4, 0, 0);

  int32_t status = ReadChunkHeader(p);
  while (status == 0 && p->chunkType != kChunkIDAT && p->chunkType != kChunkIEND) {
    if (p->chunkLength > kMaxChunkLength) return VW_ERR_HEADER;
    switch (p->chunkType) {
      case kChunkPLTE:
        if (!HandlePalette(p)) return VW_ERR_MEMORY;
        break;
      case kChunktRNS:
        if (!HandleTransparency(p)) return VW_ERR_MEMORY;
        break;
      case kChunkgAMA: HandleGamma(p); break;
      case kChunkpHYs: HandleResolution(p); break;
      default: break;  // passed over unread
    }
    // Modulo 2^32: a handler that read past the data lands on the next header too.
    status = HostStreamCallSeek(file, VW_SEEK_CUR, static_cast<int32_t>(p->chunkLength + 4u));
    if (status == 0) status = ReadChunkHeader(p);
  }
  if (status != 0) return VW_ERR_HEADER;

  // The position the tell wrote counts, whatever status it returns (MyTell);
  // one that wrote none leaves 0, which no image data can start at.
  const int32_t dataStart = p->chunkType == kChunkIDAT ? MyTell(file) : 0;
  if (p->chunkType == kChunkIDAT && dataStart < 8) return VW_ERR_HEADER;

  CallHost<SoDeliverBitmapHeaderFn>(p, SO_DELIVER_BITMAP_HEADER,
                                    static_cast<const SoBitmapHeader*>(&p->bitmapHeader));

  if (p->chunkType == kChunkIDAT) {
    ChunkStream& cs = p->chunkStream;
    cs.sourceStream = file;
    cs.chunkDataStart = dataStart;
    p->firstIdatPos = static_cast<uint32_t>(dataStart - 8);
    cs.firstDataStart = cs.chunkFilePos = dataStart;
    cs.joinedPos = 0;
    // Whatever the length says, the payload is what the file holds, up to
    // the reach of 32-bit stream positions: a length past either end still
    // gets the bytes that are there.
    cs.chunkDataEnd = IdatPayloadEnd(dataStart, p->chunkLength);
    std::memcpy(cs.ops, file->ops, sizeof cs.ops);
    cs.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(&ChunkClose);
    cs.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(&ChunkRead);
    cs.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(&ChunkSeek);
    cs.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(&ChunkTell);

    const uintptr_t params[6] = {reinterpret_cast<uintptr_t>(&cs), 0, 1, 0, 0, 0};
    HostStream* self = reinterpret_cast<HostStream*>(&cs);
    const auto open = reinterpret_cast<HostStreamOpen>(cs.ops[VW_STREAM_OPEN]);
    if (open == nullptr || open(self, &p->inflateStream, VW_STREAM_KIND_INFLATE, params, 1) != 0) {
      p->inflateStream = nullptr;  // nothing was opened that could be closed
      return VW_ERR_INFLATE;
    }
  }

  p->currentLine = 0;
  if (!SetUpLines(p)) return VW_ERR_MEMORY;
  // Without image data there is nothing to read: the phase stays.
  if (p->inflateStream != nullptr) p->phase = Phase::kLinesReady;
  return VW_OK;
}
