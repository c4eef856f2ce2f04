// The reference decode with libpng, brought into the layout that the host
// receives row by row, and the comparison of each delivered line with it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "delivered_form.h"
#include "libpng_rows.h"
#include "tool.h"

namespace vspng::tool {

namespace {

// libpng reads the file through stdio: the file is never held whole.
struct FileInput : reference::PngInput {
  FILE* file = nullptr;
  ~FileInput() override {
    if (file != nullptr) std::fclose(file);
  }
  bool Read(uint8_t* out, size_t size) override { return std::fread(out, 1, size, file) == size; }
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

// The reference decode, row by row in the delivered layout.
struct ReferenceCheck::State {
  Source source;
  FileInput input;
  // libpng's read of the file, from Open on.
  std::unique_ptr<reference::PngRowReader> reader;
  bool opened = false;  // the header was read
  bool failed = false;  // the file did not open or libpng gave up (error says why)
  std::string error;
  reference::PngIhdr raw;
  uint64_t lineBytes = 0;
  uint32_t lineBits = 0;  // significant bits of a line's last byte (0: all 8)
  bool hasAlpha = false;
  uint32_t rowsRead = 0;                     // reference rows converted so far
  std::vector<uint8_t> line, alpha, opaque;  // the current reference row, in the delivered layout
  // What the lines received so far showed.
  bool layoutAgrees = false;
  uint64_t linesCompared = 0;
  bool pixelsDiffer = false, alphaDiffers = false;
  uint64_t pixelLine = 0, pixelByte = 0, alphaLine = 0, alphaByte = 0;
  uint8_t pixelOurs = 0, pixelTheirs = 0, alphaOurs = 0, alphaTheirs = 0;

  // Opens the file and reads the header (and, interlaced, every row): the
  // raw rows (no gamma, no expansion), CRC errors ignored, the signature
  // not checked, width and height up to PNG's bound.
  void Open() {
    input.file = source.OpenFile();
    if (input.file == nullptr) {
      error = std::string("cannot open: ") + std::strerror(errno);
      failed = true;
      return;
    }
    reader = std::make_unique<reference::PngRowReader>(input, reference::PngReadSettings{});
    if (!reader->Start()) {
      error = reader->error();
      failed = true;
      return;
    }
    opened = true;
    raw = reader->ihdr();
    const uint64_t bits =
        static_cast<uint64_t>(raw.width) * reference::DeliveredBits(raw.colourType, raw.bitDepth);
    lineBytes = (bits + 7) / 8;
    lineBits = static_cast<uint32_t>(bits % 8);
    hasAlpha = (raw.colourType & 4) != 0;
    line.assign(static_cast<size_t>(lineBytes), 0);
    if (hasAlpha) alpha.assign(raw.width, 0);
  }

  // The next reference row into `line` / `alpha`; false at the end or when
  // libpng failed.
  bool Next() {
    if (failed || !opened || rowsRead >= raw.height) return false;
    const uint8_t* row = reader->NextRow();
    if (row == nullptr) {
      error = reader->error();
      failed = true;
      return false;
    }
    reference::ConvertRow(row, raw.width, raw.colourType, raw.bitDepth, line.data(),
                          hasAlpha ? alpha.data() : nullptr);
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
    const std::string& error = s.error;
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
