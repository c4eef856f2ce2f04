// tool.h - the pieces of the command-line host `vspng` that its subcommands
// share: decoding a file through the host layer, turning what the host
// received into a picture, writing pictures, the libpng reference decode,
// batch work over many files, and small text helpers.
#ifndef VSPNG_TOOL_H
#define VSPNG_TOOL_H

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vspng_host.h"

namespace vspng::tool {

// JSON output: members in the order they are set.
using Json = nlohmann::ordered_json;

class Source;          // an input as the commands read it (below)
struct PictureLayout;  // the picture a writer writes (below)

// ---------------------------------------------------------------------------
// Exit statuses, the same for every subcommand.
enum ExitStatus {
  kExitOk = 0,          // every file was read completely
  kExitUsage = 1,       // the command line is wrong
  kExitFailed = 2,      // some file could not be opened, read or written
  kExitIncomplete = 3,  // no failure, but some image data ended early, or (convert, info) a file is damaged
  kExitFilter = 4,      // the filter library could not be loaded
};

// ---------------------------------------------------------------------------
// How the host drives the filter; options that every subcommand takes.
struct DriveOptions {
  std::string filterPath;     // empty: FilterLibrary::DefaultPath()
  uint32_t linesPerCall = 0;  // the answer to SoYieldPoint: 0 all lines in one read call
  int jobs = 1;               // worker threads for several files
  int inflateThreads = -1;    // --inflate-threads: -1 as InflateThreadsFor decides
  size_t inflateBudget = host::kInflateDefaultBudget;  // --inflate-budget, in bytes
  int progress = -1;                                   // -1: when stderr is a terminal; 0 never; 1 always
  host::Limits limits;  // --max-width, --max-height, --max-pixels, --max-line-bytes
  bool progressAlways = false, progressNever = false;  // --progress, --no-progress as given
  std::string filesFrom;                               // --files-from: a list of inputs ("-": standard input)
  bool nulSeparated = false;                           // -0: the list's names end with NUL, not a newline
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

// What the host received for one file, and how it went: the host layer's
// result of the decode (without the image: the lines go to a sink as they
// arrive), and the outcome in words.
struct Received : host::DecodeResult {
  std::string path;
  Outcome outcome = Outcome::kFailed;
  std::string message;  // in words: why it failed or why it is incomplete
  bool opened = false;  // VwStreamOpen returned 0
};

// Live progress of one decode, read by the progress bar of another thread.
struct LineProgress {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> expected{0};
};

struct DecodeSettings {
  uint32_t linesPerCall = 0;
  int inflateWorkers = -1;        // InflateOptions::workers of the decompressing stream
  bool inflateOneReader = false;  // InflateOptions::workersForOneReader: --inflate-threads given
  size_t inflateBudget = host::kInflateDefaultBudget;  // InflateOptions::budget
  host::Limits limits;
  std::function<void(const host::TraceEvent&)> trace;
  LineProgress* progress = nullptr;
};

// The decompressing stream's worker threads per decode: --inflate-threads as
// given; else, one file at a time, the host layer's default (one per spare
// core, at most 4); with -j N, the cores beyond N shared out among the N
// (none when there are no more cores than N), at most 4 each.
int InflateThreadsFor(const DriveOptions& drive, unsigned cores);

// The decode settings that a command's drive options give.
DecodeSettings SettingsFor(const DriveOptions& drive, LineProgress* progress);

// Decodes one input through host::Decode, handing each line to `sink` (may
// be null) as it arrives; nothing of the image is gathered.
Received DecodeFile(const host::FilterLibrary& library, const Source& source, const DecodeSettings& settings,
                    host::RowSink* sink = nullptr);
// Opens `path` and decodes it; an input that cannot be opened is a failed
// Received with the reason.
Received DecodeFile(const host::FilterLibrary& library, const std::string& path,
                    const DecodeSettings& settings, host::RowSink* sink = nullptr);

// "grey", "RGB", "palette", "grey with alpha", "RGB with alpha"; null for a
// colour type PNG does not define.
const char* ColourTypeWords(uint8_t colourType);
// Words for the layout of a bitmap header: "RGB, 24 bits per pixel" etc.
std::string LayoutWords(const SoBitmapHeader& header);
std::string ImageTypeName(uint32_t imageType);
std::string TransparencyWords(const Received& r);
// "32 x 32, RGB, 24 bits per pixel" for one-line summaries.
std::string ShortSummary(const Received& r);

// ---------------------------------------------------------------------------
// The file as stored, read without the filter.

struct ChunkEntry {
  uint64_t offset = 0;  // of its length field
  uint32_t length = 0;
  uint8_t type[4] = {0, 0, 0, 0};
  bool crcOk = false;
  bool complete = true;  // the file holds all of it
  // The chunks right after it that are the same (type, length, CRC right or
  // wrong), listed in this one entry; the last of them is at lastOffset.
  uint64_t repeats = 0;
  uint64_t lastOffset = 0;
};

// The content of an ancillary chunk in short, as tool_chunks.cpp describes it.
struct ChunkContent {
  uint64_t offset = 0;  // of the chunk's length field
  uint32_t length = 0;
  uint8_t type[4] = {0, 0, 0, 0};
  std::string words;  // 'ICC profile "Display P3" (RGB, 536 bytes)' etc.
};

// What the scan gathers from the chunks the interface does not carry, each
// chunk's start given to NoteChunk as it is passed. Bounded whatever the
// file: at most kContentsPerType descriptions of one type and kContents in
// all; the rest are only counted.
struct AncillaryScan {
  static constexpr size_t kContentsPerType = 10;
  static constexpr size_t kContents = 64;
  std::vector<ChunkContent> contents;
  std::vector<std::pair<std::string, uint64_t>> leftOut;  // chunks not described, by type (types listed)
  uint64_t otherLeftOut = 0;                              // chunks not described of types not listed
  bool imageDataSeen = false;                             // an IDAT has been passed
  // The animation (acTL): its frame and play counts (0 plays: forever), and
  // whether an fcTL comes before the image data, which makes the default
  // image the animation's first frame.
  bool animated = false;
  uint32_t frames = 0, plays = 0;
  bool defaultImageIsFrame = false;
  std::vector<uint8_t> sbit;  // the first sBIT's data
  std::string iccSpace;  // the colour space of the first iCCP's profile ("RGB", "GRAY"), when it inflates
};

// The rules of PNG that the scan checks, each with its name and its message
// in the rule table of tool_rules.cpp. A rule of the kind "cut" says where
// the file is cut short; every other rule is damage.
enum class Rule {
  kNotPng,
  kSignature,
  kChunkType,
  kChunkTooLong,
  kCrc,
  kIhdrFirst,
  kIhdrField,
  kChunkLength,
  kUnknownCritical,
  kReservedBit,
  kOnce,
  kOrder,
  kIdatConsecutive,
  kChunkValue,
  kSrgbWithIccp,
  kPlteMissing,
  kPlteNotAllowed,
  kPlteLength,
  kPlteEntries,
  kTrnsNotAllowed,
  kTrnsEntries,
  kNoIdat,
  kZlibHeader,
  kDeflate,
  kDeflateEndsEarly,
  kZlibNoEnd,
  kAdler,
  kDataAfterZlib,
  kAfterIend,
  kCutSignature,
  kCutChunkHeader,
  kCutChunk,
  kCutZlib,
  kCutNoIend,
  kCount
};
constexpr size_t kRuleCount = static_cast<size_t>(Rule::kCount);
// Findings of one rule kept in full; the rest are counted.
constexpr uint64_t kFindingsShown = 10;
// Chunk entries kept for the list (runs of equal chunks are one entry); the
// rest are counted.
constexpr size_t kChunkEntriesKept = 1000;

struct FileScan {
  bool readable = false;
  bool signatureOk = false;
  bool notPng = false;    // the signature is not PNG's, nor a damaged form of it
  std::string looksLike;  // then: "a JPEG image" etc., or empty
  std::vector<ChunkEntry> chunks;
  bool hasIhdr = false;
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colourType = 0, interlace = 0;
  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;
  uint8_t physUnit = 0;
  bool hasGama = false, hasSrgb = false;
  uint32_t gama = 0;
  std::vector<uint8_t> paletteAlpha;  // the tRNS of a palette image
  AncillaryScan ancillary;
  uint64_t trailingBytes = 0;    // after IEND
  uint64_t chunkCount = 0;       // every chunk read, listed in `chunks` or not
  uint64_t chunksNotListed = 0;  // past kChunkEntriesKept entries
  // What breaks PNG's rules, one finding a line: the signature, a chunk's
  // CRC, length or place, the IHDR's fields, PLTE and tRNS for the colour
  // type, the zlib header, deflate data and Adler-32 of the image data,
  // bytes after IEND. At most kFindingsShown of one rule, then one line
  // "and N more of the same kind (rule)".
  std::vector<std::string> damage;
  // Where the file is cut short: inside a chunk, without IEND.
  std::vector<std::string> cut;
  // How often each rule was broken (every finding, shown or not).
  uint64_t broken[kRuleCount] = {};
  // Adds a finding of `rule`: its message with `details` in place of its %s.
  void Find(Rule rule, std::initializer_list<std::string> details);
  // Once the file is read: the counts of the findings not shown.
  void CloseFindings();
  // {"rule name": count, ...} of the rules broken.
  Json BrokenJson() const;
};

// Where PNG puts an ancillary chunk it defines.
enum class ChunkPlace {
  kAnywhere,    // after IHDR, before IEND
  kBeforePlte,  // before PLTE and IDAT
  kBeforeIdat,  // before IDAT
  kAfterPlte,   // after PLTE (when there is one) and before IDAT
  kAfterIdat,   // after the first IDAT
};
// An ancillary chunk of PNG (third edition, with the animation chunks): its
// place, whether it may appear more than once, its fixed length. One table
// of them (tool_rules.cpp) serves the rules and the descriptions of content.
struct KnownChunk {
  const char* type;
  ChunkPlace place;
  bool once;
  int32_t length;  // fixed length in bytes; -1 none (or one that follows the colour type)
};
// The ancillary chunk PNG defines of `type`, or null.
const KnownChunk* KnownChunkOf(const uint8_t* type);

// The rules of the chunk sequence, fed chunk by chunk as the scan reads the
// file; the findings go to the scan.
class ChunkRules {
 public:
  explicit ChunkRules(FileScan* scan);
  // Each chunk whose header was read (a valid type, a length PNG allows), before its data.
  void Chunk(const uint8_t* type, uint32_t length, uint64_t offset);
  // The 13 bytes of the first IHDR.
  void Ihdr(const uint8_t* data);
  // The data of a chunk whose values the rules check (sRGB, gAMA, pHYs, tIME), once read whole.
  void Values(const uint8_t* type, uint64_t offset, const std::vector<uint8_t>& data);
  // After the last chunk; `iendSeen` when the file reached IEND.
  void End(bool iendSeen);
  // The ancillary chunks whose place, count and length the rules know.
  static constexpr size_t kKnownTypes = 21;

 private:
  FileScan* scan_;
  uint64_t chunks_ = 0;
  bool ihdrSeen_ = false, ihdrOk_ = false, plteSeen_ = false, idatSeen_ = false, afterIdat_ = false;
  uint8_t colourType_ = 0, bitDepth_ = 0;
  uint32_t paletteEntries_ = 0;
  uint64_t seenAt_[kKnownTypes] = {};  // the offset of the first of each chunk the rules know; 0 not seen
};

// How far ScanFile reads, and what it lists.
enum class ScanDepth {
  kChunks,     // every chunk: its CRC and PNG's rules, its start noted (NoteChunk), and what follows
               // IEND; the zlib stream of the image data is left to the decode; `chunks` lists
               // those before the first IDAT only
  kChunkList,  // as kChunks, with every chunk in `chunks`
  kWholeFile,  // as kChunkList, and the zlib stream of the image data inflated and checked
};
// Reads the file chunk by chunk; of each chunk's data nothing is held but
// its first kChunkStart bytes, and those only while the chunk is passed.
FileScan ScanFile(const Source& source, ScanDepth depth);
constexpr size_t kChunkStart = 4096;
// The bits of one pixel in the file for a colour type and bit depth (from
// the layout table of vspng.h); 0 for a pair PNG does not define.
uint32_t FileBits(uint8_t colourType, uint8_t bitDepth);
// Every finding: the damage, then where the file is cut short.
std::vector<std::string> Findings(const FileScan& scan);
// Whether a file is damaged, as check says it: it breaks PNG's rules, or its
// image was decoded completely (`outcome`) and yet the file is cut short.
bool IsDamaged(const FileScan& scan, Outcome outcome);
// Whether the 8 bytes are PNG's signature.
bool IsPngSignature(const uint8_t* bytes);
// "not a PNG file: it looks like a JPEG image (it begins ff d8 ff e0 ...)".
std::string NotPngWords(const uint8_t* bytes, size_t size);
// "a JPEG image", "text", ... for the first bytes of a file that is not PNG; empty when unknown.
std::string LooksLike(const uint8_t* bytes, size_t size);
// A chunk type in printable form.
std::string ChunkName(const uint8_t* type);
// Where the samples a host receives differ from the file's: partly
// transparent palette entries (delivered opaque), 16-bit samples (their high
// bytes). One phrase each.
std::vector<std::string> SampleDifferences(const FileScan& scan);
// "the gAMA chunk (gamma 0.45455) is not applied"; empty without a gAMA.
std::string GammaDifference(const FileScan& scan);
// SampleDifferences and the rest of what the interface does not carry: a
// gAMA chunk not applied, a resolution the file does not give.
std::vector<std::string> Differences(const FileScan& scan, const SoBitmapHeader* header);
// The file's pHYs in words: "2835 x 2835 pixels per metre (72 x 72 dots per
// inch)", an aspect ratio, or "not given".
std::string ResolutionWords(const FileScan& scan);

// The chunks the interface does not carry (tool_chunks.cpp).
//
// Notes a chunk the scan has passed: `start` is the beginning of its data
// (at most kChunkStart bytes; nothing for the image data).
void NoteChunk(const ChunkEntry& chunk, const std::vector<uint8_t>& start, AncillaryScan* into);
// What the ancillary chunks hold that the host does not receive, a phrase
// each ('iCCP: ICC profile "Display P3" (RGB, 536 bytes)'), and the
// animation: only the default image is delivered. Bounded as AncillaryScan is.
std::vector<std::string> ChunkDifferences(const AncillaryScan& scan);
// "an animation of 3 frames, played forever (acTL): only the default image
// is delivered, the animation's first frame"; empty for a still image.
std::string AnimationDifference(const AncillaryScan& scan);
// The description of the chunk at `offset`, or empty.
std::string ContentAt(const AncillaryScan& scan, uint64_t offset);
// The colour chunks: gAMA, cHRM, sRGB, iCCP, cICP, mDCV and cLLI.
bool IsColourChunk(const uint8_t* type);
// The colour chunks a PNG output keeps with --keep-colour, as stored (each
// the first of its type, whole, its CRC right, in its place (before PLTE and
// the image data) and of its length as PNG's table has them;
// an iCCP whose profile is of the other colour space than the image, RGB or
// grey, is left out), and the sBIT the output's samples have; `notes` says
// what is left out and why.
void KeepColour(const FileScan& scan, const Source& source, PictureLayout* layout,
                std::vector<std::string>* notes);

// ---------------------------------------------------------------------------
// The picture: what the host received, expanded to 8-bit samples line by line.

struct PictureLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;      // 1 grey, 2 grey + alpha, 3 RGB, 4 RGB + alpha
  bool bilevel = false;  // grey samples are 0 or 255 only, from a 1-bit layout
  // The file's pHYs, written to PNG as it is; none when the file has none.
  bool hasPhys = false;
  uint32_t physX = 0, physY = 0;
  uint8_t physUnit = 0;
  // PNG output: chunks of the input copied as they are stored, read from
  // `copyFrom` while the output is written (KeepColour), and the sBIT of the
  // output's channels (empty: none).
  const Source* copyFrom = nullptr;
  std::vector<ChunkEntry> copies;
  std::vector<uint8_t> sbit;
  bool hasAlpha() const { return channels == 2 || channels == 4; }
  size_t rowSamples() const { return static_cast<size_t>(width) * channels; }
};

// Expands delivered lines: 1- and 4-bit grey to 8 bits (v x 255, v x 17),
// palette indices through the palette delivered with the section (with
// alpha 0 for the entries marked transparent; indices past it black), alpha
// lines as an alpha channel, a colour key as alpha where it can be matched
// exactly. A line that was not received is all 0 (black, and transparent
// when the picture has alpha).
class LineExpander {
 public:
  // The layout from the header, the palette and transparency the section
  // delivered, and the file's bit depth.
  explicit LineExpander(const host::DecodeResult& r);
  const PictureLayout& layout() const { return layout_; }
  // One delivered line (lineBytes bytes; alpha: width bytes or null) into
  // layout().rowSamples() samples.
  void Expand(const uint8_t* line, const uint8_t* alpha, uint8_t* out);
  // What the expansion had to decide, for the lines expanded so far.
  std::vector<std::string> Notes() const;

 private:
  PictureLayout layout_;
  uint32_t bits_ = 0;
  bool rgb_ = false, palette_ = false, alpha_ = false, paletteAlpha_ = false, keyAlpha_ = false;
  uint32_t keyGrey_ = 0;
  uint8_t keyR_ = 0, keyG_ = 0, keyB_ = 0;
  std::vector<uint8_t> pal_;  // 3 bytes per entry
  std::vector<bool> trans_;   // true: the entry is transparent
  size_t entries_ = 0;
  uint64_t pastPalette_ = 0;  // pixels whose index is past the palette
  std::vector<std::string> notes_;
};

enum class Format { kPam, kPnm, kPbm, kPgm, kPpm, kPng };
const char* FormatName(Format format);
const char* FormatExtension(Format format);
// The format for an extension or a --format word; false when unknown.
bool FormatFromName(const std::string& name, Format* format);
bool FormatFromPath(const std::string& path, Format* format);

// Writes a picture row by row: Begin, Row for every row from the top, End.
// Each returns false with `error` set when the format cannot hold the
// picture (PNM and transparency without `dropAlpha`, PGM and colour, PBM
// and anything but bi-level: told by Begin before anything is written) or
// the write fails.
class PictureWriter {
 public:
  virtual ~PictureWriter() = default;
  virtual bool Begin(const PictureLayout& layout, std::string* error) = 0;
  virtual bool Row(const uint8_t* samples, std::string* error) = 0;  // layout.rowSamples() samples
  virtual bool End(std::string* error) = 0;
};
// A writer of `format` to `out`.
std::unique_ptr<PictureWriter> MakeWriter(Format format, bool dropAlpha, FILE* out);
// A PNG writer into memory, as the report embeds it.
std::unique_ptr<PictureWriter> MakePngMemoryWriter(std::vector<uint8_t>* png);
// The same, shrunk by a whole factor (each square of pixels averaged) until
// neither side is longer than `longest`: a preview.
std::unique_ptr<PictureWriter> MakePngPreviewWriter(std::vector<uint8_t>* png, uint32_t longest);

// An input as the commands read it. A regular file is read where it lies;
// standard input ("-") and any other file that is not regular (a pipe, a
// FIFO, /dev/stdin) are read whole into memory first, since the filter seeks
// in its input (standard input once, however often it is named).
class Source {
 public:
  // False with `error` ("cannot open: ...") when the input cannot be used.
  static bool Open(const std::string& path, Source* out, std::string* error);
  const std::string& path() const { return path_; }  // as named: "-" for standard input
  // A stream for the host layer; null with `error` ("cannot open: ...").
  std::unique_ptr<host::FileStream> Stream(std::string* error) const;
  // The bytes through stdio (the file, or the bytes in memory); the caller
  // closes it. Null when it cannot be opened or holds nothing.
  FILE* OpenFile() const;
  // Appends every byte; false when the file cannot be read.
  bool ReadAll(std::vector<uint8_t>* data) const;
  // Whether the input is the file `st` describes (same device and inode).
  bool IsFile(const struct stat& st) const;

 private:
  std::string path_;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;  // null: read from the file
};

// An output opened as a shell redirection opens it, but safely. A target
// that exists and is not a regular file (a FIFO, a character device, a
// socket) is opened and written as it is, never replaced; a symbolic link
// is followed to its target. A regular file is written under a temporary
// name beside it and renamed into place by Commit, so the name only ever
// holds a complete file; the new file takes the old one's mode (and owner
// and group where the process may set them), or 0666 less the umask when it
// is new. An existing file in a folder where no file can be made (not
// writable by the process) is written in place instead, truncated first, as
// a redirection writes it: a failed write leaves it part written. Open
// refuses a directory, the input file itself and a target the process may
// not write; with `noClobber` it leaves any existing target alone (kKept). A
// temporary file neither committed nor kept is removed, also when the tool
// is stopped by SIGHUP, SIGINT or SIGTERM.
class OutputFile {
 public:
  enum Result { kOpened, kKept, kFailed };
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  Result Open(const std::string& target, const Source* input, bool noClobber, std::string* error);
  FILE* file() const { return file_; }
  // Flushes, closes and renames into place; false with `error` (the
  // temporary file removed).
  bool Commit(std::string* error);
  // Closes and removes the temporary file.
  void Abandon();

 private:
  // Opens the target itself (open's `flags` added to O_WRONLY), to be written where it is.
  Result OpenInPlace(const std::string& target, int flags, std::string* error);

  FILE* file_ = nullptr;
  bool direct_ = false;     // written where it is (not a regular file, or in a folder not writable)
  bool noClobber_ = false;  // committed with link, which never replaces
  std::string temp_, target_;
  int slot_ = -1;  // the temporary file's place in the signal handler's table
};
// The words of an errno value for a message: strerror's, but a read-only
// mount named as such.
std::string ErrnoWords(int error);

// Every output of a run checked against every input before the first is
// written: by identity (device and inode) for files that exist, standard
// input's and standard output's included, and by the path once resolved
// (symbolic links, ".", "..") for those not yet made. Outputs are checked
// against each other the same way.
class TargetCheck {
 public:
  // `inputs` as named ("-": standard input).
  explicit TargetCheck(const std::vector<std::string>& inputs);
  enum Clash { kFree, kInput, kOutput };
  // Whether `target` ("-": standard output) may be the output of `input`:
  // kFree, and it is then `input`'s; kInput, it is an input; kOutput, the
  // output of an input claimed before. `why` says which, in words.
  Clash Claim(const std::string& target, const std::string& input, std::string* why);

 private:
  using FileId = std::pair<dev_t, ino_t>;
  std::map<FileId, std::string> inputFiles_, outputFiles_;       // -> the input as named
  std::map<std::string, std::string> inputPaths_, outputPaths_;  // resolved path -> the input as named
};

// A whole output through OutputFile (`target` "-": standard output, its
// writes checked): `write` writes it. kFailed with `error`.
OutputFile::Result WriteOutput(const std::string& target, bool noClobber,
                               const std::function<bool(FILE*, std::string*)>& write, std::string* error);

// At start-up, before threads: reads the umask and installs the handlers of
// SIGHUP, SIGINT and SIGTERM (those not ignored from the start) that remove
// the temporary files and exit with 128 + the signal: 129, 130, 143.
void StartUp();

// Standard output: a write to it that failed (errno), kept for the end.
void NoteStdoutError(int error);
// A write to standard output failed and the caller has said why (in its
// own words): the command's status becomes kExitFailed, with no other line.
void StdoutErrorTold();
// Flushes standard output; true, with `error` (the reason in words, for the
// caller to say), when a write to it has failed.
bool StdoutFailed(std::string* error);
// The status of a command once standard output is flushed: `status`, or
// kExitFailed when a write to it failed (with the reason on stderr unless
// StdoutFailed handed it out already).
int FinishStdout(int status);

// Expands each line as it arrives and hands it to a writer; the lines that
// never arrived are written as missing after the last one received. The
// output is opened when the image can be read (Begin), through `open`.
class PictureSink : public host::RowSink {
 public:
  using Opener = std::function<std::unique_ptr<PictureWriter>(std::string* error)>;
  // `file`, when given, is the scan of the input: its pHYs goes to the
  // output, and with `keepColourFrom` (the input) its colour chunks
  // (KeepColour).
  explicit PictureSink(Opener open, const FileScan* file = nullptr, const Source* keepColourFrom = nullptr)
      : open_(std::move(open)), file_(file), keepColourFrom_(keepColourFrom) {}
  bool Begin(const host::DecodeResult& r) override;
  bool Line(const host::DecodeResult& r, uint64_t index, const uint8_t* pixels,
            const uint8_t* alpha) override;
  // After the decode: the missing lines and the end of the output. False
  // with error() when the output could not be written (or Begin refused).
  bool Finish();
  bool begun() const { return writer_ != nullptr; }
  const std::string& error() const { return error_; }
  const PictureLayout& layout() const { return layout_; }
  std::vector<std::string> Notes() const {
    std::vector<std::string> notes = expander_ ? expander_->Notes() : std::vector<std::string>();
    notes.insert(notes.end(), colourNotes_.begin(), colourNotes_.end());
    return notes;
  }

 private:
  Opener open_;
  const FileScan* file_;
  const Source* keepColourFrom_;
  std::vector<std::string> colourNotes_;
  PictureLayout layout_;
  std::unique_ptr<LineExpander> expander_;
  std::unique_ptr<PictureWriter> writer_;
  std::vector<uint8_t> row_;
  uint64_t next_ = 0;  // the next line to write
  bool failed_ = false;
  std::string error_;
};

// ---------------------------------------------------------------------------
// The reference decode with libpng, in the layout the host receives.
//
// libpng reads the raw rows (de-interlaced, no gamma, no expansion, CRC
// errors ignored, the signature not checked); then alpha is taken out into a
// byte per pixel, 16-bit samples become their high bytes and 2-bit samples
// are widened to 4 bits (grey v to 5v, a palette index unchanged).

enum class Verdict {
  kMatch,
  kDiffers,
  kIncompleteMatch,
  kBothReject,
  kOnlyFilterRejects,
  kOnlyReferenceRejects
};

struct Comparison {
  Verdict verdict = Verdict::kDiffers;
  std::string words;
};
const char* VerdictName(Verdict v);

// Compares each line as it arrives with libpng's row of the same file, read
// alongside (row by row; an interlaced file, which libpng de-interlaces only
// whole, is read whole at Begin). Finish reads what is left of the
// reference and gives the verdict.
class ReferenceCheck : public host::RowSink {
 public:
  explicit ReferenceCheck(const Source& source);
  ~ReferenceCheck() override;
  ReferenceCheck(const ReferenceCheck&) = delete;
  ReferenceCheck& operator=(const ReferenceCheck&) = delete;
  bool Begin(const host::DecodeResult& r) override;
  bool Line(const host::DecodeResult& r, uint64_t index, const uint8_t* pixels,
            const uint8_t* alpha) override;
  Comparison Finish(const Received& r);
  // The reference's size, after Finish (0 when libpng could not read it all).
  uint32_t width() const;
  uint32_t height() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Hands everything to two sinks in turn; stops when either does.
class SinkPair : public host::RowSink {
 public:
  SinkPair(host::RowSink& first, host::RowSink& second) : a_(first), b_(second) {}
  bool Begin(const host::DecodeResult& r) override { return a_.Begin(r) && b_.Begin(r); }
  bool Line(const host::DecodeResult& r, uint64_t index, const uint8_t* pixels,
            const uint8_t* alpha) override {
    return a_.Line(r, index, pixels, alpha) && b_.Line(r, index, pixels, alpha);
  }

 private:
  host::RowSink& a_;
  host::RowSink& b_;
};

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
// The start of check and info: the inputs under `operands` and the filter
// that reads them. False, with the exit status in *status and the reason on
// stderr, when no PNG file is found or the filter does not load.
bool StartBatch(const std::vector<std::string>& operands, const DriveOptions& drive,
                std::vector<InputFile>* inputs, std::unique_ptr<host::FilterLibrary>* library, int* status);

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

// One line of JSON (bytes that are not UTF-8, as in a file name, replaced).
std::string JsonLine(const Json& value);
std::string HtmlEscape(const std::string& s);
std::string Base64(const std::vector<uint8_t>& data);
std::string Hex32(uint32_t v);
std::string BaseName(const std::string& path);
std::string Plural(uint64_t n, const char* one, const char* many);
// The big-endian 32-bit number at `bytes`, as PNG stores its numbers.
uint32_t Be32(const uint8_t* bytes);

// ---------------------------------------------------------------------------
// The command line.

// One option of a subcommand, for getopt_long: "--name" (and "-x" when it
// has a short name), with its value attached ("--name=V", "-xV") or in the
// next argument when it takes one. `apply` takes the value ("" for a flag,
// or when the value is missing) and returns what is wrong with it, or "".
struct Option {
  const char* longName;
  char shortName;  // 0: none
  bool takesValue;
  std::function<std::string(const std::string& value)> apply;
};
// A flag that sets *flag.
Option Flag(const char* longName, char shortName, bool* flag);
// An option whose value goes to *value; an empty one is refused with `whenEmpty`.
Option Value(const char* longName, char shortName, std::string* value, const char* whenEmpty);

// Reads a subcommand's command line with getopt_long: options may come
// before, between or after the operands, "--" makes every later argument an
// operand, "-" is an operand; the operands in order, then those of
// --files-from; -h/--help, which prints `help`, the help of the drive
// options and of the exit statuses; the subcommand's own options `own`; the
// options that every subcommand takes (--filter, --lines-per-call, the
// limits, -j/--jobs, --progress, --no-progress, --files-from, -0) into
// `drive`. True when the command goes on; false when it ends here with
// `*exitStatus` (after the help, or after a usage error for a bad value or an
// unknown option).
bool ReadCommandLine(int argc, char** argv, const char* command, const char* help,
                     const std::vector<Option>& own, DriveOptions* drive, std::vector<std::string>* operands,
                     int* exitStatus);
// Appends the paths of a list file ("-": standard input): one a line, or
// ending with NUL; empty names are skipped. False with `error`.
bool ReadFileList(const std::string& list, bool nulSeparated, std::vector<std::string>* paths,
                  std::string* error);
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
