// png_writer.cpp - PNG files built in memory for the tests.
#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "delivered_form.h"

namespace vspng::test {

namespace {

// Dividing the maximum by a finds an overflow before it happens. The test a != 0 comes first
// because it guards that division; a zero factor gives 0.
size_t CheckedMul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) {
    throw std::overflow_error("png writer: size overflow");
  }
  return a * b;
}

size_t CheckedAdd(size_t a, size_t b) {
  // The maximum minus a cannot wrap, whereas testing a + b afterwards would look at an already
  // wrapped sum.
  if (b > std::numeric_limits<size_t>::max() - a) throw std::overflow_error("png writer: size overflow");
  return a + b;
}

// A small deterministic generator (xorshift32), so that fixtures are the same
// on every run and every machine.
struct Rng {
  uint32_t state;
  explicit Rng(uint32_t seed) : state(seed * 2654435761u + 0x9E3779B9u) {
    // Zero is a fixed point of the xorshift steps: from it Next() would return 0 forever. The
    // scrambling above maps exactly one seed to 0, and that seed starts from 1 instead.
    if (state == 0) state = 1;
  }
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Picks the neighbour nearest to a + b - c, with ties going to a, then b, then c; a decoder must
// break ties the same way. Example: a=14, b=2, c=10 give p=6 and distances 8, 4, 4, so b is
// returned.
uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Writes filter type `type` and the filtered bytes of `row` (n bytes) to `out`;
// `prev` is the raw previous row of the pass or null for the first row;
// bpp the filter's byte distance.
void FilterRow(uint8_t type, const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, Bytes& out) {
  out.push_back(type);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = row[i];
    // The neighbours come from the raw rows, not from `out`, because a decoder predicts from bytes
    // it has already restored. Those left of the first pixel or above the first row count as 0.
    const uint8_t a = i >= bpp ? row[i - bpp] : 0;
    const uint8_t b = prev != nullptr ? prev[i] : 0;
    const uint8_t c = (prev != nullptr && i >= bpp) ? prev[i - bpp] : 0;
    uint8_t v = x;
    switch (type) {
      case 0: v = x; break;
      case 1: v = static_cast<uint8_t>(x - a); break;
      case 2: v = static_cast<uint8_t>(x - b); break;
      // The sum needs nine bits, hence int: a=200, b=100 average to 150, while an 8-bit sum would
      // wrap to 44 and give 22. The difference then wraps modulo 256, so x=10 is stored as 116.
      case 3: v = static_cast<uint8_t>(x - ((int{a} + int{b}) >> 1)); break;
      case 4: v = static_cast<uint8_t>(x - Paeth(a, b, c)); break;
      default: v = x; break;  // not a PNG filter: the row is stored as it is
    }
    out.push_back(v);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Layout helpers.

uint32_t PngChannels(uint8_t colourType) { return reference::Channels(colourType); }

bool PngLayoutDefined(uint8_t colourType, uint8_t bitDepth) {
  return reference::LayoutDefined(colourType, bitDepth);
}

uint32_t PngPixelBits(uint8_t colourType, uint8_t bitDepth) {
  // The 0 carries on to the callers: PngRowBytes then returns 0, and FilterImage takes it as the
  // sign to throw.
  if (!PngLayoutDefined(colourType, bitDepth)) return 0;
  return PngChannels(colourType) * bitDepth;
}

size_t PngRowBytes(uint32_t width, uint8_t colourType, uint8_t bitDepth) {
  const size_t bits = CheckedMul(width, PngPixelBits(colourType, bitDepth));
  // Rounds up to whole bytes: 5 pixels of 2 bits are 10 bits, so 2 bytes. Adding the remainder
  // separately avoids the wrap that bits + 7 could cause near the maximum.
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// In transmission order, each entry as xStart, yStart, xStep, yStep. FilterImage emits the passes
// by index, so the order of the entries fixes the order of the data; together they visit every
// pixel once.
const std::array<Adam7Pass, 7> kAdam7Passes = {{
    {0, 0, 8, 8},
    {4, 0, 8, 8},
    {0, 4, 4, 8},
    {2, 0, 4, 4},
    {0, 2, 2, 4},
    {1, 0, 2, 2},
    {0, 1, 1, 2},
}};

uint32_t Adam7PassWidth(int pass, uint32_t width) {
  // at() throws std::out_of_range for a pass outside 0 to 6; a negative one converts to a huge
  // index.
  const Adam7Pass& p = kAdam7Passes.at(pass);
  // Without this return the unsigned subtraction below would wrap. For pass 1, width 4 gives 0
  // columns, and width 5 gives (5 - 4 + 7) / 8 = 1.
  if (width <= p.xStart) return 0;
  return (width - p.xStart + p.xStep - 1) / p.xStep;
}

// Counts rows as Adam7PassWidth counts columns. Either count can be 0 while the other is not: an
// image 4 rows high has none in pass 2, which starts at row 4, so callers must check both.
uint32_t Adam7PassHeight(int pass, uint32_t height) {
  const Adam7Pass& p = kAdam7Passes.at(pass);
  if (height <= p.yStart) return 0;
  return (height - p.yStart + p.yStep - 1) / p.yStep;
}

// ---------------------------------------------------------------------------
// Raw images.

uint64_t RawImage::pixel(uint32_t x, uint32_t y) const {
  const uint32_t bits = PngPixelBits(colourType, bitDepth);
  const uint8_t* r = row(y);
  // Pixels of 1, 2 or 4 bits never straddle a byte, so one byte is enough. With 2 bits, x=5 starts
  // at bit 10: byte 1, shift 8 - 2 - 2 = 4. Neither x nor y is checked against the image size.
  if (bits < 8) {
    const size_t bit = size_t{x} * bits;
    const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
    return (r[bit / 8] >> shift) & ((1u << bits) - 1);
  }
  const size_t bytes = bits / 8;
  uint64_t v = 0;
  // The first stored byte ends up most significant. Four 16-bit channels fill the 64 bits exactly.
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | r[size_t{x} * bytes + i];
  return v;
}

void RawImage::setPixel(uint32_t x, uint32_t y, uint64_t value) {
  const uint32_t bits = PngPixelBits(colourType, bitDepth);
  uint8_t* r = row(y);
  if (bits < 8) {
    const size_t bit = size_t{x} * bits;
    const unsigned shift = 8 - bits - static_cast<unsigned>(bit % 8);
    // The mask limits the write to this pixel: its neighbours in the byte keep their bits and
    // surplus high bits of `value` are dropped. For 2 bits and x=5 it is 0x30.
    const unsigned mask = ((1u << bits) - 1) << shift;
    uint8_t& b = r[bit / 8];
    b = static_cast<uint8_t>((b & ~mask) | ((static_cast<unsigned>(value) << shift) & mask));
    return;
  }
  const size_t bytes = bits / 8;
  for (size_t i = 0; i < bytes; ++i) {
    // Fills the pixel from its last byte backwards, low byte of `value` first. This is the exact
    // inverse of pixel(), which lets FilterImage move pixels between images without knowing their
    // channels.
    r[size_t{x} * bytes + bytes - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

RawImage BlankImage(uint32_t width, uint32_t height, uint8_t colourType, uint8_t bitDepth) {
  // Must come before the size is computed: an undefined pair has 0 bits per pixel and would
  // quietly give an image without data.
  if (!PngLayoutDefined(colourType, bitDepth)) {
    throw std::invalid_argument("png writer: colour type / bit depth not defined by PNG");
  }
  RawImage image;
  image.width = width;
  image.height = height;
  image.colourType = colourType;
  image.bitDepth = bitDepth;
  image.rowBytes = PngRowBytes(width, colourType, bitDepth);
  // The zero fill also covers the pad bits, on which FilterImage relies for its pass images.
  image.data.assign(CheckedMul(image.rowBytes, height), 0);
  return image;
}

RawImage RandomImage(uint32_t width, uint32_t height, uint8_t colourType, uint8_t bitDepth, uint32_t seed,
                     uint32_t paletteEntries) {
  RawImage image = BlankImage(width, height, colourType, bitDepth);
  Rng rng(seed);
  // Fills whole bytes, pad bits included, taking the top byte of each generator step.
  for (uint8_t& b : image.data) b = static_cast<uint8_t>(rng.Next() >> 24);
  // Draws the indices again from the same generator. setPixel touches only the pixel's own bits,
  // so the pad bits keep their random values from the first fill.
  if (colourType == 3 && paletteEntries != 0) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) image.setPixel(x, y, rng.Next() % paletteEntries);
    }
  }
  return image;
}

void ClearPadBits(RawImage& image) {
  const size_t bits = CheckedMul(image.width, PngPixelBits(image.colourType, image.bitDepth));
  const unsigned used = static_cast<unsigned>(bits % 8);
  // With used == 0 the last byte is all pixels, and the mask below would come out as 0 and erase
  // it. An image of width 0 has no last byte to mask.
  if (used == 0 || image.rowBytes == 0) return;
  // Pixels are packed from the top bit down, so the upper `used` bits stay: 5 pixels of 2 bits
  // leave 2 used bits in the last byte and the mask 0xC0.
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - used));
  for (uint32_t y = 0; y < image.height; ++y) image.row(y)[image.rowBytes - 1] &= mask;
}

// ---------------------------------------------------------------------------
// Chunks.

const std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void PutBe32(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutBe16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The type's length is not checked here; a type that is not four bytes long makes RawChunk throw
// when the chunk is encoded.
Chunk MakeChunk(const std::string& type, Bytes data) {
  Chunk c;
  c.type = type;
  c.data = std::move(data);
  return c;
}

// Three bytes per entry, in the order given. The number of entries is not limited, so an empty or
// oversized palette can be written.
Chunk PlteChunk(const std::vector<std::array<uint8_t, 3>>& entries) {
  Bytes data;
  for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
  return MakeChunk("PLTE", std::move(data));
}

Chunk TrnsChunk(Bytes data) { return MakeChunk("tRNS", std::move(data)); }

// The sample takes two bytes whatever the image's bit depth, as PNG stores it.
Chunk TrnsGreyChunk(uint16_t grey) {
  Bytes data;
  PutBe16(data, grey);
  return TrnsChunk(std::move(data));
}

Chunk TrnsRgbChunk(uint16_t red, uint16_t green, uint16_t blue) {
  Bytes data;
  PutBe16(data, red);
  PutBe16(data, green);
  PutBe16(data, blue);
  return TrnsChunk(std::move(data));
}

// The value is stored unchanged: a gamma of 1/2.2 is passed as 45455.
Chunk GamaChunk(uint32_t gammaTimes100000) {
  Bytes data;
  PutBe32(data, gammaTimes100000);
  return MakeChunk("gAMA", std::move(data));
}

Chunk PhysChunk(uint32_t x, uint32_t y, uint8_t unit) {
  Bytes data;
  PutBe32(data, x);
  PutBe32(data, y);
  data.push_back(unit);
  return MakeChunk("pHYs", std::move(data));
}

Chunk TextChunk(const std::string& keyword, const std::string& text) {
  Bytes data(keyword.begin(), keyword.end());
  // The zero byte ends the keyword. The text has no terminator of its own and runs to the end of
  // the chunk.
  data.push_back(0);
  data.insert(data.end(), text.begin(), text.end());
  return MakeChunk("tEXt", std::move(data));
}

Chunk ZtxtChunk(const std::string& keyword, const std::string& text) {
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.push_back(0);  // compression method 0: zlib
  const Bytes z = ZlibCompress(Bytes(text.begin(), text.end()));
  data.insert(data.end(), z.begin(), z.end());
  return MakeChunk("zTXt", std::move(data));
}

Chunk ItxtChunk(const std::string& keyword, const std::string& language, const std::string& translated,
                const std::string& text, bool compressed) {
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.push_back(compressed ? 1 : 0);
  // The compression method byte is present even when the flag before it says the text is not
  // compressed.
  data.push_back(0);
  data.insert(data.end(), language.begin(), language.end());
  // Language and translated keyword each need their terminator even when empty; otherwise a reader
  // would take the start of the text for them.
  data.push_back(0);
  data.insert(data.end(), translated.begin(), translated.end());
  data.push_back(0);
  const Bytes body =
      compressed ? ZlibCompress(Bytes(text.begin(), text.end())) : Bytes(text.begin(), text.end());
  data.insert(data.end(), body.begin(), body.end());
  return MakeChunk("iTXt", std::move(data));
}

Chunk IccpChunk(const std::string& name, const Bytes& profile) {
  Bytes data(name.begin(), name.end());
  data.push_back(0);
  data.push_back(0);
  const Bytes z = ZlibCompress(profile);
  data.insert(data.end(), z.begin(), z.end());
  return MakeChunk("iCCP", std::move(data));
}

Bytes IccProfile(const std::string& colourSpace, size_t extra) {
  if (colourSpace.size() != 4) throw std::invalid_argument("png writer: an ICC colour space has four bytes");
  Bytes p;
  // This must equal the final length, which the loop at the end fills up to: 128 header bytes, 4
  // for the tag count, then `extra`. The default 256 gives 388.
  PutBe32(p, static_cast<uint32_t>(132 + extra));  // profile size
  PutBe32(p, 0);                                   // preferred CMM
  PutBe32(p, 0x02100000);                          // version 2.1
  p.insert(p.end(), {'m', 'n', 't', 'r'});         // display device
  p.insert(p.end(), colourSpace.begin(), colourSpace.end());
  p.insert(p.end(), {'X', 'Y', 'Z', ' '});  // profile connection space
  // The header has fixed offsets, and each resize pads with zeros up to the next one: the
  // signature has to start at byte 36, the rendering intent at 64 and the tag count at 128. A
  // field added or dropped before a resize shifts those up to it.
  p.resize(36, 0);                          // date and time
  p.insert(p.end(), {'a', 'c', 's', 'p'});
  p.resize(64, 0);     // platform, flags, device, attributes
  PutBe32(p, 0);       // rendering intent: perceptual
  // Fixed point with 16 fraction bits: 0xF6D6 / 65536 is about 0.9642, 0x10000 is 1.0 and 0xD32D /
  // 65536 about 0.8249.
  PutBe32(p, 0xF6D6);  // the D50 illuminant, s15Fixed16
  PutBe32(p, 0x10000);
  PutBe32(p, 0xD32D);
  p.resize(128, 0);  // creator, profile ID, reserved
  PutBe32(p, 0);     // no tags
  // Filler that does not compress: libpng refuses an iCCP whose compressed
  // profile is only a few dozen bytes long ("too short").
  uint32_t state = 0x1CC;
  while (p.size() < 132 + extra) {
    state = state * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    // The start state is fixed, so equal arguments give equal profiles.
    p.push_back(static_cast<uint8_t>(state >> 24));
  }
  return p;
}

Bytes RawChunk(uint32_t lengthField, const std::string& type, const Bytes& data,
               std::optional<uint32_t> crc) {
  if (type.size() != 4) throw std::invalid_argument("png writer: a chunk type has four bytes");
  Bytes out;
  // 12 is the overhead of a chunk: four bytes each for length, type and CRC.
  out.reserve(CheckedAdd(data.size(), 12));
  // Written as given and never compared with data.size(), so a chunk can claim more or less than
  // it holds.
  PutBe32(out, lengthField);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  if (!crc) {
    uint32_t c = Crc32(reinterpret_cast<const uint8_t*>(type.data()), 4);
    // Continuing from the type's CRC gives the same result as one run over type and data joined.
    // The length field is not covered by it.
    c = Crc32(data.data(), data.size(), c);
    crc = c;
  }
  PutBe32(out, *crc);
  return out;
}

Bytes EncodeChunk(const Chunk& chunk) {
  // PNG limits a chunk length to 2^31 - 1; the check also keeps the cast below from losing bits.
  if (chunk.data.size() > 0x7FFFFFFFu) throw std::invalid_argument("png writer: chunk too long");
  Bytes out = RawChunk(static_cast<uint32_t>(chunk.data.size()), chunk.type, chunk.data);
  if (chunk.badCrc) {
    // The CRC is the last four bytes, and RawChunk returns at least 12, so the start index cannot
    // wrap.
    for (size_t i = out.size() - 4; i < out.size(); ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
  return out;
}

Bytes AssemblePng(const std::vector<Bytes>& pieces, const std::array<uint8_t, 8>& signature) {
  Bytes out(signature.begin(), signature.end());
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Bytes AssemblePng(const std::vector<Bytes>& pieces) { return AssemblePng(pieces, kPngSignature); }

Bytes SignatureBytes() { return Bytes(kPngSignature.begin(), kPngSignature.end()); }

Bytes ChunkBytes(const std::string& type, const Bytes& data, bool badCrc) {
  // Aggregate initialisation: the order type, data, badCrc must follow the order of Chunk's
  // fields.
  return EncodeChunk(Chunk{type, data, badCrc});
}

// The bit depth comes before the colour type, as in the IHDR data, whereas BlankImage and
// RandomImage take the colour type first. Both are uint8_t, so the compiler does not notice a
// swap.
Bytes IhdrChunk(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, uint8_t interlace) {
  return ChunkBytes("IHDR", IhdrData(width, height, bitDepth, colourType, 0, 0, interlace));
}

Bytes IendChunk() { return ChunkBytes("IEND", {}); }

Bytes Concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// No value is checked, so pairs of colour type and bit depth that BlankImage refuses can be
// written here. The order of the pushes is the layout of the chunk.
Bytes IhdrData(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colourType, uint8_t compression,
               uint8_t filterMethod, uint8_t interlace) {
  Bytes d;
  PutBe32(d, width);
  PutBe32(d, height);
  d.push_back(bitDepth);
  d.push_back(colourType);
  d.push_back(compression);
  d.push_back(filterMethod);
  d.push_back(interlace);
  return d;
}

std::vector<ChunkInfo> ListChunks(const Bytes& png) {
  std::vector<ChunkInfo> chunks;
  // Steps over the signature without looking at it. CRCs are not verified either, and IEND does
  // not end the walk.
  size_t pos = 8;
  // The first test keeps the subtraction from wrapping for input shorter than 8 bytes; 12 is the
  // size of a chunk without data.
  while (pos <= png.size() && png.size() - pos >= 12) {
    ChunkInfo c;
    c.offset = pos;
    c.length = (uint32_t{png[pos]} << 24) | (uint32_t{png[pos + 1]} << 16) | (uint32_t{png[pos + 2]} << 8) |
               png[pos + 3];
    c.type.assign(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
    // Compares by subtraction, since adding 12 to a length near 2^32 could wrap where size_t has
    // 32 bits. A chunk that does not fit is left out of the list.
    if (png.size() - pos - 12 < c.length) break;
    chunks.push_back(c);
    pos += size_t{c.length} + 12;
  }
  return chunks;
}

// ---------------------------------------------------------------------------
// Writing a PNG.

std::function<uint8_t(int, uint32_t)> FilterAll(uint8_t type) {
  return [type](int, uint32_t) { return type; };
}

std::function<uint8_t(int, uint32_t)> FilterCycle() {
  // Pass 2, for example, gets types 2, 3, 4, 0, 1 for its rows 0 to 4.
  return [](int pass, uint32_t row) { return static_cast<uint8_t>((row + static_cast<uint32_t>(pass)) % 5); };
}

std::function<uint8_t(int, uint32_t)> FilterRandom(uint32_t seed) {
  return [seed](int pass, uint32_t row) {
    // A new generator for each call, keyed by seed, pass and row, makes the answer independent of
    // how often and in what order rows are asked for.
    Rng rng(seed ^ (static_cast<uint32_t>(pass) * 0x01000193u) ^ (row * 0x9E3779B1u));
    return static_cast<uint8_t>(rng.Next() % 5);
  };
}

Bytes FilterImage(const RawImage& image, const PngOptions& options) {
  const uint32_t bits = PngPixelBits(image.colourType, image.bitDepth);
  if (bits == 0) throw std::invalid_argument("png writer: colour type / bit depth not defined by PNG");
  // Filters work on bytes, so pixels smaller than a byte use distance 1. RGB with 16-bit samples
  // has 48 bits and uses 6.
  const size_t bpp = std::max<size_t>(1, bits / 8);
  auto filterOf = [&](int pass, uint32_t row) -> uint8_t {
    return options.filter ? options.filter(pass, row) : 0;
  };
  Bytes out;

  if (options.interlace == 0) {
    out.reserve(CheckedMul(CheckedAdd(image.rowBytes, 1), image.height));
    // These rows are filtered straight from the image, so whatever its pad bits hold goes into the
    // stream. ClearPadBits sets them to zero beforehand if a test needs that.
    for (uint32_t y = 0; y < image.height; ++y) {
      FilterRow(filterOf(0, y), image.row(y), y > 0 ? image.row(y - 1) : nullptr, image.rowBytes, bpp, out);
    }
    return out;
  }

  for (int pass = 0; pass < 7; ++pass) {
    const uint32_t pw = Adam7PassWidth(pass, image.width);
    const uint32_t ph = Adam7PassHeight(pass, image.height);
    // An empty pass adds nothing, not even filter-type bytes. A 1x1 image consists of pass 0
    // alone.
    if (pw == 0 || ph == 0) continue;
    const Adam7Pass& p = kAdam7Passes[pass];
    // Each pass row is packed from the image's pixels with pad bits 0.
    RawImage passImage = BlankImage(pw, ph, image.colourType, image.bitDepth);
    for (uint32_t j = 0; j < ph; ++j) {
      for (uint32_t i = 0; i < pw; ++i) {
        passImage.setPixel(i, j, image.pixel(p.xStart + i * p.xStep, p.yStart + j * p.yStep));
      }
    }
    for (uint32_t j = 0; j < ph; ++j) {
      // The row above is the previous row of this pass, not of the full image, and each pass
      // starts again without one.
      FilterRow(filterOf(pass, j), passImage.row(j), j > 0 ? passImage.row(j - 1) : nullptr,
                passImage.rowBytes, bpp, out);
    }
  }
  return out;
}

Bytes WritePng(const RawImage& image, const PngOptions& options) {
  Bytes out(options.signature.begin(), options.signature.end());
  auto append = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };

  Chunk ihdr =
      MakeChunk("IHDR", IhdrData(image.width, image.height, image.bitDepth, image.colourType,
                                 options.compressionMethod, options.filterMethod, options.interlace));
  ihdr.badCrc = options.badIhdrCrc;
  append(EncodeChunk(ihdr));
  for (const Chunk& c : options.beforeIdat) append(EncodeChunk(c));
  for (const Bytes& raw : options.rawBeforeIdat) append(raw);

  // A given payload skips FilterImage altogether. The image's fields then only feed IHDR, and an
  // undefined colour type / bit depth pair no longer throws.
  const Bytes payload = options.idatPayload ? *options.idatPayload
                                            : ZlibCompress(FilterImage(image, options), options.zlibLevel);
  auto idat = [&](size_t from, size_t count) {
    Chunk c = MakeChunk("IDAT", Bytes(payload.begin() + from, payload.begin() + from + count));
    c.badCrc = options.badIdatCrc;
    append(EncodeChunk(c));
  };
  // A list of zeros only would never advance `pos` in the loop below, and an empty list would make
  // it divide by zero; both take the first branch.
  const bool anyNonZero = std::any_of(options.idatChunkSizes.begin(), options.idatChunkSizes.end(),
                                      [](size_t s) { return s != 0; });
  if (!anyNonZero) {
    for (size_t s : options.idatChunkSizes) idat(0, s);  // the zero-length chunks asked for
    idat(0, payload.size());
  } else {
    size_t pos = 0;
    // Ten payload bytes with sizes {4, 0} give chunks of 4, 0, 4, 0 and 2 bytes. An empty payload
    // writes no IDAT in this branch, while the branch above writes one of length 0.
    for (size_t k = 0; pos < payload.size(); k = (k + 1) % options.idatChunkSizes.size()) {
      const size_t n = std::min(options.idatChunkSizes[k], payload.size() - pos);
      idat(pos, n);
      pos += n;
    }
  }
  for (uint32_t i = 0; i < options.emptyIdatAfter; ++i) idat(0, 0);

  for (const Chunk& c : options.afterIdat) append(EncodeChunk(c));
  if (options.iend) append(EncodeChunk(MakeChunk("IEND", {})));
  // Done last, so the offset counts from the first signature byte of the finished file; a larger
  // value leaves the file whole.
  if (options.truncateAt < out.size()) out.resize(options.truncateAt);
  return out;
}

// ---------------------------------------------------------------------------
// zlib.

namespace {

void DeflateAll(z_stream& z, const uint8_t* data, size_t size, int flush, Bytes& out) {
  // zlib counts its input in a uInt, so a larger size would be cut silently by the cast below.
  if (size > std::numeric_limits<uInt>::max()) throw std::invalid_argument("png writer: data too long");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  int rc;
  do {
    uint8_t buf[16384];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    // Z_BUF_ERROR is not a failure here: it is what deflate returns when the previous call filled
    // the buffer exactly and nothing is left to write.
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("png writer: deflate failed");
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

}  // namespace

Bytes ZlibCompressWithFlush(const Bytes& data, size_t flushAt, int level, bool finish, size_t* flushOffset) {
  if (flushAt > data.size()) throw std::invalid_argument("png writer: flush point past the data");
  // Zeroed fields leave the allocator pointers null, which makes zlib use its default allocators.
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("png writer: deflateInit failed");
  Bytes out;
  try {
    DeflateAll(z, data.data(), flushAt, Z_SYNC_FLUSH, out);
    // Has to be read between the two calls: the sync flush has just pushed out all input so far
    // and aligned the stream to a byte, so the current size is the boundary.
    if (flushOffset != nullptr) *flushOffset = out.size();
    if (finish) DeflateAll(z, data.data() + flushAt, data.size() - flushAt, Z_FINISH, out);
  } catch (...) {
    // zlib's state is not freed by a destructor, so it is released here before the exception moves
    // on.
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
  return out;
}

Bytes ZlibCompress(const Bytes& data, int level) {
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("png writer: deflateInit failed");
  Bytes out;
  try {
    DeflateAll(z, data.data(), data.size(), Z_FINISH, out);
  } catch (...) {
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
  return out;
}

Bytes ZlibInflate(const Bytes& stream, bool* complete) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("png writer: inflateInit failed");
  Bytes out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(stream.size(), std::numeric_limits<uInt>::max()));
  int rc = Z_OK;
  while (rc == Z_OK) {
    uint8_t buf[16384];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    // Input used up with room left in the buffer means the stream stops early. A full buffer does
    // not end the loop, as inflate may still hold output.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  // inflate reports Z_STREAM_END only once the Adler-32 trailer has matched. After an error `out`
  // still holds the bytes produced before it.
  if (complete != nullptr) *complete = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

Bytes CutImageData(const Bytes& png, size_t keep, bool clean) {
  const std::vector<ChunkInfo> chunks = ListChunks(png);
  Bytes joined;
  for (const ChunkInfo& c : chunks) {
    const auto data = png.begin() + static_cast<long>(c.dataOffset());
    if (c.type == "IDAT") joined.insert(joined.end(), data, data + c.length);
  }
  // The IDAT chunks carry one zlib stream cut at arbitrary points, so they can only be inflated
  // once joined.
  Bytes raw = ZlibInflate(joined);
  if (keep < raw.size()) raw.resize(keep);
  size_t flushOffset = 0;
  const Bytes z = clean ? ZlibCompress(raw) : ZlibCompressWithFlush(raw, raw.size(), 6, false, &flushOffset);
  Bytes out(png.begin(), png.begin() + std::min<size_t>(png.size(), 8));
  bool written = false;
  for (const ChunkInfo& c : chunks) {
    if (c.type == "IDAT") {
      // The new data goes where the first IDAT stood, and later ones are dropped. A file without
      // IDAT gets none.
      if (!written) {
        const Bytes idat = EncodeChunk(MakeChunk("IDAT", z));
        out.insert(out.end(), idat.begin(), idat.end());
      }
      written = true;
      continue;
    }
    const auto start = png.begin() + static_cast<long>(c.offset);
    // Copied with its stored CRC, so a wrong one stays wrong. Bytes after the last complete chunk
    // are not carried over, because ListChunks does not report them.
    out.insert(out.end(), start, start + 12 + c.length);
  }
  return out;
}

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
  uLong c = crc;
  // zlib takes the length as a uInt, hence steps of at most 2^30 bytes. Size 0 returns `crc`
  // unchanged without calling zlib, which would return its start value for a null pointer;
  // RawChunk depends on this for chunks without data.
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    c = crc32(c, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

// Works in steps like Crc32. The default start value 1 is the Adler-32 of no data; passing an
// earlier result continues it.
uint32_t Adler32(const uint8_t* data, size_t size, uint32_t adler) {
  uLong a = adler;
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    a = adler32(a, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(a);
}

}  // namespace vspng::test
