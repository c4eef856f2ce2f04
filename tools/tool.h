// tool.h - the pieces of the command-line host `vspng` that its subcommands
// share: decoding a file through the host layer, turning what the host
// received into a picture, writing pictures, the libpng reference decode,
// batch work over many files, and small text helpers.
#ifndef VSPNG_TOOL_H
#define VSPNG_TOOL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vspng_host.h"

namespace vspng::tool {

// ---------------------------------------------------------------------------
// Exit statuses, the same for every subcommand.
enum ExitStatus {
  kExitOk = 0,          // every file was read completely
  kExitUsage = 1,       // the command line is wrong
  kExitFailed = 2,      // some file could not be opened, read or written
  kExitIncomplete = 3,  // no failure, but some image data ended early (lines kept)
  kExitFilter = 4,      // the filter library could not be loaded
};

// ---------------------------------------------------------------------------
// How the host drives the filter; options that every subcommand takes.
struct DriveOptions {
  std::string filterPath;      // empty: FilterLibrary::DefaultPath()
  uint32_t linesPerCall = 0;   // the answer to SoYieldPoint: 0 all lines in one read call
  int jobs = 1;                // worker threads for several files
  int progress = -1;           // -1: when stderr is a terminal; 0 never; 1 always
};

// Loads the filter named in `options` (or the default); on failure prints
// the reason to stderr and returns null.
std::unique_ptr<host::FilterLibrary> LoadFilter(const DriveOptions& options);

// ---------------------------------------------------------------------------
// Decoding one file.

enum class Outcome { kOk, kIncomplete, kFailed };

// The status for a run from the worst thing that happened to its files.
struct StatusTally {
  uint64_t ok = 0;
  uint64_t incomplete = 0;
  uint64_t failed = 0;
  void Count(Outcome outcome) {
    switch (outcome) {
      case Outcome::kOk: ok += 1; break;
      case Outcome::kIncomplete: incomplete += 1; break;
      case Outcome::kFailed: failed += 1; break;
    }
  }
  int exitStatus() const { return failed ? kExitFailed : incomplete ? kExitIncomplete : kExitOk; }
};

// What the host received for one file, and how it went.
struct Received {
  std::string path;
  Outcome outcome = Outcome::kFailed;
  std::string message;  // in words: why it failed or why it is incomplete

  bool opened = false;  // VwStreamOpen returned 0
  int32_t openStatus = 0;
  int32_t sectionStatus = 0;
  FilterFileInfo info{};
  bool headerDelivered = false;
  SoBitmapHeader header{};
  std::vector<std::vector<uint8_t>> palettes;     // each 3 bytes per entry
  std::vector<std::vector<bool>> transparencies;  // each: true = entry transparent
  bool inflateOpened = false;
  uint64_t linesExpected = 0;
  uint64_t linesReceived = 0;
  uint64_t readCalls = 0;
  uint32_t errorsReported = 0;
  bool endedEarly = false;
  uint64_t lineBytes = 0;
  int32_t alphaCode = 0;       // 0: lines came without alpha
  std::vector<uint8_t> pixels;  // linesKept x lineBytes
  std::vector<uint8_t> alpha;   // linesKept x width when alphaCode != 0
  uint64_t linesKept = 0;

  // The IHDR bit depth as stored in the file (0 when unknown). The host does
  // not receive it; the tool reads it only to tell whether a colour key can
  // be matched exactly against the delivered samples.
  uint8_t fileBitDepth = 0;
};

// Live progress of one decode, read by the progress bar of another thread.
struct LineProgress {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> expected{0};
};

struct DecodeSettings {
  uint32_t linesPerCall = 0;
  bool keepPixels = true;
  std::function<void(const host::TraceEvent&)> trace;
  LineProgress* progress = nullptr;
};

Received DecodeFile(const host::FilterLibrary& library, const std::string& path, const DecodeSettings& settings);

// Words for the layout of a bitmap header: "RGB, 24 bits per pixel" etc.
std::string LayoutWords(const SoBitmapHeader& header);
std::string ImageTypeName(uint32_t imageType);
std::string TransparencyWords(const Received& r);
// "32 x 32, RGB, 24 bits per pixel" for one-line summaries.
std::string ShortSummary(const Received& r);

// ---------------------------------------------------------------------------
// The picture: what the host received, expanded to 8-bit samples.

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;      // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha
  bool bilevel = false;  // grey samples are 0 or 255 only, from a 1-bit layout
  std::vector<uint8_t> samples;  // height x width x channels
  std::vector<std::string> notes;  // what the expansion had to decide
  uint32_t xDpi = 0, yDpi = 0;
  bool hasAlpha() const { return channels == 2 || channels == 4; }
};

// Expands the delivered lines: 1- and 4-bit grey to 8 bits (v x 255, v x 17),
// palette indices through the last delivered palette (with alpha 0 for the
// entries marked transparent), alpha lines as an alpha channel, a colour key
// as alpha where it can be matched exactly. Lines that were not received are
// 0 (black, and transparent when the picture has alpha).
Picture MakePicture(const Received& r);

enum class Format { kPam, kPnm, kPbm, kPgm, kPpm, kPng };
const char* FormatName(Format format);
const char* FormatExtension(Format format);
// The format for an extension or a --format word; false when unknown.
bool FormatFromName(const std::string& name, Format* format);
bool FormatFromPath(const std::string& path, Format* format);

// Writes the picture to `out`. False with `error` set when the format cannot
// hold the picture (PNM and transparency without `dropAlpha`, PGM and
// colour, PBM and anything but bi-level) or the write fails.
bool WritePicture(const Picture& picture, Format format, bool dropAlpha, FILE* out, std::string* error);
// The picture as a PNG file in memory.
bool EncodePng(const Picture& picture, std::vector<uint8_t>* png, std::string* error);

// Writes a file under a temporary name in the target's directory and renames
// it into place: the target name only ever holds a complete file. Refuses a
// target that is the file `input` (the same inode). False with `error`.
bool WriteFileAtomically(const std::string& target, const std::string& input,
                         const std::function<bool(FILE*, std::string*)>& write, std::string* error);
// The process's umask, read once at start-up (before threads).
void RememberUmask();
// Reads the whole file into `data` (appending). False when it cannot be
// opened, with errno as fopen left it; a read that fails midway keeps what
// came before it.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data);

// ---------------------------------------------------------------------------
// The reference decode with libpng, in the layout the host receives.
//
// libpng reads the raw rows (de-interlaced, no gamma, no expansion, CRC
// errors ignored, the signature not checked); then alpha is taken out into a
// byte per pixel, 16-bit samples become their high bytes and 2-bit samples
// are widened to 4 bits (grey v to 5v, a palette index unchanged).
struct Reference {
  bool ok = false;
  std::string error;  // libpng's message when not ok
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colourType = 0, interlace = 0;
  uint64_t lineBytes = 0;
  uint32_t lineBits = 0;     // significant bits of a line (the rest of its last byte is padding)
  bool hasAlpha = false;
  std::vector<uint8_t> pixels;  // height x lineBytes
  std::vector<uint8_t> alpha;   // height x width
};

Reference ReferenceDecode(const std::string& path);

enum class Verdict { kMatch, kDiffers, kIncompleteMatch, kBothReject, kOnlyFilterRejects, kOnlyReferenceRejects };

struct Comparison {
  Verdict verdict = Verdict::kDiffers;
  std::string words;
};

Comparison CompareWithReference(const Received& r, const Reference& ref);
const char* VerdictName(Verdict v);

// ---------------------------------------------------------------------------
// Several files.

struct InputFile {
  std::string path;      // as it is opened
  std::string relative;  // below the directory it was found in, or the base name
  std::string problem;   // set when the path named on the command line cannot be used
  bool found = false;    // found by searching a directory (not named on the command line)
};

// Every PNG under `paths`: files as named, directories searched recursively
// for *.png (any case), sorted. A path that does not exist becomes an entry
// with its problem set.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& paths);

// How the progress bar on stderr is shown: never, once the work has lasted a
// moment, or from the start.
enum class Bar { kNone, kWhenLong, kAlways };
// --no-progress: never; --progress: always; else when stderr is a terminal
// and the work lasts a moment.
Bar WantProgressBar(const DriveOptions& options);

// Runs work(i) for i in [0, count) on `jobs` threads and calls emit(i) on the
// calling thread in index order as results become ready. While it runs, the
// progress bar shows files done and, for the files being worked on, their
// lines (each worker passes its LineProgress to the decode).
void RunBatch(size_t count, int jobs, Bar bar, const std::function<void(size_t, LineProgress*)>& work,
              const std::function<void(size_t)>& emit);
// Prints a line to stdout or stderr without tearing a progress bar that is
// being drawn (the bar is cleared and redrawn around it).
void PrintLine(FILE* stream, const std::string& line);

// ---------------------------------------------------------------------------
// Text.

std::string JsonString(const std::string& s);
std::string HtmlEscape(const std::string& s);
std::string Base64(const std::vector<uint8_t>& data);
std::string Hex32(uint32_t v);
std::string BaseName(const std::string& path);
std::string Plural(uint64_t n, const char* one, const char* many);

// ---------------------------------------------------------------------------
// The command line.

// Reads arguments one by one: options may come before, between or after the
// operands; "--" makes every later argument an operand; "-" is an operand.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool Next();  // moves to the next argument; false at the end
  const std::string& current() const { return current_; }
  bool IsOption() const { return option_; }
  // Whether the current option is `shortName` ("-j", may be null) or
  // `longName` ("--jobs"); "--jobs=4" and "-j4" carry their value along.
  bool Is(const char* shortName, const char* longName);
  // Is(), and for an option without a value: sets *flag when it matches.
  bool Flag(const char* shortName, const char* longName, bool* flag);
  // The value of the option just matched: attached, or the next argument.
  bool Value(std::string* value);

 private:
  int argc_;
  char** argv_;
  int index_ = 0;
  std::string current_;
  bool option_ = false;
  bool endOfOptions_ = false;
  std::string attached_;
  bool hasAttached_ = false;
};

// A subcommand's own options: when the current option of `args` is one of
// them it takes it (and its value) and returns true; a value that will not
// do is told in `*problem`. False for an option that is not one of them.
using OwnOptions = std::function<bool(ArgReader& args, std::string* problem)>;

// Reads a subcommand's command line: the operands in order; -h/--help, which
// prints `help`, the help of the drive options and of the exit statuses;
// the subcommand's own options through `own`; the options that every
// subcommand takes (--filter, --lines-per-call, -j/--jobs, --progress,
// --no-progress) into `drive`. True when the command goes on; false when it
// ends here with `*exitStatus` (after the help, or after a usage error for a
// bad value or an unknown option).
bool ReadCommandLine(int argc, char** argv, const char* command, const char* help, const OwnOptions& own,
                     DriveOptions* drive, std::vector<std::string>* operands, int* exitStatus);
// Prints "vspng CMD: message" and a hint to --help; returns kExitUsage.
int UsageError(const char* command, const std::string& message);
// The help text of the exit statuses, for every --help.
extern const char* const kExitStatusHelp;

// Subcommands: argv[0] is the subcommand's name.
int RunConvert(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunTrace(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunReport(int argc, char** argv);

}  // namespace vspng::tool

#endif  // VSPNG_TOOL_H
