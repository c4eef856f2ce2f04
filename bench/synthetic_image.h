// Synthetic PNG-like image data for the inflate benches: a photo-like image,
// its rows PNG-filtered as common encoders filter them, compressed with zlib,
// and the joined IDAT data of a PNG file.
#pragma once

#include <cstdint>
#include <vector>

namespace vspng::bench {

using Bytes = std::vector<uint8_t>;

// Adam7 pass geometry: first column and row, and steps, of each pass.
extern const int kAdamX[7], kAdamY[7], kAdamDx[7], kAdamDy[7];

int64_t PassWidth(int64_t width, int p);
int64_t PassHeight(int64_t height, int p);

// Smooth shapes, gradients, soft texture and sensor-like noise; `channels`
// is 3 (RGB) or 4 (RGBA, with a soft alpha ramp and an opaque band).
Bytes MakePhoto(int64_t width, int64_t height, int channels = 3);

// The image's rows filtered (filter byte first; per row the filter with the
// smallest sum of absolute values), plainly or as the seven Adam7 passes.
Bytes FilterPlain(const Bytes& img, int64_t width, int64_t height, int channels = 3);
Bytes FilterAdam7(const Bytes& img, int64_t width, int64_t height, int channels = 3);

// A zlib stream of `raw` at `level` (aborts on failure).
Bytes Compress(const Bytes& raw, int level = 6);

// A PNG file's joined IDAT data (the whole zlib stream) and its header's
// layout facts; false when the file cannot be read or has no image data.
struct PngImageData {
  Bytes compressed;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitsPerPixel = 0;
  bool interlaced = false;
};
bool ReadPngImageData(const char* path, PngImageData* out);

}  // namespace vspng::bench
