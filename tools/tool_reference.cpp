// The reference decode with libpng, brought into the layout that the host
// receives, and the byte comparison of a decode against it.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.h"
#include "tool_libpng.h"

namespace vspng::tool {

namespace {

struct MemoryReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  PngMessage message;
};

void RefRead(png_structp png, png_bytep out, size_t count) {
  MemoryReader* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (count > r->size - r->pos) png_error(png, "the file ends early");
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
}

struct RawRows {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  size_t rowBytes = 0;
};

// Reads the raw rows into `rows` (height x rowBytes, allocated by the caller
// after the header is known through `prepare`). Plain data only inside, for
// the longjmp.
bool ReadRaw(MemoryReader* reader, RawRows* raw, std::vector<uint8_t>* rows, std::vector<png_bytep>* pointers) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader->message, PngKeepError, PngIgnoreWarning);
  if (png == nullptr) {
    reader->message.Set("no memory for libpng");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (reader->message.empty()) reader->message.Set("no memory for libpng");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, reader, RefRead);
  // The signature is not checked: its 8 bytes are passed over as read.
  if (reader->size < 8) png_error(png, "the file is shorter than a signature");
  reader->pos = 8;
  png_set_sig_bytes(png, 8);
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
  raw->width = width;
  raw->height = height;
  raw->bitDepth = bitDepth;
  raw->colourType = colourType;
  raw->interlace = interlace;
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  raw->rowBytes = png_get_rowbytes(png, info);
  const uint64_t total = static_cast<uint64_t>(raw->rowBytes) * height;
  if (total > (4ull << 30)) png_error(png, "the image is too large for the reference decode");
  rows->resize(static_cast<size_t>(total));
  pointers->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*pointers)[y] = rows->data() + static_cast<size_t>(y) * raw->rowBytes;
  // The rows are complete here; what follows the image data is not looked at.
  png_read_image(png, pointers->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Bits per delivered pixel for a PNG layout.
uint32_t DeliveredBits(int colourType, int bitDepth) {
  switch (colourType) {
    case 0:
    case 3: return bitDepth == 16 ? 8 : bitDepth == 2 ? 4 : static_cast<uint32_t>(bitDepth);
    case 4: return 8;
    case 2:
    case 6: return 24;
    default: return 0;
  }
}

// One raw row in the delivered form.
void ConvertRow(const uint8_t* raw, const RawRows& r, uint8_t* line, size_t lineBytes, uint8_t* alpha) {
  const uint32_t w = r.width;
  const int d = r.bitDepth;
  const int bytes = d == 16 ? 2 : 1;
  switch (r.colourType) {
    case 0:
    case 3:
      if (d == 16) {
        for (uint32_t x = 0; x < w; ++x) line[x] = raw[2 * x];
      } else if (d == 2) {
        std::memset(line, 0, lineBytes);
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t v = (raw[x >> 2] >> (6 - 2 * (x & 3))) & 3;
          if (r.colourType == 0) v = static_cast<uint8_t>(v * 5);
          line[x >> 1] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
        }
      } else {
        std::memcpy(line, raw, lineBytes);
      }
      break;
    case 2:
      for (uint32_t i = 0; i < w * 3; ++i) line[i] = raw[i * bytes];
      break;
    case 4:
      for (uint32_t x = 0; x < w; ++x) {
        line[x] = raw[(2 * x) * bytes];
        alpha[x] = raw[(2 * x + 1) * bytes];
      }
      break;
    case 6:
      for (uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) line[3 * x + c] = raw[(4 * x + c) * bytes];
        alpha[x] = raw[(4 * x + 3) * bytes];
      }
      break;
  }
}

}  // namespace

Reference ReferenceDecode(const std::string& path) {
  Reference ref;
  std::vector<uint8_t> file;
  if (!ReadWholeFile(path, &file)) {
    ref.error = std::string("cannot open: ") + std::strerror(errno);
    return ref;
  }

  MemoryReader reader;
  reader.data = file.data();
  reader.size = file.size();
  RawRows raw;
  std::vector<uint8_t> rows;
  std::vector<png_bytep> pointers;
  if (!ReadRaw(&reader, &raw, &rows, &pointers)) {
    ref.error = reader.message.text;
    return ref;
  }
  ref.width = raw.width;
  ref.height = raw.height;
  ref.bitDepth = static_cast<uint8_t>(raw.bitDepth);
  ref.colourType = static_cast<uint8_t>(raw.colourType);
  ref.interlace = static_cast<uint8_t>(raw.interlace);
  const uint64_t bits = static_cast<uint64_t>(raw.width) * DeliveredBits(raw.colourType, raw.bitDepth);
  ref.lineBytes = (bits + 7) / 8;
  ref.lineBits = static_cast<uint32_t>(bits % 8);
  ref.hasAlpha = (raw.colourType & 4) != 0;
  ref.pixels.assign(static_cast<size_t>(ref.lineBytes * raw.height), 0);
  if (ref.hasAlpha) ref.alpha.assign(static_cast<size_t>(raw.width) * raw.height, 0);
  for (uint32_t y = 0; y < raw.height; ++y) {
    ConvertRow(pointers[y], raw, ref.pixels.data() + y * ref.lineBytes, static_cast<size_t>(ref.lineBytes),
               ref.hasAlpha ? ref.alpha.data() + static_cast<size_t>(y) * raw.width : nullptr);
  }
  ref.ok = true;
  return ref;
}

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kMatch: return "match";
    case Verdict::kDiffers: return "differs";
    case Verdict::kIncompleteMatch: return "incomplete";
    case Verdict::kBothReject: return "corrupt";
    case Verdict::kOnlyFilterRejects: return "filter rejects";
    case Verdict::kOnlyReferenceRejects: return "reference rejects";
  }
  return "?";
}

namespace {

// The first line and byte at which `ours` and `theirs` differ, comparing
// `lines` lines of `lineBytes` bytes and only the pixel bits of the last byte.
bool FirstDifference(const uint8_t* ours, const uint8_t* theirs, uint64_t lines, uint64_t lineBytes, uint32_t lastBits,
                     uint64_t* line, uint64_t* byte) {
  const uint8_t mask = lastBits == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - lastBits));
  for (uint64_t y = 0; y < lines; ++y) {
    const uint8_t* a = ours + y * lineBytes;
    const uint8_t* b = theirs + y * lineBytes;
    if (lineBytes == 0) continue;
    if (std::memcmp(a, b, static_cast<size_t>(lineBytes - 1)) != 0) {
      for (uint64_t i = 0; i + 1 < lineBytes; ++i) {
        if (a[i] != b[i]) {
          *line = y;
          *byte = i;
          return true;
        }
      }
    }
    if (((a[lineBytes - 1] ^ b[lineBytes - 1]) & mask) != 0) {
      *line = y;
      *byte = lineBytes - 1;
      return true;
    }
  }
  return false;
}

std::string ByteWords(const char* what, uint64_t line, uint64_t byte, uint8_t ours, uint8_t theirs) {
  char text[160];
  std::snprintf(text, sizeof text, "%s differ from the reference decode at line %llu, byte %llu: 0x%02x, reference 0x%02x",
                what, static_cast<unsigned long long>(line), static_cast<unsigned long long>(byte), ours, theirs);
  return text;
}

}  // namespace

Comparison CompareWithReference(const Received& r, const Reference& ref) {
  Comparison c;
  const bool filterRejects = r.outcome == Outcome::kFailed;
  if (!ref.ok) {
    if (filterRejects || r.outcome == Outcome::kIncomplete) {
      c.verdict = Verdict::kBothReject;
      c.words = "corrupt: libpng too rejects it (" + ref.error + ")";
    } else {
      c.verdict = Verdict::kOnlyReferenceRejects;
      c.words = "read by the filter, but libpng rejects it: " + ref.error;
    }
    return c;
  }
  if (filterRejects) {
    c.verdict = Verdict::kOnlyFilterRejects;
    c.words = "libpng reads it, the filter does not: " + r.message;
    return c;
  }
  const SoBitmapHeader& h = r.header;
  if (h.width != ref.width || h.height != ref.height) {
    c.verdict = Verdict::kDiffers;
    c.words = "the size differs: " + std::to_string(h.width) + " x " + std::to_string(h.height) + ", reference " +
              std::to_string(ref.width) + " x " + std::to_string(ref.height);
    return c;
  }
  if (r.lineBytes != ref.lineBytes) {
    c.verdict = Verdict::kDiffers;
    c.words = "a line has " + std::to_string(r.lineBytes) + " bytes, reference " + std::to_string(ref.lineBytes) +
              " (" + LayoutWords(h) + ")";
    return c;
  }
  if ((r.alphaCode != 0) != ref.hasAlpha) {
    c.verdict = Verdict::kDiffers;
    c.words = ref.hasAlpha ? "the lines came without alpha, the reference has an alpha channel"
                           : "the lines came with alpha, the reference has none";
    return c;
  }
  const uint64_t lines = r.linesKept < ref.height ? r.linesKept : ref.height;
  uint64_t line = 0, byte = 0;
  if (FirstDifference(r.pixels.data(), ref.pixels.data(), lines, ref.lineBytes, ref.lineBits, &line, &byte)) {
    c.verdict = Verdict::kDiffers;
    c.words = ByteWords("the pixels", line, byte, r.pixels[line * ref.lineBytes + byte],
                        ref.pixels[line * ref.lineBytes + byte]);
    return c;
  }
  if (ref.hasAlpha &&
      FirstDifference(r.alpha.data(), ref.alpha.data(), lines, ref.width, 0, &line, &byte)) {
    c.verdict = Verdict::kDiffers;
    c.words = ByteWords("the alpha bytes", line, byte, r.alpha[line * ref.width + byte],
                        ref.alpha[line * ref.width + byte]);
    return c;
  }
  if (lines < ref.height) {
    c.verdict = Verdict::kIncompleteMatch;
    c.words = "libpng reads all " + std::to_string(ref.height) + " lines, the filter " + std::to_string(lines) +
              " (" + r.message + "); the lines received match";
    return c;
  }
  c.verdict = Verdict::kMatch;
  c.words = "matches the reference decode (" + Plural(lines, "line", "lines") + ")";
  return c;
}

}  // namespace vspng::tool
