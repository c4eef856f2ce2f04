// source.cpp - counted memory, the block pool and the reading of the
// source stream for the decompressing stream (kind 19).
#include "source.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vspng::host {

namespace {
constexpr size_t kInputFirst = 4 * 1024;  // first input block of a cursor
constexpr int64_t kMaxPos = INT32_MAX;
}  // namespace

// ---------------------------------------------------------------------------
// Memory.

// Every block is whole kBlockAlign units on a kBlockAlign boundary (the front
// room's too: it starts on one).

void InflateMemory::Init(size_t held, size_t* peak, uint8_t* front, size_t frontBytes) {
  held_ = held;
  peak_ = peak;
  poolCount_ = 0;
  front_ = front;
  frontBytes_ = front != nullptr ? frontBytes : 0;
  frontUsed_ = 0;
  if (held_ > *peak_) *peak_ = held_;
}

void* InflateMemory::Allocate(size_t size) {
  if (size > 0 && size <= frontBytes_ && BlockSize(size) <= frontBytes_ - frontUsed_) {
    void* p = front_ + frontUsed_;
    frontUsed_ += BlockSize(size);
    return p;
  }
  if (size > SIZE_MAX - kBlockAlign) return nullptr;
  void* p = std::aligned_alloc(kBlockAlign, BlockSize(size));
  if (p == nullptr) return nullptr;
  held_ += size;
  if (held_ > *peak_) *peak_ = held_;
  return p;
}

void InflateMemory::Release(void* p, size_t size) {
  if (p == nullptr) return;
  if (InFront(p)) {
    if (static_cast<uint8_t*>(p) + BlockSize(size) == front_ + frontUsed_) frontUsed_ -= BlockSize(size);
    return;
  }
  std::free(p);
  held_ -= size;
}

bool InflateMemory::Resize(uint8_t** buf, size_t* cap, size_t size, size_t keep) {
  if (keep == 0) {  // nothing to carry over: the old block goes first, so both are never held
    Release(*buf, *cap);
    *buf = nullptr;
    *cap = 0;
  }
  uint8_t* fresh = static_cast<uint8_t*>(Allocate(size));
  if (fresh == nullptr) return false;
  if (keep > 0) CopyBytes(fresh, *buf, keep);
  Release(*buf, *cap);
  *buf = fresh;
  *cap = size;
  return true;
}

void* InflateMemory::TakePooled(size_t size) {
  for (int i = 0; i < poolCount_; i++) {
    if (!pool_[i].used && pool_[i].size == size) {
      pool_[i].used = true;
      return pool_[i].ptr;
    }
  }
  if (poolCount_ == kMaxPoolBlocks) {
    if (size > SIZE_MAX - kBlockAlign) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(Allocate(kBlockAlign + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kBlockAlign;
  }
  void* p = Allocate(size);
  if (p == nullptr) return nullptr;
  pool_[poolCount_++] = PoolBlock{p, size, true};
  return p;
}

void InflateMemory::ReturnPooled(void* p) {
  for (int i = 0; i < poolCount_; i++) {
    if (pool_[i].ptr == p) {
      pool_[i].used = false;
      return;
    }
  }
  if (p == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(p) - kBlockAlign;  // one from outside the pool
  size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  Release(block, kBlockAlign + size);
}

void InflateMemory::FreePool() {
  for (int i = 0; i < poolCount_; i++) Release(pool_[i].ptr, pool_[i].size);
  poolCount_ = 0;
}

// ---------------------------------------------------------------------------
// The source.

void InflateSource::Init(HostStream* source, InflateStats* stats) {
  source_ = source;
  stats_ = stats;
  asked_ = false;
  known_ = false;
  pos_ = 0;
  end_ = -1;
}

bool InflateSource::Refill(InflateMemory* memory, InputBlock* b, size_t inputBlock) {
  b->pos = 0;
  b->len = 0;
  size_t want = b->cap;
  if (want < inputBlock) {
    want = b->cap == 0 ? kInputFirst : b->cap * 2;
    if (want > inputBlock) want = inputBlock;
  }
  if (want != b->cap && !memory->Resize(&b->data, &b->cap, want, 0)) return false;

  if ((end_ >= 0 && b->srcPos >= end_) || b->srcPos >= kMaxPos) {
    b->srcStatus = 1;
    return true;
  }
  HostStream* src = source_;
  if (!asked_) {
    // Where the source stands when the stream starts; later its position is
    // followed from the stream's own reads and seeks.
    asked_ = true;
    int32_t at = 0;
    if (src->ops[VW_STREAM_TELL] != nullptr && HostStreamCallTell(src, &at) == 0 && at >= 0) {
      known_ = true;
      pos_ = at;
    }
  }
  if (!known_ || pos_ != b->srcPos) {
    const int64_t delta = b->srcPos - pos_;
    int32_t r;
    stats_->sourceSeeks += 1;
    if (known_ && delta >= INT32_MIN && delta <= INT32_MAX) {
      r = HostStreamCallSeek(src, VW_SEEK_CUR, static_cast<int32_t>(delta));
    } else {
      r = HostStreamCallSeek(src, VW_SEEK_SET, static_cast<int32_t>(b->srcPos));
    }
    if (r != 0) {
      known_ = false;
      b->srcStatus = r == VW_STREAM_END ? 1 : -1;
      return true;
    }
    known_ = true;
    pos_ = b->srcPos;
  }
  int64_t ask = static_cast<int64_t>(b->cap);
  if (ask > kMaxPos - b->srcPos) ask = kMaxPos - b->srcPos;
  int32_t got = 0;
  const int32_t r = HostStreamCallRead(src, b->data, static_cast<int32_t>(ask), &got);
  if (got < 0) got = 0;
  if (got > ask) got = static_cast<int32_t>(ask);
  b->len = static_cast<size_t>(got);
  b->srcPos += got;
  pos_ += got;
  if (r == 0 && got == 0) {
    b->srcStatus = 1;
    end_ = b->srcPos;
  } else if (r == VW_STREAM_END) {
    b->srcStatus = 1;
    end_ = b->srcPos;
    known_ = false;  // the chunk stream is out of step with its file after -9
  } else if (r != 0) {
    b->srcStatus = -1;
    known_ = false;
  }
  return true;
}

}  // namespace vspng::host
