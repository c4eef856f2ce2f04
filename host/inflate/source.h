// source.h - what the decompressing stream and its engines share
// below the inflaters: counted memory with a pool of reusable blocks, and the
// reading of the compressed data from the source stream into per-cursor
// input blocks.
#ifndef VSPNG_INFLATE_SOURCE_H
#define VSPNG_INFLATE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "copy_bytes.h"
#include "stream_internal.h"

namespace vspng::host {

// Every block a stream allocates starts on a 64-byte boundary, and so does
// the ISA-L state's history buffer (engine_isal.cpp): ISA-L copies
// between that buffer and the output at offsets that then differ by a
// multiple of 64, never by the 1 to 63 bytes modulo 4 KiB where its copies
// run at half speed or less (see CopyBytes). With 16-byte blocks one heap
// layout in about 64 slowed every call of an inflate that began a block.
constexpr size_t kBlockAlign = 64;
// `size` rounded up to whole kBlockAlign units.
constexpr size_t BlockSize(size_t size) { return (size + kBlockAlign - 1) & ~(kBlockAlign - 1); }
// `p` moved up to the next kBlockAlign boundary (itself when on one).
inline uint8_t* AlignBlock(uint8_t* p) { return p + (-reinterpret_cast<uintptr_t>(p) & (kBlockAlign - 1)); }

// Every byte a stream allocates, counted for InflateStats::peakBytes. The
// pool keeps blocks that an engine gave back (zlib's state and window) for
// the next start or clone, so that clones and restarts do not allocate.
// The first blocks may come from room allocated with the stream record
// (kFrontBytes, counted with the record; only for data not known to be
// large): a small image's cursor, its input and output blocks and zlib's
// state fit there, so its decode calls malloc once for the whole stream.
// That room is taken in order and given back only from its end; a block
// given back elsewhere stays unused until the stream closes.
class InflateMemory {
 public:
  static constexpr int kMaxPoolBlocks = 2 * kInflateMaxCursors + 4;

  static constexpr size_t kFrontBytes = 16 * 1024;

  // `held`: bytes already held (the stream record and the room); the peak
  // goes to *peak. `front`: the room, on a kBlockAlign boundary, of `frontBytes` (0: none).
  void Init(size_t held, size_t* peak, uint8_t* front, size_t frontBytes);
  void* Allocate(size_t size);
  void Release(void* p, size_t size);
  // Replaces an empty-or-unneeded buffer with one of `size` bytes, keeping
  // the first `keep` bytes. False on no memory (the old buffer stays when
  // `keep` > 0; with nothing to keep it is released first, and then null).
  bool Resize(uint8_t** buf, size_t* cap, size_t size, size_t keep);
  // A pooled block of exactly `size` bytes, reused or new; null on no
  // memory. With every place of the pool taken (zlib states kept by the
  // access-point index beside the cursors' own), a block outside it, which
  // carries its size in front and is freed when given back.
  void* TakePooled(size_t size);
  void ReturnPooled(void* p);
  // Frees the pool's blocks (at close, or when no engine state holds one).
  void FreePool();

 private:
  struct PoolBlock {
    void* ptr;
    size_t size;
    bool used;
  };
  bool InFront(const void* p) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = reinterpret_cast<uintptr_t>(front_);
    return at >= start && at - start < frontBytes_;
  }

  size_t held_;
  size_t* peak_;
  int poolCount_;
  uint8_t* front_;
  size_t frontBytes_;
  size_t frontUsed_;
  PoolBlock pool_[kMaxPoolBlocks];  // used up to poolCount_, not cleared
};

// A cursor's input block: compressed bytes [pos, len) read from the source
// and not yet consumed.
struct InputBlock {
  uint8_t* data = nullptr;
  size_t cap = 0;
  size_t pos = 0;
  size_t len = 0;
  int64_t srcPos = 0;     // source position of the byte after data[len - 1]
  int32_t srcStatus = 0;  // 0: more may follow; 1: the source ended; -1: it failed
};

// The source stream, read only through its read, seek and tell slots. It
// remembers where the source stands and seeks it only when the block to fill
// is elsewhere, relatively where the position is known, since an absolute
// seek of the IDAT chunk stream walks its chunks again from the first one.
class InflateSource {
 public:
  void Init(HostStream* source, InflateStats* stats);
  HostStream* stream() const { return source_; }
  // Someone else moved the source: its position is no longer known.
  void Forget() { known_ = false; }
  // Fills the (consumed) block from block->srcPos on, growing it from
  // kInputFirst bytes by doubling up to `inputBlock`. Sets srcStatus when the
  // source ends or fails. False on no memory.
  bool Refill(InflateMemory* memory, InputBlock* block, size_t inputBlock);

 private:
  HostStream* source_;
  InflateStats* stats_;
  bool asked_;  // its tell was asked once, before the first read
  bool known_;  // the source stands at pos_
  int64_t pos_;
  int64_t end_;  // length of the compressed data once the source said so; -1 before
};

}  // namespace vspng::host

#endif  // VSPNG_INFLATE_SOURCE_H
