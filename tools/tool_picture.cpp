// The picture: what the host received, expanded to 8-bit samples, and its
// writers (PAM, PBM/PGM/PPM, PNG through libpng) with the atomic file write.
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tool.h"
#include "tool_libpng.h"

namespace vspng::tool {

namespace {

// The value of pixel x of a delivered line of 1, 4 or 8 bits per pixel.
inline uint8_t PackedValue(const uint8_t* line, uint32_t x, uint32_t bits) {
  switch (bits) {
    case 1: return (line[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (x & 1) ? (line[x >> 1] & 0x0F) : (line[x >> 1] >> 4);
    default: return line[x];
  }
}

// Whether a colour key can be matched exactly against the delivered samples:
// 16-bit samples reach the host as their high bytes only, while the key
// carries the full grey value or the low bytes of red, green and blue.
bool ColourKeyExact(const Received& r) { return r.fileBitDepth != 0 && r.fileBitDepth <= 8; }

}  // namespace

Picture MakePicture(const Received& r) {
  Picture p;
  const SoBitmapHeader& h = r.header;
  p.width = h.width;
  p.height = h.height;
  p.xDpi = h.xResolution;
  p.yDpi = h.yResolution;
  const uint32_t bits = h.bitsPerPixel;
  const bool rgb = h.imageType == VW_IMAGE_RGB;
  const bool palette = h.imageType == VW_IMAGE_PALETTE;
  const bool alphaLines = r.alphaCode != 0 && !r.alpha.empty();
  const bool paletteAlpha = palette && h.transparencyFlags == VW_TRANS_PALETTE;
  bool keyAlpha = false;
  if (h.transparencyFlags == VW_TRANS_COLOUR_KEY && !palette) {
    if (ColourKeyExact(r)) {
      keyAlpha = true;
    } else {
      p.notes.push_back("the colour key was not applied: the host receives only the high bytes of 16-bit samples");
    }
  }
  const bool colour = rgb || palette;
  const bool alpha = alphaLines || paletteAlpha || keyAlpha ||
                     (h.transparencyFlags == VW_TRANS_ALPHA_GREY || h.transparencyFlags == VW_TRANS_ALPHA_RGB);
  p.channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  p.bilevel = !colour && bits == 1;
  const size_t pixelCount = static_cast<size_t>(p.width) * p.height;
  p.samples.assign(pixelCount * p.channels, 0);

  // The palette and its transparency as the host has them at the end.
  static const std::vector<uint8_t> kNoPalette;
  static const std::vector<bool> kNoTransparency;
  const std::vector<uint8_t>& pal = r.palettes.empty() ? kNoPalette : r.palettes.back();
  const std::vector<bool>& trans = r.transparencies.empty() ? kNoTransparency : r.transparencies.back();
  const size_t entries = pal.size() / 3;
  if (palette && entries == 0) p.notes.push_back("no palette was delivered: every pixel is black");
  uint64_t pastPalette = 0;

  // The colour key in the delivered sample form.
  uint32_t keyGrey = h.transparentValue;
  if (keyAlpha && bits == 4 && r.fileBitDepth == 2) keyGrey = h.transparentValue * 5;  // widened like the samples
  const uint8_t keyR = h.transparentValue & 0xFF, keyG = (h.transparentValue >> 8) & 0xFF,
                keyB = (h.transparentValue >> 16) & 0xFF;

  const uint64_t lines = r.linesKept < p.height ? r.linesKept : p.height;
  const int ch = p.channels;
  for (uint64_t y = 0; y < lines; ++y) {
    const uint8_t* line = r.pixels.data() + y * r.lineBytes;
    const uint8_t* a = alphaLines ? r.alpha.data() + y * p.width : nullptr;
    uint8_t* out = p.samples.data() + y * p.width * ch;
    for (uint32_t x = 0; x < p.width; ++x, out += ch) {
      if (rgb) {
        const uint8_t* px = line + static_cast<size_t>(x) * 3;
        out[0] = px[0];
        out[1] = px[1];
        out[2] = px[2];
        if (alpha) {
          out[3] = a ? a[x] : (keyAlpha && px[0] == keyR && px[1] == keyG && px[2] == keyB) ? 0 : 255;
        }
      } else if (palette) {
        const uint8_t index = PackedValue(line, x, bits);
        if (index < entries) {
          out[0] = pal[index * 3];
          out[1] = pal[index * 3 + 1];
          out[2] = pal[index * 3 + 2];
        } else {
          pastPalette += 1;
        }
        if (alpha) out[3] = (paletteAlpha && index < trans.size() && trans[index]) ? 0 : 255;
      } else {
        const uint8_t v = PackedValue(line, x, bits);
        out[0] = bits == 1 ? (v ? 255 : 0) : bits == 4 ? static_cast<uint8_t>(v * 17) : v;
        if (alpha) out[1] = a ? a[x] : (keyAlpha && v == keyGrey) ? 0 : 255;
      }
    }
  }
  if (pastPalette != 0 && entries != 0) {
    p.notes.push_back(Plural(pastPalette, "pixel has", "pixels have") + " an index past the palette's " +
                      Plural(entries, "entry", "entries") + " (shown black)");
  }
  return p;
}

const char* FormatName(Format format) {
  switch (format) {
    case Format::kPam: return "PAM";
    case Format::kPnm: return "PNM";
    case Format::kPbm: return "PBM";
    case Format::kPgm: return "PGM";
    case Format::kPpm: return "PPM";
    case Format::kPng: return "PNG";
  }
  return "?";
}

const char* FormatExtension(Format format) {
  switch (format) {
    case Format::kPam: return ".pam";
    case Format::kPnm: return ".pnm";
    case Format::kPbm: return ".pbm";
    case Format::kPgm: return ".pgm";
    case Format::kPpm: return ".ppm";
    case Format::kPng: return ".png";
  }
  return "";
}

bool FormatFromName(const std::string& name, Format* format) {
  std::string n;
  for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!n.empty() && n[0] == '.') n.erase(0, 1);
  static const struct {
    const char* name;
    Format format;
  } kNames[] = {{"pam", Format::kPam}, {"pnm", Format::kPnm}, {"pbm", Format::kPbm},
                {"pgm", Format::kPgm}, {"ppm", Format::kPpm}, {"png", Format::kPng}};
  for (const auto& k : kNames) {
    if (n == k.name) {
      *format = k.format;
      return true;
    }
  }
  return false;
}

bool FormatFromPath(const std::string& path, Format* format) {
  const std::string base = BaseName(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return FormatFromName(base.substr(dot), format);
}

namespace {

bool WriteAll(FILE* out, const void* data, size_t size, std::string* error) {
  if (size != 0 && std::fwrite(data, 1, size, out) != size) {
    *error = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool WritePam(const Picture& p, FILE* out, std::string* error) {
  const char* tuple = p.channels == 1 ? (p.bilevel ? "BLACKANDWHITE" : "GRAYSCALE")
                      : p.channels == 2 ? "GRAYSCALE_ALPHA"
                      : p.channels == 3 ? "RGB"
                                        : "RGB_ALPHA";
  const bool bw = p.channels == 1 && p.bilevel;
  std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", p.width, p.height,
               p.channels, bw ? 1 : 255, tuple);
  if (!bw) return WriteAll(out, p.samples.data(), p.samples.size(), error);
  std::vector<uint8_t> row(p.width);
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* s = p.samples.data() + static_cast<size_t>(y) * p.width;
    for (uint32_t x = 0; x < p.width; ++x) row[x] = s[x] ? 1 : 0;
    if (!WriteAll(out, row.data(), row.size(), error)) return false;
  }
  return true;
}

// Colour (or grey) samples without alpha, for the PNM formats.
bool WritePnm(const Picture& p, Format format, bool dropAlpha, FILE* out, std::string* error) {
  const bool colour = p.channels >= 3;
  if (p.hasAlpha() && !dropAlpha) {
    *error = std::string("cannot write ") + FormatName(format == Format::kPnm ? Format::kPnm : format) +
             ": the image has transparency, which PNM cannot hold (write .pam or .png, or give --drop-alpha)";
    return false;
  }
  Format f = format;
  if (f == Format::kPnm) f = colour ? Format::kPpm : p.bilevel ? Format::kPbm : Format::kPgm;
  if (f == Format::kPgm && colour) {
    *error = "cannot write PGM: the image is in colour (write .ppm or .pnm)";
    return false;
  }
  if (f == Format::kPbm && (colour || !p.bilevel)) {
    *error = "cannot write PBM: the image is not bi-level (write .pgm, .ppm or .pnm)";
    return false;
  }
  const size_t stride = p.channels;
  if (f == Format::kPbm) {
    std::fprintf(out, "P4\n%u %u\n", p.width, p.height);
    std::vector<uint8_t> row((p.width + 7) / 8);
    for (uint32_t y = 0; y < p.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      const uint8_t* s = p.samples.data() + static_cast<size_t>(y) * p.width * stride;
      for (uint32_t x = 0; x < p.width; ++x) {
        if (s[x * stride] == 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));  // PBM: 1 is black
      }
      if (!WriteAll(out, row.data(), row.size(), error)) return false;
    }
    return true;
  }
  const bool ppm = f == Format::kPpm;
  std::fprintf(out, "%s\n%u %u\n255\n", ppm ? "P6" : "P5", p.width, p.height);
  std::vector<uint8_t> row(static_cast<size_t>(p.width) * (ppm ? 3 : 1));
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* s = p.samples.data() + static_cast<size_t>(y) * p.width * stride;
    uint8_t* d = row.data();
    for (uint32_t x = 0; x < p.width; ++x, s += stride) {
      if (ppm) {
        const bool c = colour;
        *d++ = s[0];
        *d++ = c ? s[1] : s[0];
        *d++ = c ? s[2] : s[0];
      } else {
        *d++ = s[0];
      }
    }
    if (!WriteAll(out, row.data(), row.size(), error)) return false;
  }
  return true;
}

struct PngSink {
  FILE* file = nullptr;
  std::vector<uint8_t>* memory = nullptr;
  PngMessage message;
};

void PngWriteData(png_structp png, png_bytep data, size_t size) {
  PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->memory != nullptr) {
    sink->memory->insert(sink->memory->end(), data, data + size);
  } else if (std::fwrite(data, 1, size, sink->file) != size) {
    png_error(png, "write failed");
  }
}
void PngFlush(png_structp png) {
  PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->file != nullptr) std::fflush(sink->file);
}

// Everything in here is plain data, so that a longjmp out of libpng leaves
// nothing to unwind.
bool WritePngTo(const Picture& p, const png_bytep* rows, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink->message, PngKeepError, PngIgnoreWarning);
  if (png == nullptr) {
    sink->message.Set("no memory for the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (sink->message.empty()) sink->message.Set("no memory for the PNG writer");
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, PngWriteData, PngFlush);
  const int type = p.channels == 1   ? PNG_COLOR_TYPE_GRAY
                   : p.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                   : p.channels == 3 ? PNG_COLOR_TYPE_RGB
                                     : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, p.width, p.height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (p.xDpi != 0 && p.yDpi != 0 && p.xDpi <= 100000 && p.yDpi <= 100000) {
    // Dots per inch to pixels per metre, rounded.
    const png_uint_32 x = static_cast<png_uint_32>((p.xDpi * 10000ull + 127) / 254);
    const png_uint_32 y = static_cast<png_uint_32>((p.yDpi * 10000ull + 127) / 254);
    png_set_pHYs(png, info, x, y, PNG_RESOLUTION_METER);
  }
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WritePng(const Picture& p, PngSink* sink, std::string* error) {
  if (p.width == 0 || p.height == 0) {
    *error = "cannot write PNG: the image is empty (" + std::to_string(p.width) + " x " +
             std::to_string(p.height) + ")";
    return false;
  }
  std::vector<png_bytep> rows(p.height);
  const size_t stride = static_cast<size_t>(p.width) * p.channels;
  for (uint32_t y = 0; y < p.height; ++y) rows[y] = const_cast<png_bytep>(p.samples.data() + y * stride);
  if (!WritePngTo(p, rows.data(), sink)) {
    *error = std::string("cannot write PNG: ") + sink->message.text;
    return false;
  }
  return true;
}

}  // namespace

bool WritePicture(const Picture& picture, Format format, bool dropAlpha, FILE* out, std::string* error) {
  switch (format) {
    case Format::kPam: return WritePam(picture, out, error);
    case Format::kPng: {
      PngSink sink;
      sink.file = out;
      return WritePng(picture, &sink, error);
    }
    default: return WritePnm(picture, format, dropAlpha, out, error);
  }
}

bool EncodePng(const Picture& picture, std::vector<uint8_t>* png, std::string* error) {
  PngSink sink;
  sink.memory = png;
  png->clear();
  return WritePng(picture, &sink, error);
}

// ---------------------------------------------------------------------------
// The atomic write.

namespace {
mode_t gUmask = 022;
}

void RememberUmask() {
  gUmask = umask(022);
  umask(gUmask);
}

bool WriteFileAtomically(const std::string& target, const std::string& input,
                         const std::function<bool(FILE*, std::string*)>& write, std::string* error) {
  struct stat targetStat;
  if (stat(target.c_str(), &targetStat) == 0) {
    if (S_ISDIR(targetStat.st_mode)) {
      *error = "cannot write " + target + ": it is a directory";
      return false;
    }
    struct stat inputStat;
    if (!input.empty() && stat(input.c_str(), &inputStat) == 0 && inputStat.st_dev == targetStat.st_dev &&
        inputStat.st_ino == targetStat.st_ino) {
      *error = "refusing to write over the input file " + input;
      return false;
    }
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".vspng-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a file in " + dir + ": " + std::strerror(errno);
    return false;
  }
  temp = name.data();
  fchmod(fd, 0666 & ~gUmask);
  FILE* out = fdopen(fd, "wb");
  if (out == nullptr) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  std::string why;
  bool ok = write(out, &why);
  if (ok && std::fflush(out) != 0) {
    why = std::string("write failed: ") + std::strerror(errno);
    ok = false;
  }
  if (std::fclose(out) != 0 && ok) {
    why = std::string("write failed: ") + std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    why = "cannot rename " + temp + " to " + target + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    *error = why;
  }
  return ok;
}

}  // namespace vspng::tool
