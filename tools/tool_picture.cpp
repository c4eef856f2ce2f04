// The picture: delivered lines expanded to 8-bit samples one at a time, the
// row writers (PAM, PBM/PGM/PPM, PNG through libpng's row interface), the
// sink that joins them.
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tool.h"
#include "tool_libpng.h"

namespace vspng::tool {

namespace {

// The value of pixel x of a delivered line of 1, 4 or 8 bits per pixel.
inline uint8_t PackedValue(const uint8_t* line, uint32_t x, uint32_t bits) {
  switch (bits) {
    // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 and shifts it right by 7 - 2
    // = 5.
    case 1: return (line[x >> 3] >> (7 - (x & 7))) & 1;
    // Two pixels share a byte, the even x in the high half: x = 5 takes the low four bits of byte
    // 2.
    case 4: return (x & 1) ? (line[x >> 1] & 0x0F) : (line[x >> 1] >> 4);
    default: return line[x];
  }
}

// Whether a colour key can be matched exactly against the delivered samples:
// the key arrives in the delivered form, which for 16-bit files is the high
// byte of each sample, matching pixels whose low bytes differ from the key's.
bool ColourKeyExact(const host::DecodeResult& r) { return r.fileBitDepth != 0 && r.fileBitDepth <= 8; }

}  // namespace

// Settles once what holds for the whole picture, so that Expand only has to follow flags. The
// layout built here fixes the size and sample order of the rows the writers receive.
LineExpander::LineExpander(const host::DecodeResult& r) {
  const SoBitmapHeader& h = r.header;
  PictureLayout& p = layout_;
  p.width = h.width;
  p.height = h.height;
  bits_ = h.bitsPerPixel;
  rgb_ = h.imageType == VW_IMAGE_RGB;
  palette_ = h.imageType == VW_IMAGE_PALETTE;
  paletteAlpha_ = palette_ && h.transparencyFlags == VW_TRANS_PALETTE;
  // A key on a palette image adds no alpha and no note. A key that cannot be matched exactly
  // leaves keyAlpha_ false, so the picture comes out opaque and the note says why.
  if (h.transparencyFlags == VW_TRANS_COLOUR_KEY && !palette_) {
    if (ColourKeyExact(r)) {
      keyAlpha_ = true;
    } else {
      notes_.push_back(
          "the colour key was not applied: the host receives only the high bytes of 16-bit samples and of "
          "their key, which would match pixels the key does not");
    }
  }
  const bool colour = rgb_ || palette_;
  // Alpha has three sources: the palette's transparent entries, a colour key, or an alpha plane
  // handed to Expand with each line.
  alpha_ = paletteAlpha_ || keyAlpha_ ||
           (h.transparencyFlags == VW_TRANS_ALPHA_GREY || h.transparencyFlags == VW_TRANS_ALPHA_RGB);
  // Gives 1 for grey, 2 for grey with alpha, 3 for colour and 4 for colour with alpha. The writers
  // choose their tuple or colour type from this number alone.
  p.channels = (colour ? 3 : 1) + (alpha_ ? 1 : 0);
  // A 1-bit palette image is not bi-level, since its two entries may be any colours.
  p.bilevel = !colour && bits_ == 1;

  // The palette and its transparency as the section delivered them.
  if (!r.palettes.empty()) pal_ = r.palettes.back().rgb;
  // As with the palette, the last one delivered wins.
  if (!r.transparencies.empty()) trans_ = r.transparencies.back().transparent;
  // Whole triples only: 8 bytes make 2 entries, and the 2 bytes left over are never looked up.
  entries_ = pal_.size() / 3;
  if (palette_ && entries_ == 0) notes_.push_back("no palette was delivered: every pixel is black");

  // The colour key arrives in the delivered sample form (2-bit grey widened).
  keyGrey_ = h.transparentValue;
  // Red is in the lowest byte: a key of 0x332211 gives red 0x11, green 0x22 and blue 0x33.
  keyR_ = h.transparentValue & 0xFF;
  keyG_ = (h.transparentValue >> 8) & 0xFF;
  keyB_ = (h.transparentValue >> 16) & 0xFF;
}

// Writes width x channels bytes to `out`, so the caller's row must have been sized from this
// object's layout. `a` may be null; when given, it holds one alpha byte per pixel and takes
// precedence over the colour key. Palette images do not read it.
void LineExpander::Expand(const uint8_t* line, const uint8_t* a, uint8_t* out) {
  const int ch = layout_.channels;
  const uint32_t bits = bits_;
  for (uint32_t x = 0; x < layout_.width; ++x, out += ch) {
    if (rgb_) {
      const uint8_t* px = line + static_cast<size_t>(x) * 3;
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
      if (alpha_)
        out[3] = a ? a[x] : (keyAlpha_ && px[0] == keyR_ && px[1] == keyG_ && px[2] == keyB_) ? 0 : 255;
    } else if (palette_) {
      const uint8_t index = PackedValue(line, x, bits);
      // The index comes from the image data and may exceed the palette. Such pixels turn black and
      // are counted over all lines for Notes.
      if (index < entries_) {
        out[0] = pal_[index * 3];
        out[1] = pal_[index * 3 + 1];
        out[2] = pal_[index * 3 + 2];
      } else {
        out[0] = out[1] = out[2] = 0;
        pastPalette_ += 1;
      }
      // The transparency list may be shorter than the palette; entries past its end are opaque.
      if (alpha_) out[3] = (paletteAlpha_ && index < trans_.size() && trans_[index]) ? 0 : 255;
    } else {
      const uint8_t v = PackedValue(line, x, bits);
      // Widens to the full range: a 1-bit 1 becomes 255, and a 4-bit 8 becomes 8 * 17 = 136, with
      // 15 giving exactly 255.
      out[0] = bits == 1 ? (v ? 255 : 0) : bits == 4 ? static_cast<uint8_t>(v * 17) : v;
      // The key is compared with the sample before it is widened, because keyGrey_ is in the
      // delivered form too.
      if (alpha_) out[1] = a ? a[x] : (keyAlpha_ && v == keyGrey_) ? 0 : 255;
    }
  }
}

// Complete only after the last line was expanded, as the count of bad indexes grows until then.
// With an empty palette that count is left out: the constructor's note already covers every pixel.
std::vector<std::string> LineExpander::Notes() const {
  std::vector<std::string> notes = notes_;
  if (pastPalette_ != 0 && entries_ != 0) {
    notes.push_back(Plural(pastPalette_, "pixel has", "pixels have") + " an index past the palette's " +
                    Plural(entries_, "entry", "entries") + " (shown black)");
  }
  return notes;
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

// Takes the name in either case and with or without one leading dot, so "PNG" and ".png" both
// match. On false *format is left as it was.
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
  // A dot at the very start marks a hidden file, not an extension: ".png" alone names no format.
  if (dot == std::string::npos || dot == 0) return false;
  return FormatFromName(base.substr(dot), format);
}

namespace {

// An empty write succeeds without touching `data`. The stream buffers, so a full disk may show
// only at a later write or when the stream's owner flushes it.
bool WriteAll(FILE* out, const void* data, size_t size, std::string* error) {
  if (size != 0 && std::fwrite(data, 1, size, out) != size) {
    *error = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

const char* PamTupleType(const PictureLayout& p) {
  return p.channels == 1   ? (p.bilevel ? "BLACKANDWHITE" : "GRAYSCALE")
         : p.channels == 2 ? "GRAYSCALE_ALPHA"
         : p.channels == 3 ? "RGB"
                           : "RGB_ALPHA";
}

// Passes the expanded samples through unchanged, except for bi-level pictures without alpha, which
// go out as 0 and 1 with a MAXVAL of 1.
class PamWriter : public PictureWriter {
 public:
  explicit PamWriter(FILE* out) : out_(out) {}
  bool Begin(const PictureLayout& p, std::string* error) override {
    p_ = p;
    bw_ = p.channels == 1 && p.bilevel;
    if (bw_) row_.resize(p.width);
    if (std::fprintf(out_, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", p.width,
                     p.height, p.channels, bw_ ? 1 : 255, PamTupleType(p)) < 0) {
      *error = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool Row(const uint8_t* s, std::string* error) override {
    if (!bw_) return WriteAll(out_, s, p_.rowSamples(), error);
    // The expander gives 0 or 255, but the header promised samples of at most 1. Here 1 is white,
    // the reverse of PBM.
    for (uint32_t x = 0; x < p_.width; ++x) row_[x] = s[x] ? 1 : 0;
    return WriteAll(out_, row_.data(), row_.size(), error);
  }
  bool End(std::string*) override { return true; }

 private:
  FILE* out_;
  PictureLayout p_;
  bool bw_ = false;
  std::vector<uint8_t> row_;
};

// Colour (or grey) samples without alpha, for the PNM formats.
class PnmWriter : public PictureWriter {
 public:
  PnmWriter(Format format, bool dropAlpha, FILE* out) : format_(format), dropAlpha_(dropAlpha), out_(out) {}
  // All refusals come before the header is printed, so a picture the format cannot hold leaves
  // nothing in the stream.
  bool Begin(const PictureLayout& p, std::string* error) override {
    p_ = p;
    colour_ = p.channels >= 3;
    if (p.hasAlpha() && !dropAlpha_) {
      *error =
          std::string("cannot write ") + FormatName(format_) +
          ": the image has transparency, which PNM cannot hold (write .pam or .png, or give --drop-alpha)";
      return false;
    }
    Format f = format_;
    // The general format becomes the narrowest that fits: PPM for colour, PBM for bi-level, PGM
    // for other grey. This must precede the two checks below, which test the concrete format.
    if (f == Format::kPnm) f = colour_ ? Format::kPpm : p.bilevel ? Format::kPbm : Format::kPgm;
    if (f == Format::kPgm && colour_) {
      *error = "cannot write PGM: the image is in colour (write .ppm or .pnm)";
      return false;
    }
    if (f == Format::kPbm && (colour_ || !p.bilevel)) {
      *error = "cannot write PBM: the image is not bi-level (write .pgm, .ppm or .pnm)";
      return false;
    }
    // Row depends on the resolved format and on the buffer sized for it below.
    format_ = f;
    int written;
    if (f == Format::kPbm) {
      // Rows are padded to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes.
      row_.resize((p.width + 7) / 8);
      written = std::fprintf(out_, "P4\n%u %u\n", p.width, p.height);
    } else {
      row_.resize(static_cast<size_t>(p.width) * (f == Format::kPpm ? 3 : 1));
      written = std::fprintf(out_, "%s\n%u %u\n255\n", f == Format::kPpm ? "P6" : "P5", p.width, p.height);
    }
    if (written < 0) {
      *error = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool Row(const uint8_t* s, std::string* error) override {
    // Steps over the alpha sample too when it is being dropped: with 4 channels, three are read
    // and the fourth is skipped.
    const size_t stride = p_.channels;
    if (format_ == Format::kPbm) {
      // The loop only sets bits, so the previous row must be cleared first; this also keeps the
      // padding bits at 0. Pixel 10, if black, sets 0x80 >> 2 = 0x20 in byte 1.
      std::fill(row_.begin(), row_.end(), 0);
      for (uint32_t x = 0; x < p_.width; ++x) {
        if (s[x * stride] == 0) row_[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));  // PBM: 1 is black
      }
      return WriteAll(out_, row_.data(), row_.size(), error);
    }
    const bool ppm = format_ == Format::kPpm;
    uint8_t* d = row_.data();
    for (uint32_t x = 0; x < p_.width; ++x, s += stride) {
      // A grey picture may be asked for as PPM; its one sample is then repeated for red, green and
      // blue.
      if (ppm) {
        *d++ = s[0];
        *d++ = colour_ ? s[1] : s[0];
        *d++ = colour_ ? s[2] : s[0];
      } else {
        *d++ = s[0];
      }
    }
    return WriteAll(out_, row_.data(), row_.size(), error);
  }
  bool End(std::string*) override { return true; }

 private:
  Format format_;
  bool dropAlpha_;
  FILE* out_;
  PictureLayout p_;
  bool colour_ = false;
  std::vector<uint8_t> row_;
};

// Where libpng's bytes go: the vector when `memory` is set, otherwise the file. Neither is owned.
// The message lives here because libpng holds a pointer to it for as long as the write struct
// exists.
struct PngSink {
  FILE* file = nullptr;
  std::vector<uint8_t>* memory = nullptr;
  PngMessage message;
};

// Has no return value to report a failure with: png_error does not come back, but jumps through
// PngKeepError to the setjmp of the PngWriter method that made the call.
void PngWriteData(png_structp png, png_bytep data, size_t size) {
  PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->memory != nullptr) {
    sink->memory->insert(sink->memory->end(), data, data + size);
  } else if (std::fwrite(data, 1, size, sink->file) != size) {
    // A plain array, since the jump runs no destructors. PngKeepError copies the text before it
    // jumps, so the array may vanish with this frame.
    char words[200];
    {
      const std::string why = "write failed: " + ErrnoWords(errno);  // gone before png_error's jump
      std::snprintf(words, sizeof words, "%s", why.c_str());
    }
    png_error(png, words);
  }
}
void PngFlush(png_structp png) {
  PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (sink->file != nullptr) std::fflush(sink->file);
}

// Rows through libpng's row-writing interface. Every function that calls
// libpng sets its own jump point and holds nothing to unwind.
class PngWriter : public PictureWriter {
 public:
  PngWriter(FILE* file, std::vector<uint8_t>* memory) {
    sink_.file = file;
    sink_.memory = memory;
  }
  // Also runs when Begin refused the picture; libpng accepts the null structs then.
  ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

  bool Begin(const PictureLayout& p, std::string* error) override {
    if (p.width == 0 || p.height == 0) {
      *error = "cannot write PNG: the image is empty (" + std::to_string(p.width) + " x " +
               std::to_string(p.height) + ")";
      return false;
    }
    // The && matters: CopyChunks needs the struct that StartPng made. The copied chunks land after
    // the header and before the first row, where PNG wants colour chunks.
    return Step(StartPng(p) && CopyChunks(p), error);
  }
  bool Row(const uint8_t* samples, std::string* error) override { return Step(WriteRow(samples), error); }
  bool End(std::string* error) override { return Step(EndPng(), error); }

 private:
  // Turns a step's result into the caller's error. A failure that left no message, as when libpng
  // could not allocate a struct, is reported as lack of memory.
  bool Step(bool ok, std::string* error) {
    if (!ok) {
      if (sink_.message.empty()) sink_.message.Set("no memory for the PNG writer");
      *error = std::string("cannot write PNG: ") + sink_.message.text;
    }
    return ok;
  }
  bool StartPng(const PictureLayout& p) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink_.message, PngKeepError, PngIgnoreWarning);
    if (png_ == nullptr) return false;
    info_ = png_create_info_struct(png_);
    // From here on an error in any libpng call of this method returns to this line and ends it
    // with false.
    if (info_ == nullptr || setjmp(png_jmpbuf(png_))) return false;
    png_set_write_fn(png_, &sink_, PngWriteData, PngFlush);
    // libpng's own limits (a million pixels each way) are below the host
    // layer's: an image that the host layer accepted is written whatever its size.
    png_set_user_limits(png_, std::max<png_uint_32>(p.width, PNG_USER_WIDTH_MAX),
                        std::max<png_uint_32>(p.height, PNG_USER_HEIGHT_MAX));
    const int type = p.channels == 1   ? PNG_COLOR_TYPE_GRAY
                     : p.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                     : p.channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png_, info_, p.width, p.height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (p.hasPhys) png_set_pHYs(png_, info_, p.physX, p.physY, p.physUnit);
    // Expects one entry per channel in channel order, so at least 3 for colour; the alpha entry is
    // the last.
    if (!p.sbit.empty()) {
      png_color_8 bits{};
      if (p.channels >= 3) {
        bits.red = p.sbit[0];
        bits.green = p.sbit[1];
        bits.blue = p.sbit[2];
      } else {
        bits.gray = p.sbit[0];
      }
      if (p.hasAlpha()) bits.alpha = p.sbit.back();
      png_set_sBIT(png_, info_, &bits);
    }
    png_set_compression_level(png_, 6);
    // Writes the signature, the header and the chunks set above, so whatever goes into info_ has
    // to be set before this.
    png_write_info(png_, info_);
    return true;
  }
  // The chunks of the input kept as they are stored, streamed from the
  // input through a small buffer; the CRC of each is checked again as it is
  // copied, so that a file changed since the scan is not copied wrong.
  bool CopyChunks(const PictureLayout& p) {
    // copyFrom is used only when there is something to copy, and must be set then.
    if (p.copies.empty()) return true;
    FILE* in = p.copyFrom->OpenFile();
    if (in == nullptr) {
      sink_.message.Set("cannot read the input again for its colour chunks");
      return false;
    }
    bool ok = true;
    for (const ChunkEntry& c : p.copies) {
      ok = CopyChunk(in, c);
      if (!ok) break;
    }
    // Reached on failure as well: a libpng error jumps only as far as the Chunk methods, which
    // return false, so the file is closed on every path.
    std::fclose(in);
    return ok;
  }
  bool CopyChunk(FILE* in, const ChunkEntry& c) {
    // The entry's offset is that of the chunk's length field; 4 bytes of length and 4 of type
    // precede the data. A chunk at 33 has its data at 41.
    if (fseeko(in, static_cast<off_t>(c.offset) + 8, SEEK_SET) != 0 || !ChunkStart(c)) return false;
    // PNG's CRC covers the type and the data, but not the length.
    uint32_t crc = static_cast<uint32_t>(crc32(0, c.type, 4));
    uint8_t buffer[16384];
    // A chunk of 40000 bytes is copied as 16384, 16384 and 7232. An empty chunk skips the loop,
    // yet its CRC is still checked.
    for (uint32_t left = c.length; left != 0;) {
      const size_t want = std::min<size_t>(left, sizeof buffer);
      if (std::fread(buffer, 1, want, in) != want) {
        sink_.message.Set("the input ended while its colour chunks were copied");
        return false;
      }
      crc = static_cast<uint32_t>(crc32(crc, buffer, static_cast<uInt>(want)));
      if (!ChunkData(buffer, want)) return false;
      left -= static_cast<uint32_t>(want);
    }
    uint8_t stored[4];
    // By now the data has been written; the output chunk stays without its CRC and Begin fails, so
    // the output has to be discarded.
    if (std::fread(stored, 1, 4, in) != 4 || Be32(stored) != crc) {
      sink_.message.Set("the input changed while its colour chunks were copied");
      return false;
    }
    return ChunkEnd();
  }
  // libpng keeps one jump point per struct, and it is valid only while the function that called
  // setjmp is running. So each of these small methods sets it anew; a jump to one that has
  // returned would be undefined.
  bool ChunkStart(const ChunkEntry& c) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_chunk_start(png_, c.type, c.length);
    return true;
  }
  bool ChunkData(const uint8_t* data, size_t size) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_chunk_data(png_, data, size);
    return true;
  }
  bool ChunkEnd() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_chunk_end(png_);
    return true;
  }
  bool WriteRow(const uint8_t* samples) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, samples);
    return true;
  }
  // libpng raises an error here if no row was ever written.
  bool EndPng() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_end(png_, info_);
    return true;
  }

  PngSink sink_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

// The writers borrow `out` and do not close it. dropAlpha matters only to the PNM formats; PAM and
// PNG keep the alpha.
std::unique_ptr<PictureWriter> MakeWriter(Format format, bool dropAlpha, FILE* out) {
  switch (format) {
    case Format::kPam: return std::make_unique<PamWriter>(out);
    case Format::kPng: return std::make_unique<PngWriter>(out, nullptr);
    default: return std::make_unique<PnmWriter>(format, dropAlpha, out);
  }
}

std::unique_ptr<PictureWriter> MakePngMemoryWriter(std::vector<uint8_t>* png) {
  // The writer only appends, so a reused vector must be emptied for the data to start with the PNG
  // signature.
  png->clear();
  return std::make_unique<PngWriter>(nullptr, png);
}

namespace {

// Box-filters each square of `factor` x `factor` pixels into one and hands
// the smaller picture to another writer; holds one row of sums.
class PreviewWriter : public PictureWriter {
 public:
  // `longest` must not be 0, as Begin divides by it for any picture that is not empty.
  PreviewWriter(std::unique_ptr<PictureWriter> next, uint32_t longest)
      : next_(std::move(next)), longest_(longest) {}
  bool Begin(const PictureLayout& p, std::string* error) override {
    in_ = p;
    const uint32_t side = std::max(p.width, p.height);
    // Rounded up so that the result never exceeds the limit: 1000 x 600 with a limit of 300 gives
    // (1000 + 299) / 300 = 4, hence 250 x 150. Small pictures keep their size.
    factor_ = side <= longest_ ? 1 : (side + longest_ - 1) / longest_;
    out_ = p;
    // Rounded up too, so that leftover pixels get a square of their own: 1001 pixels at factor 4
    // make 251 columns, the last one averaging a single column.
    out_.width = (p.width + factor_ - 1) / factor_;
    out_.height = (p.height + factor_ - 1) / factor_;
    // Averaging black and white gives greys.
    out_.bilevel = false;
    sums_.assign(out_.rowSamples(), 0);
    counts_.assign(out_.width, 0);
    row_.assign(out_.rowSamples(), 0);
    return next_->Begin(out_, error);
  }
  bool Row(const uint8_t* s, std::string* error) override {
    const int ch = in_.channels;
    for (uint32_t x = 0; x < in_.width; ++x) {
      const uint32_t o = x / factor_;
      for (int c = 0; c < ch; ++c)
        sums_[static_cast<size_t>(o) * ch + c] += s[static_cast<size_t>(x) * ch + c];
      // Counted per output column, since the squares at the right and lower edges hold fewer
      // pixels.
      counts_[o] += 1;
    }
    rows_ += 1;
    // The last band may be short: 10 rows at factor 4 flush after rows 4, 8 and 10, matching the 3
    // rows announced in Begin. It relies on receiving exactly the announced height.
    if (rows_ % factor_ == 0 || rows_ == in_.height) return Flush(error);
    return true;
  }
  bool End(std::string* error) override { return next_->End(error); }

 private:
  bool Flush(std::string* error) {
    const int ch = in_.channels;
    for (uint32_t o = 0; o < out_.width; ++o) {
      for (int c = 0; c < ch; ++c) {
        const size_t i = static_cast<size_t>(o) * ch + c;
        // Adding half the count rounds to nearest: a sum of 1000 over 16 pixels is 62.5 and gives
        // 1008 / 16 = 63.
        row_[i] = static_cast<uint8_t>((sums_[i] + counts_[o] / 2) / std::max<uint64_t>(counts_[o], 1));
      }
    }
    // The next band starts from zero; sums carried over would brighten it.
    std::fill(sums_.begin(), sums_.end(), 0);
    std::fill(counts_.begin(), counts_.end(), 0);
    return next_->Row(row_.data(), error);
  }
  std::unique_ptr<PictureWriter> next_;
  uint32_t longest_;
  uint32_t factor_ = 1;
  PictureLayout in_, out_;
  std::vector<uint64_t> sums_, counts_;
  std::vector<uint8_t> row_;
  uint32_t rows_ = 0;
};

}  // namespace

std::unique_ptr<PictureWriter> MakePngPreviewWriter(std::vector<uint8_t>* png, uint32_t longest) {
  return std::make_unique<PreviewWriter>(MakePngMemoryWriter(png), longest);
}

// ---------------------------------------------------------------------------
// Lines to a writer as they arrive.

bool PictureSink::Begin(const host::DecodeResult& r) {
  expander_ = std::make_unique<LineExpander>(r);
  // A copy: the resolution and colour chunks added below are for the writer, while the expander
  // keeps its own layout.
  layout_ = expander_->layout();
  if (file_ != nullptr && file_->hasPhys) {
    layout_.hasPhys = true;
    layout_.physX = file_->physX;
    layout_.physY = file_->physY;
    layout_.physUnit = file_->physUnit;
  }
  if (file_ != nullptr && keepColourFrom_ != nullptr)
    KeepColour(*file_, *keepColourFrom_, &layout_, &colourNotes_);
  row_.assign(layout_.rowSamples(), 0);
  std::unique_ptr<PictureWriter> writer = open_(&error_);
  if (writer == nullptr || !writer->Begin(layout_, &error_)) {
    failed_ = true;
    return false;
  }
  // Set only once the header is written, so a writer_ that is not null tells Finish that rows may
  // follow.
  writer_ = std::move(writer);
  return true;
}

bool PictureSink::Line(const host::DecodeResult& /*r*/, uint64_t index, const uint8_t* pixels,
                       const uint8_t* alpha) {
  if (failed_ || index != next_ || index >= expander_->layout().height) return !failed_;
  expander_->Expand(pixels, alpha, row_.data());
  if (!writer_->Row(row_.data(), &error_)) {
    failed_ = true;
    return false;
  }
  next_ += 1;
  return true;
}

bool PictureSink::Finish() {
  if (failed_ || writer_ == nullptr) return false;
  // The lines that never arrived: all 0, black (and transparent with alpha).
  std::fill(row_.begin(), row_.end(), 0);
  // The header has already announced the full height, so the rows must add up to it: with 60 of
  // 100 lines received, 40 empty ones follow.
  for (; next_ < expander_->layout().height; ++next_) {
    if (!writer_->Row(row_.data(), &error_)) return false;
  }
  return writer_->End(&error_);
}

}  // namespace vspng::tool
