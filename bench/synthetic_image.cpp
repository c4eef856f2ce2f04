/*
 * Makes zlib streams of PNG image data in two ways. MakePhoto draws pixels, FilterPlain or
 * FilterAdam7 turns them into filtered rows, and Compress packs those; ReadPngImageData instead
 * takes the stream out of an existing PNG file. The pixel vector carries no dimensions, so drawing
 * and filtering must be given the same width, height and channels. Both filter functions build
 * their output through AppendFilteredRow, which chooses a filter for each row. Nothing is kept
 * between calls.
 */
#include "synthetic_image.h"

#include "png_header.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace vspng::bench {

// The header's extern declarations give these const arrays external linkage; without them each
// would be private to this source.
const int kAdamX[7] = {0, 4, 0, 2, 0, 1, 0}, kAdamY[7] = {0, 0, 4, 0, 2, 0, 1};
const int kAdamDx[7] = {8, 8, 4, 4, 2, 2, 1}, kAdamDy[7] = {8, 8, 8, 4, 4, 2, 2};

int64_t PassWidth(int64_t width, int p) {
  // Rounds up: in pass index 1, which starts at column 4 with step 8, width 5 gives 1 column and
  // width 4 gives 0.
  return width > kAdamX[p] ? (width - kAdamX[p] + kAdamDx[p] - 1) / kAdamDx[p] : 0;
}
int64_t PassHeight(int64_t height, int p) {
  return height > kAdamY[p] ? (height - kAdamY[p] + kAdamDy[p] - 1) / kAdamDy[p] : 0;
}

namespace {

uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // Ties go to a, then b, then c, the order a PNG decoder uses too. For a = 10, b = 20, c = 12, p
  // is 18 and the distances are 8, 2 and 6, so b is predicted.
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Appends one filtered row (filter byte first) for `cur` over `prev` (null
// for the first row), bpp bytes per pixel.
void AppendFilteredRow(Bytes* out, const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp) {
  Bytes best;
  long bestSum = -1;
  Bytes row(n + 1);
  for (int type = 0; type < 5; type++) {
    row[0] = static_cast<uint8_t>(type);
    long sum = 0;
    for (size_t i = 0; i < n; i++) {
      // Neighbours left of the row or above the first row count as 0. The left one is a whole
      // pixel back, so each channel is predicted from itself.
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = prev != nullptr ? prev[i] : 0;
      const int c = (prev != nullptr && i >= bpp) ? prev[i - bpp] : 0;
      int pred = 0;
      switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = Paeth(a, b, c); break;
        default: break;
      }
      // The difference wraps modulo 256, which a decoder undoes by adding: 5 - 10 is stored as
      // 251.
      const uint8_t v = static_cast<uint8_t>(cur[i] - pred);
      row[i + 1] = v;
      // Reads the byte as a signed difference, so 251 costs 5.
      sum += v < 128 ? v : 256 - v;
    }
    // The strict comparison leaves a tie with the lower filter type. The starting -1 lets type 0
    // in first.
    if (bestSum < 0 || sum < bestSum) {
      bestSum = sum;
      best = row;
    }
  }
  out->insert(out->end(), best.begin(), best.end());
}

}  // namespace

Bytes MakePhoto(int64_t width, int64_t height, int channels) {
  // Any channel count but 4 is drawn as RGB; the filter functions apply the same rule.
  const int64_t n = channels == 4 ? 4 : 3;
  Bytes img(static_cast<size_t>(width * height * n));
  // A fixed, nonzero seed for the xorshift steps below: the noise repeats from run to run, and a
  // zero state would stay zero.
  uint32_t x = 2463534242u;
  for (int64_t y = 0; y < height; y++) {
    for (int64_t i = 0; i < width; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const double fx = static_cast<double>(i) / static_cast<double>(width);
      const double fy = static_cast<double>(y) / static_cast<double>(height);
      const double shade = 90 + 60 * std::sin(fx * 7.0 + fy * 3.0) * std::cos(fy * 5.0 - fx * 2.0);
      const bool inside = ((i / 180) + (y / 140)) % 3 == 0;
      const double texture =
          12 * std::sin(static_cast<double>(i) * 0.35) * std::sin(static_cast<double>(y) * 0.27);
      const int noise = static_cast<int>(x % 9) - 4;
      uint8_t* px = &img[static_cast<size_t>((y * width + i) * n)];
      // `shade` stays within 30 to 150, so red lies between 14 and 216 even with texture and
      // noise, and the cast does not wrap.
      px[0] = static_cast<uint8_t>(std::lround(shade + (inside ? 50 : 0) + texture) + noise);
      px[1] = static_cast<uint8_t>(std::lround(shade * 0.8 + 40 * fy + texture) + noise);
      px[2] = static_cast<uint8_t>(std::lround(200 - shade * 0.5 + (inside ? -30 : 20)) + noise / 2);
      if (n == 4) {
        const bool opaque = (y / 100) % 4 == 0;
        // Rows 0 to 99 of every 400 are opaque; elsewhere alpha runs from 128 upwards.
        px[3] = opaque ? 255 : static_cast<uint8_t>(std::lround(255 * (0.5 + 0.5 * fx * (1 - fy))));
      }
    }
  }
  return img;
}

Bytes FilterPlain(const Bytes& img, int64_t width, int64_t height, int channels) {
  Bytes out;
  const size_t bpp = channels == 4 ? 4 : 3;
  const size_t n = static_cast<size_t>(width) * bpp;
  for (int64_t y = 0; y < height; y++) {
    AppendFilteredRow(&out, &img[static_cast<size_t>(y) * n],
                      y > 0 ? &img[static_cast<size_t>(y - 1) * n] : nullptr, n, bpp);
  }
  return out;
}

Bytes FilterAdam7(const Bytes& img, int64_t width, int64_t height, int channels) {
  Bytes out;
  const size_t bpp = channels == 4 ? 4 : 3;
  for (int p = 0; p < 7; p++) {
    const int64_t w = PassWidth(width, p), h = PassHeight(height, p);
    // An empty pass adds nothing, not even filter bytes.
    if (w == 0 || h == 0) continue;
    Bytes prev, cur(static_cast<size_t>(w) * bpp);
    for (int64_t r = 0; r < h; r++) {
      const int64_t y = kAdamY[p] + r * kAdamDy[p];
      for (int64_t c = 0; c < w; c++) {
        const int64_t xx = kAdamX[p] + c * kAdamDx[p];
        std::memcpy(&cur[static_cast<size_t>(c) * bpp], &img[static_cast<size_t>(y * width + xx) * bpp], bpp);
      }
      // Prediction restarts in each pass: its first row has no row above, and later rows refer to
      // the previous row of the same pass.
      AppendFilteredRow(&out, cur.data(), r > 0 ? prev.data() : nullptr, cur.size(), bpp);
      prev = cur;
    }
  }
  return out;
}

Bytes Compress(const Bytes& raw, int level) {
  // `len` goes in as the room available, enough for the worst case, and comes back as the size
  // used.
  uLongf len = compressBound(raw.size());
  Bytes out(len);
  if (compress2(out.data(), &len, raw.data(), raw.size(), level) != Z_OK) std::abort();
  out.resize(len);
  return out;
}

bool ReadPngImageData(const char* path, PngImageData* out) {
  std::ifstream f(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::bench::PngHeader header;
  std::string error;
  // The leading :: is needed because plain bench would mean vspng::bench here. A file that cannot
  // be opened reads as empty and fails the header's size check, leaving `*out` unchanged.
  if (!::bench::ReadPngHeader(file.data(), file.size(), &header, &error)) return false;
  *out = PngImageData{};
  out->width = header.width;
  out->height = header.height;
  out->bitsPerPixel = int64_t{header.bitDepth} * ::bench::ChannelCount(header.colourType);
  out->interlaced = header.interlace == 1;
  // If this fails, the layout fields of `*out` are already set.
  return ::bench::JoinIdat(file.data(), file.size(), &out->compressed, &error);
}

}  // namespace vspng::bench
