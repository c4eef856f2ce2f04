// bench_inflate - the decompressing stream (kind 19) against a plain one-pass
// inflate, for zlib and ISA-L side by side.
//
// Data: a synthetic photo-like RGB image, its rows PNG-filtered (per row the
// filter with the smallest sum of absolute values, as common encoders choose)
// and compressed with zlib level 6, once laid out plainly and once as the
// seven Adam7 passes. With VSPNG_BENCH_INFLATE_PNG set to a PNG file, its
// joined IDAT data is measured instead (with the layout its header gives).
//
//   OnePass/<engine>     the whole stream inflated into one buffer (the floor)
//   Sequential/<engine>  the stream read row by row, each read after an
//                        absolute seek to the row, as the filter reads a
//                        non-interlaced image
//   Adam7/<engine>       the passes' rows read in the filter's order for an
//                        interlaced image: for each output line y the rows of
//                        the passes that contribute to it
//
// Bytes per second are inflated bytes of image data per second. The counters
// give the inflated bytes per delivered byte and the source seeks.
#include <benchmark/benchmark.h>
#include <zlib.h>

#if defined(VSPNG_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inflate_stream_internal.h"
#include "vspng_host.h"

namespace {

using vspng::host::InflateEngine;
using Bytes = std::vector<uint8_t>;

// Rows of inflated data as the filter reads them: (offset, length) in order.
struct Row {
  int64_t at;
  int32_t len;
};

struct Workload {
  std::string name;
  Bytes compressed;
  int64_t rawSize = 0;
  std::vector<Row> rows;  // the filter's read order
};

// ---------------------------------------------------------------------------
// A source stream over bytes that ends like the IDAT chunk stream (-9 from a
// read that runs past the end).

struct MemorySource {
  HostStream base;
  const Bytes* data;
  int64_t pos;
};

int32_t SourceRead(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  MemorySource* m = reinterpret_cast<MemorySource*>(s);
  *got = 0;
  if (count <= 0) return 0;
  const int64_t avail = static_cast<int64_t>(m->data->size()) - m->pos;
  const int64_t n = count < avail ? count : avail;
  std::memcpy(buf, m->data->data() + m->pos, static_cast<size_t>(n));
  m->pos += n;
  *got = static_cast<int32_t>(n);
  return n < count ? VW_STREAM_END : 0;
}

int32_t SourceSeek(HostStream* s, int32_t mode, int32_t offset) {
  MemorySource* m = reinterpret_cast<MemorySource*>(s);
  const int64_t target = (mode & 0xFFFF) == VW_SEEK_SET ? offset : m->pos + offset;
  if (target < 0 || target > static_cast<int64_t>(m->data->size())) return VW_STREAM_END;
  m->pos = target;
  return 0;
}

int32_t SourceTell(HostStream* s, int32_t* pos) {
  *pos = static_cast<int32_t>(reinterpret_cast<MemorySource*>(s)->pos);
  return 0;
}

int32_t SourceClose(HostStream*) { return 0; }

MemorySource MakeSource(const Bytes* data) {
  MemorySource m{};
  m.base.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(SourceClose);
  m.base.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(SourceRead);
  m.base.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(SourceSeek);
  m.base.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(SourceTell);
  m.data = data;
  m.pos = 0;
  return m;
}

// ---------------------------------------------------------------------------
// Layouts.

const int kAdamX[7] = {0, 4, 0, 2, 0, 1, 0}, kAdamY[7] = {0, 0, 4, 0, 2, 0, 1};
const int kAdamDx[7] = {8, 8, 4, 4, 2, 2, 1}, kAdamDy[7] = {8, 8, 8, 4, 4, 2, 2};

int64_t PassWidth(int64_t width, int p) { return width > kAdamX[p] ? (width - kAdamX[p] + kAdamDx[p] - 1) / kAdamDx[p] : 0; }
int64_t PassHeight(int64_t height, int p) { return height > kAdamY[p] ? (height - kAdamY[p] + kAdamDy[p] - 1) / kAdamDy[p] : 0; }
int64_t RowBytes(int64_t pixels, int64_t bitsPerPixel) { return (pixels * bitsPerPixel + 7) / 8; }

std::vector<Row> PlainRows(int64_t width, int64_t height, int64_t bitsPerPixel) {
  std::vector<Row> rows;
  const int64_t len = RowBytes(width, bitsPerPixel) + 1;
  for (int64_t y = 0; y < height; y++) rows.push_back(Row{y * len, static_cast<int32_t>(len)});
  return rows;
}

std::vector<Row> Adam7Rows(int64_t width, int64_t height, int64_t bitsPerPixel) {
  static const int kPasses[8][4] = {{0, 1, 3, 5}, {6, -1}, {4, 5, -1}, {6, -1}, {2, 3, 5, -1}, {6, -1}, {4, 5, -1}, {6, -1}};
  int64_t start[7], len[7], rows[7], line[7] = {};
  int64_t total = 0;
  for (int p = 0; p < 7; p++) {
    const int64_t w = PassWidth(width, p);
    start[p] = total;
    len[p] = w > 0 ? RowBytes(w, bitsPerPixel) + 1 : 0;
    rows[p] = w > 0 ? PassHeight(height, p) : 0;
    total += len[p] * rows[p];
  }
  std::vector<Row> out;
  for (int64_t y = 0; y < height; y++) {
    for (int k = 0; k < 4 && kPasses[y % 8][k] >= 0; k++) {
      const int p = kPasses[y % 8][k];
      if (len[p] == 0 || line[p] >= rows[p]) continue;
      out.push_back(Row{start[p] + line[p] * len[p], static_cast<int32_t>(len[p])});
      line[p] += 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The synthetic image.

uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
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
      const uint8_t v = static_cast<uint8_t>(cur[i] - pred);
      row[i + 1] = v;
      sum += v < 128 ? v : 256 - v;
    }
    if (bestSum < 0 || sum < bestSum) {
      bestSum = sum;
      best = row;
    }
  }
  out->insert(out->end(), best.begin(), best.end());
}

// Smooth shapes, gradients, soft texture and sensor-like noise.
Bytes MakePhoto(int64_t width, int64_t height) {
  Bytes img(static_cast<size_t>(width * height * 3));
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
      const double texture = 12 * std::sin(static_cast<double>(i) * 0.35) * std::sin(static_cast<double>(y) * 0.27);
      const int noise = static_cast<int>(x % 9) - 4;
      uint8_t* px = &img[static_cast<size_t>((y * width + i) * 3)];
      px[0] = static_cast<uint8_t>(std::lround(shade + (inside ? 50 : 0) + texture) + noise);
      px[1] = static_cast<uint8_t>(std::lround(shade * 0.8 + 40 * fy + texture) + noise);
      px[2] = static_cast<uint8_t>(std::lround(200 - shade * 0.5 + (inside ? -30 : 20)) + noise / 2);
    }
  }
  return img;
}

Bytes FilterPlain(const Bytes& img, int64_t width, int64_t height) {
  Bytes out;
  const size_t n = static_cast<size_t>(width * 3);
  for (int64_t y = 0; y < height; y++) {
    AppendFilteredRow(&out, &img[static_cast<size_t>(y) * n], y > 0 ? &img[static_cast<size_t>(y - 1) * n] : nullptr, n, 3);
  }
  return out;
}

Bytes FilterAdam7(const Bytes& img, int64_t width, int64_t height) {
  Bytes out;
  for (int p = 0; p < 7; p++) {
    const int64_t w = PassWidth(width, p), h = PassHeight(height, p);
    if (w == 0 || h == 0) continue;
    Bytes prev, cur(static_cast<size_t>(w * 3));
    for (int64_t r = 0; r < h; r++) {
      const int64_t y = kAdamY[p] + r * kAdamDy[p];
      for (int64_t c = 0; c < w; c++) {
        const int64_t xx = kAdamX[p] + c * kAdamDx[p];
        std::memcpy(&cur[static_cast<size_t>(c * 3)], &img[static_cast<size_t>((y * width + xx) * 3)], 3);
      }
      AppendFilteredRow(&out, cur.data(), r > 0 ? prev.data() : nullptr, cur.size(), 3);
      prev = cur;
    }
  }
  return out;
}

Bytes Compress(const Bytes& raw) {
  uLongf len = compressBound(raw.size());
  Bytes out(len);
  if (compress2(out.data(), &len, raw.data(), raw.size(), 6) != Z_OK) std::abort();
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------
// A PNG file given by the environment: its joined IDAT data and layout.

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool LoadPng(const char* path, Workload* w) {
  std::ifstream f(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (file.size() < 8 + 25) return false;
  int64_t width = 0, height = 0, bits = 0;
  bool interlaced = false;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = Be32(&file[at]);
    if (len > file.size() - at - 12) return false;
    const uint8_t* type = &file[at + 4];
    const uint8_t* body = &file[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
      static const int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
      width = Be32(body);
      height = Be32(body + 4);
      const int colour = body[9];
      bits = colour < 7 ? static_cast<int64_t>(body[8]) * kChannels[colour] : 0;
      interlaced = body[12] == 1;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      w->compressed.insert(w->compressed.end(), body, body + len);
    }
    at += 12 + static_cast<size_t>(len);
  }
  if (width <= 0 || height <= 0 || bits <= 0 || w->compressed.empty()) return false;
  w->rows = interlaced ? Adam7Rows(width, height, bits) : PlainRows(width, height, bits);
  w->rawSize = 0;
  for (const Row& r : w->rows) w->rawSize += r.len;
  w->name = interlaced ? "file-adam7" : "file";
  return true;
}

// ---------------------------------------------------------------------------
// The measurements.

void OnePass(benchmark::State& state, const Workload* w, InflateEngine engine) {
  Bytes out(static_cast<size_t>(w->rawSize) + 1024);
  for (auto _ : state) {
    size_t produced = 0;
    if (engine == InflateEngine::kZlib) {
      z_stream z{};
      inflateInit(&z);
      z.next_in = const_cast<uint8_t*>(w->compressed.data());
      z.avail_in = static_cast<uInt>(w->compressed.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib inflate failed");
      produced = z.total_out;
      inflateEnd(&z);
    } else {
#if defined(VSPNG_HAVE_ISAL)
      static struct inflate_state st;
      isal_inflate_init(&st);
      st.crc_flag = ISAL_ZLIB;
      st.next_in = const_cast<uint8_t*>(w->compressed.data());
      st.avail_in = static_cast<uint32_t>(w->compressed.size());
      st.next_out = out.data();
      st.avail_out = static_cast<uint32_t>(out.size());
      if (isal_inflate(&st) != ISAL_DECOMP_OK || st.block_state != ISAL_BLOCK_FINISH) {
        state.SkipWithError("isal_inflate failed");
      }
      produced = st.total_out;
#endif
    }
    benchmark::DoNotOptimize(out.data());
    if (static_cast<int64_t>(produced) != w->rawSize) state.SkipWithError("size differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w->rawSize);
}

// Reads the rows in the workload's order; `rows` is the plain or Adam7 order.
void ThroughStream(benchmark::State& state, const Workload* w, InflateEngine engine) {
  Bytes row(1 << 20);
  vspng::host::InflateStats last;
  for (auto _ : state) {
    MemorySource src = MakeSource(&w->compressed);
    vspng::host::InflateOptions o;
    o.engine = engine;
    HostStream* s = vspng::host::OpenInflateStream(&src.base, o);
    if (s == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    auto seek = reinterpret_cast<HostStreamSeek>(s->ops[VW_STREAM_SEEK]);
    auto read = reinterpret_cast<HostStreamRead>(s->ops[VW_STREAM_READ]);
    int64_t delivered = 0;
    for (const Row& r : w->rows) {
      if (static_cast<size_t>(r.len) > row.size()) row.resize(static_cast<size_t>(r.len));
      seek(s, VW_SEEK_SET, static_cast<int32_t>(r.at));
      int32_t got = 0;
      read(s, row.data(), r.len, &got);
      delivered += got;
    }
    benchmark::DoNotOptimize(row.data());
    last = *vspng::host::GetInflateStats(s);
    reinterpret_cast<HostStreamClose>(s->ops[VW_STREAM_CLOSE])(s);
    if (delivered != w->rawSize) state.SkipWithError("short data");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w->rawSize);
  state.counters["inflated_per_byte"] = static_cast<double>(last.bytesInflated) / static_cast<double>(w->rawSize);
  state.counters["source_seeks"] = static_cast<double>(last.sourceSeeks);
  state.counters["clones"] = static_cast<double>(last.clones);
  state.counters["peak_KiB"] = static_cast<double>(last.peakBytes) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<Workload> workloads;
  const char* file = std::getenv("VSPNG_BENCH_INFLATE_PNG");
  if (file != nullptr && *file != '\0') {
    Workload w;
    if (!LoadPng(file, &w)) {
      std::fprintf(stderr, "bench_inflate: %s is not a PNG file that can be used\n", file);
      return 1;
    }
    workloads.push_back(std::move(w));
  } else {
    const int64_t width = 2400, height = 1600;  // 11.5 MB of RGB image data
    const Bytes photo = MakePhoto(width, height);
    Workload plain;
    plain.name = "photo";
    const Bytes plainRaw = FilterPlain(photo, width, height);
    plain.compressed = Compress(plainRaw);
    plain.rawSize = static_cast<int64_t>(plainRaw.size());
    plain.rows = PlainRows(width, height, 24);
    Workload adam;
    adam.name = "photo-adam7";
    const Bytes adamRaw = FilterAdam7(photo, width, height);
    adam.compressed = Compress(adamRaw);
    adam.rawSize = static_cast<int64_t>(adamRaw.size());
    adam.rows = Adam7Rows(width, height, 24);
    workloads.push_back(std::move(plain));
    workloads.push_back(std::move(adam));
  }
  std::vector<InflateEngine> engines = {InflateEngine::kZlib};
  if (vspng::host::InflateEngineBuiltIn(InflateEngine::kIsal)) engines.push_back(InflateEngine::kIsal);
  for (const Workload& w : workloads) {
    std::fprintf(stderr, "%s: %lld bytes inflated from %zu (ratio %.2f)\n", w.name.c_str(),
                 static_cast<long long>(w.rawSize), w.compressed.size(),
                 static_cast<double>(w.rawSize) / static_cast<double>(w.compressed.size()));
    const bool interlaced = w.name.find("adam7") != std::string::npos;
    for (InflateEngine e : engines) {
      const std::string suffix = w.name + "/" + vspng::host::InflateEngineName(e);
      std::string onePass = "OnePass/";
      onePass += suffix;
      std::string stream = interlaced ? "Adam7/" : "Sequential/";
      stream += suffix;
      benchmark::RegisterBenchmark(onePass.c_str(), OnePass, &w, e)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(stream.c_str(), ThroughStream, &w, e)->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
