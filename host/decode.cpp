// The one read loop over a file through one session (lines handed to a
// sink as they arrive, gathered only when asked), and words for the statuses.
#include <algorithm>
#include <string>

#include "inflate/stream_internal.h"
#include "vspng_host.h"

namespace vspng::host {

namespace {

// Pixels kept are reserved up front up to this many bytes; beyond it the
// buffer grows as lines arrive, so a header that promises more than the file
// holds costs nothing.
constexpr uint64_t kMaxReserveBytes = 64ull << 20;
// Read calls in a row that deliver no line and report no end before the
// decode gives up (a line that fails again and again).
constexpr uint32_t kMaxIdleReads = 2;

// Collects what the filter delivers into a DecodeResult and hands each line
// to the sink as it arrives.
class Collector : public Receiver {
 public:
  Collector(DecodeResult& result, const DecodeOptions& options)
      : r_(result), keep_(options.keepPixels), sink_(options.sink) {}

  void BitmapHeader(const SoBitmapHeader& header) override {
    r_.headerDelivered = true;
    r_.header = header;
    r_.lineBytes = DeliveredLineBytes(header);
    r_.linesExpected = header.height;
  }

  void BeginPalette() override {
    r_.palettes.emplace_back();
    inPalette_ = true;
  }
  void PaletteEntry(int32_t red, int32_t green, int32_t blue) override {
    if (!inPalette_) BeginPalette();  // an entry without a beginning still counts
    std::vector<uint8_t>& rgb = r_.palettes.back().rgb;
    rgb.push_back(static_cast<uint8_t>(red));
    rgb.push_back(static_cast<uint8_t>(green));
    rgb.push_back(static_cast<uint8_t>(blue));
  }
  void EndPalette() override { inPalette_ = false; }

  void BeginTransparency() override {
    r_.transparencies.emplace_back();
    inTransparency_ = true;
  }
  void TransparencyEntry(int32_t a, int32_t b, int32_t c) override {
    if (!inTransparency_) BeginTransparency();
    r_.transparencies.back().transparent.push_back(a == -1 && b == -1 && c == -1);
  }
  void EndTransparency() override { inTransparency_ = false; }

  // Called once the section is ready to be read; false when the sink stops.
  bool Begin() {
    if (sink_ != nullptr && !sink_->Begin(r_)) stopped_ = true;
    return !stopped_;
  }

  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t alphaCode) override {
    r_.linesReceived += 1;
    if (alpha != nullptr && r_.alphaCode == 0) r_.alphaCode = alphaCode;
    // Only what the header announced is passed on, and only with a header.
    if (stopped_ || !r_.headerDelivered || r_.linesReceived > r_.linesExpected) return;
    const uint64_t line = r_.linesReceived - 1;
    if (pixels == nullptr) {
      zeros_.resize(static_cast<size_t>(r_.lineBytes), 0);
      pixels = zeros_.data();
    }
    if (keep_) {
      r_.pixels.insert(r_.pixels.end(), pixels, pixels + r_.lineBytes);
      if (alpha != nullptr) {
        const uint64_t width = r_.header.width;
        r_.alpha.resize(line * width, 0xFF);  // lines that came without alpha count as opaque
        r_.alpha.insert(r_.alpha.end(), alpha, alpha + width);
      }
    }
    if (sink_ != nullptr && !sink_->Line(r_, line, pixels, alpha)) stopped_ = true;
  }

  // A stopped sink ends the read call at the next yield point.
  int32_t Yield(int32_t /*event*/) override { return stopped_ ? 1 : -1000; }

  bool stopped() const { return stopped_; }

 private:
  DecodeResult& r_;
  bool keep_;
  RowSink* sink_;
  bool stopped_ = false;
  bool inPalette_ = false;
  bool inTransparency_ = false;
  std::vector<uint8_t> zeros_;  // stands for a line delivered without pixels
};

// False, with a message and the limit, when the header breaks one of the limits.
bool WithinLimits(const SoBitmapHeader& h, const Limits& limits, LimitKind* kind, std::string* message) {
  const uint64_t pixels = static_cast<uint64_t>(h.width) * h.height;
  const uint64_t lineBytes = DeliveredLineBytes(h);
  if (h.width > limits.maxWidth) {
    *kind = LimitKind::kWidth;
    *message = "the image is " + std::to_string(h.width) + " pixels wide, more than the width limit of " +
               std::to_string(limits.maxWidth);
  } else if (h.height > limits.maxHeight) {
    *kind = LimitKind::kHeight;
    *message = "the image is " + std::to_string(h.height) + " lines high, more than the height limit of " +
               std::to_string(limits.maxHeight);
  } else if (pixels > limits.maxPixels) {
    *kind = LimitKind::kPixels;
    *message = "the image has " + std::to_string(pixels) + " pixels, more than the pixel limit of " +
               std::to_string(limits.maxPixels);
  } else if (lineBytes > limits.maxLineBytes) {
    *kind = LimitKind::kLineBytes;
    *message = "a line of the image takes " + std::to_string(lineBytes) +
               " bytes, more than the line limit of " + std::to_string(limits.maxLineBytes) + " bytes";
  } else {
    return true;
  }
  return false;
}

// The bits of a delivered pixel for a PNG layout (the bitmap header's
// bitsPerPixel), from the public layout table; the bit depth for a pair that
// PNG does not define.
uint32_t DeliveredBits(uint8_t colourType, uint8_t bitDepth) {
#define VSPNG_DELIVERED_BITS(type, depth, fileBits, deliveredBits, imageType, alphaFlags, alphaCode) \
  if (colourType == (type) && bitDepth == (depth)) return deliveredBits;
  VW_PNG_LAYOUTS(VSPNG_DELIVERED_BITS)
#undef VSPNG_DELIVERED_BITS
  return bitDepth;
}

// The layout the filter will announce, read from the IHDR chunk where the
// filter reads it (bytes 16 to 28 of the file), before the section start
// allocates anything for it. The file stream is left where it stood.
bool PeekHeader(FileStream& file, SoBitmapHeader* h, uint8_t* bitDepth) {
  HostStream* s = file.stream();
  int32_t here = 0;
  if (HostStreamCallTell(s, &here) != 0 || HostStreamCallSeek(s, VW_SEEK_SET, 16) != 0) return false;
  uint8_t b[10] = {};
  int32_t got = 0;
  const int32_t status = HostStreamCallRead(s, b, sizeof b, &got);
  HostStreamCallSeek(s, VW_SEEK_SET, here);
  if (status != 0 || got != static_cast<int32_t>(sizeof b)) return false;
  auto be32 = [](const uint8_t* q) {
    return (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
  };
  *h = SoBitmapHeader{};
  h->width = be32(b);
  h->height = be32(b + 4);
  // The open succeeded, so the pair is one of the public layout table.
  h->bitsPerPixel = DeliveredBits(b[9], b[8]);
  *bitDepth = b[8];
  return true;
}

// Reserves room for the lines that the header announces, up to a bound.
void ReserveLines(DecodeResult& r) {
  const uint64_t lines = r.linesExpected;
  if (r.lineBytes != 0 && lines <= kMaxReserveBytes / r.lineBytes) {
    r.pixels.reserve(static_cast<size_t>(lines * r.lineBytes));
  }
  const uint64_t width = r.header.width;
  if ((r.header.transparencyFlags == VW_TRANS_ALPHA_GREY ||
       r.header.transparencyFlags == VW_TRANS_ALPHA_RGB) &&
      width != 0 && lines <= kMaxReserveBytes / width) {
    r.alpha.reserve(static_cast<size_t>(lines * width));
  }
}

}  // namespace

uint64_t DeliveredLineBytes(const SoBitmapHeader& header) {
  // Both factors are below 2^32, so the product fits 64 bits.
  const uint64_t bits = static_cast<uint64_t>(header.width) * header.bitsPerPixel;
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

DecodeResult Decode(const FilterLibrary& library, FileStream& file, const DecodeOptions& options) {
  DecodeResult r;
  Collector collector(r, options);
  Session session(library, collector, options.session);
  if (!session.Begin()) {
    r.openStatus = VW_ERR_MEMORY;
    return r;
  }
  const uint64_t opensBefore = file.inflateOpenCount();
  r.openStatus = session.Open(file, &r.info);
  // The limits hold before the filter sets up lines for the image.
  SoBitmapHeader peeked;
  if (r.openStatus == VW_OK && PeekHeader(file, &peeked, &r.fileBitDepth) &&
      !WithinLimits(peeked, options.session.limits, &r.limitBroken, &r.limitMessage)) {
    r.limitExceeded = true;
  }
  if (r.openStatus == VW_OK && !r.limitExceeded) {
    r.sectionStarted = true;
    r.sectionStatus = session.Section();
  }

  bool readable = r.sectionStarted && r.sectionStatus == VW_OK && r.headerDelivered;
  if (readable && !WithinLimits(r.header, options.session.limits, &r.limitBroken, &r.limitMessage)) {
    r.limitExceeded = true;
    readable = false;
  }
  if (readable && options.keepPixels) ReserveLines(r);
  if (readable && collector.Begin()) {
    uint32_t idle = 0;
    while (options.maxReadCalls == 0 || r.readCalls < options.maxReadCalls) {
      const uint64_t before = r.linesReceived;
      session.Read();
      r.readCalls += 1;
      // The filter said there are no more lines (the image is complete or
      // its data ended), or the sink wants no more.
      if (session.sawEnd() || collector.stopped()) break;
      if (r.linesReceived > before) {
        idle = 0;
        continue;
      }
      // A call without a line: the end when every line is in (a host without
      // SoYieldPoint is not told), else a line that fails again and again.
      if (r.linesReceived >= r.linesExpected) break;
      idle += 1;
      if (idle >= kMaxIdleReads) break;
    }
  }
  r.stoppedBySink = collector.stopped();

  r.errorsReported = session.errorsReported();
  session.Close();  // the filter closes its decompressing stream here
  r.inflateOpened = file.inflateOpenCount() > opensBefore;
  if (r.inflateOpened) {
    const InflateStats* stats = file.lastInflateStats();
    if (stats != nullptr) r.inflateStats = *stats;
  }
  session.Free();
  r.dataShort = r.inflateOpened && (r.inflateStats.shortReads != 0 || r.inflateStats.failedReads != 0);
  r.dataDamaged = r.inflateOpened && r.inflateStats.failure != 0;
  r.endedEarly = r.linesReceived < r.linesExpected || r.dataShort;
  return r;
}

std::string DescribeOpenStatus(int32_t status) {
  std::string words;
  switch (status) {
    case VW_OK: words = "the file was opened"; break;
    case VW_ERR_TYPE:
      words = "the file type is not PNG, or the colour type / bit depth is not one PNG defines";
      break;
    case VW_ERR_HEADER:
      words = "the first chunk is not a 13-byte IHDR, or the image size is out of range";
      break;
    case VW_ERR_MEMORY: words = "out of memory"; break;
    case VW_ERR_COMPRESSION: words = "the compression method is not 0"; break;
    default: words = "an unknown open status"; break;
  }
  return words + " (status " + std::to_string(status) + ")";
}

std::string DescribeSectionStatus(int32_t status) {
  std::string words;
  switch (status) {
    case VW_OK: words = "the section is ready to be read"; break;
    case VW_ERR_HEADER:
      words = "the chunk walk failed (a chunk header could not be read, or a chunk length is out of range)";
      break;
    case VW_ERR_INFLATE: words = "the decompressing stream could not be opened"; break;
    case VW_ERR_MEMORY: words = "out of memory"; break;
    default: words = "an unknown section status"; break;
  }
  return words + " (status " + std::to_string(status) + ")";
}

std::string DescribeInflateFailure(const InflateStats& stats) {
  std::string words;
  switch (stats.failure) {
    case kInflateErrData: words = "corrupt deflate data"; break;
    case kInflateErrChecksum: words = "the Adler-32 trailer does not match the inflated data"; break;
    case kInflateErrSource: words = "the compressed data could not be read from the file"; break;
    case kInflateErrMemory: words = "no memory to inflate"; break;
    default: words = "the decompressing stream failed"; break;
  }
  if (stats.failurePos >= 0)
    words += " at byte " + std::to_string(stats.failurePos) + " of the inflated image data";
  return words + " (status " + std::to_string(stats.failure) + ")";
}

}  // namespace vspng::host
