// copy_bytes.h - the host layer's copy of bytes between buffers on the
// per-byte paths (stream reads, slides, source reads).
#ifndef VSPNG_COPY_BYTES_H
#define VSPNG_COPY_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vspng::host {

// Below this size glibc's memcpy uses vector moves; from about 2 KiB on it
// may use `rep movsb`.
constexpr size_t kCopyPiece = 2048;

// memcpy, except that a copy whose destination lies 1 to 63 bytes past its
// source modulo 4 KiB goes in pieces of kCopyPiece bytes: there `rep movsb`
// is far slower on some processors (see docs/decompressing-stream.md), and a
// block allocated right after the one it is copied from lands exactly there.
inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  const uintptr_t skew = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
  if (n <= kCopyPiece || skew == 0 || skew >= 64) {
    std::memcpy(dst, src, n);
    return;
  }
  while (n > kCopyPiece) {
    std::memcpy(dst, src, kCopyPiece);
    dst += kCopyPiece;
    src += kCopyPiece;
    n -= kCopyPiece;
  }
  std::memcpy(dst, src, n);
}

}  // namespace vspng::host

#endif  // VSPNG_COPY_BYTES_H
