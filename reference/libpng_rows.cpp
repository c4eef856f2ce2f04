// A PNG file's rows and chunks as libpng reads them.
#include "libpng_rows.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vspng::reference {

bool MemoryPngInput::Read(uint8_t* out, size_t size) {
  if (size > size_ - pos_) return false;
  std::memcpy(out, data_ + pos_, size);
  pos_ += size;
  return true;
}

// Everything a read keeps, reached from libpng's callbacks through the io and
// error pointers, so that nothing depends on locals across setjmp / longjmp.
struct PngRowReader::State {
  PngInput& input;
  PngReadSettings settings;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool started = false;
  bool failed = false;
  char error[256] = {0};  // plain data: the longjmp out of libpng leaves nothing to unwind
  std::vector<std::string> warnings;
  PngIhdr ihdr;
  size_t rowBytes = 0;
  uint32_t rowsGiven = 0;
  std::vector<uint8_t> row;            // one row (not interlaced)
  std::vector<uint8_t> whole;          // every row (interlaced)
  std::vector<png_bytep> rowPointers;  // into `whole`

  State(PngInput& in, const PngReadSettings& s) : input(in), settings(s) {}
  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

namespace {

using State = PngRowReader::State;

void OnError(png_structp png, png_const_charp message) {
  auto* s = static_cast<State*>(png_get_error_ptr(png));
  std::snprintf(s->error, sizeof s->error, "%s", message != nullptr ? message : "libpng error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp png, png_const_charp message) {
  auto* s = static_cast<State*>(png_get_error_ptr(png));
  if (s->settings.keepWarnings) s->warnings.emplace_back(message != nullptr ? message : "libpng warning");
}

void ReadInput(png_structp png, png_bytep out, size_t size) {
  auto* s = static_cast<State*>(png_get_io_ptr(png));
  if (!s->input.Read(out, size)) png_error(png, "the file ends early");
}

// Runs `step` with libpng's jump point set: false when libpng raised an
// error in it (the error callback kept the message). The one place that
// sets a jump point: `step` must hold nothing that needs unwinding, since
// libpng's longjmp passes over it.
template <typename Step>
bool Guarded(png_structp png, const Step& step) {
  if (setjmp(png_jmpbuf(png))) return false;
  step();
  return true;
}

// IHDR as libpng keeps it; false when it read none. libpng's getter checks
// what it hands out (it raises an error for an IHDR it rejected).
bool GetIhdr(png_structp png, png_infop info, PngIhdr* ihdr) {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
  if (png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr, nullptr) == 0) {
    return false;
  }
  ihdr->width = width;
  ihdr->height = height;
  ihdr->bitDepth = static_cast<uint8_t>(bitDepth);
  ihdr->colourType = static_cast<uint8_t>(colourType);
  ihdr->interlace = static_cast<uint8_t>(interlace);
  return true;
}

// The transforms of RowForm::kRgba8.
void SetRgba8(png_structp png, png_infop info, bool colourKeyAlpha) {
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) &&
      (type == PNG_COLOR_TYPE_PALETTE || (colourKeyAlpha && depth <= 8))) {
    png_set_tRNS_to_alpha(png);
  }
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
}

// The chunks before the image data, the rows' form and, for an interlaced
// image, every row.
void StartRead(State& s) {
  const PngReadSettings& settings = s.settings;
  png_set_read_fn(s.png, &s, ReadInput);
  uint8_t signature[8];
  if (!s.input.Read(signature, sizeof signature)) png_error(s.png, "the file is shorter than a signature");
  if (settings.checkSignature && png_sig_cmp(signature, 0, sizeof signature) != 0) {
    png_error(s.png, "not a PNG signature");
  }
  png_set_sig_bytes(s.png, sizeof signature);
  if (settings.ignoreCrc) png_set_crc_action(s.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  if (settings.benignErrorsAsWarnings) png_set_benign_errors(s.png, 1);
  if (settings.largeLimits) png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff);
  png_read_info(s.png, s.info);
  GetIhdr(s.png, s.info, &s.ihdr);
  if (settings.form == RowForm::kRgba8) SetRgba8(s.png, s.info, settings.colourKeyAlpha);
  png_set_interlace_handling(s.png);  // nothing for an image that is not interlaced
  png_read_update_info(s.png, s.info);
  s.rowBytes = png_get_rowbytes(s.png, s.info);
  if (s.ihdr.interlace == PNG_INTERLACE_NONE) {
    s.row.assign(s.rowBytes, 0);
    return;
  }
  const uint64_t total = static_cast<uint64_t>(s.rowBytes) * s.ihdr.height;
  if (total > (4ull << 30)) png_error(s.png, "the image is too large for the reference decode");
  s.whole.resize(static_cast<size_t>(total));
  s.rowPointers.resize(s.ihdr.height);
  for (uint32_t y = 0; y < s.ihdr.height; ++y) s.rowPointers[y] = s.whole.data() + size_t{y} * s.rowBytes;
  png_read_image(s.png, s.rowPointers.data());
}

void ReadChunks(png_structp png, png_infop info, PngChunks& c) {
  if (!GetIhdr(png, info, &c.ihdr)) return;
  c.hasIhdr = true;
  png_colorp palette = nullptr;
  int paletteCount = 0;
  if (png_get_PLTE(png, info, &palette, &paletteCount) != 0) {
    c.hasPalette = true;
    for (int i = 0; i < paletteCount; ++i) {
      c.palette.push_back(palette[i].red);
      c.palette.push_back(palette[i].green);
      c.palette.push_back(palette[i].blue);
    }
  }
  png_bytep transAlpha = nullptr;
  int transCount = 0;
  png_color_16p transColour = nullptr;
  if (png_get_tRNS(png, info, &transAlpha, &transCount, &transColour) != 0) {
    c.hasTrns = true;
    if (transAlpha != nullptr && transCount > 0) c.transAlpha.assign(transAlpha, transAlpha + transCount);
    if (transColour != nullptr) {
      c.hasTransColour = true;
      c.transGrey = transColour->gray;
      c.transRed = transColour->red;
      c.transGreen = transColour->green;
      c.transBlue = transColour->blue;
    }
  }
  png_uint_32 resX = 0, resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0) {
    c.hasPhys = true;
    c.physX = resX;
    c.physY = resY;
    c.physUnit = unit;
  }
}

void ReadColour(png_structp png, png_infop info, PngColourChunks& c) {
  png_fixed_point gama = 0;
  if (png_get_gAMA_fixed(png, info, &gama) != 0) {
    c.hasGama = true;
    c.gama = gama;
  }
  png_fixed_point w[8] = {};
  if (png_get_cHRM_fixed(png, info, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]) != 0) {
    c.hasChrm = true;
    std::copy(w, w + 8, c.chrm.begin());
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0) {
    c.hasSrgb = true;
    c.srgbIntent = intent;
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileSize = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileSize) != 0) {
    c.hasIccp = true;
    c.iccName = name != nullptr ? name : "";
    c.iccProfile.assign(profile, profile + profileSize);
  }
  png_color_8p bits = nullptr;
  if (png_get_sBIT(png, info, &bits) != 0 && bits != nullptr) {
    c.hasSbit = true;
    c.sbit = {bits->red, bits->green, bits->blue, bits->gray, bits->alpha};
  }
}

}  // namespace

PngRowReader::PngRowReader(PngInput& input, const PngReadSettings& settings)
    : s_(std::make_unique<State>(input, settings)) {
  State& s = *s_;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, OnError, OnWarning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
}

PngRowReader::~PngRowReader() = default;

bool PngRowReader::Start() {
  State& s = *s_;
  if (s.png == nullptr || s.info == nullptr) {
    std::snprintf(s.error, sizeof s.error, "no memory for libpng");
    s.failed = true;
    return false;
  }
  s.started = Guarded(s.png, [&s] { StartRead(s); });
  s.failed = !s.started;
  return s.started;
}

const PngIhdr& PngRowReader::ihdr() const { return s_->ihdr; }
size_t PngRowReader::rowBytes() const { return s_->rowBytes; }

const uint8_t* PngRowReader::NextRow() {
  State& s = *s_;
  if (!s.started || s.failed || s.rowsGiven >= s.ihdr.height) return nullptr;
  const uint8_t* row = nullptr;
  if (s.ihdr.interlace != PNG_INTERLACE_NONE) {
    row = s.whole.data() + static_cast<size_t>(s.rowsGiven) * s.rowBytes;
  } else if (Guarded(s.png, [&s] { png_read_row(s.png, s.row.data(), nullptr); })) {
    row = s.row.data();
  } else {
    s.failed = true;
    return nullptr;
  }
  s.rowsGiven += 1;
  return row;
}

bool PngRowReader::failed() const { return s_->failed; }
std::string PngRowReader::error() const { return s_->error; }
const std::vector<std::string>& PngRowReader::warnings() const { return s_->warnings; }

PngChunks PngRowReader::Chunks() const {
  State& s = *s_;
  PngChunks c;
  if (s.png == nullptr || s.info == nullptr) return c;
  // Each part under its own jump point: the colour chunks are read also when
  // libpng's getter rejects the IHDR. error() keeps saying why the read
  // failed, whatever a getter raises.
  char error[sizeof s.error];
  std::memcpy(error, s.error, sizeof error);
  Guarded(s.png, [&] { ReadChunks(s.png, s.info, c); });
  Guarded(s.png, [&] { ReadColour(s.png, s.info, c.colour); });
  std::memcpy(s.error, error, sizeof error);
  return c;
}

}  // namespace vspng::reference
