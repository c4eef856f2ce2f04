// bench_parallel_inflate - speculative parallel inflate of one PNG zlib
// stream (parallel_inflate.h) against ISA-L's one-pass inflate.
//
//   bench_parallel_inflate [--reps N] [--per-position-finder] [--only NAME] [file.png ...]
//   bench_parallel_inflate --finder [--reps N] [file.png ...]
//   bench_parallel_inflate --self-test
//
// Without files it measures synthetic photo-like images (bench_inflate's
// generator): 3000 x 2000 RGB and RGBA, rows PNG-filtered, zlib level 6. With
// files, each file's joined IDAT data. Runs are interleaved (ISA-L, then each
// configuration, N rounds) and the best time of each is kept; ratios are of
// times measured in the same run. Every run's output is compared byte for
// byte with zlib's one-pass inflate; a mismatch ends the program with 1.
//
// Columns: the best time, its ratio to the one-pass time and the inverse;
// parts after the first whose start was used; false positives (valid headers
// rejected by the trial decode, found starts refuted); bit positions the
// searches tested; the share of the output decoded speculatively ("ahead");
// markers (window bytes) resolved; the memory the call needed (per slot the
// most one of its parts filled: 2 bytes a 16-bit symbol, 1 a byte, B's bytes
// of a two-window part, ISA-L's states; and the searches' trial decodes);
// each search's time. Configurations: T threads, part 0 by ISA-L or the own
// decoder, later parts by the own decoder or (+2w) by ISA-L from two tagged
// windows; w = part 0's share against each other part's (the measured speed
// ratio of the two decoders); p=N M: parts of about N MiB of output, else
// one part per thread.
//
// --finder measures the block finder alone over each stream's deflate data,
// with and without its word-parallel first stage (the candidates must be the
// same), and 64 whole searches.
//
// --self-test decodes small streams of every block kind (levels 0, 1, 6, 9,
// fixed codes, Huffman only, run lengths, full flushes) at 1 to 8 threads,
// with both later-part engines, one part per thread and in parts of 64 KiB,
// and corrupted streams, which must not crash and, where zlib accepts them,
// must give zlib's output; it compares the block finder's candidates both
// ways; it ends with 1 on the first fault.
#include <zlib.h>

#if defined(VSPNG_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parallel_inflate.h"
#include "synthetic_image.h"

namespace {

using vspng::bench::Bytes;
using vspng::bench::FirstChunkEngine;
using vspng::bench::LaterChunkEngine;
using vspng::bench::SpeculativeInflater;
using vspng::bench::SpeculativeOptions;
using vspng::bench::SpeculativeStats;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// --per-position-finder: the searches without the finder's word-parallel stage.
bool gWordParallelFinder = true;
// --only NAME: only the configurations whose name contains NAME (to profile one).
std::string gOnly;

struct Stream {
  std::string name;
  Bytes zlib;
};

// zlib's one-pass inflate of a zlib stream (raw, without the trailer check,
// when `raw`): false when zlib refuses the data or it exceeds `limit`.
bool ZlibInflate(const Bytes& zlib, size_t limit, Bytes* out, bool raw = false) {
  out->assign(std::min<size_t>(limit, std::max<size_t>(zlib.size() * 4, 1 << 16)), 0);
  z_stream z{};
  if ((raw ? inflateInit2(&z, -15) : inflateInit(&z)) != Z_OK) return false;
  const size_t skip = raw ? 2 : 0;
  if (zlib.size() < skip) return false;
  z.next_in = const_cast<uint8_t*>(zlib.data() + skip);
  z.avail_in = static_cast<uInt>(zlib.size() - skip);
  int r = Z_OK;
  for (;;) {
    z.next_out = out->data() + z.total_out;
    z.avail_out = static_cast<uInt>(out->size() - z.total_out);
    r = inflate(&z, Z_FINISH);
    if (r == Z_STREAM_END) break;
    if ((r != Z_BUF_ERROR && r != Z_OK) || z.avail_out != 0) break;
    if (out->size() >= limit) break;
    out->resize(std::min(limit, out->size() * 2));
  }
  const size_t n = z.total_out;
  inflateEnd(&z);
  out->resize(n);
  return r == Z_STREAM_END;
}

#if defined(VSPNG_HAVE_ISAL)
// ISA-L's one-pass inflate of the deflate data (the zlib header skipped and
// the trailer not checked, as the prototype does).
bool IsalOnePass(const Bytes& zlib, uint8_t* out, size_t capacity, inflate_state* st, size_t* got) {
  isal_inflate_init(st);
  st->crc_flag = ISAL_DEFLATE;
  st->next_in = const_cast<uint8_t*>(zlib.data() + 2);
  st->avail_in = static_cast<uint32_t>(zlib.size() - 2);
  st->next_out = out;
  st->avail_out = static_cast<uint32_t>(capacity);
  const int r = isal_inflate(st);
  *got = st->total_out;
  return r == ISAL_DECOMP_OK && st->block_state == ISAL_BLOCK_FINISH;
}
#endif

Bytes CompressWith(const Bytes& raw, int level, int strategy, size_t flushEvery) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, raw.size()) + raw.size() / 1000 + 4096);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  while (at < raw.size()) {
    const size_t n = flushEvery > 0 ? std::min(flushEvery, raw.size() - at) : raw.size() - at;
    z.next_in = const_cast<uint8_t*>(raw.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const int flush = at == raw.size() ? Z_FINISH : Z_FULL_FLUSH;
    if (deflate(&z, flush) == Z_STREAM_ERROR) std::abort();
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const char* EngineName(FirstChunkEngine e) { return e == FirstChunkEngine::kIsal ? "isal" : "own"; }

// ---------------------------------------------------------------------------
// --self-test

int SelfTest() {
  SpeculativeInflater inflater;
  int cases = 0;
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "bench_parallel_inflate: self-test FAILED: %s\n", what.c_str());
    std::exit(1);
  };
  const Bytes photo = vspng::bench::MakePhoto(600, 400, 3);
  const Bytes raw = vspng::bench::FilterPlain(photo, 600, 400, 3);
  struct Kind {
    const char* name;
    int level, strategy;
    size_t flush;
  };
  const Kind kinds[] = {
      {"level6", 6, Z_DEFAULT_STRATEGY, 0},
      {"level1", 1, Z_DEFAULT_STRATEGY, 0},
      {"level9", 9, Z_DEFAULT_STRATEGY, 0},
      {"stored", 0, Z_DEFAULT_STRATEGY, 0},
      {"fixed", 6, Z_FIXED, 0},
      {"huffman", 6, Z_HUFFMAN_ONLY, 0},
      {"rle", 6, Z_RLE, 0},
      {"flushes", 6, Z_DEFAULT_STRATEGY, 37000},
  };
  std::vector<FirstChunkEngine> engines = {FirstChunkEngine::kOwn};
  std::vector<LaterChunkEngine> laters = {LaterChunkEngine::kOwn};
  if (vspng::bench::SpeculativeIsalBuiltIn()) {
    engines.push_back(FirstChunkEngine::kIsal);
    laters.push_back(LaterChunkEngine::kIsalTwoWindows);
  }
  Bytes out(raw.size() * 2 + 1024);
  Bytes level6;
  for (const Kind& k : kinds) {
    const Bytes z = CompressWith(raw, k.level, k.strategy, k.flush);
    if (k.level == 6 && k.strategy == Z_DEFAULT_STRATEGY && k.flush == 0) level6 = z;
    Bytes ref;
    if (!ZlibInflate(z, raw.size() * 2, &ref) || ref != raw)
      fail(std::string("zlib reference for ") + k.name);
    for (FirstChunkEngine e : engines) {
      for (LaterChunkEngine later : laters) {
      for (int t = 1; t <= 8; t++) {
        for (double w : {1.0, 2.5}) {
        // One part per thread, and (even split only) parts of about 64 KiB,
        // some 11 of them.
        for (int64_t partBytes : {int64_t{0}, int64_t{65536}}) {
          if (partBytes > 0 && w != 1.0) continue;
          SpeculativeOptions o;
          o.threads = t;
          o.first = e;
          o.later = later;
          o.firstWeight = w;
          o.partBytes = partBytes;
          size_t got = 0;
          std::string err;
          SpeculativeStats st;
          const std::string what = std::string(k.name) + " " + EngineName(e) +
                                   (later == LaterChunkEngine::kIsalTwoWindows ? "+2w" : "") +
                                   " T=" + std::to_string(t) + " weight " + std::to_string(w) +
                                   " part bytes " + std::to_string(partBytes);
          if (!inflater.Inflate(z.data(), z.size(), out.data(), out.size(), o, &got, &st, &err)) {
            fail(what + ": " + err);
          }
          if (got != ref.size() || std::memcmp(out.data(), ref.data(), got) != 0)
            fail(what + ": output differs");
          cases++;
        }
        }
      }
      }
    }
    // Too small a capacity is refused, not overrun.
    SpeculativeOptions o;
    o.threads = 4;
    size_t got = 0;
    std::string err;
    if (inflater.Inflate(z.data(), z.size(), out.data(), raw.size() - 1, o, &got, nullptr, &err)) {
      fail(std::string(k.name) + ": a capacity one byte short was accepted");
    }
    cases++;
  }
  // The block finder's word-parallel stage passes exactly the positions that
  // the full checks alone pass: on each kind of stream and on random bytes.
  {
    std::vector<Bytes> samples;
    for (const Kind& k : kinds) samples.push_back(CompressWith(raw, k.level, k.strategy, k.flush));
    uint32_t r = 99;
    Bytes noise(1 << 20);
    for (uint8_t& b : noise) {
      r = r * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(r >> 24);
    }
    samples.push_back(noise);
    for (size_t i = 0; i < samples.size(); i++) {
      std::vector<int64_t> plain, fast;
      vspng::bench::FindCandidates(samples[i].data() + 2, samples[i].size() - 2, false, &plain);
      vspng::bench::FindCandidates(samples[i].data() + 2, samples[i].size() - 2, true, &fast);
      if (plain != fast || plain.empty()) fail("block finder candidates differ on sample " + std::to_string(i));
      cases++;
    }
  }
  // Corrupted streams: bits flipped, bytes cut, a range overwritten.
  uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < 300; i++) {
    Bytes z = level6;
    const int mode = i % 3;
    if (mode == 0) {
      for (int f = 0; f < 1 + static_cast<int>(next() % 3); f++) {
        const size_t at = 2 + next() % (z.size() - 2);
        z[at] ^= static_cast<uint8_t>(1u << (next() % 8));
      }
    } else if (mode == 1) {
      z.resize(2 + next() % (z.size() - 2));
    } else {
      const size_t at = 2 + next() % (z.size() - 2);
      const size_t n = std::min<size_t>(z.size() - at, 1 + next() % 4000);
      for (size_t j = 0; j < n; j++) z[at + j] = static_cast<uint8_t>(next());
    }
    Bytes ref;
    const bool refOk = ZlibInflate(z, raw.size() * 2, &ref, true);
    for (FirstChunkEngine e : engines) {
      SpeculativeOptions o;
      o.threads = 1 + i % 6;
      o.first = e;
      // Every other corrupted stream with the later chunks by ISA-L.
      if (e == FirstChunkEngine::kIsal && i % 2 == 1) o.later = LaterChunkEngine::kIsalTwoWindows;
      // And half of them in parts of about 64 KiB.
      if (i % 4 >= 2) o.partBytes = 65536;
      size_t got = 0;
      std::string err;
      const bool ok = inflater.Inflate(z.data(), z.size(), out.data(), out.size(), o, &got, nullptr, &err);
      const std::string what = "corruption " + std::to_string(i) + " " + EngineName(e);
      if (ok && refOk && (got != ref.size() || std::memcmp(out.data(), ref.data(), got) != 0)) {
        fail(what + ": output differs from zlib's");
      }
      // ISA-L accepts some back-references zlib refuses; the own decoder does not.
      if (ok && !refOk && e == FirstChunkEngine::kOwn) fail(what + ": accepted data zlib refuses");
      if (!ok && refOk && ref.size() <= out.size()) fail(what + ": refused data zlib accepts (" + err + ")");
      cases++;
    }
  }
  std::printf("bench_parallel_inflate: self-test passed (%d cases)\n", cases);
  return 0;
}

// ---------------------------------------------------------------------------
// The measurements.

struct Config {
  int threads;
  FirstChunkEngine first;
  double weight;
  LaterChunkEngine later = LaterChunkEngine::kOwn;
  int64_t partBytes = 0;
  std::string Name() const {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "T=%d %s%s%s%s", threads, EngineName(first),
                  later == LaterChunkEngine::kIsalTwoWindows ? "+2w" : "",
                  weight != 1.0 ? (" w=" + std::to_string(weight).substr(0, 4)).c_str() : "",
                  partBytes > 0 ? (" p=" + std::to_string(partBytes >> 20) + "M").c_str() : "");
    return buf;
  }
};

struct Result {
  double best = 1e30;
  SpeculativeStats stats;
};

// The searches of every run of a stream.
struct SearchTally {
  int64_t searches = 0, found = 0, positions = 0, headers = 0, rejected = 0, refuted = 0;
};

void Measure(const Stream& s, int reps) {
  Bytes ref;
  if (!ZlibInflate(s.zlib, size_t{1} << 32, &ref)) {
    std::fprintf(stderr, "bench_parallel_inflate: %s: zlib cannot inflate it\n", s.name.c_str());
    std::exit(1);
  }
  const size_t capacity = ref.size();
  Bytes out(capacity);
  std::printf("\n%s: %zu bytes inflated from %zu (ratio %.2f)\n", s.name.c_str(), ref.size(), s.zlib.size(),
              static_cast<double>(ref.size()) / static_cast<double>(s.zlib.size()));
  SpeculativeInflater inflater;
  SearchTally tally;
  auto check = [&](size_t got, const char* what) {
    if (got != ref.size() || std::memcmp(out.data(), ref.data(), ref.size()) != 0) {
      std::fprintf(stderr, "bench_parallel_inflate: MISMATCH: %s on %s differs from zlib's output\n", what,
                   s.name.c_str());
      std::exit(1);
    }
  };
  auto runConfig = [&](const Config& c, Result* r) {
    SpeculativeOptions o;
    o.threads = c.threads;
    o.first = c.first;
    o.firstWeight = c.weight;
    o.later = c.later;
    o.partBytes = c.partBytes;
    o.wordParallelFinder = gWordParallelFinder;
    std::memset(out.data(), 0, out.size());
    size_t got = 0;
    std::string err;
    SpeculativeStats st;
    const double t0 = Now();
    const bool ok = inflater.Inflate(s.zlib.data(), s.zlib.size(), out.data(), capacity, o, &got, &st, &err);
    const double t = Now() - t0;
    if (!ok) {
      std::fprintf(stderr, "bench_parallel_inflate: MISMATCH: %s on %s failed: %s\n", c.Name().c_str(),
                   s.name.c_str(), err.c_str());
      std::exit(1);
    }
    check(got, c.Name().c_str());
    for (size_t i = 1; i < st.chunks.size(); i++) {
      const vspng::bench::SpeculativeChunkStats& cs = st.chunks[i];
      tally.searches += 1;
      tally.found += cs.startBit >= 0 ? 1 : 0;
      tally.positions += cs.positionsTested;
      tally.headers += cs.headersValid;
      tally.rejected += cs.trialsRejected;
      tally.refuted += cs.refuted ? 1 : 0;
    }
    if (t < r->best) {
      r->best = t;
      r->stats = st;
    }
  };

  // The one-pass baseline: ISA-L where built in, else zlib.
#if defined(VSPNG_HAVE_ISAL)
  auto isal = std::make_unique<inflate_state>();
  const char* baseName = "ISA-L one-pass (raw deflate)";
#else
  const char* baseName = "zlib one-pass (no ISA-L in this build)";
#endif
  auto runBase = [&](double* best) {
    std::memset(out.data(), 0, out.size());
    const double t0 = Now();
    size_t got = 0;
#if defined(VSPNG_HAVE_ISAL)
    const bool ok = IsalOnePass(s.zlib, out.data(), capacity, isal.get(), &got);
#else
    Bytes tmp;
    const bool ok = ZlibInflate(s.zlib, capacity, &tmp);
    got = tmp.size();
    std::memcpy(out.data(), tmp.data(), got);
#endif
    const double t = Now() - t0;
    if (!ok) {
      std::fprintf(stderr, "bench_parallel_inflate: %s failed on %s\n", baseName, s.name.c_str());
      std::exit(1);
    }
    check(got, baseName);
    *best = std::min(*best, t);
  };

  std::vector<Config> configs;
  const bool haveIsal = vspng::bench::SpeculativeIsalBuiltIn();
  for (int t : {1, 2, 4}) {
    if (haveIsal) configs.push_back(Config{t, FirstChunkEngine::kIsal, 1.0});
    configs.push_back(Config{t, FirstChunkEngine::kOwn, 1.0});
  }
  // Later chunks with ISA-L from two tagged windows, evenly split (the first
  // chunk's engine is as fast as theirs once their window dependence ends).
  if (haveIsal) {
    for (int t : {2, 4}) configs.push_back(Config{t, FirstChunkEngine::kIsal, 1.0, LaterChunkEngine::kIsalTwoWindows});
    // In parts of a bounded output size, at most T in flight.
    for (int64_t mib : {4, 2, 1}) {
      configs.push_back(Config{4, FirstChunkEngine::kIsal, 1.0, LaterChunkEngine::kIsalTwoWindows, mib << 20});
    }
  }
  if (!gOnly.empty()) {
    std::erase_if(configs, [](const Config& c) { return c.Name().find(gOnly) == std::string::npos; });
  }
  std::vector<Result> results(configs.size());
  double base = 1e30;
  // A warm-up round (buffers allocated and touched), then one that sets the
  // weight balancing ISA-L's chunk 0 against the own decoder's chunks: their
  // speed ratio. Then the rounds, all configurations interleaved.
  for (int round = 0; round < 2; round++) {
    if (round == 0) {
      double ignored = 1e30;
      runBase(&ignored);
      std::vector<Result> warm(configs.size());
      for (size_t i = 0; i < configs.size(); i++) runConfig(configs[i], &warm[i]);
      continue;
    }
    runBase(&base);
    for (size_t i = 0; i < configs.size(); i++) runConfig(configs[i], &results[i]);
  }
  if (haveIsal) {
    double own1 = 1e30;
    for (size_t i = 0; i < configs.size(); i++) {
      if (configs[i].threads == 1 && configs[i].first == FirstChunkEngine::kOwn) own1 = results[i].best;
    }
    const double w = std::clamp(own1 / base, 1.0, 20.0);
    for (int t : {2, 4}) {
      const Config c{t, FirstChunkEngine::kIsal, w};
      if (own1 >= 1e30 || (!gOnly.empty() && c.Name().find(gOnly) == std::string::npos)) continue;
      configs.push_back(c);
      results.emplace_back();
    }
  }
  for (int rep = 0; rep < reps; rep++) {
    runBase(&base);
    for (size_t i = 0; i < configs.size(); i++) runConfig(configs[i], &results[i]);
  }

  std::printf("%-40s %9.2f ms   1.00\n", baseName, base * 1e3);
  std::printf("%-18s %9s %6s %7s %6s %6s %9s %9s %9s %7s %s\n", "configuration", "best ms", "ratio",
              "speedup", "found", "false", "positions", "ahead %", "markers", "buf MiB",
              "search ms per chunk");
  for (size_t i = 0; i < configs.size(); i++) {
    const SpeculativeStats& st = results[i].stats;
    int found = 0;
    int64_t positions = 0;
    std::string search;
    double searchSum = 0, searchMax = 0;
    for (size_t c = 1; c < st.chunks.size(); c++) {
      found += st.chunks[c].used ? 1 : 0;
      positions += st.chunks[c].positionsTested;
      searchSum += st.chunks[c].searchSeconds;
      searchMax = std::max(searchMax, st.chunks[c].searchSeconds);
      char b[48];
      std::snprintf(b, sizeof(b), "%s%.2f%s", search.empty() ? "" : " ", st.chunks[c].searchSeconds * 1e3,
                    st.chunks[c].used ? "" : "(unused)");
      search += b;
    }
    if (st.chunks.size() > 8) {
      char b[96];
      std::snprintf(b, sizeof(b), "%d parts: mean %.2f, at most %.2f", st.parts,
                    searchSum / static_cast<double>(st.chunks.size() - 1) * 1e3, searchMax * 1e3);
      search = b;
    }
    std::printf("%-18s %9.2f %6.2f %7.2f %6d %6lld %9lld %9.1f %9lld %7.1f %s\n", configs[i].Name().c_str(),
                results[i].best * 1e3, results[i].best / base, base / results[i].best, found,
                static_cast<long long>(st.falsePositives), static_cast<long long>(positions),
                100.0 * static_cast<double>(st.speculativeBytes) / static_cast<double>(st.outputBytes),
                static_cast<long long>(st.markers), static_cast<double>(st.usedBytes) / (1024.0 * 1024.0),
                search.c_str());
  }
  std::printf(
      "searches of all runs: %lld, %lld found a start; %lld bit positions tested, %lld valid headers, "
      "%lld of them rejected by the trial decode, %lld found starts refuted\n",
      static_cast<long long>(tally.searches), static_cast<long long>(tally.found),
      static_cast<long long>(tally.positions), static_cast<long long>(tally.headers),
      static_cast<long long>(tally.rejected), static_cast<long long>(tally.refuted));
  // Per-chunk detail of the best run of each multi-threaded configuration.
  for (size_t i = 0; i < configs.size(); i++) {
    const SpeculativeStats& st = results[i].stats;
    if (st.chunks.size() < 2) continue;
    std::printf("  %s: decode %.2f ms, resolve %.2f ms; %d parts, the largest filled %.2f MiB;",
                configs[i].Name().c_str(), st.decodeSeconds * 1e3, st.resolveSeconds * 1e3, st.parts,
                static_cast<double>(st.peakPartBytes) / (1024.0 * 1024.0));
    for (size_t c = 0; c < st.chunks.size() && st.chunks.size() <= 8; c++) {
      const auto& cs = st.chunks[c];
      std::printf(
          " [%zu: nominal %lld, start %+lld bits%s, %.2f MB in %.2f ms, %lld markers in the first %.2f MB, headers "
          "%lld, "
          "rejected %lld, "
          "%s%s]",
          c, static_cast<long long>(cs.nominalBit / 8), static_cast<long long>(cs.startBit - cs.nominalBit),
          cs.startStored ? " stored" : "", static_cast<double>(cs.outputSymbols) / 1e6, cs.decodeSeconds * 1e3,
          static_cast<long long>(cs.markers), static_cast<double>(cs.markerSpan) / 1e6,
          static_cast<long long>(cs.headersValid), static_cast<long long>(cs.trialsRejected),
          cs.used ? "used" : "unused", cs.refuted ? ", refuted" : "");
    }
    std::printf("\n");
  }
}

// --finder: the block finder alone over each stream's whole deflate data,
// both ways (every position through the full checks; the word-parallel first
// stage), best of `reps` interleaved rounds; the candidates must be the same.
void MeasureFinder(const Stream& s, int reps) {
  const uint8_t* d = s.zlib.data() + 2;
  const size_t n = s.zlib.size() - 2;
  double best[2] = {1e30, 1e30};
  std::vector<int64_t> keys[2];
  int64_t positions = 0;
  for (int rep = 0; rep < reps; rep++) {
    for (int mode = 0; mode < 2; mode++) {
      const double t0 = Now();
      positions = vspng::bench::FindCandidates(d, n, mode == 1, &keys[mode]);
      best[mode] = std::min(best[mode], Now() - t0);
    }
  }
  if (keys[0] != keys[1]) {
    std::fprintf(stderr, "bench_parallel_inflate: MISMATCH: the finder's candidates differ on %s\n",
                 s.name.c_str());
    std::exit(1);
  }
  // Whole searches (the scan and the trial decodes) from 64 offsets.
  double searchBest = 1e30;
  int64_t searchPositions = 0, searchTrials = 0, searchFound = 0;
  for (int rep = 0; rep < reps; rep++) {
    const double t0 = Now();
    searchPositions = searchTrials = searchFound = 0;
    for (int i = 1; i <= 64; i++) {
      const int64_t from = static_cast<int64_t>(n) * 8 / 66 * i / 8 * 8;
      int64_t positions = 0, trials = 0;
      searchFound += vspng::bench::FindStart(d, n, from, static_cast<int64_t>(n) * 8, &positions, &trials) >= 0;
      searchPositions += positions;
      searchTrials += trials;
    }
    searchBest = std::min(searchBest, Now() - t0);
  }
  int64_t stored = 0;
  for (int64_t k : keys[0]) stored += k & 1;
  std::printf("%-40s 64 searches: %lld found, %.3f ms each, %lld positions each (%.1f M/s), "
              "%lld candidates trial-decoded each\n",
              "", static_cast<long long>(searchFound), searchBest / 64 * 1e3,
              static_cast<long long>(searchPositions / 64),
              static_cast<double>(searchPositions) / searchBest * 1e-6,
              static_cast<long long>(searchTrials / 64));
  std::printf("%-40s %10lld positions, %7lld candidates (%lld stored): full checks %7.1f M/s, "
              "word-parallel %7.1f M/s (%.1fx), the same candidates\n",
              s.name.c_str(), static_cast<long long>(positions), static_cast<long long>(keys[0].size()),
              static_cast<long long>(stored), static_cast<double>(positions) / best[0] * 1e-6,
              static_cast<double>(positions) / best[1] * 1e-6, best[0] / best[1]);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  bool finder = false;
  std::vector<Stream> streams;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--self-test") return SelfTest();
    if (a == "--finder") {
      finder = true;
      continue;
    }
    if (a == "--per-position-finder") {
      gWordParallelFinder = false;
      continue;
    }
    if (a == "--only" && i + 1 < argc) {
      gOnly = argv[++i];
      continue;
    }
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    vspng::bench::PngImageData png;
    if (!vspng::bench::ReadPngImageData(argv[i], &png)) {
      std::fprintf(stderr, "bench_parallel_inflate: %s is not a PNG file that can be used\n", argv[i]);
      return 1;
    }
    const char* slash = std::strrchr(argv[i], '/');
    streams.push_back(Stream{slash != nullptr ? slash + 1 : argv[i], std::move(png.compressed)});
  }
  if (streams.empty()) {
    for (int channels : {3, 4}) {
      const int64_t width = 3000, height = 2000;
      const Bytes photo = vspng::bench::MakePhoto(width, height, channels);
      const Bytes raw = vspng::bench::FilterPlain(photo, width, height, channels);
      streams.push_back(Stream{channels == 3 ? "photo-rgb-3000x2000" : "photo-rgba-3000x2000",
                               vspng::bench::Compress(raw, 6)});
    }
  }
  if (finder) {
    std::printf("bench_parallel_inflate: the block finder alone, best of %d interleaved rounds\n", reps);
    for (const Stream& s : streams) MeasureFinder(s, reps);
    return 0;
  }
  std::printf("bench_parallel_inflate: best of %d interleaved rounds; ratio = time / one-pass time\n",
              reps);
  for (const Stream& s : streams) Measure(s, reps);
  return 0;
}
