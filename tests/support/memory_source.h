// memory_source.h - a HostStream over bytes in memory, shaped like the
// filter's IDAT chunk stream as a decompressing stream sees its source: a
// read that runs past the end delivers what is left and returns -9 (or,
// with `endResult` 0, a short count alone); a seek past the end returns -9;
// after either, relative seeks land in the wrong place until an absolute
// seek (the chunk stream is then out of step with its file). Faults to
// inject: reads in pieces of given sizes, a failure at a position of the data
// (at every read that reaches it, or once), a failing seek, and a failure
// that leaves the source failing. Header-only and free of any test
// framework: the stream tests, the decompressing stream's fuzz target and
// bench_inflate read through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vspng.h"

namespace vspng::test {

struct MemorySource {
  HostStream base;  // first: the stream's address is the record's
  const uint8_t* data = nullptr;
  int64_t size = 0;
  int64_t pos = 0;
  int32_t endResult = VW_STREAM_END;  // the result of a read that runs past the end
  bool outOfStepAfterEnd = true;      // the chunk stream's relative seeks after its end
  std::vector<int32_t> pieces;        // most bytes per read, in turn; empty: no limit
  size_t nextPiece = 0;
  int64_t failAt = -1;      // a read reaching this position delivers the bytes before it and fails
  int64_t failSeek = -1;    // the seek with this number (from 0) fails
  int32_t failResult = -5;  // the result of those failures
  bool failOnce = false;    // each of them happens once (else failAt fails every read that reaches it)
  bool sticky = false;      // after a failure every operation fails
  bool broken = false;
  bool outOfStep = false;
  int reads = 0;
  int seeks = 0;
  int absoluteSeeks = 0;
  int relativeSeeks = 0;
};

namespace memory_source {

inline MemorySource* Of(HostStream* s) { return reinterpret_cast<MemorySource*>(s); }

inline int32_t Fail(MemorySource* m) {
  if (m->failOnce) {
    m->failAt = -1;
    m->failSeek = -1;
  }
  if (m->sticky) m->broken = true;
  return m->failResult;
}

inline int32_t Read(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  MemorySource* m = Of(s);
  *got = 0;
  if (m->broken) return m->failResult;
  if (count <= 0) return 0;
  m->reads += 1;
  const int64_t avail = std::max<int64_t>(0, m->size - m->pos);
  int64_t n = count;
  if (!m->pieces.empty()) {
    n = std::min<int64_t>(n, m->pieces[m->nextPiece % m->pieces.size()]);
    m->nextPiece += 1;
  }
  int32_t result = 0;
  if (m->failAt >= 0 && m->pos + std::min(n, avail) > m->failAt) {
    n = std::max<int64_t>(0, m->failAt - m->pos);
    result = Fail(m);
  } else if (n >= avail && count > avail) {  // runs past the end
    n = avail;
    result = m->endResult;
    if (m->outOfStepAfterEnd) m->outOfStep = true;
  }
  if (n > 0) std::memcpy(buf, m->data + m->pos, static_cast<size_t>(n));
  m->pos += n;
  *got = static_cast<int32_t>(n);
  return result;
}

inline int32_t Seek(HostStream* s, int32_t mode, int32_t offset) {
  MemorySource* m = Of(s);
  if (m->broken) return m->failResult;
  if (m->failSeek >= 0 && m->seeks++ == m->failSeek) return Fail(m);
  int64_t target;
  if ((mode & 0xFFFF) == VW_SEEK_SET) {
    m->absoluteSeeks += 1;
    if (offset < 0) return VW_STREAM_END;
    m->outOfStep = false;
    target = offset;
  } else if ((mode & 0xFFFF) == VW_SEEK_CUR) {
    m->relativeSeeks += 1;
    if (m->outOfStep) {
      m->pos += offset + 13;  // what a stream out of step would do
      return 0;
    }
    target = m->pos + offset;
    if (target < 0) return VW_STREAM_END;
  } else {
    return 0;
  }
  if (target > m->size) {
    if (m->outOfStepAfterEnd) m->outOfStep = true;
    return VW_STREAM_END;
  }
  m->pos = target;
  return 0;
}

inline int32_t Tell(HostStream* s, int32_t* pos) {
  MemorySource* m = Of(s);
  if (m->broken) return m->failResult;
  *pos = static_cast<int32_t>(m->pos);
  return 0;
}

inline int32_t Close(HostStream*) { return 0; }

}  // namespace memory_source

// Makes `m` a source over `size` bytes at `data` (not copied), at position
// 0, keeping the faults already set in it.
inline void InitSource(MemorySource* m, const uint8_t* data, size_t size) {
  for (VwRoutine& op : m->base.ops) op = nullptr;
  m->base.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(memory_source::Close);
  m->base.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(memory_source::Read);
  m->base.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(memory_source::Seek);
  m->base.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(memory_source::Tell);
  m->data = data;
  m->size = static_cast<int64_t>(size);
  m->pos = 0;
}

inline void InitSource(MemorySource* m, const std::vector<uint8_t>* bytes) {
  InitSource(m, bytes->data(), bytes->size());
}

}  // namespace vspng::test
