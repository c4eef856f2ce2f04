// vspng info: what the host received for each file, in words or as JSON.
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

// Reports, for the PNG inputs named on the command line, what the filter delivered to the host
// beside what a separate scan of the file's chunks found. RunInfo parses the options, loads the
// filter library and runs a batch with two callbacks: one reads a file into its slot of a shared
// results vector, the other prints that slot, counts its outcome and empties it. Read fills a
// FileInfo from the scan and the decode, and Text or JsonOf turns it into words or JSON without
// touching the file again. Both renderers leave out parts the decode never reached, so a failed
// file still gets a report.
const char kHelp[] =
    "Usage: vspng info [OPTIONS] PATH...\n"
    "\n"
    "Shows what the host received from the filter for each PNG under the paths\n"
    "(files as named, directories searched for *.png; '-' reads standard input):\n"
    "the format name the filter gave, the bitmap header in words (layout, size,\n"
    "bits per pixel, resolution, transparency), the palette and the palette's\n"
    "transparency entries, the lines received against the lines the header\n"
    "announced, and whether the image data ended early; beside them the file's own\n"
    "IHDR (bit depth, colour type, interlace), its pHYs as the file gives it,\n"
    "what the interface does not carry, in one line: partly transparent palette\n"
    "entries, the low bytes of 16-bit samples, gAMA, a resolution the file does\n"
    "not give, and every other ancillary chunk with its content in short (iCCP\n"
    "with the profile's name, sRGB, cHRM, cICP, mDCV, cLLI, the text chunks with\n"
    "their keyword and the start of the text, tIME, bKGD, sBIT, eXIf, ...; at most\n"
    "10 of a type, the rest counted); an animation (acTL) says that only its\n"
    "default image is delivered, and whether that image is the animation's first\n"
    "frame; and where the file's chunks break PNG's rules, as check says it (but\n"
    "for the zlib stream, which the decode reads; exit status 3 when they do and\n"
    "the image was read completely).\n"
    "\n"
    "Options:\n"
    "      --json            one JSON array with an object per file\n"
    "      --json-lines      one JSON object per file, one a line (as check --json\n"
    "                        writes them), each as soon as the file is read\n"
    "      --chunks          list the file's chunks (offset, type, length, CRC, and\n"
    "                        the content in short); a run of equal chunks is one\n"
    "                        entry, and past 1000 entries the rest are counted\n"
    "  -j, --jobs N          read N files at a time (default 1)\n"
    "  -h, --help            this text\n"
    "\n";

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk: return "ok";
    case Outcome::kIncomplete: return "incomplete";
    case Outcome::kFailed: return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new Outcome lacks a name.
  return "?";
}

// The name sits in a fixed-size array that the filter fills, so the length is bounded by the
// array: a name that uses the whole field without a terminating zero is still read only to its
// end.
std::string FilterFormatName(const Received& r) {
  return std::string(r.info.formatName, strnlen(r.info.formatName, sizeof r.info.formatName));
}

// Reads three bytes from rgb, so the caller must have a whole triple there. The buffer holds
// exactly '#', six hex digits and the terminator: 255, 128, 0 gives "#ff8000".
std::string Colour(const uint8_t* rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

// Puts the value at column 17: two spaces, then the name and its colon padded to 15. Text indents
// its continuation lines by the same 17, so the two must change together. A name longer than 14
// characters would push its value out of line.
void Field(std::string& out, const char* name, const std::string& value) {
  char label[32];
  std::snprintf(label, sizeof label, "  %-15s", (std::string(name) + ":").c_str());
  out += label;
  out += value;
  out += '\n';
}

// Two independent views of one input: r is what came through the filter, scan is what the file's
// own chunks say. Either can hold data where the other has none.
struct FileInfo {
  Received r;
  FileScan scan;
};

// Does not throw or return a status for an input that can't be read; the reason travels in
// r.message and the scan stays default-constructed, so the caller reports such a file like the
// others.
FileInfo Read(const host::FilterLibrary& library, const InputFile& input, bool chunks,
              const DecodeSettings& settings) {
  FileInfo info;
  Source source;
  std::string error = input.problem;
  // A problem already noted for the input short-circuits the test, so Open is not tried and the
  // earlier reason is the one kept.
  if (!error.empty() || !Source::Open(input.path, &source, &error)) {
    info.r.path = input.path;
    info.r.message = error;
    return info;
  }
  // Every chunk, for the findings and what the host does not receive; the
  // zlib stream is the decode's to read.
  info.scan = ScanFile(source, chunks ? ScanDepth::kChunkList : ScanDepth::kChunks);
  info.r = DecodeFile(library, source, settings);
  return info;
}

// Describes the header as the file stores it, including values PNG does not define:
// ColourTypeWords can give null, which must not reach the string concatenation, and an interlace
// value above 1 is printed as a number.
std::string IhdrWords(const FileScan& s) {
  return std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
         (ColourTypeWords(s.colourType) ? ColourTypeWords(s.colourType) : "an undefined colour type") +
         " (colour type " + std::to_string(s.colourType) + "), " + std::to_string(s.bitDepth) +
         "-bit samples, " +
         (s.interlace == 0   ? "not interlaced"
          : s.interlace == 1 ? "interlaced (Adam7)"
                             : "interlace method " + std::to_string(s.interlace));
}

// Everything the host does not receive, a phrase each.
std::vector<std::string> NotCarried(const FileInfo& info) {
  // Without a delivered header there is nothing to compare the scan with, so null is passed
  // instead of a header that was never filled in.
  std::vector<std::string> lost = Differences(info.scan, info.r.headerDelivered ? &info.r.header : nullptr);
  for (std::string& words : ChunkDifferences(info.scan.ancillary)) lost.push_back(std::move(words));
  return lost;
}

// Builds the report section by section, each guarded by the state that makes its data meaningful.
// The result always begins with the path and ends in a newline, which RunInfo relies on when it
// removes the last character.
std::string Text(const FileInfo& info, bool chunks) {
  const Received& r = info.r;
  const FileScan& scan = info.scan;
  std::string out = r.path + "\n";
  if (r.opened) {
    Field(out, "format",
          FilterFormatName(r) + " (file kind " + std::to_string(r.info.fileKind) + ", file flags " +
              Hex32(r.info.fileFlags) + ")");
  }
  // Depends on the scan alone, so the file's IHDR is shown even when the filter refused the file.
  if (scan.hasIhdr) Field(out, "file IHDR", IhdrWords(scan));
  if (r.headerDelivered) {
    const SoBitmapHeader& h = r.header;
    Field(out, "layout", LayoutWords(h) + " (image type " + std::to_string(h.imageType) + ")");
    Field(out, "size",
          std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels (tiles " +
              std::to_string(h.tileWidth) + " x " + std::to_string(h.tileHeight) + ", " +
              Plural(h.planeCount, "plane", "planes") + ")");
    Field(out, "resolution",
          ResolutionWords(scan) + "; the header says " + std::to_string(h.xResolution) + " x " +
              std::to_string(h.yResolution) + " dots per inch");
    Field(out, "transparency", TransparencyWords(r) + " (flags " + Hex32(h.transparencyFlags) + ")");
  }
  if (!r.palettes.empty()) {
    // Deliveries are kept in order and only the last is shown; the count is mentioned below when
    // there were several.
    const std::vector<uint8_t>& pal = r.palettes.back().rgb;
    const size_t n = pal.size() / 3;
    std::string words = Plural(n, "entry", "entries");
    if (r.palettes.size() > 1)
      words += " (the last of " + std::to_string(r.palettes.size()) + " palettes delivered)";
    Field(out, "palette", words);
    // Six colours to a row, with the inner bound cutting the last row short: 8 entries give a row
    // of 0 to 5 and a row of 6 and 7.
    for (size_t i = 0; i < n; i += 6) {
      std::string row = "   ";
      for (size_t j = i; j < n && j < i + 6; ++j) {
        char cell[24];
        std::snprintf(cell, sizeof cell, " %3zu %s", j, Colour(&pal[j * 3]).c_str());
        row += cell;
      }
      out += row + "\n";
    }
  }
  if (!r.transparencies.empty()) {
    const std::vector<bool>& t = r.transparencies.back().transparent;
    std::string list;
    uint64_t count = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (!t[i]) continue;
      // The count is tested before it is raised, so the first index gets no comma. Flags 1, 0, 1
      // give the list "0, 2" and the words "2 of 3 entries transparent".
      list += (count++ ? ", " : "") + std::to_string(i);
    }
    std::string words =
        std::to_string(count) + " of " + Plural(t.size(), "entry", "entries") + " transparent";
    if (count != 0) words += ": " + list;
    Field(out, "palette alpha", words);
  }
  // A failed decode skips the line counts; its message is printed once, as the error at the end.
  // For an incomplete one the message appears here as the state of the image data.
  if (r.headerDelivered && r.outcome != Outcome::kFailed) {
    Field(out, "lines",
          std::to_string(r.linesReceived) + " of " + std::to_string(r.linesExpected) + " received in " +
              Plural(r.readCalls, "read call", "read calls") +
              (r.errorsReported ? ", " + Plural(r.errorsReported, "error", "errors") + " reported" : ""));
    Field(out, "image data", r.outcome == Outcome::kOk ? std::string("complete") : r.message);
  }
  if (r.headerDelivered) {
    const std::vector<std::string> lost = NotCarried(info);
    std::string words;
    for (size_t i = 0; i < lost.size(); ++i) words += (i ? "; " : "") + lost[i];
    Field(out, "not carried",
          lost.empty() ? std::string("nothing: the host receives the file as stored") : words);
  }
  // What breaks PNG's rules, as check says it.
  const std::vector<std::string> findings = Findings(scan);
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i == 0) {
      Field(out, "findings", findings[i]);
    } else {
      // Later findings go under the first one's text, without a label of their own.
      out += std::string(17, ' ') + findings[i] + "\n";
    }
  }
  if (chunks) {
    Field(out, "chunks", Plural(scan.chunkCount, "chunk", "chunks"));
    for (const ChunkEntry& c : scan.chunks) {
      char line[96];
      // The offset is cast because %llu needs exactly unsigned long long, whatever 64-bit type the
      // entry uses.
      std::snprintf(line, sizeof line, "    %10llu  %-4s %10u bytes",
                    static_cast<unsigned long long>(c.offset), ChunkName(c.type).c_str(), c.length);
      out += line;
      // Being cut short takes precedence, so a chunk that is not all there is not also reported
      // for its CRC.
      out += !c.complete ? "  (cut short)" : c.crcOk ? "" : "  (CRC wrong)";
      const std::string content = ContentAt(scan.ancillary, c.offset);
      out += (content.empty() ? std::string() : "  " + content) + "\n";
      // An entry stands for a run of repeats + 1 chunks: the first is on the line above, and
      // repeats of 3 prints "and 3 more the same" for four chunks in all.
      if (c.repeats != 0) {
        out += "    " + std::string(10, ' ') + "  and " + std::to_string(c.repeats) +
               " more the same, the last at offset " + std::to_string(c.lastOffset) + "\n";
      }
    }
    if (scan.chunksNotListed != 0)
      out += "    and " + Plural(scan.chunksNotListed, "more chunk", "more chunks") + ", not listed\n";
  }
  if (r.outcome == Outcome::kFailed) Field(out, "error", r.message);
  return out;
}

// Carries the same facts as Text but with raw numbers, and is looser about guards: counters,
// findings and what is not carried are written for failed files too, so a consumer must look at
// "status" first.
Json JsonOf(const FileInfo& info, bool chunks) {
  const Received& r = info.r;
  const FileScan& scan = info.scan;
  Json o;
  o["file"] = r.path;
  o["status"] = OutcomeName(r.outcome);
  if (r.outcome != Outcome::kOk) o["message"] = r.message;
  // A nonzero status is kept even when the open did not succeed, since it tells why; the remaining
  // filter fields need an opened file.
  if (r.opened || r.openStatus != 0) o["openStatus"] = r.openStatus;
  if (r.opened) {
    o["sectionStatus"] = r.sectionStatus;
    o["format"] = FilterFormatName(r);
    o["fileKind"] = r.info.fileKind;
    o["fileFlags"] = r.info.fileFlags;
  }
  if (r.headerDelivered) {
    const SoBitmapHeader& h = r.header;
    o["header"] = {{"headerSize", h.headerSize},
                   {"imageType", h.imageType},
                   {"layout", ImageTypeName(h.imageType)},
                   {"width", h.width},
                   {"height", h.height},
                   {"tileWidth", h.tileWidth},
                   {"tileHeight", h.tileHeight},
                   {"bitsPerPixel", h.bitsPerPixel},
                   {"planeCount", h.planeCount},
                   {"xResolution", h.xResolution},
                   {"yResolution", h.yResolution},
                   {"transparencyFlags", h.transparencyFlags},
                   {"transparentValue", h.transparentValue},
                   {"reserved", h.reserved},
                   {"transparency", TransparencyWords(r)}};
  }
  // Counts all deliveries, while "palette" below holds only the last one, so a consumer can tell
  // that earlier palettes were replaced.
  o["paletteDeliveries"] = r.palettes.size();
  if (!r.palettes.empty()) {
    const std::vector<uint8_t>& pal = r.palettes.back().rgb;
    Json entries = Json::array();
    // Adding 2 to the index, rather than subtracting it from the unsigned size, keeps an empty
    // palette from wrapping to a huge bound. Bytes left over after the last whole triple are
    // ignored.
    for (size_t i = 0; i + 2 < pal.size(); i += 3) entries.push_back({pal[i], pal[i + 1], pal[i + 2]});
    o["palette"] = entries;
  }
  if (!r.transparencies.empty()) {
    Json entries = Json::array();
    // Iterating vector<bool> yields proxy objects; the explicit bool turns each into a plain value
    // before it goes into the JSON.
    for (bool t : r.transparencies.back().transparent) entries.push_back(t);
    o["transparentEntries"] = entries;
  }
  o["alphaCode"] = r.alphaCode;
  o["linesExpected"] = r.linesExpected;
  o["linesReceived"] = r.linesReceived;
  o["readCalls"] = r.readCalls;
  o["errorsReported"] = r.errorsReported;
  o["endedEarly"] = r.endedEarly;
  o["inflateOpened"] = r.inflateOpened;
  if (scan.hasIhdr) {
    o["ihdr"] = {{"width", scan.width},
                 {"height", scan.height},
                 {"bitDepth", scan.bitDepth},
                 {"colourType", scan.colourType},
                 {"interlace", scan.interlace}};
  }
  // The key is present either way; a file without pHYs gets a default-constructed value, which
  // keeps "not given" apart from a stored resolution of zero. "animation" below works the same
  // way.
  o["pHYs"] = scan.hasPhys ? Json{{"x", scan.physX}, {"y", scan.physY}, {"unit", scan.physUnit}} : Json();
  o["notCarried"] = NotCarried(info);
  o["findings"] = Findings(scan);
  o["rulesBroken"] = scan.BrokenJson();
  Json contents = Json::array();
  for (const ChunkContent& k : scan.ancillary.contents) {
    contents.push_back(
        {{"type", ChunkName(k.type)}, {"offset", k.offset}, {"length", k.length}, {"content", k.words}});
  }
  o["chunkContents"] = contents;
  const AncillaryScan& a = scan.ancillary;
  o["animation"] = a.animated ? Json{{"frames", a.frames},
                                     {"plays", a.plays},
                                     {"defaultImageIsFirstFrame", a.defaultImageIsFrame}}
                              : Json();
  if (chunks) {
    Json list = Json::array();
    for (const ChunkEntry& c : scan.chunks) {
      Json entry = {{"type", ChunkName(c.type)},
                    {"offset", c.offset},
                    {"length", c.length},
                    {"crcOk", c.crcOk},
                    {"complete", c.complete}};
      // The key is left out when there is no content to tell, so its absence is not an error.
      if (const std::string content = ContentAt(a, c.offset); !content.empty()) entry["content"] = content;
      if (c.repeats != 0) {
        entry["repeats"] = c.repeats;
        entry["lastOffset"] = c.lastOffset;
      }
      list.push_back(entry);
    }
    o["chunks"] = list;
    o["chunkCount"] = scan.chunkCount;
    o["chunksNotListed"] = scan.chunksNotListed;
  }
  return o;
}

}  // namespace

int RunInfo(int argc, char** argv) {
  const char* command = "info";
  DriveOptions drive;
  std::vector<std::string> operands;
  bool json = false, jsonLines = false, chunks = false;
  const std::vector<Option> own = {Flag("json", 0, &json), Flag("json-lines", 0, &jsonLines),
                                   Flag("chunks", 0, &chunks)};
  int status = kExitOk;
  // A false return means the run is over, with the exit status already set, which need not be a
  // failure.
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs at least one path");
  std::vector<InputFile> inputs;
  std::unique_ptr<host::FilterLibrary> library;
  if (!StartBatch(operands, drive, &inputs, &library, &status)) return status;

  // Sized once before the batch starts, so jobs running at the same time write to separate
  // elements and the vector never reallocates under them.
  std::vector<FileInfo> results(inputs.size());
  StatusTally tally;
  // With both JSON options given, the line form wins and no array brackets are written.
  const bool array = json && !jsonLines;
  // Printed only after the command line and the library have been dealt with, so an early return
  // leaves no unclosed array on stdout.
  if (array) std::fputs("[\n", stdout);
  RunBatch(
      inputs.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        // Writes only slot i; printing and counting are left to the second callback.
        results[i] = Read(*library, inputs[i], chunks, SettingsFor(drive, progress));
      },
      [&](size_t i) {
        const FileInfo& info = results[i];
        if (jsonLines) {
          PrintLine(stdout, JsonLine(JsonOf(info, chunks)));
        } else if (json) {
          // The comma is chosen by index, not by what has been printed, so the array is valid only
          // if this callback runs in input order. With three inputs, 0 and 1 get a comma and 2
          // does not.
          PrintLine(stdout, "  " + JsonLine(JsonOf(info, chunks)) + (i + 1 < inputs.size() ? "," : ""));
        } else {
          std::string text = Text(info, chunks);
          // Adds a blank line between reports but not after the last. One newline then comes off
          // again because PrintLine ends the line itself.
          if (i + 1 < inputs.size()) text += "\n";
          text.pop_back();
          PrintLine(stdout, text);
        }
        // A file that breaks PNG's rules counts as incomplete, as convert counts it.
        tally.Count(info.r.outcome == Outcome::kOk && IsDamaged(info.scan, info.r.outcome)
                        ? Outcome::kIncomplete
                        : info.r.outcome);
        // Frees the scan and the palettes once they are printed, so a long batch does not hold all
        // its results until the end. It must stay last, because info refers to this slot.
        results[i] = FileInfo();
      });
  if (array) std::fputs("]\n", stdout);
  return FinishStdout(tally.exitStatus());
}

}  // namespace vspng::tool
