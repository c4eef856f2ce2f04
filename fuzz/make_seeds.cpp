// make_seeds - writes seeds for fuzz_inflate into a directory: zlib streams
// of several kinds made here, and the joined IDAT data of the PNG files named
// after the directory. Each seed is eight bytes (the target's settings) and
// then the zlib data. With --deep, writes the tall PNG images of fuzz_deep
// instead.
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

#include "png_writer.h"

namespace {

using vspng::test::Bytes;

Bytes Deflate(const Bytes& in, int level, int windowBits, int strategy, size_t flushEvery = 0,
              const Bytes* dictionary = nullptr) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) return {};
  if (dictionary != nullptr)
    deflateSetDictionary(&z, dictionary->data(), static_cast<uInt>(dictionary->size()));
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
    int flush = pos == in.size() ? Z_FINISH : ((pos / flushEvery) % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH);
    r = deflate(&z, flush);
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
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
  return b;
}

Bytes Noise(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// Filtered-image-like rows: a filter byte, then a gradient.
Bytes Rows(size_t rows, size_t rowBytes) {
  Bytes b;
  for (size_t y = 0; y < rows; ++y) {
    b.push_back(static_cast<uint8_t>(y % 5));
    for (size_t x = 0; x < rowBytes; ++x) b.push_back(static_cast<uint8_t>(x * 3 + y));
  }
  return b;
}

bool Write(const std::string& dir, const std::string& name, uint64_t settings, const Bytes& data) {
  std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(settings >> (56 - 8 * i));
  bool ok = std::fwrite(head, 1, 8, f) == 8 && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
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

// ---- Tall PNG images -----------------------------------------------------------

struct DeepImage {
  const char* name;
  uint32_t width, height;
  uint8_t depth, colour, interlace;
  uint32_t rowsWithData;  // rows of the image data written (all when 0): less ends early
  uint32_t palette;       // PLTE entries (palette images)
  uint8_t signature0;     // first signature byte: the host behaviour differs with it
};

uint32_t DeepBits(const DeepImage& d) {
  const uint32_t samples = d.colour == 2 ? 3 : d.colour == 4 ? 2 : d.colour == 6 ? 4 : 1;
  return samples * d.depth;
}

// Every row of every pass: a filter-type byte (0 to 4 in turn) and bytes of a
// pattern that changes from row to row; the filter reverses whatever it is.
Bytes DeepImageData(const DeepImage& d) {
  static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  const int passes = d.interlace ? 7 : 1;
  Bytes out;
  uint64_t rows = 0;
  const uint64_t maxRows = d.rowsWithData ? d.rowsWithData : UINT64_MAX;
  for (int p = 0; p < passes; ++p) {
    const uint32_t w = d.interlace ? (d.width > x0[p] ? (d.width - x0[p] + dx[p] - 1) / dx[p] : 0) : d.width;
    const uint32_t h =
        d.interlace ? (d.height > y0[p] ? (d.height - y0[p] + dy[p] - 1) / dy[p] : 0) : d.height;
    if (w == 0) continue;
    const size_t rowBytes = (uint64_t{w} * DeepBits(d) + 7) / 8;
    for (uint32_t y = 0; y < h && rows < maxRows; ++y, ++rows) {
      out.push_back(static_cast<uint8_t>(y % 5));
      for (size_t x = 0; x < rowBytes; ++x) out.push_back(static_cast<uint8_t>((x * 7 + y / 3 + p) & 0xFF));
    }
  }
  return out;
}

Bytes DeepPng(const DeepImage& d) {
  using vspng::test::EncodeChunk;
  using vspng::test::MakeChunk;
  std::vector<Bytes> chunks = {EncodeChunk(
      MakeChunk("IHDR", vspng::test::IhdrData(d.width, d.height, d.depth, d.colour, 0, 0, d.interlace)))};
  if (d.colour == 3) {
    std::vector<std::array<uint8_t, 3>> entries;
    for (uint32_t i = 0; i < d.palette; ++i)
      entries.push_back({static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i * 5), static_cast<uint8_t>(i)});
    chunks.push_back(EncodeChunk(vspng::test::PlteChunk(entries)));
  }
  const Bytes z = Deflate(DeepImageData(d), 9, 15, Z_DEFAULT_STRATEGY);
  // IDAT chunks of 16 KiB, so that the image data spans several.
  for (size_t at = 0; at < z.size(); at += 16384) {
    const size_t n = std::min<size_t>(16384, z.size() - at);
    chunks.push_back(EncodeChunk(
        MakeChunk("IDAT", Bytes(z.begin() + static_cast<long>(at), z.begin() + static_cast<long>(at + n)))));
  }
  chunks.push_back(EncodeChunk(MakeChunk("IEND", {})));
  std::array<uint8_t, 8> signature = vspng::test::kPngSignature;
  signature[0] = d.signature0;
  return vspng::test::AssemblePng(chunks, signature);
}

int WriteDeepSeeds(const std::string& dir) {
  const DeepImage images[] = {
      {"grey8-1x1000000", 1, 1000000, 8, 0, 0, 0, 0, 0x89},
      {"adam7-grey8-8x500000", 8, 500000, 8, 0, 1, 0, 0, 0x89},
      {"rgba8-2000x1500", 2000, 1500, 8, 6, 0, 0, 0, 0x89},
      {"adam7-rgba16-300x4000", 300, 4000, 16, 6, 1, 0, 0, 0x17},
      {"palette2-3x300000", 3, 300000, 2, 3, 0, 0, 4, 0x89},
      {"adam7-palette4-5x200000", 5, 200000, 4, 3, 1, 0, 16, 0x42},
      {"grey16-1x400000", 1, 400000, 16, 0, 0, 0, 0, 0x23},
      {"rgb8-1x1000000-data-for-300000", 1, 1000000, 8, 2, 0, 300000, 0, 0x89},
      {"adam7-grey1-16x600000-data-for-half", 16, 600000, 1, 0, 1, 350000, 0, 0x61},
  };
  bool ok = true;
  for (const DeepImage& d : images) {
    const Bytes png = DeepPng(d);
    const std::string path = dir + "/deep-" + d.name + ".png";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    ok &= std::fwrite(png.data(), 1, png.size(), f) == png.size();
    ok &= std::fclose(f) == 0;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--deep") == 0) return WriteDeepSeeds(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [file.png ...] | --deep OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = true;
  uint64_t settings = 0x0123456789ABCDEFull;
  auto next = [&settings]() { return settings = settings * 6364136223846793005ull + 1442695040888963407ull; };

  struct Kind {
    const char* name;
    Bytes data;
    int level, windowBits, strategy;
    size_t flushEvery;
  };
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
      Bytes bad = z;
      bad.back() ^= 0x5A;  // wrong check value
      ok &= Write(dir, std::string("zlib-") + k.name + "-badcheck", next(), bad);
      Bytes cut(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
      ok &= Write(dir, std::string("zlib-") + k.name + "-cut", next(), cut);
      Bytes flip = z;
      flip[2 + (z.size() - 6) / 3] ^= 0x81;  // inside the deflate data
      ok &= Write(dir, std::string("zlib-") + k.name + "-flip", next(), flip);
    }
  }
  Bytes dict = Text(300);
  ok &= Write(dir, "zlib-dictionary", next(), Deflate(Text(1000), 6, 15, Z_DEFAULT_STRATEGY, 0, &dict));
  ok &= Write(dir, "zlib-header-only", next(), Bytes{0x78, 0x9C});
  ok &= Write(dir, "zlib-bad-header", next(), Bytes{0x78, 0x9D, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});

  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes joined = JoinedIdat(png);
    if (joined.empty()) continue;
    std::string base = argv[i];
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    ok &= Write(dir, "idat-" + base, next(), joined);
  }
  return ok ? 0 : 1;
}
