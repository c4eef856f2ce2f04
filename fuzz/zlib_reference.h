// zlib_reference.h - what the fuzz targets of the decompressing stream
// compare it with: a plain sequential zlib inflate of the same zlib data,
// its first kRefCap bytes and how it ended.
#ifndef VSPNG_FUZZ_ZLIB_REFERENCE_H
#define VSPNG_FUZZ_ZLIB_REFERENCE_H

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vspng::fuzz {

inline constexpr size_t kRefCap = 1u << 20;  // reference output kept, and positions looked at

enum class RefEnd { kClean, kBadCheck, kCorrupt, kTruncated, kCapped };

struct Reference {
  std::vector<uint8_t> out;
  RefEnd end = RefEnd::kTruncated;
};

inline Reference ZlibReference(const uint8_t* data, size_t size) {
  Reference ref;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  ref.out.resize(kRefCap);
  z.next_out = ref.out.data();
  z.avail_out = static_cast<uInt>(kRefCap);
  int r = Z_OK;
  while (r == Z_OK) r = inflate(&z, Z_NO_FLUSH);
  size_t produced = kRefCap - z.avail_out;
  if (r == Z_STREAM_END) {
    ref.end = RefEnd::kClean;
  } else if (r == Z_DATA_ERROR && z.msg != nullptr && std::strcmp(z.msg, "incorrect data check") == 0) {
    ref.end = RefEnd::kBadCheck;
  } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
    ref.end = RefEnd::kCorrupt;
  } else if (z.avail_out == 0) {
    ref.end = RefEnd::kCapped;
  } else {
    ref.end = RefEnd::kTruncated;  // Z_BUF_ERROR: the input ran out
  }
  ref.out.resize(produced);
  inflateEnd(&z);
  return ref;
}

}  // namespace vspng::fuzz

#endif  // VSPNG_FUZZ_ZLIB_REFERENCE_H
