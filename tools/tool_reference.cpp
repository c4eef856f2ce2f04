// The reference decode with libpng, brought into the layout that the host
// receives row by row, and the comparison of each delivered line with it.
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "delivered_form.h"
#include "tool.h"
#include "tool_libpng.h"

namespace vspng::tool {

namespace {

// libpng reads the file through stdio: the file is never held whole.
struct FileReader {
  FILE* file = nullptr;
  PngMessage message;
};

void RefRead(png_structp png, png_bytep out, size_t count) {
  FileReader* r = static_cast<FileReader*>(png_get_io_ptr(png));
  if (std::fread(out, 1, count, r->file) != count) png_error(png, "the file ends early");
}

struct RawRows {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  size_t rowBytes = 0;
};

}  // namespace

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

// The first byte at which `ours` and `theirs` differ, comparing `bytes`
// bytes and of the last one only the pixel bits (`lastBits`, 0 for all 8).
bool FirstDifference(const uint8_t* ours, const uint8_t* theirs, uint64_t bytes, uint32_t lastBits,
                     uint64_t* byte) {
  if (bytes == 0) return false;
  const uint8_t mask = lastBits == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - lastBits));
  if (std::memcmp(ours, theirs, static_cast<size_t>(bytes - 1)) != 0) {
    for (uint64_t i = 0; i + 1 < bytes; ++i) {
      if (ours[i] != theirs[i]) {
        *byte = i;
        return true;
      }
    }
  }
  if (((ours[bytes - 1] ^ theirs[bytes - 1]) & mask) != 0) {
    *byte = bytes - 1;
    return true;
  }
  return false;
}

std::string ByteWords(const char* what, uint64_t line, uint64_t byte, uint8_t ours, uint8_t theirs) {
  char text[160];
  std::snprintf(text, sizeof text,
                "%s differ from the reference decode at line %llu, byte %llu: 0x%02x, reference 0x%02x", what,
                static_cast<unsigned long long>(line), static_cast<unsigned long long>(byte), ours, theirs);
  return text;
}

}  // namespace

// The reference decode, row by row in the delivered layout. libpng is
// called only from member functions that set their own jump point and hold
// nothing to unwind.
struct ReferenceCheck::State {
  Source source;
  FileReader reader;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool opened = false;  // the header was read
  bool failed = false;  // libpng gave up (reader.message says why)
  RawRows raw;
  uint64_t lineBytes = 0;
  uint32_t lineBits = 0;  // significant bits of a line's last byte (0: all 8)
  bool hasAlpha = false;
  uint32_t rowsRead = 0;                     // reference rows converted so far
  std::vector<uint8_t> rawRow;               // one raw row (not interlaced)
  std::vector<uint8_t> whole;                // every raw row (interlaced: libpng de-interlaces only whole)
  std::vector<uint8_t> line, alpha, opaque;  // the current reference row, in the delivered layout
  // What the lines received so far showed.
  bool layoutAgrees = false;
  uint64_t linesCompared = 0;
  bool pixelsDiffer = false, alphaDiffers = false;
  uint64_t pixelLine = 0, pixelByte = 0, alphaLine = 0, alphaByte = 0;
  uint8_t pixelOurs = 0, pixelTheirs = 0, alphaOurs = 0, alphaTheirs = 0;

  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
    if (reader.file != nullptr) std::fclose(reader.file);
  }

  bool ReadHeader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader.message, PngKeepError, PngIgnoreWarning);
    if (png == nullptr) return false;
    info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &reader, RefRead);
    // The signature is not checked: its 8 bytes are passed over as read.
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, reader.file) != 8) png_error(png, "the file is shorter than a signature");
    png_set_sig_bytes(png, 8);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    raw.width = width;
    raw.height = height;
    raw.bitDepth = bitDepth;
    raw.colourType = colourType;
    raw.interlace = interlace;
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    raw.rowBytes = png_get_rowbytes(png, info);
    return true;
  }

  // Every raw row of an interlaced image at once.
  bool ReadWhole(std::vector<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    const uint64_t total = static_cast<uint64_t>(raw.rowBytes) * raw.height;
    if (total > (4ull << 30)) png_error(png, "the image is too large for the reference decode");
    whole.resize(static_cast<size_t>(total));
    rows->resize(raw.height);
    for (uint32_t y = 0; y < raw.height; ++y)
      (*rows)[y] = whole.data() + static_cast<size_t>(y) * raw.rowBytes;
    png_read_image(png, rows->data());
    return true;
  }

  bool ReadRow() {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, rawRow.data(), nullptr);
    return true;
  }

  // Opens the file and reads the header (and, interlaced, every row).
  void Open() {
    reader.file = source.OpenFile();
    if (reader.file == nullptr) {
      reader.message.Set((std::string("cannot open: ") + std::strerror(errno)).c_str());
      failed = true;
      return;
    }
    if (!ReadHeader()) {
      failed = true;
      return;
    }
    opened = true;
    const uint64_t bits =
        static_cast<uint64_t>(raw.width) *
        reference::DeliveredBits(static_cast<uint8_t>(raw.colourType), static_cast<uint8_t>(raw.bitDepth));
    lineBytes = (bits + 7) / 8;
    lineBits = static_cast<uint32_t>(bits % 8);
    hasAlpha = (raw.colourType & 4) != 0;
    line.assign(static_cast<size_t>(lineBytes), 0);
    if (hasAlpha) alpha.assign(raw.width, 0);
    if (raw.interlace != PNG_INTERLACE_NONE) {
      std::vector<png_bytep> rows;
      if (!ReadWhole(&rows)) failed = true;
    } else {
      rawRow.assign(raw.rowBytes, 0);
    }
  }

  // The next reference row into `line` / `alpha`; false at the end or when
  // libpng failed.
  bool Next() {
    if (failed || !opened || rowsRead >= raw.height) return false;
    const uint8_t* row = nullptr;
    if (raw.interlace != PNG_INTERLACE_NONE) {
      row = whole.data() + static_cast<size_t>(rowsRead) * raw.rowBytes;
    } else {
      if (!ReadRow()) {
        failed = true;
        return false;
      }
      row = rawRow.data();
    }
    reference::ConvertRow(row, raw.width, static_cast<uint8_t>(raw.colourType),
                          static_cast<uint8_t>(raw.bitDepth), line.data(), hasAlpha ? alpha.data() : nullptr);
    rowsRead += 1;
    return true;
  }
};

ReferenceCheck::ReferenceCheck(const Source& source) : s_(std::make_unique<State>()) { s_->source = source; }
ReferenceCheck::~ReferenceCheck() = default;

uint32_t ReferenceCheck::width() const { return s_->opened && !s_->failed ? s_->raw.width : 0; }
uint32_t ReferenceCheck::height() const { return s_->opened && !s_->failed ? s_->raw.height : 0; }

bool ReferenceCheck::Begin(const host::DecodeResult& r) {
  State& s = *s_;
  s.Open();
  s.layoutAgrees = s.opened && r.header.width == s.raw.width && r.header.height == s.raw.height &&
                   r.lineBytes == s.lineBytes;
  return true;
}

bool ReferenceCheck::Line(const host::DecodeResult& r, uint64_t index, const uint8_t* pixels,
                          const uint8_t* alpha) {
  State& s = *s_;
  if (!s.layoutAgrees || index != s.rowsRead || !s.Next()) return true;
  s.linesCompared += 1;
  uint64_t byte = 0;
  if (!s.pixelsDiffer && FirstDifference(pixels, s.line.data(), s.lineBytes, s.lineBits, &byte)) {
    s.pixelsDiffer = true;
    s.pixelLine = index;
    s.pixelByte = byte;
    s.pixelOurs = pixels[byte];
    s.pixelTheirs = s.line[byte];
  }
  if (s.hasAlpha && !s.alphaDiffers) {
    if (alpha == nullptr) {
      s.opaque.resize(r.header.width, 0xFF);  // a line without alpha counts as opaque
      alpha = s.opaque.data();
    }
    if (FirstDifference(alpha, s.alpha.data(), s.raw.width, 0, &byte)) {
      s.alphaDiffers = true;
      s.alphaLine = index;
      s.alphaByte = byte;
      s.alphaOurs = alpha[byte];
      s.alphaTheirs = s.alpha[byte];
    }
  }
  return true;
}

Comparison ReferenceCheck::Finish(const Received& r) {
  State& s = *s_;
  // Whether libpng reads the whole file decides first: the rest of it is read.
  if (!s.opened && !s.failed) s.Open();
  while (s.Next()) {
  }
  Comparison c;
  const bool filterRejects = r.outcome == Outcome::kFailed;
  if (s.failed) {
    const std::string error = s.reader.message.empty() ? "no memory for libpng" : s.reader.message.text;
    if (filterRejects || r.outcome == Outcome::kIncomplete) {
      c.verdict = Verdict::kBothReject;
      c.words = "corrupt: libpng too rejects it (" + error + ")";
    } else {
      c.verdict = Verdict::kOnlyReferenceRejects;
      c.words = "read by the filter, but libpng rejects it: " + error;
    }
    return c;
  }
  if (filterRejects) {
    c.verdict = Verdict::kOnlyFilterRejects;
    c.words = "libpng reads it, the filter does not: " + r.message;
    return c;
  }
  const SoBitmapHeader& h = r.header;
  if (h.width != s.raw.width || h.height != s.raw.height) {
    c.verdict = Verdict::kDiffers;
    c.words = "the size differs: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
              ", reference " + std::to_string(s.raw.width) + " x " + std::to_string(s.raw.height);
    return c;
  }
  if (r.lineBytes != s.lineBytes) {
    c.verdict = Verdict::kDiffers;
    c.words = "a line has " + std::to_string(r.lineBytes) + " bytes, reference " +
              std::to_string(s.lineBytes) + " (" + LayoutWords(h) + ")";
    return c;
  }
  if ((r.alphaCode != 0) != s.hasAlpha) {
    c.verdict = Verdict::kDiffers;
    c.words = s.hasAlpha ? "the lines came without alpha, the reference has an alpha channel"
                         : "the lines came with alpha, the reference has none";
    return c;
  }
  if (s.pixelsDiffer) {
    c.verdict = Verdict::kDiffers;
    c.words = ByteWords("the pixels", s.pixelLine, s.pixelByte, s.pixelOurs, s.pixelTheirs);
    return c;
  }
  if (s.alphaDiffers) {
    c.verdict = Verdict::kDiffers;
    c.words = ByteWords("the alpha bytes", s.alphaLine, s.alphaByte, s.alphaOurs, s.alphaTheirs);
    return c;
  }
  const uint64_t lines = s.linesCompared;
  if (lines < s.raw.height) {
    c.verdict = Verdict::kIncompleteMatch;
    c.words = "libpng reads all " + std::to_string(s.raw.height) + " lines, the filter " +
              std::to_string(lines) + " (" + r.message + "); the lines received match";
    return c;
  }
  c.verdict = Verdict::kMatch;
  c.words = "matches the reference decode (" + Plural(lines, "line", "lines") + ")";
  return c;
}

}  // namespace vspng::tool
