// decoders.cpp - the decoders of bench_decode (see decoders.h for what each
// one produces).
#include "decoders.h"

#include <malloc.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lodepng.h"

#if defined(VSPNG_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace bench {
namespace {

using vspng::host::FileStream;
using vspng::host::FilterLibrary;
using vspng::host::InflateEngine;
using vspng::host::Receiver;
using vspng::host::Session;
using vspng::host::SessionOptions;

// An image buffer: the preallocated one when it is big enough, else a fresh block.
class ImageBuffer {
 public:
  ImageBuffer() = default;
  // A copy would share data_ and, when the block is owned, free it twice.
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ~ImageBuffer() {
    // A buffer taken from Output belongs to the caller and outlives this object, so it is left
    // alone.
    if (owned_) std::free(data_);
  }
  // False when no memory.
  bool Get(size_t bytes, const Output* out) {
    // Call this once per object: a second call would overwrite data_ without freeing the first
    // block. A preallocated buffer of exactly the wanted size counts as big enough; with capacity
    // 100, a request for 101 bytes goes to malloc.
    if (out->buffer != nullptr && out->capacity >= bytes) {
      data_ = out->buffer;
      owned_ = false;
    } else {
      // malloc(0) may return null, which would read as out of memory, so an empty image asks for
      // one byte.
      data_ = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
      owned_ = true;
    }
    // The size asked for, not the capacity of the block, so that size() - 1 is the index of the
    // image's last byte.
    size_ = bytes;
    return data_ != nullptr;
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool owned_ = false;
};

// ---------------------------------------------------------------------------
// ours: the filter through the host layer.

// The host side of a decode: copies every line, and its alpha bytes, into an
// image allocated when the bitmap header arrives; lets every line through in
// the same read call.
class ImageReceiver : public Receiver {
 public:
  // Keeps the pointer without owning it: the Output must live at least until the bitmap header has
  // arrived.
  explicit ImageReceiver(const Output* out) : out_(out) {}

  // Sizes one block for both planes, pixels first and alpha behind them. Each failure leaves a
  // text in failed_, and Decode reads it after the session has ended.
  void BitmapHeader(const SoBitmapHeader& header) override {
    // Taking a second header would change the line size and height under lines already stored.
    if (haveHeader_) {
      failed_ = "a second bitmap header";
      return;
    }
    haveHeader_ = true;
    lineBytes_ = vspng::host::DeliveredLineBytes(header);
    width_ = header.width;
    height_ = header.height;
    hasAlpha_ =
        header.transparencyFlags == VW_TRANS_ALPHA_GREY || header.transparencyFlags == VW_TRANS_ALPHA_RGB;
    uint64_t pixelBytes = 0;
    uint64_t alphaBytes = 0;
    uint64_t total = 0;
    // Every step is checked in 64 bits before it is narrowed to size_t. With lineBytes_ 30, width
    // 10 and height 4, the pixels take 120 bytes and the alpha 40, 160 in total; without alpha the
    // second product is 0.
    if (__builtin_mul_overflow(lineBytes_, uint64_t{height_}, &pixelBytes) ||
        __builtin_mul_overflow(uint64_t{width_}, uint64_t{hasAlpha_ ? height_ : 0}, &alphaBytes) ||
        __builtin_add_overflow(pixelBytes, alphaBytes, &total) || total > SIZE_MAX) {
      failed_ = "the image does not fit in memory";
      return;
    }
    // After a failure here or above, image_.data() is still null, and Line refuses lines on that.
    if (!image_.Get(static_cast<size_t>(total), out_)) {
      failed_ = "no memory for the image";
      return;
    }
    // In the example above this is offset 120. For an image without alpha it is the end of the
    // block, and Line does not write there.
    alphaPlane_ = image_.data() + pixelBytes;
  }

  // Stores a line at the row given by lines_, so lines must arrive from top to bottom. A refused
  // line is not counted, which makes the final comparison of lines() with height() fail as well.
  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t /*alphaCode*/) override {
    if (image_.data() == nullptr || lines_ >= height_ || pixels == nullptr) {
      // The first reason is kept: when the header itself failed, its text is more useful than this
      // consequence.
      if (failed_ == nullptr) failed_ = "a line without a header, past the last line or without pixels";
      return;
    }
    std::memcpy(image_.data() + lines_ * lineBytes_, pixels, lineBytes_);
    if (alpha != nullptr) {
      if (!hasAlpha_) {
        if (failed_ == nullptr) failed_ = "alpha bytes for an image whose header announced none";
        return;
      }
      std::memcpy(alphaPlane_ + lines_ * width_, alpha, width_);
    }
    ++lines_;
  }

  // Keeps the first code, since later ones may be consequences of it, and just counts the rest.
  // firstError() means something only when errors() is not 0.
  void ReportError(int32_t code) override {
    if (errors_ == 0) firstError_ = code;
    ++errors_;
  }

  // The event is told by its low 16 bits, so bits set above them do not hide the end event.
  int32_t Yield(int32_t event) override { return (event & 0xFFFF) == VW_EVENT_END ? 1 : 0; }

  const char* failed() const { return failed_; }
  uint32_t errors() const { return errors_; }
  int32_t firstError() const { return firstError_; }
  uint64_t lines() const { return lines_; }
  uint64_t height() const { return height_; }
  bool haveHeader() const { return haveHeader_; }
  const ImageBuffer& image() const { return image_; }

 private:
  const Output* out_;
  ImageBuffer image_;
  // Points into image_, which owns the memory.
  uint8_t* alphaPlane_ = nullptr;
  uint64_t lineBytes_ = 0;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  // Both the number of lines stored and the index of the next one.
  uint64_t lines_ = 0;
  bool hasAlpha_ = false;
  bool haveHeader_ = false;
  uint32_t errors_ = 0;
  int32_t firstError_ = 0;
  // Null as long as nothing went wrong; otherwise a string literal, so nothing has to be freed.
  const char* failed_ = nullptr;
};

class OursDecoder : public Decoder {
 public:
  // The library is held by reference and must outlive the decoder.
  OursDecoder(const FilterLibrary& library, InflateEngine engine, int workers)
      : library_(library), engine_(engine), workers_(workers) {}
  const char* name() const override { return workers_ == 0 ? "ours-1t" : "ours"; }

  // Drives a session in the order Begin, Open, Section, Read, Close, Free, and judges the result
  // afterwards from what the receiver collected.
  bool Decode(const uint8_t* data, size_t size, Output* out, std::string* error) override {
    std::unique_ptr<FileStream> file = FileStream::FromMemory(data, size);
    if (!file) {
      *error = "the host cannot make a stream over the file";
      return false;
    }
    file->inflateOptions().engine = engine_;
    // A negative count is not passed on, which leaves the stream's own default in place.
    if (workers_ >= 0) file->inflateOptions().workers = workers_;
    // A new receiver for each decode, as its counters and flags have no reset.
    ImageReceiver receiver(out);
    SessionOptions options;
    options.linesPerCall = 0;
    Session session(library_, receiver, options);
    if (!session.Begin()) {
      *error = "no memory for the state record";
      return false;
    }
    FilterFileInfo info{};
    const int32_t openStatus = session.Open(*file, &info);
    if (openStatus != VW_OK) {
      *error = "open: " + vspng::host::DescribeOpenStatus(openStatus);
      return false;
    }
    const int32_t sectionStatus = session.Section();
    if (sectionStatus != VW_OK) {
      *error = "section: " + vspng::host::DescribeSectionStatus(sectionStatus);
      return false;
    }
    // One read call takes every line; further calls only if the filter ended
    // one early anyway, as long as they make progress.
    uint64_t before = 0;
    // At least one read is made. If a first call delivered 40 of 100 lines and a second the other
    // 60, both made progress; a third that adds none ends the loop even without an end event, so a
    // stuck filter cannot hang the bench.
    do {
      before = session.linesDelivered();
      session.Read();
    } while (!session.sawEnd() && session.linesDelivered() > before && receiver.failed() == nullptr);
    // Null when there are no figures, reported as 0. They are stored before the checks below, so a
    // decode that fails there reports them too.
    const vspng::host::InflateStats* stats = file->lastInflateStats();
    out->streamPeakBytes = stats != nullptr ? stats->peakBytes : 0;
    out->streamInflatedBytes = stats != nullptr ? stats->bytesInflated : 0;
    // Released before the checks, so that their early returns need no cleanup of their own.
    session.Close();
    session.Free();

    // Checked first because a refused header or line also leads to a wrong line count, and this
    // text names the cause.
    if (receiver.failed() != nullptr) {
      *error = receiver.failed();
      return false;
    }
    if (!receiver.haveHeader()) {
      *error = "no bitmap header was delivered";
      return false;
    }
    // Both conditions are needed: the filter may report an error yet deliver every line, or stop
    // early without reporting one.
    if (receiver.errors() != 0 || receiver.lines() != receiver.height()) {
      *error = std::to_string(receiver.lines()) + " of " + std::to_string(receiver.height()) + " lines, " +
               std::to_string(receiver.errors()) + " errors reported";
      if (receiver.errors() != 0) *error += " (first code " + std::to_string(receiver.firstError()) + ")";
      return false;
    }
    out->imageBytes = receiver.image().size();
    // For an image with alpha this is the last alpha byte. The test for 0 keeps the index from
    // wrapping around.
    out->lastByte = out->imageBytes != 0 ? receiver.image().data()[out->imageBytes - 1] : 0;
    return true;
  }

 private:
  const FilterLibrary& library_;
  InflateEngine engine_;
  int workers_;
};

// ---------------------------------------------------------------------------
// libpng

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  // Never greater than size, which LibpngRead relies on when it subtracts.
  size_t pos;
};

// Hands libpng the next bytes of the file. With size 100 and pos 90, a request for 20 exceeds the
// 10 left; png_error does not return, so the copy is not reached.
void LibpngRead(png_structp png, png_bytep out, size_t count) {
  MemoryReader* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->pos) png_error(png, "read past the end of the file");
  std::memcpy(out, reader->data + reader->pos, count);
  reader->pos += count;
}

struct LibpngErrorText {
  // snprintf cuts a longer message to 255 characters and a terminating zero.
  char text[256];
};

// libpng requires that an error handler does not return. The jump lands at the setjmp in
// LibpngDecoder::Run, which then returns false.
void LibpngError(png_structp png, png_const_charp message) {
  LibpngErrorText* e = static_cast<LibpngErrorText*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "%s", message);
  png_longjmp(png, 1);
}

// Given to libpng so that its default handler does not print warnings to stderr during a run.
void LibpngWarning(png_structp, png_const_charp) {}

// Everything that must survive a longjmp lives here, in memory, not in locals.
struct LibpngRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Allocated in Run, freed in Decode; the entries point into image.
  png_bytep* rows = nullptr;
  ImageBuffer image;
};

class LibpngDecoder : public Decoder {
 public:
  const char* name() const override { return "libpng"; }

  // Owns everything that Run creates. Run can be left by a longjmp from almost any libpng call, so
  // the cleanup is here, once for success and failure.
  bool Decode(const uint8_t* data, size_t size, Output* out, std::string* error) override {
    MemoryReader reader{data, size, 0};
    LibpngErrorText errorText{};
    LibpngRun run;
    const bool ok = Run(&run, &reader, &errorText, out);
    if (run.png != nullptr)
      png_destroy_read_struct(&run.png, run.info != nullptr ? &run.info : nullptr, nullptr);
    // Null when Run failed before allocating it, which free accepts. The pixels stay until run
    // goes out of scope, so the last byte can still be read.
    std::free(run.rows);
    if (!ok) {
      *error = errorText.text[0] != 0 ? errorText.text : "libpng failed";
      return false;
    }
    out->imageBytes = run.image.size();
    out->lastByte = out->imageBytes != 0 ? run.image.data()[out->imageBytes - 1] : 0;
    return true;
  }

 private:
  static bool Run(LibpngRun* run, MemoryReader* reader, LibpngErrorText* errorText, const Output* out) {
    run->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, errorText, LibpngError, LibpngWarning);
    if (run->png == nullptr) return false;
    run->info = png_create_info_struct(run->png);
    if (run->info == nullptr) return false;
    // Has to precede the calls that may raise an error, and Run must still be active when the jump
    // comes. Locals set after this point are not read on the error path, so they need not be
    // volatile.
    if (setjmp(png_jmpbuf(run->png))) return false;
    png_set_read_fn(run->png, reader, LibpngRead);
    // Images up to the bench's largest; libpng's default refuses more than 1e6 pixels per side.
    png_set_user_limits(run->png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(run->png, run->info);
    if (png_get_bit_depth(run->png, run->info) == 16) png_set_strip_16(run->png);
    // Must come before png_read_update_info. png_read_image then merges the passes of an
    // interlaced file by itself, so the returned pass count is not needed.
    png_set_interlace_handling(run->png);
    // Makes png_get_rowbytes reflect the settings above: a 16-bit RGB row of 100 pixels is 600
    // bytes in the file but 300 after stripping.
    png_read_update_info(run->png, run->info);
    const size_t rowBytes = png_get_rowbytes(run->png, run->info);
    const uint32_t height = png_get_image_height(run->png, run->info);
    size_t total = 0;
    if (__builtin_mul_overflow(rowBytes, size_t{height}, &total)) png_error(run->png, "image too large");
    if (!run->image.Get(total, out)) png_error(run->png, "no memory for the image");
    run->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (run->rows == nullptr) png_error(run->png, "no memory for the row pointers");
    // Rows lie back to back without padding: with 300 bytes per row they start at 0, 300 and 600.
    for (uint32_t y = 0; y < height; ++y) run->rows[y] = run->image.data() + size_t{y} * rowBytes;
    png_read_image(run->png, run->rows);
    // Reads on to the end chunk, so damage after the image data also fails the decode.
    png_read_end(run->png, nullptr);
    return true;
  }
};

// ---------------------------------------------------------------------------
// libspng

class LibspngDecoder : public Decoder {
 public:
  const char* name() const override { return "libspng"; }

  // Each step runs only while status is 0, so the first failure carries through to the single
  // spng_ctx_free and the error text.
  bool Decode(const uint8_t* data, size_t size, Output* out, std::string* error) override {
    spng_ctx* ctx = spng_ctx_new(0);
    if (ctx == nullptr) {
      *error = "spng_ctx_new failed";
      return false;
    }
    ImageBuffer image;
    size_t bytes = 0;
    int status = spng_set_png_buffer(ctx, data, size);
    // Must use the same format as the decode call below, or the buffer size would not match.
    if (status == 0) status = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &bytes);
    if (status == 0 && !image.Get(bytes, out)) status = SPNG_EMEM;
    if (status == 0) status = spng_decode_image(ctx, image.data(), bytes, SPNG_FMT_PNG, 0);
    spng_ctx_free(ctx);
    if (status != 0) {
      *error = spng_strerror(status);
      return false;
    }
    out->imageBytes = bytes;
    out->lastByte = bytes != 0 ? image.data()[bytes - 1] : 0;
    return true;
  }
};

// ---------------------------------------------------------------------------
// stb_image

class StbDecoder : public Decoder {
 public:
  const char* name() const override { return "stb"; }
  bool TakesBuffer() const override { return false; }

  bool Decode(const uint8_t* data, size_t size, Output* out, std::string* error) override {
    // stb takes the length as an int; a larger size would be mangled by the cast.
    if (size > INT_MAX) {
      *error = "file too large for stb_image";
      return false;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 0 asks for no channel conversion, so channels also describes the returned pixels.
    stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 0);
    if (pixels == nullptr) {
      *error = stbi_failure_reason();
      return false;
    }
    out->imageBytes = size_t(width) * size_t(height) * size_t(channels);
    // What the heap really holds for the block, which can exceed imageBytes; it has to be read
    // before the free.
    out->libraryImageHeap = malloc_usable_size(pixels);
    out->lastByte = out->imageBytes != 0 ? pixels[out->imageBytes - 1] : 0;
    stbi_image_free(pixels);
    return true;
  }
};

// ---------------------------------------------------------------------------
// lodepng

class LodepngDecoder : public Decoder {
 public:
  const char* name() const override { return "lodepng"; }
  bool TakesBuffer() const override { return false; }

  bool Decode(const uint8_t* data, size_t size, Output* out, std::string* error) override {
    LodePNGState state;
    lodepng_state_init(&state);
    // With conversion off, the pixels have the colour mode that the decode leaves in info_png,
    // which is why the size below is computed from it.
    state.decoder.color_convert = 0;
    unsigned char* pixels = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    const unsigned status = lodepng_decode(&pixels, &width, &height, &state, data, size);
    bool ok = status == 0 && pixels != nullptr;
    if (ok) {
      // Samples below 8 bits are packed without row padding: 10 x 3 pixels of 2 bits are 60 bits,
      // so 8 bytes.
      out->imageBytes = lodepng_get_raw_size(width, height, &state.info_png.color);
      out->libraryImageHeap = malloc_usable_size(pixels);
      out->lastByte = out->imageBytes != 0 ? pixels[out->imageBytes - 1] : 0;
    } else {
      *error = lodepng_error_text(status);
    }
    // Also reached after a failure, where pixels may be null.
    std::free(pixels);
    lodepng_state_cleanup(&state);
    return ok;
  }
};

// ---------------------------------------------------------------------------
// floor: the inflate alone

class FloorDecoder : public Decoder {
 public:
  explicit FloorDecoder(InflateEngine engine) : engine_(engine) {}
  const char* name() const override { return "floor"; }

  // Must succeed before Decode, which works from idat_ and inflated_ alone. Joining the payloads
  // here keeps that work out of Decode.
  bool Prepare(const uint8_t* data, size_t size, const PngHeader& header, std::string* error) override {
    if (!JoinIdat(data, size, &idat_, error)) return false;
    uint64_t bytes = 0;
    // Both inflaters count bytes in 32 bits; one call takes the whole data.
    if (!InflatedSize(header, &bytes) || bytes > UINT32_MAX || idat_.size() > UINT32_MAX) {
      *error = "the image data is too large for one inflate call";
      return false;
    }
    inflated_ = static_cast<size_t>(bytes);
    return true;
  }

  // Ignores the file it is given and inflates what the last Prepare stored.
  bool Decode(const uint8_t*, size_t, Output* out, std::string* error) override {
    ImageBuffer buffer;
    if (!buffer.Get(inflated_, out)) {
      *error = "no memory for the image data";
      return false;
    }
    const bool ok = engine_ == InflateEngine::kIsal ? InflateIsal(buffer.data(), error)
                                                    : InflateZlib(buffer.data(), error);
    if (!ok) return false;
    out->imageBytes = inflated_;
    out->lastByte = inflated_ != 0 ? buffer.data()[inflated_ - 1] : 0;
    return true;
  }

 private:
  bool InflateZlib(uint8_t* buffer, std::string* error) {
    // Zeroed because inflateInit reads the allocator fields and next_in; null allocators select
    // zlib's defaults.
    z_stream* z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
    if (z == nullptr || inflateInit(z) != Z_OK) {
      std::free(z);
      *error = "inflateInit failed";
      return false;
    }
    z->next_in = idat_.data();
    z->avail_in = static_cast<uInt>(idat_.size());
    z->next_out = buffer;
    z->avail_out = static_cast<uInt>(inflated_);
    // Z_STREAM_END means that the trailer's checksum matched too. If inflated_ is 1000 and the
    // stream yields 990, avail_out stays at 10 and the data is too short; a stream that yields
    // more than 1000 does not reach Z_STREAM_END.
    const int status = inflate(z, Z_FINISH);
    const bool ok = status == Z_STREAM_END && z->avail_out == 0;
    if (!ok) {
      *error = status == Z_STREAM_END ? "the image data is shorter than the header says"
                                      : "inflate failed (status " + std::to_string(status) + ")";
    }
    inflateEnd(z);
    std::free(z);
    return ok;
  }

#if defined(VSPNG_HAVE_ISAL)
  bool InflateIsal(uint8_t* buffer, std::string* error) {
    // On the heap because the structure contains its tables and buffers and is large for a stack.
    inflate_state* state = static_cast<inflate_state*>(std::malloc(sizeof(inflate_state)));
    if (state == nullptr) {
      *error = "no memory for the inflate state";
      return false;
    }
    isal_inflate_init(state);
    state->crc_flag = ISAL_ZLIB;  // parse the zlib header, check the trailer
    state->next_in = idat_.data();
    state->avail_in = static_cast<uint32_t>(idat_.size());
    state->next_out = buffer;
    state->avail_out = static_cast<uint32_t>(inflated_);
    const int status = isal_inflate(state);
    // ISA-L also returns ISAL_DECOMP_OK when input or output runs out, so the block state has to
    // confirm the end.
    const bool finished = status == ISAL_DECOMP_OK && state->block_state == ISAL_BLOCK_FINISH;
    const bool ok = finished && state->avail_out == 0;
    if (!ok) {
      *error = finished ? "the image data is shorter than the header says"
                        : "isal_inflate failed (status " + std::to_string(status) + ")";
    }
    std::free(state);
    return ok;
  }
#else
  // Lets Decode compile unchanged; choosing kIsal in such a build fails at each Decode, not at
  // creation.
  bool InflateIsal(uint8_t*, std::string* error) {
    *error = "this build has no ISA-L";
    return false;
  }
#endif

  InflateEngine engine_;
  std::vector<uint8_t> idat_;
  // Exact size of the inflated data according to the header, set by Prepare.
  size_t inflated_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> MakeOursDecoder(const FilterLibrary& library, InflateEngine engine, int workers) {
  return std::make_unique<OursDecoder>(library, engine, workers);
}
std::unique_ptr<Decoder> MakeLibpngDecoder() { return std::make_unique<LibpngDecoder>(); }
std::unique_ptr<Decoder> MakeLibspngDecoder() { return std::make_unique<LibspngDecoder>(); }
std::unique_ptr<Decoder> MakeStbDecoder() { return std::make_unique<StbDecoder>(); }
std::unique_ptr<Decoder> MakeLodepngDecoder() { return std::make_unique<LodepngDecoder>(); }
std::unique_ptr<Decoder> MakeFloorDecoder(InflateEngine engine) {
  return std::make_unique<FloorDecoder>(engine);
}

}  // namespace bench
