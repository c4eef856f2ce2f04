// Decoding one file through the host layer: the tool's own receiver and read
// loop, which keep what the host received and tell in words how it went.
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

// Read calls in a row that deliver no line and report no end before the
// tool gives up on a file (a line that fails again and again).
constexpr uint32_t kMaxIdleReads = 2;
// Pixels are reserved up front only up to this many bytes; a header that
// promises more than the file holds then costs nothing.
constexpr uint64_t kMaxReserveBytes = 64ull << 20;

class Collector : public host::Receiver {
 public:
  Collector(Received& r, const DecodeSettings& settings) : r_(r), settings_(settings) {}

  void BitmapHeader(const SoBitmapHeader& header) override {
    r_.headerDelivered = true;
    r_.header = header;
    r_.lineBytes = host::DeliveredLineBytes(header);
    r_.linesExpected = header.height;
    if (settings_.progress != nullptr) settings_.progress->expected.store(header.height);
  }
  void BeginPalette() override {
    r_.palettes.emplace_back();
    inPalette_ = true;
  }
  void PaletteEntry(int32_t red, int32_t green, int32_t blue) override {
    if (!inPalette_) BeginPalette();
    std::vector<uint8_t>& p = r_.palettes.back();
    p.push_back(static_cast<uint8_t>(red));
    p.push_back(static_cast<uint8_t>(green));
    p.push_back(static_cast<uint8_t>(blue));
  }
  void EndPalette() override { inPalette_ = false; }
  void BeginTransparency() override {
    r_.transparencies.emplace_back();
    inTransparency_ = true;
  }
  void TransparencyEntry(int32_t a, int32_t b, int32_t c) override {
    if (!inTransparency_) BeginTransparency();
    r_.transparencies.back().push_back(a == -1 && b == -1 && c == -1);
  }
  void EndTransparency() override { inTransparency_ = false; }

  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t alphaCode) override {
    r_.linesReceived += 1;
    if (settings_.progress != nullptr) settings_.progress->received.store(r_.linesReceived);
    if (alpha != nullptr && r_.alphaCode == 0) r_.alphaCode = alphaCode;
    if (!settings_.keepPixels || !r_.headerDelivered || r_.linesKept >= r_.linesExpected) return;
    const size_t lineBytes = static_cast<size_t>(r_.lineBytes);
    if (pixels != nullptr) {
      r_.pixels.insert(r_.pixels.end(), pixels, pixels + lineBytes);
    } else {
      r_.pixels.resize(r_.pixels.size() + lineBytes, 0);
    }
    if (alpha != nullptr) {
      const size_t width = r_.header.width;
      r_.alpha.resize(static_cast<size_t>(r_.linesKept) * width, 0xFF);  // lines without alpha: opaque
      r_.alpha.insert(r_.alpha.end(), alpha, alpha + width);
    }
    r_.linesKept += 1;
  }

 private:
  Received& r_;
  const DecodeSettings& settings_;
  bool inPalette_ = false;
  bool inTransparency_ = false;
};

// The first bytes of the file as the filter reads them: the first chunk's
// header and, when it is an IHDR, its fields. Used for the bit depth that a
// colour key needs and for the words of an open that failed.
struct FirstChunk {
  uint64_t fileSize = 0;
  bool headerRead = false;  // the first chunk header is there
  uint32_t length = 0;
  uint8_t type[4] = {0, 0, 0, 0};
  bool ihdr = false;        // it is a 13-byte IHDR with all its data
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colourType = 0, compression = 0;
};

uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

FirstChunk PeekFirstChunk(const std::string& path) {
  FirstChunk c;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return c;
  uint8_t b[29];
  const size_t got = std::fread(b, 1, sizeof b, f);
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    c.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  std::fclose(f);
  if (got < 16) return c;
  c.headerRead = true;
  c.length = Be32(b + 8);
  std::memcpy(c.type, b + 12, 4);
  if (got < 29 || std::memcmp(c.type, "IHDR", 4) != 0 || c.length != 13) return c;
  c.ihdr = true;
  c.width = Be32(b + 16);
  c.height = Be32(b + 20);
  c.bitDepth = b[24];
  c.colourType = b[25];
  c.compression = b[26];
  return c;
}

std::string ChunkTypeWords(const uint8_t* t) {
  std::string out = "'";
  for (int i = 0; i < 4; ++i) {
    if (t[i] >= 0x20 && t[i] < 0x7f && t[i] != '\\' && t[i] != '\'') {
      out += static_cast<char>(t[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", t[i]);
      out += hex;
    }
  }
  return out + "'";
}

const char* ColourTypeWords(uint8_t c) {
  switch (c) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey with alpha";
    case 6: return "RGB with alpha";
    default: return nullptr;
  }
}

// Why the open failed, in words: from what the file holds where the status
// leaves a choice, else the host layer's words for the status.
std::string OpenFailureWords(int32_t status, const FirstChunk& c) {
  const std::string code = " (status " + std::to_string(status) + ")";
  char text[160];
  if (status == VW_ERR_TYPE && c.ihdr) {
    // The tool always passes the PNG file type, so the layout is the cause.
    const char* colour = ColourTypeWords(c.colourType);
    if (colour == nullptr) {
      std::snprintf(text, sizeof text, "colour type %u is not one PNG defines", c.colourType);
    } else {
      std::snprintf(text, sizeof text, "bit depth %u is not one PNG allows for colour type %u (%s)", c.bitDepth,
                    c.colourType, colour);
    }
    return text + code;
  }
  if (status == VW_ERR_HEADER) {
    if (!c.headerRead) {
      return "the file is " + Plural(c.fileSize, "byte", "bytes") + " long, too short for a signature and an IHDR chunk" +
             code;
    }
    if (std::memcmp(c.type, "IHDR", 4) != 0) {
      return "the first chunk is " + ChunkTypeWords(c.type) + ", not a 13-byte IHDR" + code;
    }
    if (c.length != 13) return "the IHDR chunk is " + Plural(c.length, "byte", "bytes") + " long, not 13" + code;
    if (!c.ihdr) {
      return "the file ends inside the IHDR chunk, after " + Plural(c.fileSize, "byte", "bytes") + code;
    }
    std::snprintf(text, sizeof text, "the image size %u x %u is out of range", c.width, c.height);
    return text + code;
  }
  if (status == VW_ERR_COMPRESSION && c.ihdr) {
    std::snprintf(text, sizeof text, "the compression method is %u, not 0", c.compression);
    return text + code;
  }
  return host::DescribeOpenStatus(status);
}

bool WithinLimits(const SoBitmapHeader& h, const host::Limits& limits, std::string* message) {
  const uint64_t pixels = static_cast<uint64_t>(h.width) * h.height;
  const uint64_t lineBytes = host::DeliveredLineBytes(h);
  char text[160];
  if (h.width > limits.maxWidth || h.height > limits.maxHeight) {
    std::snprintf(text, sizeof text, "the image is %u x %u pixels, larger than this host takes (%u x %u)", h.width,
                  h.height, limits.maxWidth, limits.maxHeight);
  } else if (pixels > limits.maxPixels) {
    std::snprintf(text, sizeof text, "the image has %llu pixels, more than this host takes (%llu)",
                  static_cast<unsigned long long>(pixels), static_cast<unsigned long long>(limits.maxPixels));
  } else if (lineBytes > limits.maxLineBytes) {
    std::snprintf(text, sizeof text, "a line of the image takes %llu bytes, more than this host takes (%llu)",
                  static_cast<unsigned long long>(lineBytes), static_cast<unsigned long long>(limits.maxLineBytes));
  } else {
    return true;
  }
  *message = text;
  return false;
}

std::string LinesWords(const Received& r) {
  return std::to_string(r.linesReceived) + " of " + std::to_string(r.linesExpected) + " lines received";
}

}  // namespace

Received DecodeFile(const host::FilterLibrary& library, const std::string& path, const DecodeSettings& settings) {
  Received r;
  r.path = path;
  std::string error;
  std::unique_ptr<host::FileStream> file = host::FileStream::OpenFile(path, &error);
  if (!file) {
    // The host layer's message names the path; the tool names it in front already.
    const size_t named = error.find(path + ": ");
    if (named != std::string::npos) error.erase(0, named + path.size() + 2);
    r.message = "cannot open: " + error;
    return r;
  }
  const FirstChunk first = PeekFirstChunk(path);
  r.fileBitDepth = first.ihdr ? first.bitDepth : 0;

  Collector collector(r, settings);
  host::SessionOptions options;
  options.linesPerCall = settings.linesPerCall;
  options.trace = settings.trace;
  host::Session session(library, collector, options);
  if (!session.Begin()) {
    r.message = "no memory for the filter's state record";
    return r;
  }
  const uint64_t opensBefore = file->inflateOpenCount();
  r.openStatus = session.Open(*file, &r.info);
  if (r.openStatus != VW_OK) {
    r.message = "not a PNG this filter can open: " + OpenFailureWords(r.openStatus, first);
    return r;
  }
  r.opened = true;
  r.sectionStatus = session.Section();
  if (r.sectionStatus != VW_OK) {
    r.message = "the image could not be started: " + host::DescribeSectionStatus(r.sectionStatus);
    r.inflateOpened = file->inflateOpenCount() > opensBefore;
    return r;
  }
  if (!r.headerDelivered) {
    r.message = "the filter delivered no bitmap header";
    return r;
  }
  if (!WithinLimits(r.header, options.limits, &r.message)) return r;

  if (settings.keepPixels) {
    if (r.lineBytes != 0 && r.linesExpected <= kMaxReserveBytes / r.lineBytes) {
      r.pixels.reserve(static_cast<size_t>(r.linesExpected * r.lineBytes));
    }
  }
  uint32_t idle = 0;
  for (;;) {
    const uint64_t before = r.linesReceived;
    session.Read();
    r.readCalls += 1;
    if (session.sawEnd()) break;  // the filter said there are no more lines
    if (r.linesReceived > before) {
      idle = 0;
      continue;
    }
    if (r.linesReceived >= r.linesExpected) break;
    if (++idle >= kMaxIdleReads) break;
  }
  r.errorsReported = session.errorsReported();
  session.Close();
  r.inflateOpened = file->inflateOpenCount() > opensBefore;

  r.endedEarly = r.linesReceived < r.linesExpected;
  if (!r.endedEarly && r.errorsReported == 0) {
    r.outcome = Outcome::kOk;
    return r;
  }
  r.outcome = Outcome::kIncomplete;
  if (!r.inflateOpened) {
    r.message = "the file has no image data (no IDAT chunk): " + LinesWords(r);
  } else if (r.errorsReported != 0) {
    r.message = "the image data is damaged: line " + std::to_string(r.linesReceived + 1) +
                " could not be read (the filter reported an error); " + LinesWords(r);
  } else {
    r.message = "the image data ended early: " + LinesWords(r);
  }
  return r;
}

std::string ImageTypeName(uint32_t imageType) {
  switch (imageType) {
    case VW_IMAGE_GREY: return "grey";
    case VW_IMAGE_BILEVEL: return "bi-level";
    case VW_IMAGE_PALETTE: return "palette";
    case VW_IMAGE_RGB: return "RGB";
    default: return "unknown image type " + std::to_string(imageType);
  }
}

std::string LayoutWords(const SoBitmapHeader& h) {
  std::string words = ImageTypeName(h.imageType);
  if (h.transparencyFlags == VW_TRANS_ALPHA_GREY || h.transparencyFlags == VW_TRANS_ALPHA_RGB) words += " with alpha";
  words += ", " + Plural(h.bitsPerPixel, "bit", "bits") + " per pixel";
  return words;
}

std::string TransparencyWords(const Received& r) {
  const SoBitmapHeader& h = r.header;
  char text[160];
  switch (h.transparencyFlags) {
    case VW_TRANS_NONE: return "none";
    case VW_TRANS_ALPHA_GREY: return "an alpha byte per pixel, delivered beside each line (code 32, grey)";
    case VW_TRANS_ALPHA_RGB: return "an alpha byte per pixel, delivered beside each line (code 1, RGB)";
    case VW_TRANS_COLOUR_KEY:
      if (h.imageType == VW_IMAGE_RGB) {
        std::snprintf(text, sizeof text, "colour key: red %u, green %u, blue %u are transparent (value 0x%06x)",
                      h.transparentValue & 0xFF, (h.transparentValue >> 8) & 0xFF, (h.transparentValue >> 16) & 0xFF,
                      h.transparentValue);
      } else {
        std::snprintf(text, sizeof text, "colour key: grey %u is transparent", h.transparentValue);
      }
      return text;
    case VW_TRANS_PALETTE: {
      if (r.transparencies.empty()) return "per palette entry (no entries delivered)";
      const std::vector<bool>& t = r.transparencies.back();
      uint64_t n = 0;
      for (bool b : t) n += b ? 1 : 0;
      return "per palette entry: " + std::to_string(n) + " of " + Plural(t.size(), "entry", "entries") +
             " transparent";
    }
    default:
      return "unknown transparency flags " + Hex32(h.transparencyFlags);
  }
}

std::string ShortSummary(const Received& r) {
  if (!r.headerDelivered) return std::string();
  return std::to_string(r.header.width) + " x " + std::to_string(r.header.height) + ", " + LayoutWords(r.header);
}

}  // namespace vspng::tool
