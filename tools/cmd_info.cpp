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
    "whether the image data ended early.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON array with an object per file\n"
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

std::string Text(const Received& r) {
  std::string out = r.path + "\n";
  if (r.opened) {
    Field(out, "format",
          FilterFormatName(r) + " (file kind " + std::to_string(r.info.fileKind) + ", file flags " +
              Hex32(r.info.fileFlags) + ")");
  }
  if (r.headerDelivered) {
    const SoBitmapHeader& h = r.header;
    Field(out, "layout", LayoutWords(h) + " (image type " + std::to_string(h.imageType) + ")");
    Field(out, "size",
          std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels (tiles " +
              std::to_string(h.tileWidth) + " x " + std::to_string(h.tileHeight) + ", " +
              Plural(h.planeCount, "plane", "planes") + ")");
    Field(out, "resolution",
          std::to_string(h.xResolution) + " x " + std::to_string(h.yResolution) + " dots per inch");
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
  if (r.outcome == Outcome::kFailed) Field(out, "error", r.message);
  return out;
}

std::string Json(const Received& r) {
  std::string o = "{";
  o += "\"file\": " + JsonString(r.path);
  o += ", \"status\": " + JsonString(OutcomeName(r.outcome));
  if (r.outcome != Outcome::kOk) o += ", \"message\": " + JsonString(r.message);
  if (r.opened || r.openStatus != 0) o += ", \"openStatus\": " + std::to_string(r.openStatus);
  if (r.opened) {
    o += ", \"sectionStatus\": " + std::to_string(r.sectionStatus);
    o += ", \"format\": " + JsonString(FilterFormatName(r));
    o += ", \"fileKind\": " + std::to_string(r.info.fileKind);
    o += ", \"fileFlags\": " + std::to_string(r.info.fileFlags);
  }
  if (r.headerDelivered) {
    const SoBitmapHeader& h = r.header;
    o += ", \"header\": {";
    o += "\"headerSize\": " + std::to_string(h.headerSize);
    o += ", \"imageType\": " + std::to_string(h.imageType);
    o += ", \"layout\": " + JsonString(ImageTypeName(h.imageType));
    o += ", \"width\": " + std::to_string(h.width);
    o += ", \"height\": " + std::to_string(h.height);
    o += ", \"tileWidth\": " + std::to_string(h.tileWidth);
    o += ", \"tileHeight\": " + std::to_string(h.tileHeight);
    o += ", \"bitsPerPixel\": " + std::to_string(h.bitsPerPixel);
    o += ", \"planeCount\": " + std::to_string(h.planeCount);
    o += ", \"xResolution\": " + std::to_string(h.xResolution);
    o += ", \"yResolution\": " + std::to_string(h.yResolution);
    o += ", \"transparencyFlags\": " + std::to_string(h.transparencyFlags);
    o += ", \"transparentValue\": " + std::to_string(h.transparentValue);
    o += ", \"reserved\": " + std::to_string(h.reserved);
    o += ", \"transparency\": " + JsonString(TransparencyWords(r));
    o += "}";
  }
  o += ", \"paletteDeliveries\": " + std::to_string(r.palettes.size());
  if (!r.palettes.empty()) {
    const std::vector<uint8_t>& pal = r.palettes.back().rgb;
    o += ", \"palette\": [";
    for (size_t i = 0; i + 2 < pal.size(); i += 3) {
      o += (i ? ", [" : "[") + std::to_string(pal[i]) + ", " + std::to_string(pal[i + 1]) + ", " +
           std::to_string(pal[i + 2]) + "]";
    }
    o += "]";
  }
  if (!r.transparencies.empty()) {
    const std::vector<bool>& t = r.transparencies.back().transparent;
    o += ", \"transparentEntries\": [";
    for (size_t i = 0; i < t.size(); ++i) o += std::string(i ? ", " : "") + (t[i] ? "true" : "false");
    o += "]";
  }
  o += ", \"alphaCode\": " + std::to_string(r.alphaCode);
  o += ", \"linesExpected\": " + std::to_string(r.linesExpected);
  o += ", \"linesReceived\": " + std::to_string(r.linesReceived);
  o += ", \"readCalls\": " + std::to_string(r.readCalls);
  o += ", \"errorsReported\": " + std::to_string(r.errorsReported);
  o += ", \"endedEarly\": " + std::string(r.endedEarly ? "true" : "false");
  o += ", \"inflateOpened\": " + std::string(r.inflateOpened ? "true" : "false");
  o += "}";
  return o;
}

}  // namespace

int RunInfo(int argc, char** argv) {
  const char* command = "info";
  DriveOptions drive;
  std::vector<std::string> operands;
  bool json = false;
  const OwnOptions own = [&](ArgReader& args, std::string*) { return args.Flag(nullptr, "--json", &json); };
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs at least one file");
  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  std::vector<Received> results(operands.size());
  StatusTally tally;
  if (json) std::fputs("[\n", stdout);
  RunBatch(
      operands.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        results[i] = DecodeFile(*library, operands[i], SettingsFor(drive, progress));
      },
      [&](size_t i) {
        const Received& r = results[i];
        if (json) {
          PrintLine(stdout, "  " + Json(r) + (i + 1 < operands.size() ? "," : ""));
        } else {
          std::string text = Text(r);
          if (i + 1 < operands.size()) text += "\n";
          text.pop_back();
          PrintLine(stdout, text);
        }
        tally.Count(r.outcome);
        results[i] = Received();
      });
  if (json) std::fputs("]\n", stdout);
  return FinishStdout(tally.exitStatus());
}

}  // namespace vspng::tool
