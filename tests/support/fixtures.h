// fixtures.h - where the tests find their inputs (the PngSuite, the filter
// library), the host behaviours they decode under, and the comparison of a
// decode with the libpng reference.
#ifndef VSPNG_TEST_FIXTURES_H
#define VSPNG_TEST_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "png_writer.h"
#include "reference.h"
#include "vspng_host.h"

namespace vspng::test {

// ---------------------------------------------------------------------------
// Inputs.

// The PngSuite directory: $VSPNG_PNGSUITE when set, else the copy in the
// source tree (tests/data/pngsuite). Empty when the directory does not exist.
std::string PngSuiteDir();
// The names of the *.png files in PngSuiteDir(), sorted; empty without it.
std::vector<std::string> PngSuiteFiles();

// The whole file, or false with `error` set.
bool ReadFileBytes(const std::string& path, Bytes* out, std::string* error);

// The filter libraries to test: the filter library of this build, then every
// entry of the build's variant list (VSPNG_TEST_FILTER_VARIANTS, paths
// separated by ';') when there is one.
std::vector<std::string> FilterLibraryPaths();
// The library at `path`, loaded once per process; null with `error` set when
// it cannot be loaded.
const host::FilterLibrary* LoadFilterLibrary(const std::string& path, std::string* error);
// The library of this build; records a failure and returns null when it
// does not load.
const host::FilterLibrary* DefaultFilterLibrary();
// The same for a program whose every test needs it: stops the program with
// the loader's message when it does not load.
const host::FilterLibrary& DefaultFilter();

// ---------------------------------------------------------------------------
// Host behaviours.

struct HostBehaviour {
  std::string name;
  uint32_t linesPerCall = 0;  // 0: all lines in one read call
  bool installYield = true;
  host::InflateEngine engine = host::InflateEngine::kAuto;
  bool threaded = false;  // the decompressing stream's workers as WithWorkers sets them; false: none
  // The decompressing stream's index: with a budget, its points are 4 KiB
  // apart (from 32 KiB on), so that test images of a few hundred KiB start
  // cursors at them; 0: no index.
  size_t budget = host::kInflateDefaultBudget;
};

// The decompressing stream's options with worker threads that take over
// every cursor as early as its engine lets them (zlib after its first
// output, ISA-L after 32 KiB), from small input blocks, so that small data
// runs on the workers too; `threaded` false: no workers (everything on the
// calling thread).
void SetWorkers(host::InflateOptions* options, bool threaded);

// True when this build's host layer has the ISA-L inflater.
bool IsalAvailable();
// Lines per call 0, 1 and 7 and no yield routine, each with every available
// decompressing engine and no workers; and all lines in one call and one
// line per call, each engine, with workers.
std::vector<HostBehaviour> AllHostBehaviours();
// All lines in one call, zlib; and one line per call with ISA-L where built
// in; each without and with workers.
std::vector<HostBehaviour> TwoHostBehaviours();

using TraceFn = std::function<void(const host::TraceEvent&)>;

host::DecodeResult DecodeBytes(const host::FilterLibrary& library, const Bytes& png,
                               const HostBehaviour& behaviour = {}, const TraceFn& trace = nullptr);
// DecodeBytes, with the lines each SoReportError came right after (-1:
// before any line) in *reportedAfter.
host::DecodeResult DecodeWithReports(const host::FilterLibrary& library, const Bytes& png,
                                     const HostBehaviour& behaviour, std::vector<int64_t>* reportedAfter);
// Through FileStream::OpenFile; records a failure when the file cannot be opened.
host::DecodeResult DecodePath(const host::FilterLibrary& library, const std::string& path,
                              const HostBehaviour& behaviour = {}, const TraceFn& trace = nullptr);

// ---------------------------------------------------------------------------
// Comparison.

struct CompareOptions {
  // Compare the bits after the last pixel of each line too (they are masked
  // otherwise: libpng does not hand out the file's pad bits).
  bool exactPadBits = false;
  // When exactPadBits: the expected last byte of every line; else unused.
  Bytes expectedLastBytes;
};

// Success when the decode opened, started the section and delivered exactly
// what `want` says: bitmap header, palette, palette transparency, every line
// and every alpha byte, with no error and no early end. The message names the
// first differences.
::testing::AssertionResult MatchesReference(const host::DecodeResult& got, const ExpectedImage& want,
                                            const CompareOptions& options = {});

// Field-by-field comparison of two bitmap headers.
::testing::AssertionResult SameHeader(const SoBitmapHeader& got, const SoBitmapHeader& want);

// "basn0g01.png" -> "basn0g01"; other characters than letters and digits become '_'.
std::string TestNameOf(const std::string& fileName);

}  // namespace vspng::test

#endif  // VSPNG_TEST_FIXTURES_H
