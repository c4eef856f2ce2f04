// vspng info: what the host received for each file, in words or as JSON.
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

const char kHelp[] =
    "Usage: vspng info [OPTIONS] IN...\n"
    "\n"
    "Shows what the host received from the filter for each file: the format name\n"
    "the filter gave, the bitmap header in words (layout, size, bits per pixel,\n"
    "resolution, transparency), the palette and the palette's transparency\n"
    "entries, the lines received against the lines the header announced, and\n"
    "whether the image data ended early; beside them the file's own IHDR (bit\n"
    "depth, colour type, interlace), its pHYs as the file gives it, and what the\n"
    "interface does not carry (partly transparent palette entries, the low bytes\n"
    "of 16-bit samples, gAMA, a resolution the file does not give) in one line,\n"
    "and where the file's chunks break PNG's rules, as check says it (but for the\n"
    "zlib stream, which the decode reads; exit status 3 when they do and the image\n"
    "was read completely).\n"
    "IN '-' reads standard input.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON array with an object per file\n"
    "      --chunks          list the file's chunks (offset, type, length, CRC); a\n"
    "                        run of equal chunks is one entry, and past 1000\n"
    "                        entries the rest are counted\n"
    "  -j, --jobs N          read N files at a time (default 1)\n"
    "  -h, --help            this text\n"
    "\n";

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk: return "ok";
    case Outcome::kIncomplete: return "incomplete";
    case Outcome::kFailed: return "failed";
  }
  return "?";
}

std::string FilterFormatName(const Received& r) {
  return std::string(r.info.formatName, strnlen(r.info.formatName, sizeof r.info.formatName));
}

std::string Colour(const uint8_t* rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

void Field(std::string& out, const char* name, const std::string& value) {
  char label[32];
  std::snprintf(label, sizeof label, "  %-15s", (std::string(name) + ":").c_str());
  out += label;
  out += value;
  out += '\n';
}

struct FileInfo {
  Received r;
  FileScan scan;
};

FileInfo Read(const host::FilterLibrary& library, const std::string& path, const DecodeSettings& settings) {
  FileInfo info;
  Source source;
  std::string error;
  if (!Source::Open(path, &source, &error)) {
    info.r.path = path;
    info.r.message = error;
    return info;
  }
  // Every chunk, for the findings; the zlib stream is the decode's to read.
  info.scan = ScanFile(source, true, false);
  info.r = DecodeFile(library, source, settings);
  return info;
}

std::string IhdrWords(const FileScan& s) {
  return std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
         (ColourTypeWords(s.colourType) ? ColourTypeWords(s.colourType) : "an undefined colour type") +
         " (colour type " + std::to_string(s.colourType) + "), " + std::to_string(s.bitDepth) +
         "-bit samples, " +
         (s.interlace == 0   ? "not interlaced"
          : s.interlace == 1 ? "interlaced (Adam7)"
                             : "interlace method " + std::to_string(s.interlace));
}

std::string Text(const FileInfo& info, bool chunks) {
  const Received& r = info.r;
  const FileScan& scan = info.scan;
  std::string out = r.path + "\n";
  if (r.opened) {
    Field(out, "format",
          FilterFormatName(r) + " (file kind " + std::to_string(r.info.fileKind) + ", file flags " +
              Hex32(r.info.fileFlags) + ")");
  }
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
    const std::vector<uint8_t>& pal = r.palettes.back().rgb;
    const size_t n = pal.size() / 3;
    std::string words = Plural(n, "entry", "entries");
    if (r.palettes.size() > 1)
      words += " (the last of " + std::to_string(r.palettes.size()) + " palettes delivered)";
    Field(out, "palette", words);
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
      list += (count++ ? ", " : "") + std::to_string(i);
    }
    std::string words =
        std::to_string(count) + " of " + Plural(t.size(), "entry", "entries") + " transparent";
    if (count != 0) words += ": " + list;
    Field(out, "palette alpha", words);
  }
  if (r.headerDelivered && r.outcome != Outcome::kFailed) {
    Field(out, "lines",
          std::to_string(r.linesReceived) + " of " + std::to_string(r.linesExpected) + " received in " +
              Plural(r.readCalls, "read call", "read calls") +
              (r.errorsReported ? ", " + Plural(r.errorsReported, "error", "errors") + " reported" : ""));
    Field(out, "image data", r.outcome == Outcome::kOk ? std::string("complete") : r.message);
  }
  if (r.headerDelivered) {
    const std::vector<std::string> lost = Differences(scan, &r.header);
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
      out += std::string(17, ' ') + findings[i] + "\n";
    }
  }
  if (chunks) {
    Field(out, "chunks", Plural(scan.chunkCount, "chunk", "chunks"));
    for (const ChunkEntry& c : scan.chunks) {
      char line[96];
      std::snprintf(line, sizeof line, "    %10llu  %-4s %10u bytes",
                    static_cast<unsigned long long>(c.offset), ChunkName(c.type).c_str(), c.length);
      out += line;
      out += !c.complete ? "  (cut short)\n" : c.crcOk ? "\n" : "  (CRC wrong)\n";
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

Json JsonOf(const FileInfo& info, bool chunks) {
  const Received& r = info.r;
  const FileScan& scan = info.scan;
  Json o;
  o["file"] = r.path;
  o["status"] = OutcomeName(r.outcome);
  if (r.outcome != Outcome::kOk) o["message"] = r.message;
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
  o["paletteDeliveries"] = r.palettes.size();
  if (!r.palettes.empty()) {
    const std::vector<uint8_t>& pal = r.palettes.back().rgb;
    Json entries = Json::array();
    for (size_t i = 0; i + 2 < pal.size(); i += 3) entries.push_back({pal[i], pal[i + 1], pal[i + 2]});
    o["palette"] = entries;
  }
  if (!r.transparencies.empty()) {
    Json entries = Json::array();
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
  o["pHYs"] = scan.hasPhys ? Json{{"x", scan.physX}, {"y", scan.physY}, {"unit", scan.physUnit}} : Json();
  o["notCarried"] = Differences(scan, r.headerDelivered ? &r.header : nullptr);
  o["findings"] = Findings(scan);
  o["rulesBroken"] = scan.BrokenJson();
  if (chunks) {
    Json list = Json::array();
    for (const ChunkEntry& c : scan.chunks) {
      list.push_back({{"type", ChunkName(c.type)},
                      {"offset", c.offset},
                      {"length", c.length},
                      {"crcOk", c.crcOk},
                      {"complete", c.complete}});
      if (c.repeats != 0) {
        list.back()["repeats"] = c.repeats;
        list.back()["lastOffset"] = c.lastOffset;
      }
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
  bool json = false, chunks = false;
  const std::vector<Option> own = {Flag("json", 0, &json), Flag("chunks", 0, &chunks)};
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs at least one file");
  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  std::vector<FileInfo> results(operands.size());
  StatusTally tally;
  if (json) std::fputs("[\n", stdout);
  RunBatch(
      operands.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        results[i] = Read(*library, operands[i], SettingsFor(drive, progress));
      },
      [&](size_t i) {
        const FileInfo& info = results[i];
        if (json) {
          PrintLine(stdout, "  " + JsonLine(JsonOf(info, chunks)) + (i + 1 < operands.size() ? "," : ""));
        } else {
          std::string text = Text(info, chunks);
          if (i + 1 < operands.size()) text += "\n";
          text.pop_back();
          PrintLine(stdout, text);
        }
        // A file that breaks PNG's rules counts as incomplete, as convert counts it.
        tally.Count(info.r.outcome == Outcome::kOk && IsDamaged(info.scan, info.r.outcome)
                        ? Outcome::kIncomplete
                        : info.r.outcome);
        results[i] = FileInfo();
      });
  if (json) std::fputs("]\n", stdout);
  return FinishStdout(tally.exitStatus());
}

}  // namespace vspng::tool
