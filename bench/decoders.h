// decoders.h - the decoders that bench_decode times side by side.
//
// Each one decodes a whole PNG file held in memory to an image in memory, the
// way a host would use it:
//   ours     the filter driven through the host layer (Session); the host's
//            receiver copies every delivered line, and its alpha bytes, into
//            an image it allocates when the bitmap header arrives. Layout as
//            delivered: palette indices, grey, bi-level or RGB lines (1, 4, 8
//            or 24 bits per pixel; 2-bit samples widened to 4, 16-bit samples
//            reduced to 8) followed by a plane of one alpha byte per pixel for
//            images with alpha. The host layer's default set-up: the
//            decompressing stream's worker threads on (one per spare core,
//            for data past 256 KiB).
//   ours-1t  the same with no worker thread: everything on the calling thread.
//   libpng   libpng 1.6, png_read_info / png_read_image / png_read_end into row
//            pointers over one image; the file's own layout (palette indices,
//            packed 1/2/4-bit samples, grey+alpha, RGB, RGBA), 16-bit samples
//            reduced to 8 with png_set_strip_16.
//   libspng  spng_decode_image with SPNG_FMT_PNG: the file's own layout, 16-bit
//            samples stay 16-bit (host byte order).
//   stb      stbi_load_from_memory with the file's own channel count, always 8
//            bits (palettes expanded to RGB/RGBA, low bit depths to 8-bit grey,
//            16-bit samples reduced to 8 by stb itself).
//   lodepng  lodepng_decode with color_convert off: the file's own layout and
//            bit depth, 16-bit samples stay 16-bit (big-endian).
//   floor    no decoder: the inflate alone of the joined IDAT payloads into one
//            buffer, with the same inflater as the filter's decompressing
//            stream (ISA-L or zlib), zlib trailer checked as the stream does.
// Every decoder allocates its image for each decode and releases it
// afterwards (inside the timed work, the same for all), except in the heap
// count, where the bench hands in a preallocated image where the decoder
// allows one (ours, libpng, libspng, floor).
#ifndef VSPNG_BENCH_DECODERS_H
#define VSPNG_BENCH_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "png_header.h"
#include "vspng_host.h"

namespace bench {

struct Output {
  // In: a preallocated image to write into, when the decoder allows one.
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
  // Out:
  size_t imageBytes = 0;             // bytes of the decoded image
  size_t libraryImageHeap = 0;       // heap block of an image that the library allocated itself
  uint8_t lastByte = 0;              // read from the image, so that no work can be dropped
  size_t streamPeakBytes = 0;        // ours: InflateStats::peakBytes of the decompressing stream
  uint64_t streamInflatedBytes = 0;  // ours: InflateStats::bytesInflated (discarded bytes included)
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual const char* name() const = 0;
  // Called once per file before any Decode; false when the decoder cannot take the file.
  virtual bool Prepare(const uint8_t* /*data*/, size_t /*size*/, const PngHeader& /*header*/,
                       std::string* /*error*/) {
    return true;
  }
  // Decodes the whole file; false with `error` set on failure.
  virtual bool Decode(const uint8_t* data, size_t size, Output* out, std::string* error) = 0;
  // Whether Decode writes into Output::buffer when one is given.
  virtual bool TakesBuffer() const { return true; }
};

// `workers`: InflateOptions::workers (-1: the host layer's default, "ours";
// 0: no worker thread, "ours-1t").
std::unique_ptr<Decoder> MakeOursDecoder(const vspng::host::FilterLibrary& library,
                                         vspng::host::InflateEngine engine, int workers);
std::unique_ptr<Decoder> MakeLibpngDecoder();
std::unique_ptr<Decoder> MakeLibspngDecoder();
std::unique_ptr<Decoder> MakeStbDecoder();
std::unique_ptr<Decoder> MakeLodepngDecoder();
// `engine` must be kZlib or kIsal (resolve kAuto first); kIsal needs a build with ISA-L.
std::unique_ptr<Decoder> MakeFloorDecoder(vspng::host::InflateEngine engine);

}  // namespace bench

#endif  // VSPNG_BENCH_DECODERS_H
