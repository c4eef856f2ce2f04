// bench_decode - the whole decode through the filter and the host layer,
// timed against the decoders a host could use instead, and against the floor:
// the inflate alone.
//
//   bench_decode [options] FILE_OR_DIR...
//
// For each PNG file (directories are searched recursively for *.png) the file
// is read into memory once; then the decoders take turns on it, one sample
// each in a rotating order, until each has spent its time budget and taken at
// least the minimum number of samples. A sample is one decode, or for small
// files a batch of decodes long enough to time well (the time per decode is
// the batch time divided by its size). The result per decoder is the median
// time per decode, and the CPU time of the same sample: the time the whole
// process's threads ran (CLOCK_PROCESS_CPUTIME_ID), which for ours includes
// the decompressing stream's worker threads. A stream starts its workers when
// it needs them and stops and joins them when it closes, inside the decode:
// between samples no thread of ours exists. See decoders.h for what each
// decoder does and produces.
//
// Peak heap: one more decode per decoder runs with heap_counter.cpp counting
// (not timed). For ours the count covers everything allocated while the
// session runs: the filter's state record, chunk, line and row buffers and
// row copies, the host's decompressing stream with its cursors and input
// buffers, and the few small host objects of the session (the file stream
// record, the session itself). The image that the host fills is allocated
// before the count starts and so is not in it. libpng, libspng and the floor
// likewise get their image preallocated; stb and lodepng allocate the image
// themselves, and its block is subtracted from their peak (approximate: their
// peak need not coincide with the image being alive).
//
// Allocator: glibc's is told to serve every block from its heap and never to
// give memory back (no mmap, no trimming). An image block of a decode is then
// reused by the next decode instead of being mapped and faulted in afresh;
// that cost would be the same for every decoder but varies from run to run
// by more than some of the differences measured.
//
// Output: a table of throughput ratios (per file, then geometric means per
// group), or with --tsv one tab-separated row per file and decoder.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoders.h"
#include "heap_counter.h"
#include "png_header.h"
#include "vspng_host.h"

namespace {

using bench::Decoder;
using bench::Output;
using bench::PngHeader;
using vspng::host::InflateEngine;

// ours: the host layer's default set-up (the decompressing stream's worker
// threads on); ours-1t: the same with no worker thread.
const char* const kDecoderNames[] = {"ours", "libpng", "libspng", "stb", "lodepng", "floor", "ours-1t"};
constexpr size_t kDecoderCount = sizeof kDecoderNames / sizeof kDecoderNames[0];
constexpr size_t kOurs = 0;
constexpr size_t kLibpng = 1;
constexpr size_t kFloor = 5;
constexpr size_t kOurs1t = 6;

// A sample takes at least this long (small files are decoded in batches).
constexpr double kMinSampleSeconds = 200e-6;
constexpr int kMaxBatch = 100000;
constexpr double kCalibrateBelowSeconds = 20e-3;
constexpr size_t kMaxSamples = 100000;

struct Options {
  double seconds = 0.3;  // time budget per decoder per file
  size_t minSamples = 5;
  bool tsv = false;
  bool quiet = false;
  std::vector<bool> decoders = std::vector<bool>(kDecoderCount, true);
  std::vector<std::string> groups;  // empty: all
  InflateEngine engine = InflateEngine::kAuto;
  std::string filterPath;
  std::vector<std::string> inputs;
};

struct InputFile {
  std::string path;
  std::string label;  // path shown: relative to the directory it was found in
};

struct DecoderResult {
  bool enabled = false;
  bool ok = false;
  std::string error;
  double medianSeconds = 0;
  double medianCpuSeconds = 0;  // CPU time of the process during the median sample, per decode
  double minSeconds = 0;
  size_t samples = 0;
  int batch = 1;
  size_t imageBytes = 0;
  bool heapMeasured = false;
  size_t peakHeapBytes = 0;
  bool heapOverflow = false;
  size_t streamPeakBytes = 0;
  uint64_t streamInflatedBytes = 0;
};

struct FileResult {
  InputFile file;
  PngHeader header;
  std::string group;
  uint64_t fileBytes = 0;
  DecoderResult decoders[kDecoderCount];
};

volatile uint8_t g_sink = 0;  // every decode's last image byte ends here

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of all the process's threads so far, those that ended included.
double ProcessCpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: bench_decode [options] FILE_OR_DIR...\n"
      "  --time SECONDS     time per decoder per file (default 0.3)\n"
      "  --min-samples N    samples per decoder at least (default 5)\n"
      "  --tsv              tab-separated rows with a header line instead of the table\n"
      "  --decoders LIST    comma-separated subset of ours,libpng,libspng,stb,lodepng,floor,ours-1t\n"
      "                     (the ratios need libpng, and ours/floor the floor)\n"
      "  --groups LIST      only files of these groups (rgb8,rgba8,palette,grey,16bit,\n"
      "                     lowbit,interlaced,tiny: at most 64 x 64 pixels)\n"
      "  --engine NAME      inflater of our decompressing stream and of the floor:\n"
      "                     auto (default), zlib or isal\n"
      "  --filter PATH      the filter library (default: $VSPNG_FILTER, else the one built\n"
      "                     with this program)\n"
      "  --quiet            no progress on stderr\n");
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) items.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_decode: %s needs %s\n", arg.c_str(), what);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--time") {
      const char* v = value("a number of seconds");
      if (v == nullptr) return false;
      char* end = nullptr;
      options->seconds = std::strtod(v, &end);
      if (end == v || *end != 0 || !(options->seconds >= 0) || options->seconds > 3600) {
        std::fprintf(stderr, "bench_decode: --time wants seconds between 0 and 3600, not '%s'\n", v);
        return false;
      }
    } else if (arg == "--min-samples") {
      const char* v = value("a count");
      if (v == nullptr) return false;
      char* end = nullptr;
      const unsigned long n = std::strtoul(v, &end, 10);
      if (end == v || *end != 0 || n < 1 || n > kMaxSamples) {
        std::fprintf(stderr, "bench_decode: --min-samples wants 1 to %zu, not '%s'\n", kMaxSamples, v);
        return false;
      }
      options->minSamples = n;
    } else if (arg == "--tsv") {
      options->tsv = true;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "--decoders") {
      const char* v = value("a list");
      if (v == nullptr) return false;
      options->decoders.assign(kDecoderCount, false);
      for (const std::string& name : SplitList(v)) {
        size_t k = 0;
        while (k < kDecoderCount && name != kDecoderNames[k]) ++k;
        if (k == kDecoderCount) {
          std::fprintf(stderr, "bench_decode: no decoder named '%s'\n", name.c_str());
          return false;
        }
        options->decoders[k] = true;
      }
    } else if (arg == "--groups") {
      const char* v = value("a list");
      if (v == nullptr) return false;
      for (const std::string& name : SplitList(v)) {
        const auto& order = bench::GroupOrder();
        if (std::find(order.begin(), order.end(), name) == order.end()) {
          std::fprintf(stderr, "bench_decode: no group named '%s'\n", name.c_str());
          return false;
        }
        options->groups.push_back(name);
      }
    } else if (arg == "--engine") {
      const char* v = value("auto, zlib or isal");
      if (v == nullptr) return false;
      if (!vspng::host::InflateEngineFromName(v, &options->engine)) {
        std::fprintf(stderr, "bench_decode: --engine wants auto, zlib or isal, not '%s'\n", v);
        return false;
      }
    } else if (arg == "--filter") {
      const char* v = value("a path");
      if (v == nullptr) return false;
      options->filterPath = v;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "bench_decode: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return false;
    } else {
      options->inputs.push_back(arg);
    }
  }
  if (options->inputs.empty()) {
    Usage(stderr);
    return false;
  }
  return true;
}

bool HasPngExtension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png";
}

bool CollectInputs(const std::vector<std::string>& inputs, std::vector<InputFile>* files) {
  namespace fs = std::filesystem;
  for (const std::string& input : inputs) {
    std::error_code ec;
    const fs::file_status status = fs::status(input, ec);
    if (ec || !fs::exists(status)) {
      std::fprintf(stderr, "bench_decode: %s: no such file or directory\n", input.c_str());
      return false;
    }
    if (fs::is_directory(status)) {
      std::vector<InputFile> found;
      for (fs::recursive_directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && HasPngExtension(it->path())) {
          found.push_back({it->path().string(), fs::relative(it->path(), input, ec).string()});
        }
      }
      if (ec) {
        std::fprintf(stderr, "bench_decode: %s: %s\n", input.c_str(), ec.message().c_str());
        return false;
      }
      std::sort(found.begin(), found.end(),
                [](const InputFile& a, const InputFile& b) { return a.label < b.label; });
      files->insert(files->end(), found.begin(), found.end());
    } else {
      files->push_back({input, fs::path(input).filename().string()});
    }
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot open";
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0) {
    *error = "cannot tell the size";
    return false;
  }
  bytes->resize(static_cast<size_t>(size));
  in.seekg(0);
  if (size != 0 && !in.read(reinterpret_cast<char*>(bytes->data()), size)) {
    *error = "cannot read";
    return false;
  }
  return true;
}

// One sample's time per decode: wall time, and CPU time of the whole process.
struct Sample {
  double seconds = 0;
  double cpuSeconds = 0;
};

// The sample of median wall time (for an even count the mean of the middle
// two, wall and CPU time alike).
Sample Median(std::vector<Sample> values) {
  std::sort(values.begin(), values.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  const Sample& a = values[n / 2 - 1];
  const Sample& b = values[n / 2];
  return {(a.seconds + b.seconds) / 2, (a.cpuSeconds + b.cpuSeconds) / 2};
}

// One sample: `batch` decodes in a row; times per decode, or a negative wall
// time when a decode failed.
Sample TakeSample(Decoder& decoder, const std::vector<uint8_t>& data, int batch, std::string* error) {
  const double start = Now();
  const double cpuStart = ProcessCpuNow();
  for (int i = 0; i < batch; ++i) {
    Output out;
    if (!decoder.Decode(data.data(), data.size(), &out, error)) return {-1, 0};
    g_sink = g_sink + out.lastByte;
  }
  const double cpu = ProcessCpuNow() - cpuStart;
  return {(Now() - start) / batch, cpu / batch};
}

void MeasureHeap(Decoder& decoder, const std::vector<uint8_t>& data, DecoderResult* r) {
  uint8_t* image = nullptr;
  Output out;
  if (decoder.TakesBuffer()) {
    image = static_cast<uint8_t*>(std::malloc(r->imageBytes == 0 ? 1 : r->imageBytes));
    if (image == nullptr) return;
    out.buffer = image;
    out.capacity = r->imageBytes;
  }
  std::string error;
  heapcount::Start();
  const bool ok = decoder.Decode(data.data(), data.size(), &out, &error);
  const heapcount::Result counted = heapcount::Stop();
  std::free(image);
  if (!ok) return;
  r->heapMeasured = true;
  r->heapOverflow = counted.overflow;
  r->peakHeapBytes = counted.peakBytes > out.libraryImageHeap ? counted.peakBytes - out.libraryImageHeap : 0;
  r->streamPeakBytes = out.streamPeakBytes;
  r->streamInflatedBytes = out.streamInflatedBytes;
}

void RunFile(const Options& options, std::vector<std::unique_ptr<Decoder>>& decoders,
             const std::vector<uint8_t>& data, FileResult* result) {
  // Prepare and warm up: one decode each, also the check that it works.
  double warm[kDecoderCount] = {};
  for (size_t k = 0; k < kDecoderCount; ++k) {
    DecoderResult& r = result->decoders[k];
    r.enabled = decoders[k] != nullptr;
    if (!r.enabled) continue;
    std::string error;
    if (!decoders[k]->Prepare(data.data(), data.size(), result->header, &error)) {
      r.error = error;
      continue;
    }
    Output out;
    const double start = Now();
    const bool ok = decoders[k]->Decode(data.data(), data.size(), &out, &error);
    warm[k] = Now() - start;
    if (!ok) {
      r.error = error;
      continue;
    }
    r.ok = true;
    r.imageBytes = out.imageBytes;
    // The first decode runs cold; for short decodes the best of a few more
    // chooses the batch size.
    double perDecode = warm[k];
    for (int i = 0; i < 3 && perDecode < kCalibrateBelowSeconds; ++i) {
      const double t = TakeSample(*decoders[k], data, 1, &error).seconds;
      if (t < 0) break;  // the timed loop reports it
      perDecode = std::min(perDecode, t);
    }
    r.batch = static_cast<int>(
        std::min<double>(kMaxBatch, std::max(1.0, std::ceil(kMinSampleSeconds / perDecode))));
  }

  for (size_t k = 0; k < kDecoderCount; ++k) {
    if (result->decoders[k].ok) MeasureHeap(*decoders[k], data, &result->decoders[k]);
  }

  // Take turns until every decoder has its samples and has spent its time.
  std::vector<std::vector<Sample>> samples(kDecoderCount);
  double spent[kDecoderCount] = {};
  bool active[kDecoderCount];
  for (size_t k = 0; k < kDecoderCount; ++k) active[k] = result->decoders[k].ok;
  size_t first = 0;
  for (;;) {
    bool any = false;
    for (size_t step = 0; step < kDecoderCount; ++step) {
      const size_t k = (first + step) % kDecoderCount;
      if (!active[k]) continue;
      any = true;
      DecoderResult& r = result->decoders[k];
      std::string error;
      const Sample perDecode = TakeSample(*decoders[k], data, r.batch, &error);
      if (perDecode.seconds < 0) {
        r.ok = false;
        r.error = "failed while timed: " + error;
        active[k] = false;
        continue;
      }
      samples[k].push_back(perDecode);
      spent[k] += perDecode.seconds * r.batch;
      if ((samples[k].size() >= options.minSamples && spent[k] >= options.seconds) ||
          samples[k].size() >= kMaxSamples) {
        active[k] = false;
      }
    }
    if (!any) break;
    first = (first + 1) % kDecoderCount;
  }
  for (size_t k = 0; k < kDecoderCount; ++k) {
    DecoderResult& r = result->decoders[k];
    if (!r.ok || samples[k].empty()) continue;
    r.samples = samples[k].size();
    const Sample median = Median(samples[k]);
    r.medianSeconds = median.seconds;
    r.medianCpuSeconds = median.cpuSeconds;
    r.minSeconds =
        std::min_element(samples[k].begin(), samples[k].end(), [](const Sample& a, const Sample& b) {
          return a.seconds < b.seconds;
        })->seconds;
  }
}

// Throughput of decoder k relative to libpng (libpng time / decoder time); 0 when unknown.
double VsLibpng(const FileResult& f, size_t k) {
  const DecoderResult& base = f.decoders[kLibpng];
  const DecoderResult& r = f.decoders[k];
  if (!base.ok || !r.ok || r.medianSeconds <= 0) return 0;
  return base.medianSeconds / r.medianSeconds;
}

// Our time over the floor's time; 0 when unknown.
double OursOverFloor(const FileResult& f) {
  const DecoderResult& ours = f.decoders[kOurs];
  const DecoderResult& floor = f.decoders[kFloor];
  if (!ours.ok || !floor.ok || floor.medianSeconds <= 0) return 0;
  return ours.medianSeconds / floor.medianSeconds;
}

// The cores decoder k kept busy in its median sample: process CPU time over
// wall time; 0 when unknown.
double Cores(const FileResult& f, size_t k) {
  const DecoderResult& r = f.decoders[k];
  if (!r.ok || r.medianSeconds <= 0) return 0;
  return r.medianCpuSeconds / r.medianSeconds;
}

// Our CPU time over that of ours-1t (what the worker threads cost in CPU);
// 0 when unknown.
double CpuOverOneThread(const FileResult& f) {
  const DecoderResult& ours = f.decoders[kOurs];
  const DecoderResult& one = f.decoders[kOurs1t];
  if (!ours.ok || !one.ok || one.medianCpuSeconds <= 0) return 0;
  return ours.medianCpuSeconds / one.medianCpuSeconds;
}

// A geometric mean of the positive values added (the others are unknowns).
struct GeoMean {
  double logSum = 0;
  size_t count = 0;
  void Add(double value) {
    if (value <= 0) return;
    logSum += std::log(value);
    ++count;
  }
  double Value() const { return count != 0 ? std::exp(logSum / count) : 0.0; }
};

std::string Ratio(double value) {
  if (value <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string Millis(const DecoderResult& r) {
  if (!r.enabled) return "-";
  if (!r.ok) return "fail";
  char text[32];
  const double ms = r.medianSeconds * 1e3;
  std::snprintf(text, sizeof text, ms < 1 ? "%.4f" : ms < 100 ? "%.2f" : "%.0f", ms);
  return text;
}

std::string Kib(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", bytes / 1024.0);
  return text;
}

std::string Shorten(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  std::string shortened(1, '~');
  shortened.append(text, text.size() - (width - 1), std::string::npos);
  return shortened;
}

// What the group should reach: our throughput relative to libpng.
double TargetVsLibpng(const std::string& group) {
  if (group == "tiny") return 1.5;
  return 3.0;
}
constexpr double kTargetOursOverFloor = 1.5;
// What our CPU time over ours-1t's should stay within.
constexpr double kTargetCpuOverOneThread = 2.5;

void PrintTable(const Options& options, const std::vector<FileResult>& results) {
  const int nameWidth = 34;
  std::printf("%-*s %-10s %-9s %11s %9s %9s %5s %6s %7s %8s %6s %8s %9s %7s %9s\n", nameWidth, "file",
              "group", "layout", "size", "libpng ms", "ours ms", "cores", "ours", "ours-1t", "libspng", "stb",
              "lodepng", "floor ms", "ours/fl", "heap KiB");
  for (const FileResult& f : results) {
    char size[32];
    std::snprintf(size, sizeof size, "%ux%u", f.header.width, f.header.height);
    const DecoderResult& ours = f.decoders[kOurs];
    std::printf("%-*s %-10s %-9s %11s %9s %9s %5s %6s %7s %8s %6s %8s %9s %7s %9s\n", nameWidth,
                Shorten(f.file.label, nameWidth).c_str(), f.group.c_str(),
                bench::DescribeLayout(f.header).c_str(), size, Millis(f.decoders[kLibpng]).c_str(),
                Millis(ours).c_str(), Ratio(Cores(f, kOurs)).c_str(), Ratio(VsLibpng(f, 0)).c_str(),
                Ratio(VsLibpng(f, kOurs1t)).c_str(), Ratio(VsLibpng(f, 2)).c_str(),
                Ratio(VsLibpng(f, 3)).c_str(), Ratio(VsLibpng(f, 4)).c_str(),
                Millis(f.decoders[kFloor]).c_str(), Ratio(OursOverFloor(f)).c_str(),
                ours.heapMeasured ? (Kib(ours.peakHeapBytes) + (ours.heapOverflow ? "?" : "")).c_str() : "-");
  }
  std::printf(
      "\nours, ours-1t, libspng, stb, lodepng: throughput relative to libpng (libpng time / decoder time; "
      "higher is faster).\ncores: our CPU time (all the process's threads) over our wall time, in the median "
      "sample.\nours/fl: our time over the floor's (inflate alone; lower is better). "
      "heap: peak heap of filter + decompressing stream.\ncpu/1t: our CPU time over that of ours-1t "
      "(lower is better).\n");

  // Geometric means per group.
  std::printf("\n%-10s %5s %7s %7s %7s %8s %6s %8s %8s %7s %6s %7s %7s %10s\n", "group", "files", "ours",
              "target", "ours-1t", "libspng", "stb", "lodepng", "ours/fl", "target", "cores", "cpu/1t",
              "target", "max heap");
  std::vector<std::string> groups = bench::GroupOrder();
  groups.push_back("all");
  for (const std::string& group : groups) {
    GeoMean vsLibpng[kDecoderCount];
    GeoMean overFloor, cores, cpuOverOneThread;
    size_t files = 0;
    size_t maxHeap = 0;
    bool anyHeap = false;
    for (const FileResult& f : results) {
      if (group != "all" && f.group != group) continue;
      ++files;
      for (size_t k = 0; k < kDecoderCount; ++k) vsLibpng[k].Add(VsLibpng(f, k));
      overFloor.Add(OursOverFloor(f));
      cores.Add(Cores(f, kOurs));
      cpuOverOneThread.Add(CpuOverOneThread(f));
      if (f.decoders[kOurs].heapMeasured) {
        anyHeap = true;
        maxHeap = std::max(maxHeap, f.decoders[kOurs].peakHeapBytes);
      }
    }
    if (files == 0) continue;
    const bool all = group == "all";
    std::printf("%-10s %5zu %7s %7s %7s %8s %6s %8s %8s %7s %6s %7s %7s %10s\n", group.c_str(), files,
                Ratio(vsLibpng[kOurs].Value()).c_str(), all ? "" : Ratio(TargetVsLibpng(group)).c_str(),
                Ratio(vsLibpng[kOurs1t].Value()).c_str(), Ratio(vsLibpng[2].Value()).c_str(),
                Ratio(vsLibpng[3].Value()).c_str(), Ratio(vsLibpng[4].Value()).c_str(),
                Ratio(overFloor.Value()).c_str(), Ratio(kTargetOursOverFloor).c_str(),
                Ratio(cores.Value()).c_str(), Ratio(cpuOverOneThread.Value()).c_str(),
                Ratio(kTargetCpuOverOneThread).c_str(), anyHeap ? (Kib(maxHeap) + " KiB").c_str() : "-");
  }

  bool anyFailure = false;
  for (const FileResult& f : results) {
    for (size_t k = 0; k < kDecoderCount; ++k) {
      const DecoderResult& r = f.decoders[k];
      if (r.enabled && !r.ok) {
        if (!anyFailure) std::printf("\nfailures:\n");
        anyFailure = true;
        std::printf("  %s: %s: %s\n", f.file.label.c_str(), kDecoderNames[k], r.error.c_str());
      }
    }
  }
  (void)options;
}

std::string TsvField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void PrintTsv(const std::vector<FileResult>& results) {
  std::printf(
      "file\tgroup\twidth\theight\tbit_depth\tcolour_type\tinterlace\tfile_bytes\tdecoder\tstatus\t"
      "median_ms\tcpu_ms\tmin_ms\tsamples\tdecodes_per_sample\tmpix_per_s\tvs_libpng\ttime_vs_floor\t"
      "image_bytes\tpeak_heap_bytes\tstream_peak_bytes\tstream_inflated_bytes\terror\n");
  for (const FileResult& f : results) {
    const double megapixels = double(f.header.width) * f.header.height / 1e6;
    const DecoderResult& floor = f.decoders[kFloor];
    for (size_t k = 0; k < kDecoderCount; ++k) {
      const DecoderResult& r = f.decoders[k];
      if (!r.enabled) continue;
      std::printf("%s\t%s\t%u\t%u\t%u\t%u\t%u\t%llu\t%s\t%s\t", TsvField(f.file.label).c_str(),
                  f.group.c_str(), f.header.width, f.header.height, f.header.bitDepth, f.header.colourType,
                  f.header.interlace, static_cast<unsigned long long>(f.fileBytes), kDecoderNames[k],
                  r.ok ? "ok" : "failed");
      if (r.ok) {
        std::printf("%.6f\t%.6f\t%.6f\t%zu\t%d\t%.3f\t", r.medianSeconds * 1e3, r.medianCpuSeconds * 1e3,
                    r.minSeconds * 1e3, r.samples, r.batch, megapixels / r.medianSeconds);
        const double vs = VsLibpng(f, k);
        if (vs > 0) {
          std::printf("%.4f\t", vs);
        } else {
          std::printf("\t");
        }
        if (floor.ok && floor.medianSeconds > 0) {
          std::printf("%.4f\t", r.medianSeconds / floor.medianSeconds);
        } else {
          std::printf("\t");
        }
        std::printf("%zu\t", r.imageBytes);
      } else {
        std::printf("\t\t\t\t\t\t\t\t\t");
      }
      if (r.heapMeasured && !r.heapOverflow) {
        std::printf("%zu\t", r.peakHeapBytes);
      } else {
        std::printf("\t");
      }
      if ((k == kOurs || k == kOurs1t) && r.heapMeasured) {
        std::printf("%zu\t%llu\t", r.streamPeakBytes, static_cast<unsigned long long>(r.streamInflatedBytes));
      } else {
        std::printf("\t\t");
      }
      std::printf("%s\n", TsvField(r.error).c_str());
    }
  }
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;

  std::vector<InputFile> files;
  if (!CollectInputs(options.inputs, &files)) return 2;
  if (files.empty()) {
    std::fprintf(stderr, "bench_decode: no PNG files found\n");
    return 2;
  }

  std::string filterPath = options.filterPath;
  if (filterPath.empty()) {
    const char* env = std::getenv("VSPNG_FILTER");
    filterPath = env != nullptr && *env != 0 ? env : VSPNG_BENCH_FILTER_PATH;
  }
  std::string error;
  std::unique_ptr<vspng::host::FilterLibrary> library = vspng::host::FilterLibrary::Load(filterPath, &error);
  if (!library) {
    std::fprintf(stderr, "bench_decode: %s\n", error.c_str());
    return 2;
  }

  InflateEngine engine = options.engine;
  if (engine == InflateEngine::kAuto) engine = vspng::host::DefaultInflateEngine();
#if !defined(VSPNG_HAVE_ISAL)
  if (engine == InflateEngine::kIsal) {
    std::fprintf(stderr, "bench_decode: this build has no ISA-L\n");
    return 2;
  }
#endif

  const bool heapWorks = heapcount::Works();
  if (!heapWorks)
    std::fprintf(stderr, "bench_decode: the heap counter does not see this process's allocations\n");

  std::vector<std::unique_ptr<Decoder>> decoders(kDecoderCount);
  // Ours as the host layer sets it up: kAuto stays kAuto (small data begins with zlib).
  decoders[kOurs] = bench::MakeOursDecoder(*library, options.engine, -1);
  decoders[kOurs1t] = bench::MakeOursDecoder(*library, options.engine, 0);
  decoders[1] = bench::MakeLibpngDecoder();
  decoders[2] = bench::MakeLibspngDecoder();
  decoders[3] = bench::MakeStbDecoder();
  decoders[4] = bench::MakeLodepngDecoder();
  decoders[5] = bench::MakeFloorDecoder(engine);
  for (size_t k = 0; k < kDecoderCount; ++k) {
    if (!options.decoders[k]) decoders[k].reset();
  }

  if (!options.tsv) {
    std::printf("filter %s; inflater %s; %.2f s and at least %zu samples per decoder and file; cpu %s\n\n",
                library->path().c_str(), vspng::host::InflateEngineName(engine), options.seconds,
                options.minSamples, CpuName().c_str());
  }

  std::vector<FileResult> results;
  int skipped = 0;
  const double started = Now();
  for (size_t i = 0; i < files.size(); ++i) {
    FileResult result;
    result.file = files[i];
    std::vector<uint8_t> data;
    if (!ReadWholeFile(files[i].path, &data, &error) ||
        !bench::ReadPngHeader(data.data(), data.size(), &result.header, &error)) {
      std::fprintf(stderr, "bench_decode: %s: %s; skipped\n", files[i].path.c_str(), error.c_str());
      ++skipped;
      continue;
    }
    result.group = bench::GroupOf(result.header);
    result.fileBytes = data.size();
    if (!options.groups.empty() &&
        std::find(options.groups.begin(), options.groups.end(), result.group) == options.groups.end()) {
      continue;
    }
    const double fileStart = Now();
    if (!options.quiet) {
      std::fprintf(stderr, "[%zu/%zu] %-10s %s ...", i + 1, files.size(), result.group.c_str(),
                   files[i].label.c_str());
      std::fflush(stderr);
    }
    RunFile(options, decoders, data, &result);
    if (!options.quiet) {
      const double vs = VsLibpng(result, kOurs);
      std::fprintf(stderr, " ours %s x libpng (%.1f s)\n", vs > 0 ? Ratio(vs).c_str() : "failed",
                   Now() - fileStart);
    }
    results.push_back(std::move(result));
  }
  if (!options.quiet) {
    std::fprintf(stderr, "%zu files in %.0f s%s\n", results.size(), Now() - started,
                 skipped != 0 ? (", " + std::to_string(skipped) + " skipped").c_str() : "");
  }

  if (options.tsv) {
    PrintTsv(results);
  } else {
    PrintTable(options, results);
  }
  return results.empty() ? 1 : 0;
}
