// fuzz_differential - each input is a PNG file, decoded by the filter through
// the host layer (Decode, lines gathered) and by libpng through the tests'
// reference decode (tests/support/reference.cpp: CRC errors ignored, the
// signature not read, the raw rows converted to the form the filter promises:
// 16-bit samples as their high byte, 2-bit samples widened to 4 bits, alpha
// beside the line, no gamma).
//
// Wherever libpng decodes the whole image without an error, the filter must
// deliver the same: open and section start succeed, the bitmap header word
// for word, the palette, the palette's transparency entries, every line
// (the bits after the last pixel of a line excepted) and every alpha byte,
// with no error reported and no early end. Anything else aborts: a finding.
// Inputs libpng rejects are still decoded by the filter, for the sanitizers.
// Half the inputs go through the filter as a host loads it (the best
// instruction set level of this processor), the others through one of its
// builds capped at a lower level (scalar, SSE2, SSE4.1), so that every
// row kernel is held to libpng's result.
//
// Where the two legitimately part, the comparison leaves that piece out. The
// filter walks the chunks before the first IDAT chunk and takes them as the
// interface describes; libpng refuses or drops some of them with a warning.
// So these are compared only when the chunks before the image data are
// unambiguous:
//   - the palette: exactly one PLTE chunk, of whole entries, at most
//     2^depth of them (libpng cuts a longer palette), not in a grey image
//     (libpng ignores it there); with no PLTE chunk, no palette either;
//   - transparency: at most one tRNS chunk, and for a grey image 2 bytes,
//     RGB 6 bytes, a palette image after the PLTE chunk with 1 to
//     palette-size entries (libpng drops any other tRNS); colour types 4
//     and 6 ignore tRNS on both sides;
//   - resolution: at most one pHYs chunk, of 9 bytes (libpng ignores any
//     other, the filter reads 9 bytes whatever the length).
// The CRCs and the signature are never looked at by the filter and are
// ignored by the reference.
//
// Images are bounded (kMaxPixels, kMaxRowBytes) so that an input stays fast.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "png_facts.h"
#include "reference.h"
#include "vspng_host.h"

using namespace vspng::host;
using namespace vspng::fuzz::png;
using vspng::fuzz::Be32;
using vspng::fuzz::Rng;

namespace {

// The filter, then its builds with a capped instruction set level; each
// input goes through one of them, chosen by the input.
const std::vector<const FilterLibrary*>* g_diffLibraries = nullptr;

constexpr uint64_t kMaxPixels = 1u << 18;
constexpr uint64_t kMaxRowBytes = 1u << 14;

constexpr uint32_t kPLTE = 0x504C5445u, kTRNS = 0x74524E53u, kPHYS = 0x70485973u;
constexpr uint32_t kIDAT = 0x49444154u, kIEND = 0x49454E44u;

// The chunks before the first IDAT chunk, as the filter's walk meets them.
struct Walk {
  int plte = 0, trns = 0, phys = 0;
  uint32_t plteLength = 0, trnsLength = 0, physLength = 0;
  bool trnsAfterPlte = false;
};

Walk WalkChunks(const uint8_t* data, size_t size) {
  Walk w;
  size_t pos = 8;
  while (pos + 8 <= size) {
    const uint32_t length = Be32(data + pos);
    const uint32_t type = Be32(data + pos + 4);
    if (type == kIDAT || type == kIEND || length >= 0x7FFFFFFCu) break;
    if (type == kPLTE) {
      ++w.plte;
      w.plteLength = length;
    } else if (type == kTRNS) {
      ++w.trns;
      w.trnsLength = length;
      w.trnsAfterPlte = w.plte > 0;
    } else if (type == kPHYS) {
      ++w.phys;
      w.physLength = length;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  return w;
}

// True when a chunk other than IDAT claims more bytes than the file has
// left: libpng allocates a buffer of the claimed length before it finds the
// end of the file, and fails then anyway. An IDAT payload is read piece by
// piece, so a long one is left to both decoders.
bool ClaimsPastTheEnd(const uint8_t* data, size_t size) {
  size_t pos = 8;
  while (pos + 8 <= size) {
    const uint32_t length = Be32(data + pos);
    const uint32_t type = Be32(data + pos + 4);
    if (length > size - pos - 8) return type != kIDAT;
    if (type == kIEND) return false;
    pos += 12 + static_cast<size_t>(length);
  }
  return false;
}

[[noreturn]] void Differ(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: the filter and libpng differ: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

void Compare(const DecodeResult& r, const vspng::test::ExpectedImage& e, const Ihdr& ihdr, const Walk& w) {
  if (r.openStatus != 0) Differ("open failed", r.openStatus);
  if (r.sectionStatus != 0) Differ("section start failed", r.sectionStatus);
  if (!r.headerDelivered) Differ("no bitmap header");

  const bool paletteClean =
      w.plte == 0 || (w.plte == 1 && w.plteLength % 3 == 0 && ihdr.colour != 0 && ihdr.colour != 4 &&
                      w.plteLength / 3 <= (ihdr.colour == 3 ? (1u << ihdr.depth) : 256u));
  const uint32_t entries = w.plteLength / 3;
  bool trnsClean = w.trns == 0 || ihdr.colour == 4 || ihdr.colour == 6;
  if (w.trns == 1) {
    if (ihdr.colour == 0) trnsClean = w.trnsLength == 2;
    if (ihdr.colour == 2) trnsClean = w.trnsLength == 6;
    if (ihdr.colour == 3)
      trnsClean = paletteClean && w.trnsAfterPlte && w.trnsLength >= 1 && w.trnsLength <= entries;
  }
  const bool physClean = w.phys == 0 || (w.phys == 1 && w.physLength == 9);

  const SoBitmapHeader& g = r.header;
  const SoBitmapHeader& x = e.header;
  auto word = [](const char* name, uint32_t got, uint32_t want) {
    if (got != want) Differ(name, got, want);
  };
  word("header size", g.headerSize, x.headerSize);
  word("image type", g.imageType, x.imageType);
  word("width", g.width, x.width);
  word("height", g.height, x.height);
  word("tile width", g.tileWidth, x.tileWidth);
  word("tile height", g.tileHeight, x.tileHeight);
  word("bits per pixel", g.bitsPerPixel, x.bitsPerPixel);
  word("planes", g.planeCount, x.planeCount);
  word("reserved", g.reserved, x.reserved);
  if (physClean) {
    word("x resolution", g.xResolution, x.xResolution);
    word("y resolution", g.yResolution, x.yResolution);
  }
  if (trnsClean) {
    word("transparency flags", g.transparencyFlags, x.transparencyFlags);
    word("transparent value", g.transparentValue, x.transparentValue);
  }

  if (paletteClean) {
    if (e.hasPalette != !r.palettes.empty())
      Differ("a palette on one side only", e.hasPalette, r.palettes.size());
    if (e.hasPalette) {
      if (r.palettes.size() != 1) Differ("palette deliveries", static_cast<long long>(r.palettes.size()), 1);
      if (r.palettes[0].rgb != e.palette)
        Differ("palette entries", static_cast<long long>(r.palettes[0].rgb.size()),
               static_cast<long long>(e.palette.size()));
    }
  }
  if (trnsClean && ihdr.colour == 3) {
    if (e.hasPaletteTransparency != !r.transparencies.empty())
      Differ("palette transparency on one side only", e.hasPaletteTransparency, r.transparencies.size());
    if (e.hasPaletteTransparency && r.transparencies[0].transparent != e.transparent)
      Differ("transparency entries", static_cast<long long>(r.transparencies[0].transparent.size()),
             static_cast<long long>(e.transparent.size()));
  }

  if (r.errorsReported != 0) Differ("the filter reported an error", r.errorsReported);
  if (r.endedEarly) Differ("the image data ended early", static_cast<long long>(r.linesReceived));
  if (r.linesReceived != e.height)
    Differ("lines received", static_cast<long long>(r.linesReceived), e.height);
  if (r.lineBytes != e.lineBytes)
    Differ("line bytes", static_cast<long long>(r.lineBytes), static_cast<long long>(e.lineBytes));
  if (r.alphaCode != e.alphaCode) Differ("alpha code", r.alphaCode, e.alphaCode);
  if (r.pixels.size() != e.pixels.size())
    Differ("pixel bytes", static_cast<long long>(r.pixels.size()), static_cast<long long>(e.pixels.size()));
  const size_t n = e.lineBytes;
  for (uint32_t y = 0; y < e.height && n > 0; ++y) {
    const uint8_t* got = r.pixels.data() + y * n;
    const uint8_t* want = e.pixels.data() + y * n;
    if (std::memcmp(got, want, n - 1) != 0 || ((got[n - 1] ^ want[n - 1]) & e.lastByteMask) != 0) {
      size_t i = 0;
      while (i + 1 < n && got[i] == want[i]) ++i;
      Differ("line (line, byte)", y, static_cast<long long>(i));
    }
  }
  if (e.alphaCode != 0 && r.alpha != e.alpha)
    Differ("alpha bytes", static_cast<long long>(r.alpha.size()), static_cast<long long>(e.alpha.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_diffLibraries =
      &vspng::fuzz::LoadFilterLevels("fuzz_differential", VSPNG_FUZZ_FILTER_PATH, VSPNG_FUZZ_CAPPED_FILTERS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Ihdr ihdr = ReadIhdr(data, size);
  if (!ihdr.present) return 0;
  if (uint64_t{ihdr.width} * ihdr.height > kMaxPixels || RowBytesBound(ihdr) > kMaxRowBytes) return 0;
  Rng rng(vspng::fuzz::SeedOf(data, size));

  static const InflateEngine engines[] = {InflateEngine::kZlib, InflateEngine::kIsal};
  const InflateEngine engine = engines[rng.Below(2)];
  const bool verifyAdler = rng.Percent(50);
  // Half the inputs take the filter as a host loads it, the others one of the
  // capped builds.
  const FilterLibrary& library =
      rng.Percent(50) ? *g_diffLibraries->front() : *(*g_diffLibraries)[rng.Below(g_diffLibraries->size())];
  InflateOptions workers;
  vspng::fuzz::PickWorkers(data, size, &workers);
  DecodeOptions opt;
  static const uint32_t perCall[] = {0, 1, 7};
  opt.session.linesPerCall = perCall[rng.Below(3)];
  opt.keepPixels = true;
  auto decode = [&](InflateEngine e) {
    auto file = FileStream::FromMemory(data, size);
    if (!file) std::abort();
    file->inflateOptions().engine = e;
    file->inflateOptions().verifyAdler = verifyAdler;
    file->inflateOptions().workers = workers.workers;
    file->inflateOptions().tuning = workers.tuning;
    file->inflateOptions().workersForOneReader = workers.workersForOneReader;
    file->inflateOptions().inputBlock = workers.inputBlock;
    return Decode(library, *file, opt);
  };
  DecodeResult r = decode(engine);
  // A build without ISA-L cannot open a stream for it: no difference of the
  // filter's, so that input goes through zlib.
  if (r.sectionStatus == VW_ERR_INFLATE && engine == InflateEngine::kIsal) r = decode(InflateEngine::kZlib);

  if (ClaimsPastTheEnd(data, size)) return 0;
  const vspng::test::ExpectedImage e = vspng::test::ReferenceDecode(data, size);
  if (!e.ok) return 0;
  Compare(r, e, ihdr, WalkChunks(data, size));
  return 0;
}
