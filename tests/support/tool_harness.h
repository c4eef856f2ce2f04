// Running the command-line host `vspng` as a program and reading what it
// writes, for the tool's tests: processes with their standard streams in
// files, temporary folders, libpng's decode of a PNG into 8-bit RGBA (the
// form the tool's PNG and PAM outputs take), PAM, JSON, and the report page
// rendered in a browser. Every program of the tool's tests links it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"

namespace vspng::test {

// ---------------------------------------------------------------------------
// Running the tool.

struct ToolRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string ReadText(const std::string& path);
Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& data);

// The environment of a run: this process's, with the filter under test.
std::vector<std::string> ToolEnvironment();
// A null-terminated argv/envp over `strings`.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a run of the tool reads and writes: standard input from `in`,
// standard output to `out` (empty: kept in ToolRun::out), in `cwd`.
struct ToolStreams {
  std::string in = "/dev/null";
  std::string out;
  std::string cwd;
};

// Starts the tool with `args`; its standard error goes to `errPath`. The pid, or -1.
pid_t StartTool(const std::vector<std::string>& args, const ToolStreams& streams, const std::string& outPath,
                const std::string& errPath);
// Starts any program (argv[0] its path) as StartTool starts the tool.
pid_t StartProgram(std::vector<std::string> argv, const ToolStreams& streams, const std::string& outPath,
                   const std::string& errPath);
// Runs any program (argv[0] its path) as ToolWith runs the tool.
ToolRun Program(const std::vector<std::string>& argv, const ToolStreams& streams = ToolStreams());
// An installed program's path by its name, or empty.
std::string FindProgram(const std::string& name);
// Runs the tool with `args` and `streams`, its output in files.
ToolRun ToolWith(const std::vector<std::string>& args, const ToolStreams& streams);
// Runs the tool with `args`, standard input from /dev/null, and its output in files.
ToolRun Tool(const std::vector<std::string>& args, const std::string& cwd = std::string());
// Runs `script` with /bin/sh in `cwd`, with the tool's environment and the
// tool first on PATH as `vspng` (so recipes read as a user types them),
// standard input from /dev/null and its output in files.
ToolRun Shell(const std::string& script, const std::string& cwd = std::string());
// The largest resident set of a run with its standard streams on /dev/null,
// in KiB (-1 when it failed).
long ToolPeakKb(const std::vector<std::string>& args);
// Runs the tool on a pseudo-terminal; everything it wrote is in ToolRun::out.
ToolRun ToolOnTerminal(const std::vector<std::string>& args);
// A run's status and streams, for failure messages.
std::string Describe(const ToolRun& r);

// The PngSuite: the copy in the source tree, or $VSPNG_PNGSUITE.
std::string SuiteDir();
#define REQUIRE_SUITE(dir)            \
  const std::string dir = SuiteDir(); \
  if (dir.empty()) GTEST_SKIP() << "the PngSuite is not present"
// The .png files of `dir`, sorted.
std::vector<std::string> SuiteFiles(const std::string& dir);

// ---------------------------------------------------------------------------
// Pictures, decoded independently of the tool.

// 8-bit RGBA, width x height x 4.
struct Rgba {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  Bytes pixels;
  uint8_t at(uint32_t x, uint32_t y, int c) const { return pixels[(size_t{y} * width + x) * 4 + c]; }
};

// What the host receives, expanded as the tool documents it, from libpng.
Rgba ExpectedRgba(const Bytes& png, bool colourKey = true);
// A PNG the tool wrote, decoded by libpng with its signature checked too.
Rgba DecodePngOutput(const Bytes& png);

struct Pam {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string tupleType;
  Rgba rgba;
};
Pam ParsePam(const Bytes& data);

// The first pixel at which two pictures differ, in words; empty when equal.
std::string Difference(const Rgba& got, const Rgba& want, uint32_t lines = UINT32_MAX);

// The names in `dir`, sorted.
std::vector<std::string> FilesIn(const std::string& dir);
// JSON output, parsed as the tool writes it (null when it does not parse).
nlohmann::json ParseJson(const std::string& text);
// Each line of `text` as one JSON value.
std::vector<nlohmann::json> JsonLines(const std::string& text);
bool Contains(const std::string& text, const std::string& part);

// ---------------------------------------------------------------------------
// Fixtures.

Bytes Png(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth, uint32_t seed, PngOptions options = {},
          uint32_t paletteEntries = 0);
std::vector<std::array<uint8_t, 3>> Palette(size_t n);
// A palette image of 4 entries, the third fully transparent, the second half.
Bytes PalettePng(uint32_t seed, uint8_t interlace = 0);
PngOptions Interlaced();
PngOptions WithChunks(std::vector<Chunk> chunks);

// ---------------------------------------------------------------------------
// The report page in a browser.

// The browser of the report tests: its absence skips them, except under CI
// ($CI set), where it is a failure.
#define REQUIRE_CHROMIUM(chromium)                                                             \
  const std::string chromium = FindChromium();                                                 \
  if (chromium.empty() && std::getenv("CI") != nullptr) FAIL() << "chromium is not installed"; \
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)"
std::string FindChromium();

// pngcheck, the peer of `vspng check`: its absence skips the comparison,
// except under CI ($CI set), where it is a failure.
#define REQUIRE_PNGCHECK(pngcheck)                                                             \
  const std::string pngcheck = FindProgram("pngcheck");                                        \
  if (pngcheck.empty() && std::getenv("CI") != nullptr) FAIL() << "pngcheck is not installed"; \
  if (pngcheck.empty()) GTEST_SKIP() << "pngcheck is not installed (scripts/setup installs it)"
// Renders a page in headless Chromium and returns the DOM after the load.
std::string RenderedDom(const std::string& chromium, const std::string& page);
// The value of attribute `name` in the first element with id `id`.
std::string Attribute(const std::string& html, const std::string& id, const std::string& name);
// The verdict of each row, by file name.
std::map<std::string, std::string> Verdicts(const std::string& html);

}  // namespace vspng::test
