// The IDAT chunk stream: the payloads of consecutive IDAT chunks joined into
// one stream that starts at position 0, for the host's decompressing stream.
#include <cstdint>

#include "vs_png_internal.h"

namespace {

ChunkStream* AsChunkStream(HostStream* s) { return reinterpret_cast<ChunkStream*>(s); }

// Reads the next chunk header; it must be an IDAT chunk. Returns 0, or
// VW_STREAM_END with no field changed. The payload starts where the tell
// says, whatever status it returns (MyTell); a tell that wrote no position
// (0) ends the data, as no payload starts before byte 8.
int32_t ReadIdatHeader(ChunkStream* cs) {
  uint8_t header[8];
  int32_t got = 0;
  const int32_t status = HostStreamCallRead(cs->sourceStream, header, 8, &got);
  if (status != 0 || got < 8 || Be32(header + 4) != kChunkIDAT) return VW_STREAM_END;
  const uint32_t length = Be32(header);
  const int32_t start = MyTell(cs->sourceStream);
  if (start < 8) return VW_STREAM_END;
  cs->chunkDataStart = start;
  cs->chunkDataEnd = IdatPayloadEnd(start, length);
  cs->chunkFilePos = start;
  return 0;
}

// Reads `count` bytes of the current payload; a read that reports success
// but comes short means the file ends inside the chunk: the payload then
// ends there.
int32_t ReadPayload(ChunkStream* cs, uint8_t*& buffer, int32_t count, int32_t* gotCount) {
  int32_t n = 0;
  const int32_t result = HostStreamCallRead(cs->sourceStream, buffer, count, &n);
  if (n < 0) n = 0;
  if (n > count) n = count;
  *gotCount += n;
  cs->chunkFilePos += n;
  cs->joinedPos += n;
  buffer += n;
  if (result == 0 && n < count) {
    cs->chunkDataEnd = cs->chunkFilePos;
    return VW_STREAM_END;
  }
  return result;
}

}  // namespace

int32_t IdatPayloadEnd(int32_t dataStart, uint32_t length) {
  const int64_t end = int64_t{dataStart} + length;
  return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

int32_t ChunkRead(HostStream* s, uint8_t* buffer, int32_t count, int32_t* gotCount) {
  ChunkStream* cs = AsChunkStream(s);
  *gotCount = 0;
  if (count <= 0) return 0;
  int32_t result = 0;
  while (count > 0 && result == 0) {
    if (int64_t{cs->chunkFilePos} + count <= cs->chunkDataEnd) {
      const int32_t before = *gotCount;
      result = ReadPayload(cs, buffer, count, gotCount);
      count -= *gotCount - before;
    } else {
      if (cs->chunkFilePos != cs->chunkDataEnd) {
        const int32_t before = *gotCount;
        const int32_t r = ReadPayload(cs, buffer, cs->chunkDataEnd - cs->chunkFilePos, gotCount);
        count -= *gotCount - before;
        if (r != 0) return r;
      }
      const int32_t skip = HostStreamCallSeek(cs->sourceStream, VW_SEEK_CUR, 4);  // the CRC, unread
      if (skip != 0) return skip;
      result = ReadIdatHeader(cs);
      if (result == VW_STREAM_END) return result;
    }
  }
  return result;
}

int32_t ChunkSeek(HostStream* s, int32_t mode, int32_t offset) {
  ChunkStream* cs = AsChunkStream(s);
  switch (mode & 0xFFFF) {
    case VW_SEEK_SET: {
      if (offset < 0) return VW_STREAM_END;
      // The file stream's own failure is the operation's result.
      const int32_t r = HostStreamCallSeek(cs->sourceStream, VW_SEEK_SET, cs->firstDataStart - 8);
      if (r != 0) return r;
      if (ReadIdatHeader(cs) == VW_STREAM_END) return VW_STREAM_END;
      cs->joinedPos = 0;
      return ChunkSeek(s, VW_SEEK_CUR, offset);
    }
    case VW_SEEK_CUR: {
      if (offset <= 0) {
        if (int64_t{cs->chunkFilePos} + offset < cs->chunkDataStart) {
          const int64_t target = int64_t{cs->joinedPos} + offset;
          if (target < 0) return VW_STREAM_END;
          return ChunkSeek(s, VW_SEEK_SET, static_cast<int32_t>(target));
        }
        const int32_t r = HostStreamCallSeek(cs->sourceStream, VW_SEEK_CUR, offset);
        cs->chunkFilePos += offset;
        cs->joinedPos += offset;
        return r;
      }
      int32_t result = 0;
      while (offset > 0 && result == 0) {
        if (int64_t{cs->chunkFilePos} + offset > cs->chunkDataEnd) {
          if (cs->chunkFilePos != cs->chunkDataEnd) {
            const int32_t rest = cs->chunkDataEnd - cs->chunkFilePos;
            const int32_t r = HostStreamCallSeek(cs->sourceStream, VW_SEEK_CUR, rest);
            if (r != 0) return r;
            cs->chunkFilePos = cs->chunkDataEnd;
            cs->joinedPos += rest;
            offset -= rest;
          }
          const int32_t skip = HostStreamCallSeek(cs->sourceStream, VW_SEEK_CUR, 4);
          if (skip != 0) return skip;
          result = ReadIdatHeader(cs);
        } else {
          result = HostStreamCallSeek(cs->sourceStream, VW_SEEK_CUR, offset);
          if (result == 0) {
            cs->chunkFilePos += offset;
            cs->joinedPos += offset;
            offset = 0;
          }
        }
      }
      return result;
    }
    default: return 0;
  }
}

int32_t ChunkTell(HostStream* s, int32_t* position) {
  *position = AsChunkStream(s)->joinedPos;
  return 0;
}

int32_t ChunkClose(HostStream* /*s*/) { return 0; }
