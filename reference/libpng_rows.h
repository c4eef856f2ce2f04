// libpng_rows.h - a PNG file's rows as libpng decodes them, one at a time,
// and what libpng keeps of its chunks: the reading side of every comparison
// with libpng (the tests' reference decode, the tool's check --reference,
// the tool tests' RGBA decode). The memory follows the image's width: one
// row at a time, except an interlaced image, which libpng de-interlaces only
// whole.
#ifndef VSPNG_REFERENCE_LIBPNG_ROWS_H
#define VSPNG_REFERENCE_LIBPNG_ROWS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vspng::reference {

// Where the reader takes a file's bytes from.
class PngInput {
 public:
  virtual ~PngInput() = default;
  // Copies the file's next `size` bytes to `out`; false when it has fewer left.
  virtual bool Read(uint8_t* out, size_t size) = 0;
};

// A file held in memory (not copied: it must outlive the reader).
class MemoryPngInput : public PngInput {
 public:
  MemoryPngInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(uint8_t* out, size_t size) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The form of the rows libpng hands out.
enum class RowForm {
  // As PNG lays them out (de-interlaced): no gamma, no expansion, tRNS not
  // applied.
  kStored,
  // 8-bit RGBA: palette entries and 1-, 2- and 4-bit grey expanded, 16-bit
  // samples to their high byte, grey to RGB, alpha 255 where the image has
  // none; tRNS becomes alpha for a palette image and, with colourKeyAlpha,
  // for a grey or RGB image of up to 8 bits.
  kRgba8,
};

struct PngReadSettings {
  RowForm form = RowForm::kStored;
  // kRgba8: a grey or RGB image's colour key (of 1 to 8 bits) becomes alpha.
  bool colourKeyAlpha = true;
  // The signature: passed over unchecked (as the filter does), or a file
  // whose first 8 bytes are not PNG's signature is rejected.
  bool checkSignature = false;
  // CRC errors ignored and the data used (as the filter does); else libpng's
  // own handling (an error in a critical chunk, an ancillary one dropped).
  bool ignoreCrc = true;
  // libpng's benign errors and application errors as warnings
  // (png_set_benign_errors); else its defaults.
  bool benignErrorsAsWarnings = false;
  // Width and height up to PNG's own bound (2^31 - 1); else libpng's default
  // limits (a million pixels each way).
  bool largeLimits = true;
  // libpng's warnings kept for warnings(); else dropped, so that nothing
  // grows with the file.
  bool keepWarnings = false;
};

// IHDR as stored.
struct PngIhdr {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;
  uint8_t interlace = 0;
};

// The colour chunks as libpng keeps them (png_get_gAMA_fixed,
// png_get_cHRM_fixed, png_get_sRGB, png_get_iCCP, png_get_sBIT).
struct PngColourChunks {
  bool hasGama = false;
  int32_t gama = 0;
  bool hasChrm = false;
  std::array<int32_t, 8> chrm{};  // white x, y, red x, y, green x, y, blue x, y (x 100000)
  bool hasSrgb = false;
  int srgbIntent = 0;
  bool hasIccp = false;
  std::string iccName;
  std::vector<uint8_t> iccProfile;
  bool hasSbit = false;
  std::array<uint8_t, 5> sbit{};  // red, green, blue, grey, alpha
};

// What libpng keeps of the chunks it read (those before the image data).
struct PngChunks {
  bool hasIhdr = false;
  PngIhdr ihdr;
  bool hasPalette = false;
  std::vector<uint8_t> palette;  // R, G, B per entry
  bool hasTrns = false;
  std::vector<uint8_t> transAlpha;  // a palette image's: one per entry the chunk has
  bool hasTransColour = false;      // libpng's colour key (set for a palette image too)
  uint16_t transGrey = 0, transRed = 0, transGreen = 0, transBlue = 0;
  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;
  int physUnit = 0;
  PngColourChunks colour;
};

// One libpng read of a file: Start, then NextRow until it gives null.
class PngRowReader {
 public:
  // `input` must outlive the reader.
  PngRowReader(PngInput& input, const PngReadSettings& settings);
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  // Reads the chunks before the image data and sets up the rows' form; an
  // interlaced image's rows are all read here. False when libpng failed.
  bool Start();
  // After Start: IHDR, and the bytes of a row in the chosen form.
  const PngIhdr& ihdr() const;
  size_t rowBytes() const;
  // The next row (rowBytes() bytes, valid until the next call), top to
  // bottom; null after the last one or when libpng failed.
  const uint8_t* NextRow();

  // libpng gave up (or could not start for want of memory); error() says why.
  bool failed() const;
  std::string error() const;
  const std::vector<std::string>& warnings() const;

  // What libpng kept of the chunks, also after a failure.
  PngChunks Chunks() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace vspng::reference

#endif  // VSPNG_REFERENCE_LIBPNG_ROWS_H
