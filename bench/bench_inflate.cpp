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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inflate/stream_internal.h"
#include "memory_source.h"
#include "synthetic_image.h"
#include "vspng_host.h"

namespace {

using vspng::host::InflateEngine;
using Bytes = std::vector<uint8_t>;
using vspng::bench::Compress;
using vspng::bench::FilterAdam7;
using vspng::bench::FilterPlain;
using vspng::bench::MakePhoto;
using vspng::bench::PassHeight;
using vspng::bench::PassWidth;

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
// Layouts.

int64_t RowBytes(int64_t pixels, int64_t bitsPerPixel) { return (pixels * bitsPerPixel + 7) / 8; }

std::vector<Row> PlainRows(int64_t width, int64_t height, int64_t bitsPerPixel) {
  std::vector<Row> rows;
  const int64_t len = RowBytes(width, bitsPerPixel) + 1;
  for (int64_t y = 0; y < height; y++) rows.push_back(Row{y * len, static_cast<int32_t>(len)});
  return rows;
}

std::vector<Row> Adam7Rows(int64_t width, int64_t height, int64_t bitsPerPixel) {
  static const int kPasses[8][4] = {{0, 1, 3, 5},  {6, -1}, {4, 5, -1}, {6, -1},
                                    {2, 3, 5, -1}, {6, -1}, {4, 5, -1}, {6, -1}};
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
// A PNG file given by the environment: its joined IDAT data and layout.

bool LoadPng(const char* path, Workload* w) {
  vspng::bench::PngImageData png;
  if (!vspng::bench::ReadPngImageData(path, &png)) return false;
  w->compressed = std::move(png.compressed);
  w->rows = png.interlaced ? Adam7Rows(png.width, png.height, png.bitsPerPixel)
                           : PlainRows(png.width, png.height, png.bitsPerPixel);
  w->rawSize = 0;
  for (const Row& r : w->rows) w->rawSize += r.len;
  w->name = png.interlaced ? "file-adam7" : "file";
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
    vspng::test::MemorySource src;
    vspng::test::InitSource(&src, &w->compressed);
    vspng::host::InflateOptions o;
    o.engine = engine;
    HostStream* s = vspng::host::OpenInflateStream(&src.base, o);
    if (s == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    int64_t delivered = 0;
    for (const Row& r : w->rows) {
      if (static_cast<size_t>(r.len) > row.size()) row.resize(static_cast<size_t>(r.len));
      HostStreamCallSeek(s, VW_SEEK_SET, static_cast<int32_t>(r.at));
      int32_t got = 0;
      HostStreamCallRead(s, row.data(), r.len, &got);
      delivered += got;
    }
    benchmark::DoNotOptimize(row.data());
    last = *vspng::host::GetInflateStats(s);
    HostStreamCallClose(s);
    if (delivered != w->rawSize) state.SkipWithError("short data");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w->rawSize);
  state.counters["inflated_per_byte"] =
      static_cast<double>(last.bytesInflated) / static_cast<double>(w->rawSize);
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
