// bench_resume - what a return to a saved position costs, with the
// decompressing stream's index of access points and without it.
//
//   bench_resume [options] FILE...
//
// For each file and each of two set-ups of the decompressing stream, "index"
// (the host's default InflateOptions: the index on) and "no-index" (the same
// with budget 0): one decode, one line per read call, recording the position
// (VwStreamTell + VwGetData) before N lines picked at random; then, in a
// random order, a return to each of them (VwSetData + VwStreamSeek + one read
// call for the line), each against a fresh decode of the same file up to and
// including that line (open, section, read until the line arrives) over a
// stream with the same options. Both set-ups return to the same lines in the
// same order. The filter keeps copies of the previous rows for a fixed number
// of positions only, so most returns rebuild them from the checkpoint before
// the line, and the decompressing stream inflates from its nearest access
// point before that checkpoint (from the start of the data without an index).
//
// Prints one row per file and set-up: the whole decode's time, the median and
// the largest return time as a share of it, the median and the largest ratio
// of a return to the fresh decode up to its line, and the statistics of the
// decode's stream after the returns (access points and their bytes, cursors
// started at a point or from the start, the stream's peak memory). Before the
// first set-up an untimed decode of the file warms the caches.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vspng_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using vspng::host::FileStream;
using vspng::host::FilterLibrary;
using vspng::host::InflateEngine;
using vspng::host::InflateOptions;
using vspng::host::InflateStats;
using vspng::host::Receiver;
using vspng::host::Session;

constexpr int kMaxReturns = 100000;

struct Options {
  int returns = 20;  // per file and set-up (fewer where the file has fewer lines)
  uint32_t seed = 1;
  InflateEngine engine = InflateEngine::kAuto;
  bool tsv = false;
  bool quiet = false;
  std::vector<std::string> files;
};

// The two set-ups measured, in this order.
struct Mode {
  const char* name;
  bool index;  // false: InflateOptions::budget = 0
};
constexpr Mode kModes[] = {{"index", true}, {"no-index", false}};

// Counts lines; ends a read call after each line, or once `stopAt` lines have arrived.
struct Counter : Receiver {
  uint64_t lines = 0;
  uint64_t stopAt = 0;
  void Line(const uint8_t*, const uint8_t*, int32_t) override { ++lines; }
  int32_t Yield(int32_t event) override {
    if (event != VW_EVENT_LINE) return 1;
    return stopAt == 0 || lines >= stopAt ? 1 : 0;
  }
};

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Opened {
  Counter rx;
  std::unique_ptr<Session> session;
  bool Start(const FilterLibrary& library, FileStream& file) {
    session = std::make_unique<Session>(library, rx);
    FilterFileInfo info{};
    return session->Begin() && session->Open(file, &info) == 0 && session->Section() == 0;
  }
};

struct Header {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t interlace = 0;
};

// The IHDR fields wanted, from a PNG file's first chunk; false if it has none.
bool ReadHeader(const std::vector<uint8_t>& png, Header* header) {
  if (png.size() < 29) return false;
  auto u32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  header->width = u32(16);
  header->height = u32(20);
  header->interlace = png[28];
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

struct ModeResult {
  double wholeSeconds = 0;          // the decode read one line per call
  std::vector<double> returnTimes;  // seconds per return
  std::vector<double> vsFresh;      // return time / fresh decode up to its line
  InflateStats stats;               // the decode's stream after the returns
};

// One set-up: the decode that records the positions of `targets`, then the
// returns to them in `order`. False (with the reason on stderr) on a failure.
bool RunMode(const FilterLibrary& library, const std::vector<uint8_t>& png, const std::string& path,
             uint32_t height, const InflateOptions& inflateOptions, const std::vector<uint32_t>& targets,
             const std::vector<size_t>& order, ModeResult* result) {
  auto file = FileStream::FromMemory(png.data(), png.size());
  if (!file) {
    std::fprintf(stderr, "%s: the host cannot make a stream over it\n", path.c_str());
    return false;
  }
  file->inflateOptions() = inflateOptions;
  Opened a;
  if (!a.Start(library, *file)) {
    std::fprintf(stderr, "%s: the filter does not open it\n", path.c_str());
    return false;
  }
  std::vector<PngSaveData> saved(targets.size());
  size_t next = 0;
  const auto t0 = Clock::now();
  for (uint32_t y = 0; y < height; ++y) {
    if (next < targets.size() && targets[next] == y) {
      a.session->Tell();
      saved[next++] = a.session->GetData();
    }
    const uint64_t before = a.rx.lines;
    a.session->Read();
    if (a.rx.lines == before) break;
  }
  result->wholeSeconds = Seconds(t0, Clock::now());
  if (a.rx.lines != height) {
    std::fprintf(stderr, "%s: only %llu of %u lines\n", path.c_str(),
                 static_cast<unsigned long long>(a.rx.lines), height);
    return false;
  }

  for (size_t i : order) {
    const auto r0 = Clock::now();
    a.session->SetData(saved[i]);
    a.session->Seek();
    const uint64_t before = a.rx.lines;
    a.session->Read();
    const double back = Seconds(r0, Clock::now());
    if (a.rx.lines != before + 1) {
      std::fprintf(stderr, "%s: the return to line %u delivered no line (errors %u)\n", path.c_str(),
                   targets[i], a.session->errorsReported());
      return false;
    }
    // A fresh decode up to and including the line, all of it in one call,
    // over a file stream of its own (a record's position in its file stream
    // is its own).
    Opened b;
    const auto f0 = Clock::now();
    auto own = FileStream::FromMemory(png.data(), png.size());
    own->inflateOptions() = inflateOptions;
    if (!b.Start(library, *own)) {
      std::fprintf(stderr, "%s: the filter does not open it again\n", path.c_str());
      return false;
    }
    b.rx.stopAt = uint64_t{targets[i]} + 1;
    b.session->Read();
    b.session->Close();
    const double fresh = Seconds(f0, Clock::now());
    result->returnTimes.push_back(back);
    result->vsFresh.push_back(back / fresh);
  }
  const InflateStats* stats = file->lastInflateStats();
  if (stats != nullptr) result->stats = *stats;
  return true;
}

// An untimed decode of the whole file, all lines in one call.
void WarmUp(const FilterLibrary& library, const std::vector<uint8_t>& png,
            const InflateOptions& inflateOptions) {
  auto file = FileStream::FromMemory(png.data(), png.size());
  if (!file) return;
  file->inflateOptions() = inflateOptions;
  Opened o;
  if (o.Start(library, *file)) o.session->Read();
}

void PrintHeading(const Options& options) {
  if (options.tsv) {
    std::printf(
        "file\tmode\twidth\theight\tinterlace\treturns\twhole_ms\treturn_median_ms\treturn_max_ms\t"
        "return_vs_whole_median\treturn_vs_whole_max\treturn_vs_fresh_median\treturn_vs_fresh_max\t"
        "index_points\tindex_bytes\tindex_starts\trestarts\tpeak_bytes\tbytes_inflated\n");
  } else {
    std::printf("%-34s %-8s %11s %3s %7s %9s %9s %8s %8s %7s %7s %6s %9s %6s %8s %8s\n", "file", "mode",
                "size", "i", "returns", "whole ms", "return ms", "ret/whl", "max", "ret/frs", "max", "points",
                "index KiB", "starts", "restarts", "peak KiB");
  }
}

void PrintRow(const Options& options, const std::string& label, const Mode& mode, const Header& header,
              const ModeResult& r) {
  const InflateStats& s = r.stats;
  if (options.tsv) {
    std::printf(
        "%s\t%s\t%u\t%u\t%u\t%zu\t%.3f\t%.4f\t%.4f\t%.5f\t%.5f\t%.4f\t%.4f\t%d\t%zu\t%llu\t%llu\t%zu\t%llu\n",
        label.c_str(), mode.name, header.width, header.height, header.interlace, r.returnTimes.size(),
        r.wholeSeconds * 1e3, Median(r.returnTimes) * 1e3, Max(r.returnTimes) * 1e3,
        Median(r.returnTimes) / r.wholeSeconds, Max(r.returnTimes) / r.wholeSeconds, Median(r.vsFresh),
        Max(r.vsFresh), s.indexPoints, s.indexBytes, static_cast<unsigned long long>(s.indexStarts),
        static_cast<unsigned long long>(s.restarts), s.peakBytes,
        static_cast<unsigned long long>(s.bytesInflated));
    return;
  }
  std::string name = label;
  if (name.size() > 34) name = "~" + name.substr(name.size() - 33);
  char size[32];
  std::snprintf(size, sizeof size, "%ux%u", header.width, header.height);
  std::printf("%-34s %-8s %11s %3s %7zu %9.1f %9.2f %8.4f %8.4f %7.3f %7.3f %6d %9.0f %6llu %8llu %8.0f\n",
              name.c_str(), mode.name, size, header.interlace != 0 ? "i" : "", r.returnTimes.size(),
              r.wholeSeconds * 1e3, Median(r.returnTimes) * 1e3, Median(r.returnTimes) / r.wholeSeconds,
              Max(r.returnTimes) / r.wholeSeconds, Median(r.vsFresh), Max(r.vsFresh), s.indexPoints,
              s.indexBytes / 1024.0, static_cast<unsigned long long>(s.indexStarts),
              static_cast<unsigned long long>(s.restarts), s.peakBytes / 1024.0);
}

int RunFile(const FilterLibrary& library, const Options& options, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path.c_str());
    return 1;
  }
  Header header;
  if (!ReadHeader(png, &header) || header.height < 2) {
    std::fprintf(stderr, "%s: not a file to measure\n", path.c_str());
    return 1;
  }
  std::mt19937 rng(options.seed);
  std::vector<uint32_t> targets;
  for (int i = 0; i < options.returns; ++i)
    targets.push_back(1 + static_cast<uint32_t>(rng() % (header.height - 1)));
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);

  InflateOptions base;
  base.engine = options.engine;
  WarmUp(library, png, base);
  const std::string label = std::filesystem::path(path).filename().string();
  for (const Mode& mode : kModes) {
    InflateOptions inflateOptions = base;
    if (!mode.index) inflateOptions.budget = 0;
    const auto started = Clock::now();
    if (!options.quiet) {
      std::fprintf(stderr, "%s %s ...", label.c_str(), mode.name);
      std::fflush(stderr);
    }
    ModeResult result;
    const bool ok = RunMode(library, png, path, header.height, inflateOptions, targets, order, &result);
    if (!options.quiet) std::fprintf(stderr, " %.1f s\n", Seconds(started, Clock::now()));
    if (!ok) return 1;
    PrintRow(options, label, mode, header, result);
    std::fflush(stdout);
  }
  return 0;
}

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: bench_resume [options] FILE...\n"
               "  --returns N     returns per file and set-up, to lines picked at random (default 20;\n"
               "                  lines picked twice are returned to once)\n"
               "  --seed S        the seed that picks the lines and their order (default 1)\n"
               "  --engine NAME   inflater of the decompressing stream: auto (default), zlib or isal\n"
               "  --tsv           tab-separated rows with a header line instead of the table\n"
               "  --quiet         no progress on stderr\n"
               "The filter is $VSPNG_FILTER, else the one built with this program.\n");
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_resume: %s needs %s\n", arg.c_str(), what);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--returns" || arg == "--seed") {
      const char* v = value("a number");
      if (v == nullptr) return false;
      char* end = nullptr;
      const unsigned long n = std::strtoul(v, &end, 10);
      const unsigned long low = arg == "--returns" ? 1 : 0;
      const unsigned long high = arg == "--returns" ? kMaxReturns : UINT32_MAX;
      if (end == v || *end != 0 || v[0] == '-' || n < low || n > high) {
        std::fprintf(stderr, "bench_resume: %s wants %lu to %lu, not '%s'\n", arg.c_str(), low, high, v);
        return false;
      }
      if (arg == "--returns") {
        options->returns = static_cast<int>(n);
      } else {
        options->seed = static_cast<uint32_t>(n);
      }
    } else if (arg == "--engine") {
      const char* v = value("auto, zlib or isal");
      if (v == nullptr) return false;
      if (!vspng::host::InflateEngineFromName(v, &options->engine)) {
        std::fprintf(stderr, "bench_resume: --engine wants auto, zlib or isal, not '%s'\n", v);
        return false;
      }
    } else if (arg == "--tsv") {
      options->tsv = true;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      std::exit(0);
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "bench_resume: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return false;
    } else {
      options->files.push_back(arg);
    }
  }
  if (options->files.empty()) {
    Usage(stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return 2;
  std::string error;
  const char* env = std::getenv("VSPNG_FILTER");
  auto library = FilterLibrary::Load(env != nullptr && *env != 0 ? env : VSPNG_BENCH_FILTER_PATH, &error);
  if (!library) {
    std::fprintf(stderr, "bench_resume: %s\n", error.c_str());
    return 4;
  }
  PrintHeading(options);
  int status = 0;
  for (const std::string& f : options.files) status |= RunFile(*library, options, f);
  return status;
}
