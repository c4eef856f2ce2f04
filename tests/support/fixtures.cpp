// fixtures.cpp - test inputs, host behaviours and the reference comparison.
#include "fixtures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "inflate/stream_internal.h"

namespace vspng::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Inputs.

std::string PngSuiteDir() {
  const char* env = std::getenv("VSPNG_PNGSUITE");
  fs::path dir = (env != nullptr && *env != '\0')
                     ? fs::path(env)
                     : fs::path(VSPNG_TEST_SOURCE_DIR) / "tests" / "data" / "pngsuite";
  // The error_code overloads report a failed lookup without throwing, so a missing directory
  // becomes an empty string. PngSuiteFiles turns that into an empty list.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return fs::weakly_canonical(dir, ec).string();
}

// Gives bare file names, to be joined with PngSuiteDir() before opening. Only the exact extension
// ".png" counts, so "a.PNG" is left out, and so is a directory named "a.png".
std::vector<std::string> PngSuiteFiles() {
  std::vector<std::string> names;
  const std::string dir = PngSuiteDir();
  if (dir.empty()) return names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec) && entry.path().extension() == ".png") {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory iteration has no specified order; sorting gives the same list on each machine and
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

// When the file cannot be opened, `out` keeps its old content. `error` is written only on failure,
// so a message from an earlier call survives a successful one.
bool ReadFileBytes(const std::string& path, Bytes* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// The build's own filter comes first, then the variants in the order listed. Empty items and
// repeats are dropped: with "x" as the own filter, a list of "x;;y;y" adds only "y".
std::vector<std::string> FilterLibraryPaths() {
  std::vector<std::string> paths = {VSPNG_TEST_FILTER_PATH};
#ifdef VSPNG_TEST_FILTER_VARIANTS
  std::stringstream list(VSPNG_TEST_FILTER_VARIANTS);
  std::string item;
  while (std::getline(list, item, ';')) {
    if (!item.empty() && std::find(paths.begin(), paths.end(), item) == paths.end()) paths.push_back(item);
  }
#endif
  return paths;
}

// Loads each path once and keeps the library in a static map, so the returned pointer stays good
// until static destruction and callers must not delete it. A failure is not remembered: the next
// call with that path tries again. The key is the path's text, so two spellings of one file get
// separate entries.
const host::FilterLibrary* LoadFilterLibrary(const std::string& path, std::string* error) {
  static std::map<std::string, std::unique_ptr<host::FilterLibrary>> loaded;
  auto it = loaded.find(path);
  if (it != loaded.end()) return it->second.get();
  std::string message;
  std::unique_ptr<host::FilterLibrary> library = host::FilterLibrary::Load(path, &message);
  if (library == nullptr) {
    *error = message.empty() ? "cannot load " + path : message;
    return nullptr;
  }
  return loaded.emplace(path, std::move(library)).first->second.get();
}

// Returns null after recording a non-fatal test failure, so the calling test goes on running and
// has to check the pointer itself.
const host::FilterLibrary* DefaultFilterLibrary() {
  std::string error;
  const host::FilterLibrary* library = LoadFilterLibrary(VSPNG_TEST_FILTER_PATH, &error);
  if (library == nullptr) ADD_FAILURE() << error;
  return library;
}

// For callers that need a reference and have no null to check. The lambda runs once, on the first
// call; since a reference cannot stand for "not loaded", a failure there ends the whole process.
const host::FilterLibrary& DefaultFilter() {
  static const host::FilterLibrary* const library = [] {
    std::string error;
    const host::FilterLibrary* loaded = LoadFilterLibrary(VSPNG_TEST_FILTER_PATH, &error);
    if (loaded == nullptr) {
      std::fprintf(stderr, "the filter library of this build does not load: %s\n", error.c_str());
      std::abort();
    }
    return loaded;
  }();
  return *library;
}

// ---------------------------------------------------------------------------
// Host behaviours.

bool IsalAvailable() { return host::DefaultInflateEngine() == host::InflateEngine::kIsal; }

namespace {

// zlib is always present and first; ISA-L joins it only where it is the default engine, so callers
// get one or two engines.
std::vector<host::InflateEngine> Engines() {
  std::vector<host::InflateEngine> engines = {host::InflateEngine::kZlib};
  if (IsalAvailable()) engines.push_back(host::InflateEngine::kIsal);
  return engines;
}

// Builds the name from the settings, so that a failing test tells which combination it ran.
// Without a yield routine the name leaves out linesPerCall. For example (7, true, engine, false,
// false) gives "lines per call 7, <engine>, no index".
HostBehaviour Behaviour(uint32_t linesPerCall, bool installYield, host::InflateEngine engine,
                        bool threaded = false, bool indexed = true) {
  HostBehaviour b;
  b.linesPerCall = linesPerCall;
  b.installYield = installYield;
  b.engine = engine;
  b.threaded = threaded;
  // A budget of 0 stands for "no index"; DecodeStream tests the same value to decide whether to
  // install a dense tuning.
  b.budget = indexed ? host::kInflateDefaultBudget : 0;
  b.name = installYield ? "lines per call " + std::to_string(linesPerCall) : "no yield routine";
  b.name += std::string(", ") + host::InflateEngineName(engine);
  if (threaded) b.name += ", workers";
  if (!indexed) b.name += ", no index";
  return b;
}

// The stream's tuning for the behaviours: dense access points, and with
// workers, the workers' early start (kEagerWorkers).
constexpr host::InflateTuning kDenseIndex{256 * 1024, 0.25, 4096};
// Differs from kDenseIndex only in its first field, so that indexed decodes with workers keep both
// the dense access points and the early start.
constexpr host::InflateTuning kDenseIndexEagerWorkers{0, 0.25, 4096};
// DecodeStream puts this tuning in place of the kEagerWorkers that SetWorkers installed. The check
// stops the two from drifting apart, which would change when the workers start in indexed decodes.
static_assert(host::kEagerWorkers.workersFrom == kDenseIndexEagerWorkers.workersFrom);

}  // namespace

// Without threading only `workers` is written; the other fields keep what they had. Options that
// once went through here with `threaded` set therefore still carry the eager tuning and the small
// input block after a call with false.
void SetWorkers(host::InflateOptions* options, bool threaded) {
  if (!threaded) {
    options->workers = 0;
    return;
  }
  options->workers = 2;
  options->tuning = &host::kEagerWorkers;
  options->workersForOneReader = true;
  options->inputBlock = 256;
}

// Six behaviours for each engine, so 6 or 12 in all. Only the one with 7 lines per call runs
// without an index, and only one leaves out the yield routine.
std::vector<HostBehaviour> AllHostBehaviours() {
  std::vector<HostBehaviour> all;
  for (host::InflateEngine engine : Engines()) {
    all.push_back(Behaviour(0, true, engine));
    all.push_back(Behaviour(1, true, engine));
    all.push_back(Behaviour(7, true, engine, false, false));
    all.push_back(Behaviour(0, false, engine));
    all.push_back(Behaviour(0, true, engine, true));
    all.push_back(Behaviour(1, true, engine, true));
  }
  return all;
}

// A shorter list for costlier tests: four behaviours, two of them with workers and one without an
// index. Where ISA-L is not the default engine, `fast` is zlib too, and the four names still
// differ.
std::vector<HostBehaviour> TwoHostBehaviours() {
  const host::InflateEngine fast = IsalAvailable() ? host::InflateEngine::kIsal : host::InflateEngine::kZlib;
  return {Behaviour(0, true, host::InflateEngine::kZlib), Behaviour(1, true, fast, false, false),
          Behaviour(0, true, host::InflateEngine::kZlib, true), Behaviour(1, true, fast, true)};
}

namespace {

host::DecodeResult DecodeStream(const host::FilterLibrary& library, host::FileStream& file,
                                const HostBehaviour& behaviour, const TraceFn& trace) {
  file.inflateOptions().engine = behaviour.engine;
  // Must come before the tuning below is chosen: SetWorkers sets the tuning pointer itself, and
  // would overwrite the dense one if called later. With a budget of 0 and workers, its
  // kEagerWorkers stays in force.
  SetWorkers(&file.inflateOptions(), behaviour.threaded);
  file.inflateOptions().budget = behaviour.budget;
  if (behaviour.budget > 0)
    file.inflateOptions().tuning = behaviour.threaded ? &kDenseIndexEagerWorkers : &kDenseIndex;
  host::DecodeOptions options;
  options.session.linesPerCall = behaviour.linesPerCall;
  options.session.installYield = behaviour.installYield;
  // An empty function is not passed on, so the session keeps its own default for `trace`.
  if (trace) options.session.trace = trace;
  return host::Decode(library, file, options);
}

}  // namespace

host::DecodeResult DecodeBytes(const host::FilterLibrary& library, const Bytes& png,
                               const HostBehaviour& behaviour, const TraceFn& trace) {
  std::unique_ptr<host::FileStream> file = host::FileStream::FromMemory(png.data(), png.size());
  if (file == nullptr) {
    ADD_FAILURE() << "FileStream::FromMemory failed";
    return {};
  }
  return DecodeStream(library, *file, behaviour, trace);
}

// Decodes as DecodeBytes does and notes, for each error the filter reports, the 0-based index of
// the last line delivered before it. An error after three lines gives 2; one before the first line
// gives -1.
host::DecodeResult DecodeWithReports(const host::FilterLibrary& library, const Bytes& png,
                                     const HostBehaviour& behaviour, std::vector<int64_t>* reportedAfter) {
  int64_t lines = 0;
  reportedAfter->clear();
  const TraceFn trace = [&](const host::TraceEvent& e) {
    if (!e.hostRoutine) return;
    // Either routine counts as one line, so images with and without alpha are numbered alike.
    if (e.number == SO_DELIVER_LINE || e.number == SO_DELIVER_LINE_ALPHA) ++lines;
    if (e.number == SO_REPORT_ERROR) reportedAfter->push_back(lines - 1);
  };
  return DecodeBytes(library, png, behaviour, trace);
}

host::DecodeResult DecodePath(const host::FilterLibrary& library, const std::string& path,
                              const HostBehaviour& behaviour, const TraceFn& trace) {
  std::string error;
  std::unique_ptr<host::FileStream> file = host::FileStream::OpenFile(path, &error);
  if (file == nullptr) {
    ADD_FAILURE() << "FileStream::OpenFile: " << error;
    return {};
  }
  return DecodeStream(library, *file, behaviour, trace);
}

// ---------------------------------------------------------------------------
// Comparison.

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    if (i != 0) s += ' ';
    s += buf;
  }
  return s;
}

// Bytes of a line around `at`, for messages.
std::string Around(const uint8_t* line, size_t size, size_t at) {
  // Up to four bytes on each side of `at`, clipped to the line: at 10 in a long line shows bytes 6
  // to 14, at 2 shows 0 to 6. The test comes before the subtraction because size_t would wrap
  // below zero.
  const size_t from = at >= 4 ? at - 4 : 0;
  const size_t to = std::min(size, at + 5);
  return "[" + std::to_string(from) + "..] " + Hex(line + from, to - from);
}

}  // namespace

::testing::AssertionResult SameHeader(const SoBitmapHeader& got, const SoBitmapHeader& want) {
  // Compares field by field and gathers every difference, so one failure message shows them all.
  // std::hex stays set on a stream, hence the return to std::dec after each hexadecimal number.
  std::ostringstream diff;
  auto field = [&diff](const char* name, uint32_t g, uint32_t w) {
    if (g != w)
      diff << "\n  " << name << ": got " << g << " (0x" << std::hex << g << "), want " << std::dec << w
           << " (0x" << std::hex << w << ")" << std::dec;
  };
  field("headerSize", got.headerSize, want.headerSize);
  field("imageType", got.imageType, want.imageType);
  field("width", got.width, want.width);
  field("height", got.height, want.height);
  field("tileWidth", got.tileWidth, want.tileWidth);
  field("tileHeight", got.tileHeight, want.tileHeight);
  field("bitsPerPixel", got.bitsPerPixel, want.bitsPerPixel);
  field("planeCount", got.planeCount, want.planeCount);
  field("xResolution", got.xResolution, want.xResolution);
  field("yResolution", got.yResolution, want.yResolution);
  field("transparencyFlags", got.transparencyFlags, want.transparencyFlags);
  field("transparentValue", got.transparentValue, want.transparentValue);
  field("reserved", got.reserved, want.reserved);
  if (diff.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "bitmap header differs:" << diff.str();
}

::testing::AssertionResult MatchesReference(const host::DecodeResult& got, const ExpectedImage& want,
                                            const CompareOptions& options) {
  // Without a reference image there is nothing to compare with, so this is the only early return.
  // Everything after it adds a note and goes on, so that one run shows as much as possible.
  if (!want.ok) return ::testing::AssertionFailure() << "the reference decode failed: " << want.error;
  std::ostringstream diff;
  // Counts every note, also those past the twelfth that are not printed. It decides the verdict at
  // the end and gives the number left out: 15 notes print 12 and "(3 more)".
  int reported = 0;
  auto note = [&](const std::string& what) {
    if (++reported <= 12) diff << "\n  " << what;
  };

  if (got.openStatus != 0)
    note("open status " + std::to_string(got.openStatus) + ": " + host::DescribeOpenStatus(got.openStatus));
  if (!got.sectionStarted) note("no section started");
  if (got.sectionStatus != 0)
    note("section status " + std::to_string(got.sectionStatus) + ": " +
         host::DescribeSectionStatus(got.sectionStatus));
  if (got.limitExceeded) note("host limit exceeded: " + got.limitMessage);
  if (!got.headerDelivered) {
    note("no bitmap header delivered");
  } else {
    ::testing::AssertionResult header = SameHeader(got.header, want.header);
    if (!header) note(header.message());
  }

  // Palette: one delivery for the file's PLTE chunk.
  const size_t wantPalettes = want.hasPalette ? 1 : 0;
  if (got.palettes.size() != wantPalettes) {
    note(std::to_string(got.palettes.size()) + " palette deliveries, want " + std::to_string(wantPalettes));
  } else if (wantPalettes == 1 && got.palettes[0].rgb != want.palette) {
    const Bytes& g = got.palettes[0].rgb;
    // Stops at the first differing byte or at the end of the shorter palette. Three bytes make an
    // entry, so byte 7 lies in entry 2; a palette of 2 entries that matches the start of one of 3
    // stops at byte 6, also entry 2.
    size_t i = 0;
    while (i < g.size() && i < want.palette.size() && g[i] == want.palette[i]) ++i;
    note("palette differs: " + std::to_string(g.size() / 3) + " entries, want " +
         std::to_string(want.palette.size() / 3) + "; first difference in entry " + std::to_string(i / 3));
  }
  const size_t wantTransparencies = want.hasPaletteTransparency ? 1 : 0;
  if (got.transparencies.size() != wantTransparencies) {
    note(std::to_string(got.transparencies.size()) + " transparency deliveries, want " +
         std::to_string(wantTransparencies));
  } else if (wantTransparencies == 1 && got.transparencies[0].transparent != want.transparent) {
    // One element per palette entry here, so the index is the entry number without a division.
    const auto& g = got.transparencies[0].transparent;
    size_t i = 0;
    while (i < g.size() && i < want.transparent.size() && g[i] == want.transparent[i]) ++i;
    note("palette transparency differs: " + std::to_string(g.size()) + " entries, want " +
         std::to_string(want.transparent.size()) + "; first difference at entry " + std::to_string(i));
  }

  if (!got.inflateOpened) note("no decompressing stream opened");
  if (got.errorsReported != 0) note(std::to_string(got.errorsReported) + " errors reported");
  if (got.endedEarly) note("the image ended early");
  if (got.linesReceived != want.height) {
    note(std::to_string(got.linesReceived) + " lines received, want " + std::to_string(want.height));
  }
  if (got.lineBytes != want.lineBytes) {
    note("line bytes " + std::to_string(got.lineBytes) + ", want " + std::to_string(want.lineBytes));
  }
  if (got.alphaCode != want.alphaCode) {
    note("alpha code " + std::to_string(got.alphaCode) + ", want " + std::to_string(want.alphaCode));
  }

  // Lines, compared as far as both have them.
  if (got.lineBytes == want.lineBytes && want.lineBytes != 0) {
    const size_t n = static_cast<size_t>(want.lineBytes);
    const uint64_t lines = std::min<uint64_t>(got.linesReceived, want.height);
    // Checked before any pointer is formed, so a short buffer becomes a note and not a read past
    // its end. The reference's buffer is not checked: it must hold `height` full lines.
    if (got.pixels.size() < lines * n) {
      note("pixels hold " + std::to_string(got.pixels.size()) + " bytes for " + std::to_string(lines) +
           " lines");
    } else {
      int lineReports = 0;
      for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* g = got.pixels.data() + y * n;
        const uint8_t* w = want.pixels.data() + y * n;
        // `n` means "no difference found", as valid byte positions end at n - 1.
        size_t bad = n;
        // Leaves out the last byte, which may hold padding bits beyond the image's width and is
        // judged separately below. For a line of one byte the loop does not run.
        for (size_t i = 0; i + 1 < n; ++i) {
          if (g[i] != w[i]) {
            bad = i;
            break;
          }
        }
        if (bad == n) {
          // With exactPadBits the whole last byte must equal the caller's value for that line, and
          // the list must have an entry for each line compared. Otherwise only the bits in
          // lastByteMask count: under a mask of 0xE0, 0xBF and 0xA0 differ by 0x1F, which the mask
          // clears, so they match.
          if (options.exactPadBits) {
            const uint8_t expectLast = options.expectedLastBytes.at(y);
            if (g[n - 1] != expectLast) {
              bad = n - 1;
            }
          } else if (((g[n - 1] ^ w[n - 1]) & want.lastByteMask) != 0) {
            bad = n - 1;
          }
        }
        // The counter goes up only for differing lines, and goes on past the four that are
        // described, so the total below is right. This keeps a wholly wrong image from using up
        // the twelve notes.
        if (bad != n && ++lineReports <= 4) {
          note("line " + std::to_string(y) + " differs at byte " + std::to_string(bad) + ": got " +
               Around(g, n, bad) + ", want " + Around(w, n, bad) +
               (options.exactPadBits && bad == n - 1
                    ? " (last byte want " + Hex(&options.expectedLastBytes.at(y), 1) + ")"
                    : ""));
        }
      }
      if (lineReports > 4) note(std::to_string(lineReports) + " lines differ in all");
    }
  }
  // Alpha is compared only when both sides have the same nonzero code. It takes one byte per pixel
  // whatever the bit depth, so the stride is the width and no mask is needed.
  if (want.alphaCode != 0 && got.alphaCode == want.alphaCode) {
    const size_t w = want.width;
    const uint64_t lines = std::min<uint64_t>(got.linesReceived, want.height);
    if (got.alpha.size() < lines * w) {
      note("alpha holds " + std::to_string(got.alpha.size()) + " bytes for " + std::to_string(lines) +
           " lines");
    } else {
      int lineReports = 0;
      for (uint64_t y = 0; y < lines; ++y) {
        const uint8_t* g = got.alpha.data() + y * w;
        const uint8_t* e = want.alpha.data() + y * w;
        const auto m = std::mismatch(g, g + w, e);
        if (m.first != g + w && ++lineReports <= 4) {
          // One byte per pixel makes this offset the pixel's number.
          const size_t at = static_cast<size_t>(m.first - g);
          note("alpha of line " + std::to_string(y) + " differs at pixel " + std::to_string(at) + ": got " +
               Around(g, w, at) + ", want " + Around(e, w, at));
        }
      }
      if (lineReports > 4) note(std::to_string(lineReports) + " alpha lines differ in all");
    }
  }

  if (reported == 0) return ::testing::AssertionSuccess();
  if (reported > 12) diff << "\n  (" << reported - 12 << " more)";
  return ::testing::AssertionFailure()
         << "decode differs from the reference (" << want.width << "x" << want.height << ", colour type "
         << int{want.colourType} << ", bit depth " << int{want.bitDepth} << ", interlace "
         << int{want.interlace} << "):" << diff.str();
}

// Makes a file name usable as a GoogleTest parameter name, which allows only letters, digits and
// underscores: "a-b.c.png" becomes "a_b_c". Such names must also be unique within a suite, and
// "a-b.png" and "a_b.png" would give the same one.
std::string TestNameOf(const std::string& fileName) {
  std::string name = fileName;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  for (char& c : name) {
    // The cast matters for bytes above 127: where char is signed they would be negative, which
    // isalnum does not accept.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace vspng::test
