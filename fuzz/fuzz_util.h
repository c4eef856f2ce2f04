// fuzz_util.h - small helpers shared by the fuzz targets.
#ifndef VSPNG_FUZZ_UTIL_H
#define VSPNG_FUZZ_UTIL_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "inflate/stream_internal.h"
#include "vspng.h"
#include "vspng_host.h"

namespace vspng::fuzz {

// A finding that is not a sanitizer report: print it and abort, so that
// libFuzzer saves the input as a crash.
[[noreturn]] inline void Fail(const char* what, long long a = 0, long long b = 0) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s (%lld, %lld)\n", what, a, b);
  std::abort();
}

#define FUZZ_CHECK(cond, ...)                               \
  do {                                                      \
    if (!(cond)) ::vspng::fuzz::Fail(#cond, ##__VA_ARGS__); \
  } while (0)

// splitmix64: the host behaviour of a run is drawn from it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); 0 when n is 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  bool Percent(unsigned p) { return Below(100) < p; }
  int32_t AnyInt32() { return static_cast<int32_t>(static_cast<uint32_t>(Next())); }

 private:
  uint64_t s_;
};

// The seed taken from the first eight bytes of an input (fewer when the input is shorter).
inline uint64_t SeedOf(const uint8_t* data, size_t size) {
  uint64_t seed = 0x5EED;
  for (size_t i = 0; i < size && i < 8; ++i) seed = (seed << 8 | data[i]) ^ (seed >> 56);
  return seed;
}

// One bit of the input's randomness: the decompressing stream's workers on
// (1 to 3 threads, every cursor on them as early as its engine lets it,
// small input blocks, so that small inputs reach them too) or off. Drawn from
// a sequence of its own, so that the target's other choices for an input
// (and the inputs kept for them) stay as they were.
// $VSPNG_FUZZ_ENGINE (an engine's name: zlib, isal) pins the inflate engine
// into *engine, so that a known finding of one engine does not hide
// everything else; an unset or unknown name leaves *engine as it is.
inline void PinEngine(vspng::host::InflateEngine* engine) {
  vspng::host::InflateEngine pinned;
  if (vspng::host::InflateEngineFromName(std::getenv("VSPNG_FUZZ_ENGINE"), &pinned)) *engine = pinned;
}

inline void PickWorkers(const uint8_t* data, size_t size, vspng::host::InflateOptions* options) {
  Rng rng(SeedOf(data, size) ^ 0x9E3779B97F4A7C15ull);
  if (!rng.Percent(50)) {
    options->workers = 0;
    return;
  }
  options->workers = 1 + static_cast<int>(rng.Below(3));
  options->tuning = &vspng::host::kEagerWorkers;
  options->workersForOneReader = rng.Percent(75);
  options->inputBlock = rng.Percent(50) ? 256 : 4096;
}

inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A quick hash over bytes (eight at a time), chained; reads every byte.
inline uint64_t Hash(const uint8_t* p, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h ^ n;
}

// The filter library a target loads: `built` (where the build put it) when
// that file exists, else libvs_png.so in the directory of the running
// program, where the hosted fuzzing layout keeps it beside the targets.
inline std::string FilterPathNextToProgram(const char* built) {
  if (access(built, R_OK) == 0) return built;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return built;
  std::string dir(self, static_cast<size_t>(n));
  const size_t slash = dir.rfind('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/libvs_png.so";
}

// The path of the filter library a target loads: $VSPNG_FILTER when set,
// else FilterPathNextToProgram(built).
inline std::string FilterPath(const char* built) {
  const char* env = std::getenv("VSPNG_FILTER");
  return env != nullptr ? std::string(env) : FilterPathNextToProgram(built);
}

// Loads the filter library at `path`; the program stops with the loader's
// message when it does not load.
inline std::unique_ptr<vspng::host::FilterLibrary> LoadFilterAt(const char* target, const std::string& path) {
  std::string error;
  std::unique_ptr<vspng::host::FilterLibrary> loaded = vspng::host::FilterLibrary::Load(path, &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "%s: %s\n", target, error.c_str());
    std::abort();
  }
  return loaded;
}

// The filter library that `target` loads (FilterPath), once per process.
inline const vspng::host::FilterLibrary& LoadFilter(const char* target, const char* built) {
  static const std::unique_ptr<vspng::host::FilterLibrary> library = LoadFilterAt(target, FilterPath(built));
  return *library;
}

// The filter library of LoadFilter first, then the builds named in `capped`
// (file names separated by ';', looked for in the first one's directory),
// once per process. $VSPNG_FILTER names the one library to load. A capped
// build that is missing stops the program: a build that lost one would
// otherwise fuzz less than it says.
inline const std::vector<const vspng::host::FilterLibrary*>& LoadFilterLevels(const char* target,
                                                                              const char* built,
                                                                              const char* capped) {
  static std::vector<std::unique_ptr<vspng::host::FilterLibrary>> cappedBuilds;
  static const std::vector<const vspng::host::FilterLibrary*> levels = [&] {
    std::vector<const vspng::host::FilterLibrary*> all{&LoadFilter(target, built)};
    if (std::getenv("VSPNG_FILTER") != nullptr) return all;
    const std::string first = FilterPath(built);
    const size_t slash = first.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : first.substr(0, slash);
    const std::string names(capped);
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find(';', at);
      if (end == std::string::npos) end = names.size();
      if (end > at) {
        cappedBuilds.push_back(LoadFilterAt(target, dir + "/" + names.substr(at, end - at)));
        all.push_back(cappedBuilds.back().get());
      }
      at = end + 1;
    }
    return all;
  }();
  return levels;
}

// Calls through a HostStream's operation slots.
inline int32_t OpRead(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  return HostStreamCallRead(s, buf, count, got);
}
inline int32_t OpSeek(HostStream* s, int32_t mode, int32_t offset) {
  return HostStreamCallSeek(s, mode, offset);
}
inline int32_t OpTell(HostStream* s, int32_t* pos) { return HostStreamCallTell(s, pos); }
inline int32_t OpClose(HostStream* s) { return HostStreamCallClose(s); }

}  // namespace vspng::fuzz

#endif  // VSPNG_FUZZ_UTIL_H
