// make_seeds - writes seeds for fuzz_inflate and fuzz_inflate_index (one
// input format) into a directory: zlib streams of several kinds made here,
// and the joined IDAT data of the PNG files named after the directory. Each
// seed is eight bytes (the target's settings) and then the zlib data. With --deep, writes the seeds of fuzz_deep instead: the
// descriptions of tall images (deep_image.h).
//
//   fuzz_make_seeds OUTDIR [file.png ...]
//   fuzz_make_seeds --deep OUTDIR
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deep_image.h"
#include "png_writer.h"

namespace {

using vspng::test::Bytes;

// Compresses `in` to one zlib stream in a single output buffer that never grows. With flushEvery 0
// the whole input goes in at once with Z_FINISH; otherwise it is fed in pieces of that size with a
// flush after each piece but the last. The result is empty when zlib refuses the parameters.
Bytes Deflate(const Bytes& in, int level, int windowBits, int strategy, size_t flushEvery = 0,
              const Bytes* dictionary = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) return {};
  // zlib takes a preset dictionary only between init and the first deflate call; the stream header
  // then records that one is needed.
  if (dictionary != nullptr)
    deflateSetDictionary(&z, dictionary->data(), static_cast<uInt>(dictionary->size()));
  // deflateBound does not count the bytes that flushes add, so 16 more are reserved per flush:
  // 9800 bytes flushed every 777 give 12 * 16 = 192.
  Bytes out(deflateBound(&z, in.size()) + 64 + (flushEvery ? in.size() / flushEvery * 16 : 0));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t pos = 0;
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    size_t n = in.size() - pos;
    if (flushEvery != 0 && n > flushEvery) n = flushEvery;
    z.next_in = const_cast<Bytef*>(in.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    // Sync and full flushes alternate: at 777 the quotient is 1 (sync), at 1554 it is 2 (full).
    // With flushEvery 0 the first piece already reaches the end, so the division by it is never
    // evaluated.
    int flush = pos == in.size() ? Z_FINISH : ((pos / flushEvery) % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
    r = deflate(&z, flush);
    // Should the buffer fill up, the next call has no output room and returns Z_BUF_ERROR, which
    // ends the loop instead of repeating it forever.
    if (r == Z_STREAM_ERROR || r == Z_BUF_ERROR) break;
  }
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

Bytes Text(size_t n) {
  static const char words[] =
      "the quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. ";
  Bytes b(n);
  // Steps through the words 7 characters at a time and slips one further every 13 bytes. A byte
  // depends on its index alone, so a shorter text is a prefix of any longer one.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
  return b;
}

Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    b[i] = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// Filtered-image-like rows: a filter byte, then a gradient.
Bytes Rows(size_t rows, size_t rowBytes) {
  Bytes b;
  for (size_t y = 0; y < rows; ++y) {
    // Cycles through PNG's filter types 0 to 4; a row takes rowBytes + 1 bytes, so Rows(40, 31) is
    // 1280 bytes.
    b.push_back(static_cast<uint8_t>(y % 5));
    for (size_t x = 0; x < rowBytes; ++x) b.push_back(static_cast<uint8_t>(x * 3 + y));
  }
  return b;
}

bool Write(const std::string& dir, const std::string& name, const Bytes& data) {
  std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

// A seed of fuzz_inflate: eight bytes of the target's settings, then the zlib data.
bool Write(const std::string& dir, const std::string& name, uint64_t settings, const Bytes& data) {
  Bytes seed;
  // Most significant byte first, the order in which SeedOf folds the first eight bytes of an
  // input.
  for (int i = 0; i < 8; ++i) seed.push_back(static_cast<uint8_t>(settings >> (56 - 8 * i)));
  seed.insert(seed.end(), data.begin(), data.end());
  return Write(dir, name, seed);
}

// The payloads of all IDAT chunks of a PNG file, joined.
Bytes JoinedIdat(const Bytes& png) {
  Bytes out;
  for (const vspng::test::ChunkInfo& c : vspng::test::ListChunks(png)) {
    if (c.type != "IDAT") continue;
    const auto data = png.begin() + static_cast<long>(c.dataOffset());
    out.insert(out.end(), data, data + c.length);
  }
  return out;
}

// ---- Tall images (fuzz_deep) ---------------------------------------------------

using vspng::fuzz::deep::TallImage;

// An image of a width and height (each 2^e + m, see deep_image.h).
TallImage Tall(uint8_t layout, uint32_t width, uint32_t height, uint8_t flags = 0) {
  // The largest e with 2^e <= v, for v of at least 1: 200000 gives 17, leaving a mantissa of
  // 200000 - 131072 = 68928. The width's mantissa has only 16 bits, which is exact for widths
  // below 131072.
  auto exponent = [](uint32_t v) {
    uint8_t e = 0;
    while ((2u << e) <= v) ++e;
    return e;
  };
  TallImage s;
  s.layout = layout;
  s.flags = flags;
  s.widthExponent = exponent(width);
  s.widthMantissa = static_cast<uint16_t>(width - (1u << s.widthExponent));
  s.heightExponent = exponent(height);
  s.heightMantissa = height - (1u << s.heightExponent);
  return s;
}

int WriteDeepSeeds(const std::string& dir) {
  using namespace vspng::fuzz::deep;
  struct Seed {
    std::string name;
    TallImage image;
  };
  std::vector<Seed> seeds;
  // Every layout, interlaced and not, a few thousand lines.
  for (size_t i = 0; i < kLayouts.size(); ++i) {
    for (uint8_t interlaced : {0, 1}) {
      TallImage s = Tall(static_cast<uint8_t>(i), 1 + static_cast<uint32_t>(i) * 5,
                         2048 + static_cast<uint32_t>(i) * 97, interlaced ? kInterlaced : 0);
      // The largest value the depth can hold: 1, 3, 15 or 255 for depths 1, 2, 4 and 8. Depth 16
      // is capped at 8 so that the result fits the byte.
      s.paletteEntries = static_cast<uint8_t>((1u << std::min<int>(kLayouts[i].depth, 8)) - 1);
      s.idatExponent = static_cast<uint8_t>(8 + i % 8);
      seeds.push_back({std::string(interlaced ? "adam7-" : "") + "colour" +
                           std::to_string(kLayouts[i].colour) + "-depth" + std::to_string(kLayouts[i].depth),
                       s});
    }
  }
  // Tall ones, with data that ends early or is damaged.
  seeds.push_back({"grey8-1x200000", Tall(3, 1, 200000)});
  // The first argument of Tall is an index into kLayouts, so reordering that table would change
  // these images but not their names.
  seeds.push_back({"adam7-grey8-8x100000", Tall(3, 8, 100000, kInterlaced)});
  seeds.push_back({"rgba8-2000x1500", Tall(13, 2000, 1500)});
  seeds.push_back({"adam7-rgba16-300x3400", Tall(14, 300, 3400, kInterlaced)});
  {
    TallImage s = Tall(8, 3, 100000);
    s.paletteEntries = 3;
    seeds.push_back({"palette2-3x100000", s});
    s = Tall(9, 5, 50000, kInterlaced | kTrns);
    s.paletteEntries = 15;
    seeds.push_back({"adam7-palette4-5x50000-trns", s});
  }
  seeds.push_back({"grey16-1x100000", Tall(4, 1, 100000)});
  {
    TallImage s = Tall(5, 1, 200000);
    s.keptData = 65536 / 3;
    seeds.push_back({"rgb8-1x200000-data-for-a-third", s});
    // Tall returns a fresh description, so nothing set for the previous seed carries over.
    s = Tall(0, 16, 100000, kInterlaced);
    s.keptData = 32768;
    seeds.push_back({"adam7-grey1-16x100000-data-for-half", s});
    s = Tall(0, 16, 100000, kInterlaced);
    s.keptData = 65535;
    s.compression = 9;
    seeds.push_back({"adam7-grey1-16x100000-data-one-byte-short", s});
    s = Tall(5, 64, 20000, kInterlaced);
    s.changeAt = 30000;
    seeds.push_back({"adam7-rgb8-64x20000-byte-changed", s});
    s = Tall(3, 4, 50000);
    s.cutFile = 128;
    seeds.push_back({"grey8-4x50000-file-cut-in-half", s});
    s = Tall(11, 7, 30000, kRawFilterBytes | kNoIend);
    s.pattern = {0, 1, 2, 3, 4, 5, 6, 7, 255, 9, 10, 11, 12, 13};
    s.rowShift = 3;
    seeds.push_back({"grey-alpha8-7x30000-any-filter-bytes-no-iend", s});
    s = Tall(6, 3, 3000, kInterlaced | kTrns);
    s.idatExponent = 0;  // one byte per IDAT chunk
    seeds.push_back({"adam7-rgb16-3x3000-one-byte-idat-chunks", s});
    s = Tall(10, 33, 40000);
    s.compression = 0;  // stored blocks
    seeds.push_back({"palette8-33x40000-stored", s});
    s = Tall(13, 17, 40000, kInterlaced);
    s.compression = 31;  // Z_RLE, level 1
    seeds.push_back({"adam7-rgba8-17x40000-rle", s});
  }
  bool ok = true;
  uint8_t n = 0;
  for (Seed& seed : seeds) {
    // The number follows the position in the list, so a seed inserted in the middle changes the
    // files of those after it.
    seed.image.host[7] = n++;  // another host behaviour for each
    ok &= Write(dir, "deep-" + seed.name, EncodeTallImage(seed.image));
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the ordinary form, which would take "--deep" as the output directory.
  if (argc == 3 && std::strcmp(argv[1], "--deep") == 0) return WriteDeepSeeds(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [file.png ...] | --deep OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = true;
  uint64_t settings = 0x0123456789ABCDEFull;
  // The sequence starts from a constant, so runs repeat exactly, but each call advances it: a seed
  // added early changes the settings of all later ones.
  auto next = [&settings]() { return settings = settings * 6364136223846793005ull + 1442695040888963407ull; };

  struct Kind {
    const char* name;
    Bytes data;
    int level, windowBits, strategy;
    size_t flushEvery;
  };
  // 70000 bytes at level 0 exceed the 65535 that one stored block can hold, so "stored-blocks"
  // needs several.
  std::vector<Kind> kinds = {
      {"empty", {}, 6, 15, Z_DEFAULT_STRATEGY, 0},
      {"text-l1", Text(5000), 1, 15, Z_DEFAULT_STRATEGY, 0},
      {"text-l9", Text(20000), 9, 15, Z_DEFAULT_STRATEGY, 0},
      {"stored", Noise(3000, 1), 0, 15, Z_DEFAULT_STRATEGY, 0},
      {"stored-blocks", Noise(70000, 2), 0, 15, Z_DEFAULT_STRATEGY, 0},
      {"noise-l6", Noise(2000, 3), 6, 15, Z_DEFAULT_STRATEGY, 0},
      {"fixed", Text(3000), 6, 15, Z_FIXED, 0},
      {"huffman", Rows(40, 31), 6, 15, Z_HUFFMAN_ONLY, 0},
      {"rle", Rows(40, 31), 6, 15, Z_RLE, 0},
      {"rows-flushed", Rows(100, 97), 6, 15, Z_DEFAULT_STRATEGY, 777},
      {"rows-window9", Rows(64, 300), 9, 9, Z_DEFAULT_STRATEGY, 0},
      {"zeros-900k", Bytes(900000, 0), 9, 15, Z_DEFAULT_STRATEGY, 0},
      {"rows-long", Rows(2000, 129), 6, 15, Z_DEFAULT_STRATEGY, 0},
  };
  for (const Kind& k : kinds) {
    Bytes z = Deflate(k.data, k.level, k.windowBits, k.strategy, k.flushEvery);
    ok &= Write(dir, std::string("zlib-") + k.name, next(), z);
    // Damaged forms of the same stream.
    if (z.size() > 6) {
      // A zlib stream has a 2-byte header and a 4-byte check value, so more than 6 bytes means
      // there is deflate data to damage. The test also keeps back() off an empty result.
      Bytes bad = z;
      bad.back() ^= 0x5A;  // wrong check value
      ok &= Write(dir, std::string("zlib-") + k.name + "-badcheck", next(), bad);
      Bytes cut(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
      ok &= Write(dir, std::string("zlib-") + k.name + "-cut", next(), cut);
      Bytes flip = z;
      // A third of the way into the deflate data, past the header and before the check value: 606
      // bytes give index 2 + 200 = 202.
      flip[2 + (z.size() - 6) / 3] ^= 0x81;  // inside the deflate data
      ok &= Write(dir, std::string("zlib-") + k.name + "-flip", next(), flip);
    }
  }
  Bytes dict = Text(300);
  // The dictionary equals the first 300 bytes of the text, so matches can reach into it from the
  // start. The seed holds the stream alone, and zlib's inflate stops at it with Z_NEED_DICT.
  ok &= Write(dir, "zlib-dictionary", next(), Deflate(Text(1000), 6, 15, Z_DEFAULT_STRATEGY, 0, &dict));
  ok &= Write(dir, "zlib-header-only", next(), Bytes{0x78, 0x9C});
  // A zlib header read as a 16-bit number must be a multiple of 31: 0x789C is 31 * 996, 0x789D is
  // one more. The bytes after it form a valid empty stream.
  ok &= Write(dir, "zlib-bad-header", next(), Bytes{0x78, 0x9D, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});

  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes joined = JoinedIdat(png);
    // A file without image data is skipped and does not affect the exit status.
    if (joined.empty()) continue;
    std::string base = argv[i];
    size_t slash = base.find_last_of('/');
    // Only the last path component names the seed, so inputs from different directories need
    // different file names, or the later one overwrites the earlier.
    if (slash != std::string::npos) base = base.substr(slash + 1);
    ok &= Write(dir, "idat-" + base, next(), joined);
  }
  return ok ? 0 : 1;
}
