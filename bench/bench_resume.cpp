// bench_resume - what a return to a saved position costs.
//
//   bench_resume [--returns N] [--seed S] FILE...
//
// For each file: one decode, one line per read call, recording the position
// (VwStreamTell + VwGetData) before N lines picked at random; then, in a
// random order, a return to each of them (VwSetData + VwStreamSeek + one read
// call for the line) against a fresh decode of the same file up to and
// including that line (open, section, read until the line arrives). The
// filter keeps copies of the previous rows for a fixed number of positions
// only, so most returns rebuild them from the checkpoint before the line; the
// ratio shows that a return costs a small part of decoding up to it.
//
// Prints, per file: the median and the largest ratio (return / fresh decode
// up to the line), and the median return time as a share of one whole decode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
using vspng::host::Receiver;
using vspng::host::Session;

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

uint32_t IhdrHeight(const std::vector<uint8_t>& png) {
  if (png.size() < 24) return 0;
  return (uint32_t{png[20]} << 24) | (uint32_t{png[21]} << 16) | (uint32_t{png[22]} << 8) | png[23];
}

int Run(const FilterLibrary& library, const std::string& path, int returns, uint32_t seed) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint32_t height = IhdrHeight(png);
  auto file = FileStream::FromMemory(png.data(), png.size());
  if (file && std::getenv("VSPNG_BENCH_ZLIB") != nullptr)
    file->inflateOptions().engine = vspng::host::InflateEngine::kZlib;
  if (!file || height < 2) {
    std::fprintf(stderr, "%s: not a file to measure\n", path.c_str());
    return 1;
  }
  std::mt19937 rng(seed);
  std::vector<uint32_t> targets;
  for (int i = 0; i < returns; ++i) targets.push_back(1 + static_cast<uint32_t>(rng() % (height - 1)));
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

  // The whole decode, one line per call, recording the positions wanted.
  Opened a;
  if (!a.Start(library, *file)) {
    std::fprintf(stderr, "%s: the filter does not open it\n", path.c_str());
    return 1;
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
  const double whole = Seconds(t0, Clock::now());
  if (a.rx.lines != height) {
    std::fprintf(stderr, "%s: only %llu of %u lines\n", path.c_str(),
                 static_cast<unsigned long long>(a.rx.lines), height);
    return 1;
  }

  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<double> ratios, returnTimes;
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
      return 1;
    }
    // A fresh decode up to and including the line, all of it in one call,
    // over a file stream of its own (a record's position in its file stream
    // is its own).
    Opened b;
    const auto f0 = Clock::now();
    auto own = FileStream::FromMemory(png.data(), png.size());
    own->inflateOptions() = file->inflateOptions();
    if (!b.Start(library, *own)) return 1;
    b.rx.stopAt = uint64_t{targets[i]} + 1;
    b.session->Read();
    b.session->Close();
    const double fresh = Seconds(f0, Clock::now());
    ratios.push_back(back / fresh);
    returnTimes.push_back(back);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "%s\t%u lines\t%zu returns\treturn/fresh median %.3f max %.3f\treturn/whole decode median %.4f\n",
      path.c_str(), height, ratios.size(), median(ratios), *std::max_element(ratios.begin(), ratios.end()),
      median(returnTimes) / whole);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int returns = 50;
  uint32_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--returns" && i + 1 < argc) {
      returns = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: bench_resume [--returns N] [--seed S] FILE...\n");
      return 0;
    } else {
      files.push_back(a);
    }
  }
  std::string error;
  const char* env = std::getenv("VSPNG_FILTER");
  auto library = FilterLibrary::Load(env != nullptr ? env : VSPNG_BENCH_FILTER_PATH, &error);
  if (!library) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 4;
  }
  int status = 0;
  for (const std::string& f : files) status |= Run(*library, f, returns, seed);
  return status;
}
