// `vspng convert` run as a program on real files: the PngSuite where present
// and PNGs that the tests write. Outputs are checked against libpng's decode of
// the input, never against the tool's own code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"
#include "reference.h"
#include "tool_harness.h"

namespace vspng::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// convert

// Every PngSuite image, converted to PNG and to PAM in one batch each, shows
// the pixels libpng decodes (expanded to 8-bit RGBA as the tool documents).
TEST(ToolConvert, SuiteAsPngAndPamMatchesLibpng) {
  REQUIRE_SUITE(suite);
  TempDir out;
  for (const char* format : {"png", "pam"}) {
    const std::string dir = out / format;
    const ToolRun r = Tool({"convert", suite, "-o", dir, "-f", format, "-q"});
    // Some x files are refused by the filter: exit status 2 with their names.
    EXPECT_EQ(r.status, 2) << Describe(r);
    int compared = 0;
    for (const std::string& name : SuiteFiles(suite)) {
      const Bytes original = ReadBytes(suite + "/" + name);
      const ExpectedImage ref = ReferenceDecode(original);
      const std::string target = dir + "/" + fs::path(name).replace_extension(format).string();
      if (!ref.headerRead) {
        EXPECT_FALSE(fs::exists(target)) << name;
        EXPECT_TRUE(Contains(r.err, name + ": not a PNG this filter can open")) << name << "\n" << r.err;
        continue;
      }
      if (!ref.ok) continue;  // damaged image data: the truncation tests cover those
      ASSERT_TRUE(fs::exists(target)) << name << "\n" << r.err;
      const Bytes written = ReadBytes(target);
      const Rgba got = std::string(format) == "png" ? DecodePngOutput(written) : ParsePam(written).rgba;
      EXPECT_EQ(Difference(got, ExpectedRgba(original)), "") << name << " as " << format;
      compared += 1;
    }
    EXPECT_GT(compared, 150);
  }
}

// The PAM header says what layout the host received; the samples follow it.
TEST(ToolConvert, PamTupleTypeFollowsTheLayout) {
  struct Case {
    const char* name;
    Bytes png;
    const char* tupleType;
    uint32_t depth, maxval;
  };
  PngOptions key8;
  key8.beforeIdat = {TrnsGreyChunk(7)};
  PngOptions key16;
  key16.beforeIdat = {TrnsRgbChunk(1, 2, 3)};
  PngOptions key2;
  key2.beforeIdat = {TrnsGreyChunk(2)};
  const Case cases[] = {
      {"bilevel", Png(13, 5, 0, 1, 1), "BLACKANDWHITE", 1, 1},
      {"grey 2-bit", Png(9, 4, 0, 2, 2), "GRAYSCALE", 1, 255},
      {"grey 4-bit", Png(9, 4, 0, 4, 3), "GRAYSCALE", 1, 255},
      {"grey 16-bit", Png(5, 4, 0, 16, 4), "GRAYSCALE", 1, 255},
      {"grey with alpha", Png(5, 4, 4, 8, 5), "GRAYSCALE_ALPHA", 2, 255},
      {"grey 4-bit with a colour key", Png(8, 4, 0, 4, 6, key8), "GRAYSCALE_ALPHA", 2, 255},
      {"grey 2-bit with a colour key", Png(8, 4, 0, 2, 6, key2), "GRAYSCALE_ALPHA", 2, 255},
      {"RGB", Png(5, 4, 2, 8, 7), "RGB", 3, 255},
      {"RGB 16-bit with a colour key", Png(5, 4, 2, 16, 8, key16), "RGB", 3, 255},
      {"RGBA 16-bit", Png(5, 4, 6, 16, 9), "RGB_ALPHA", 4, 255},
      {"palette", Png(7, 3, 3, 4, 10, WithChunks({PlteChunk(Palette(5))}), 5), "RGB", 3, 255},
      {"palette with transparency", PalettePng(11), "RGB_ALPHA", 4, 255},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "in.png", c.png);
    const ToolRun r = Tool({"convert", dir / "in.png", dir / "out.pam"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const Pam pam = ParsePam(ReadBytes(dir / "out.pam"));
    ASSERT_TRUE(pam.ok) << pam.error;
    EXPECT_EQ(pam.tupleType, c.tupleType);
    EXPECT_EQ(pam.depth, c.depth);
    EXPECT_EQ(pam.maxval, c.maxval);
    EXPECT_EQ(Difference(pam.rgba, ExpectedRgba(c.png)), "");
    // The one case where the tool cannot apply the transparency says so.
    EXPECT_EQ(Contains(r.err, "colour key was not applied"),
              std::string(c.name).find("16-bit with") != std::string::npos)
        << r.err;
  }
}

// PNM: PBM, PGM or PPM as the layout fits; transparency refused unless dropped.
TEST(ToolConvert, PnmFormats) {
  struct Case {
    const char* name;
    Bytes png;
    const char* target;
    std::vector<std::string> extra;
    int status;
    const char* magic;    // the first two bytes written, when the status is 0
    const char* message;  // in stderr, when the status is 2
  };
  const Bytes bilevel = Png(11, 3, 0, 1, 21), grey = Png(6, 3, 0, 8, 22), rgb = Png(6, 3, 2, 8, 23),
              rgba = Png(6, 3, 6, 8, 24), palette = PalettePng(25);
  const Case cases[] = {
      {"bilevel as pnm", bilevel, "out.pnm", {}, 0, "P4", nullptr},
      {"grey as pnm", grey, "out.pnm", {}, 0, "P5", nullptr},
      {"rgb as pnm", rgb, "out.pnm", {}, 0, "P6", nullptr},
      {"bilevel as pgm", bilevel, "out.pgm", {}, 0, "P5", nullptr},
      {"grey as ppm", grey, "out.ppm", {}, 0, "P6", nullptr},
      {"rgba as pnm", rgba, "out.pnm", {}, 2, nullptr, "the image has transparency, which PNM cannot hold"},
      {"palette with transparency as ppm", palette, "out.ppm", {}, 2, nullptr, "which PNM cannot hold"},
      {"rgba as ppm, alpha dropped", rgba, "out.ppm", {"--drop-alpha"}, 0, "P6", nullptr},
      {"rgb as pgm", rgb, "out.pgm", {}, 2, nullptr, "cannot write PGM: the image is in colour"},
      {"grey as pbm", grey, "out.pbm", {}, 2, nullptr, "cannot write PBM: the image is not bi-level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir / "in.png", c.png);
    std::vector<std::string> args = {"convert", dir / "in.png", dir / c.target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun r = Tool(args);
    ASSERT_EQ(r.status, c.status) << Describe(r);
    if (c.status != 0) {
      EXPECT_TRUE(Contains(r.err, dir / "in.png")) << r.err;
      EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
      EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.png"});  // nothing written, no leftovers
      continue;
    }
    const Bytes out = ReadBytes(dir / c.target);
    ASSERT_GE(out.size(), 2u);
    ASSERT_EQ(std::string(out.begin(), out.begin() + 2), c.magic);
    // Decode the PNM by hand and compare with libpng's colours (alpha ignored).
    std::istringstream head(std::string(out.begin(), out.end()));
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 1;
    head >> magic >> w >> h;
    if (magic != "P4") head >> maxval;
    const size_t start = static_cast<size_t>(head.tellg()) + 1;
    const Rgba want = ExpectedRgba(c.png);
    ASSERT_EQ(w, want.width);
    ASSERT_EQ(h, want.height);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t r8, g8, b8;
        if (magic == "P4") {
          const size_t stride = (w + 7) / 8;
          const bool black = (out[start + y * stride + x / 8] >> (7 - x % 8)) & 1;
          r8 = g8 = b8 = black ? 0 : 255;
        } else if (magic == "P5") {
          r8 = g8 = b8 = out[start + size_t{y} * w + x];
        } else {
          const uint8_t* p = &out[start + (size_t{y} * w + x) * 3];
          r8 = p[0], g8 = p[1], b8 = p[2];
        }
        ASSERT_EQ(r8, want.at(x, y, 0)) << x << "," << y;
        ASSERT_EQ(g8, want.at(x, y, 1)) << x << "," << y;
        ASSERT_EQ(b8, want.at(x, y, 2)) << x << "," << y;
      }
    }
  }
}

// Several workers give exactly what one gives: the same files, bytes, lines
// and exit status.
TEST(ToolConvert, JobsGiveTheSameOutputsAsOneJob) {
  REQUIRE_SUITE(suite);
  TempDir dir;
  const ToolRun one = Tool({"convert", suite, "-o", dir / "one", "-j", "1"});
  const ToolRun eight = Tool({"convert", suite, "-o", dir / "eight", "-j", "8"});
  EXPECT_EQ(one.status, eight.status);
  const std::vector<std::string> names = FilesIn(dir / "one");
  EXPECT_EQ(names, FilesIn(dir / "eight"));
  EXPECT_GT(names.size(), 150u);
  for (const std::string& name : names) {
    EXPECT_EQ(ReadBytes(dir / "one/" + name), ReadBytes(dir / "eight/" + name)) << name;
  }
  // The per-file lines come in input order whatever the workers do.
  auto withoutDir = [](std::string text, const std::string& d) {
    for (size_t p; (p = text.find(d)) != std::string::npos;) text.erase(p, d.size());
    return text;
  };
  EXPECT_EQ(withoutDir(one.out, dir / "one"), withoutDir(eight.out, dir / "eight"));
  EXPECT_EQ(withoutDir(one.err, dir / "one"), withoutDir(eight.err, dir / "eight"));
}

// Image data that ends early: the lines received are kept, the rest is
// black, the message says how many of how many, and the status is 3.
TEST(ToolConvert, TruncatedImageKeepsTheLinesReceived) {
  PngOptions o;
  o.zlibLevel = 0;  // stored blocks: every byte of image data is a byte of rows
  const Bytes full = Png(40, 30, 2, 8, 31, o);
  const std::vector<ChunkInfo> chunks = ListChunks(full);
  size_t idat = 0;
  for (const ChunkInfo& c : chunks) {
    if (c.type == "IDAT") idat = c.dataOffset();
  }
  ASSERT_NE(idat, 0u);
  // Cut the file after 10.5 rows of image data (2-byte zlib header, 5-byte block header).
  Bytes cut(full.begin(), full.begin() + static_cast<long>(idat + 2 + 5 + 121 * 10 + 60));
  TempDir dir;
  WriteBytes(dir / "cut.png", cut);
  const ToolRun r = Tool({"convert", dir / "cut.png", dir / "cut.pam"});
  ASSERT_EQ(r.status, 3) << Describe(r);
  EXPECT_TRUE(Contains(r.err, dir / "cut.png")) << r.err;
  EXPECT_TRUE(Contains(r.err, "the image data ended early: 10 of 30 lines received")) << r.err;
  const Pam pam = ParsePam(ReadBytes(dir / "cut.pam"));
  ASSERT_TRUE(pam.ok) << pam.error;
  const Rgba want = ExpectedRgba(full);
  EXPECT_EQ(Difference(pam.rgba, want, 10), "");
  for (uint32_t y = 10; y < 30; ++y) {
    for (uint32_t x = 0; x < 40; ++x)
      ASSERT_EQ(pam.rgba.at(x, y, 0) | pam.rgba.at(x, y, 1) | pam.rgba.at(x, y, 2), 0);
  }
  // info and check say the same, with the same status.
  const ToolRun info = Tool({"info", dir / "cut.png"});
  EXPECT_EQ(info.status, 3);
  EXPECT_TRUE(Contains(info.out, "lines:         10 of 30 received")) << info.out;
  const ToolRun check = Tool({"check", dir / "cut.png"});
  EXPECT_EQ(check.status, 3);
  EXPECT_TRUE(Contains(check.out, "cut.png: incomplete: the image data ended early: 10 of 30 lines received"))
      << check.out;
}

// A file that breaks PNG's rules but decodes is written as the host
// received it (libpng's decode, which ignores CRCs and the signature, shows
// the same pixels); its damage is said on stderr (also with -q), the status
// is 3, and --json says "damaged" with the findings. info tells the same.
TEST(ToolConvert, DamagedFileIsWrittenAndSaidToBeDamaged) {
  PngOptions badCrc, badSignature, gamaAfterIdat;
  badCrc.badIdatCrc = true;
  badSignature.signature[1] = 'p';
  gamaAfterIdat.afterIdat = {GamaChunk(45455)};
  Bytes trailing = Png(9, 7, 2, 8, 261);
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes data;
    std::string finding;  // empty: not damaged
  };
  const Case cases[] = {
      {"a good file", Png(9, 7, 2, 8, 261), ""},
      {"wrong IDAT CRCs", Png(9, 7, 2, 8, 261, badCrc), "the IDAT chunk at offset 33 has a wrong CRC (0x"},
      {"a damaged signature", Png(9, 7, 2, 8, 261, badSignature),
       "the signature is damaged: 89 70 4e 47 0d 0a 1a 0a instead of 89 50 4e 47 0d 0a 1a 0a"},
      {"gAMA after IDAT", Png(9, 7, 2, 8, 261, gamaAfterIdat),
       " comes after IDAT; it belongs before PLTE and IDAT"},
      {"data after IEND", trailing, "1 byte follows the IEND chunk"},
  };
  // All of them in one batch: the damaged ones are counted as such.
  TempDir batch;
  std::vector<std::string> args = {"convert", "-o", batch / "out"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    args.push_back(batch / (std::to_string(i) + ".png"));
    WriteBytes(args.back(), cases[i].data);
  }
  const ToolRun all = Tool(args);
  EXPECT_EQ(all.status, 3) << Describe(all);
  EXPECT_TRUE(Contains(all.err, "vspng: 5 files: 1 converted, 0 kept, 0 incomplete, 4 damaged, 0 failed"))
      << all.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool damaged = !c.finding.empty();
    TempDir dir;
    const std::string in = dir / "in.png";
    WriteBytes(in, c.data);
    for (const char* quiet : {"--no-progress", "-q"}) {
      const ToolRun r = Tool({"convert", quiet, in, dir / "out.png"});
      EXPECT_EQ(r.status, damaged ? 3 : 0) << Describe(r);
      EXPECT_EQ(Contains(r.err, "vspng: " + in + ": damaged: "), damaged) << r.err;
      EXPECT_TRUE(Contains(r.err, c.finding)) << r.err;
      if (damaged)
        EXPECT_TRUE(Contains(r.err, "; written to " + dir / "out.png" + " as the host received it")) << r.err;
      EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "out.png")), ExpectedRgba(c.data)), "");
    }
    const ToolRun j = Tool({"convert", "--json", in, "-o", dir / "out"});
    EXPECT_EQ(j.status, damaged ? 3 : 0) << Describe(j);
    const std::vector<nlohmann::json> lines = JsonLines(j.out);
    ASSERT_EQ(lines.size(), 1u) << j.out;
    EXPECT_EQ(lines[0]["status"], damaged ? "damaged" : "ok");
    ASSERT_EQ(lines[0]["damage"].size(), damaged ? 1u : 0u) << lines[0];
    if (damaged) EXPECT_TRUE(Contains(lines[0]["damage"][0].get<std::string>(), c.finding)) << lines[0];
    const ToolRun info = Tool({"info", in});
    EXPECT_EQ(info.status, damaged ? 3 : 0) << Describe(info);
    EXPECT_EQ(Contains(info.out, "  findings:      "), damaged) << info.out;
    EXPECT_TRUE(Contains(info.out, c.finding)) << info.out;
  }
}

// Image data that ends early, in every writer and layout: the lines
// received as libpng decodes them, the rest black, and transparent where
// the picture has alpha.
TEST(ToolConvert, TruncatedImageInEveryFormatAndLayout) {
  struct Case {
    const char* name;
    Bytes full;
    bool alpha;  // the picture has an alpha channel
  };
  PngOptions stored;
  stored.zlibLevel = 0;  // stored blocks: a cut keeps the rows before it
  PngOptions palette = stored;
  palette.beforeIdat = {PlteChunk(Palette(4)), TrnsChunk({255, 128, 0})};
  const Case cases[] = {
      {"RGB", Png(40, 30, 2, 8, 131, stored), false},
      {"RGBA 16-bit", Png(23, 30, 6, 16, 132, stored), true},
      {"bi-level", Png(70, 30, 0, 1, 133, stored), false},
      {"grey 2-bit", Png(33, 30, 0, 2, 134, stored), false},
      {"palette with transparency", Png(35, 30, 3, 4, 135, palette, 4), true},
  };
  for (const Case& c : cases) {
    const Bytes cut(c.full.begin(), c.full.begin() + static_cast<long>(c.full.size() * 6 / 10));
    const Rgba want = ExpectedRgba(c.full);
    TempDir dir;
    WriteBytes(dir / "cut.png", cut);
    for (const char* format : {"pam", "png"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + format);
      const std::string out = dir / (std::string("out.") + format);
      const ToolRun r = Tool({"convert", dir / "cut.png", out});
      ASSERT_EQ(r.status, 3) << Describe(r);
      const size_t at = r.err.find("ended early: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      const uint32_t lines = static_cast<uint32_t>(std::stoul(r.err.substr(at + 13)));
      ASSERT_GT(lines, 0u);
      ASSERT_LT(lines, want.height);
      EXPECT_TRUE(Contains(r.err, c.alpha ? "missing lines black and transparent" : "missing lines black"))
          << r.err;
      const Bytes written = ReadBytes(out);
      const Rgba got = std::string(format) == "png" ? DecodePngOutput(written) : ParsePam(written).rgba;
      ASSERT_EQ(Difference(got, want, lines), "");
      for (uint32_t y = lines; y < want.height; ++y) {
        for (uint32_t x = 0; x < want.width; ++x) {
          ASSERT_EQ(got.at(x, y, 0) | got.at(x, y, 1) | got.at(x, y, 2), 0) << x << "," << y;
          ASSERT_EQ(got.at(x, y, 3), c.alpha ? 0 : 255) << x << "," << y;
        }
      }
    }
  }
}

// The memory of a decode follows the width of the image, not its height:
// sixteen times the lines cost no more than a few pages (gathering the
// image would take 30 MiB more, twice over for a picture).
TEST(ToolConvert, MemoryFollowsTheWidthNotTheHeight) {
  TempDir dir;
  const uint32_t width = 512;
  WriteBytes(dir / "short.png", WritePng(BlankImage(width, 4096, 0, 8)));
  WriteBytes(dir / "tall.png", WritePng(BlankImage(width, 65536, 0, 8)));
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "IN", dir / "out.pam"},
      {"convert", "IN", dir / "out.png"},
      {"check", "--reference", "IN"},
  };
  // The decompressing stream's index of access points comes on top, within
  // its budget (16 MiB by default), whatever the height.
  for (const char* budget : {"0", "16"}) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2] + " --inflate-budget " + budget);
      long peak[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        std::vector<std::string> args = command;
        for (std::string& a : args) {
          if (a == "IN") a = dir / (i == 0 ? "short.png" : "tall.png");
        }
        args.insert(args.begin() + 1, {"--inflate-budget", budget});
        peak[i] = ToolPeakKb(args);
        ASSERT_GT(peak[i], 0) << "the tool failed";
      }
      EXPECT_LT(peak[1] - peak[0], (4 + std::atol(budget)) * 1024)
          << "peak " << peak[0] << " KiB for 4096 lines, " << peak[1] << " KiB for 65536";
    }
  }
}

// Each limit of the host layer is an option of every command; an image over
// one is refused from its IHDR, before the section start sets up its lines,
// with a message that names the limit and the image's value.
TEST(ToolOptions, LimitsRefuseAnImageBeforeItsLines) {
  TempDir dir;
  WriteBytes(dir / "in.png", Png(40, 30, 2, 8, 141));
  struct Case {
    std::vector<std::string> limits;
    const char* message;  // null: within the limits
  };
  const Case cases[] = {
      {{"--max-width", "39"}, "the image is 40 pixels wide, more than the width limit of 39 (--max-width)"},
      {{"--max-height=29"}, "the image is 30 lines high, more than the height limit of 29 (--max-height)"},
      {{"--max-pixels", "1199"},
       "the image has 1200 pixels, more than the pixel limit of 1199 (--max-pixels)"},
      {{"--max-line-bytes", "119"},
       "a line of the image takes 120 bytes, more than the line limit of 119 bytes (--max-line-bytes)"},
      {{"--max-width", "40", "--max-height", "30", "--max-pixels", "1200", "--max-line-bytes", "120"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits[0]);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, c.limits.begin(), c.limits.end());
      return Tool(args);
    };
    const ToolRun convert = run({"convert", dir / "in.png", dir / "out.pam"});
    const ToolRun info = run({"info", dir / "in.png"});
    const ToolRun check = run({"check", dir / "in.png"});
    const ToolRun trace = run({"trace", dir / "in.png"});
    EXPECT_TRUE(Contains(trace.out, "VwStreamOpen(")) << trace.out;
    if (c.message == nullptr) {
      EXPECT_EQ(convert.status, 0) << Describe(convert);
      EXPECT_EQ(info.status, 0) << Describe(info);
      EXPECT_EQ(check.status, 0) << Describe(check);
      EXPECT_TRUE(Contains(trace.out, "VwStreamSection(")) << trace.out;
      continue;
    }
    EXPECT_EQ(convert.status, 2) << Describe(convert);
    EXPECT_TRUE(
        Contains(convert.err, "vspng: " + dir / "in.png" + ": over a limit of this host: " + c.message))
        << convert.err;
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.png"});
    EXPECT_EQ(info.status, 2) << Describe(info);
    EXPECT_TRUE(Contains(info.out, c.message)) << info.out;
    EXPECT_EQ(check.status, 2) << Describe(check);
    EXPECT_TRUE(Contains(check.out, std::string(": FAILED: over a limit of this host: ") + c.message))
        << check.out;
    EXPECT_EQ(trace.status, 2) << Describe(trace);
    EXPECT_FALSE(Contains(trace.out, "VwStreamSection(")) << trace.out;
  }
}

// A failed conversion leaves nothing under the target name (and an existing
// target as it was), never writes over the input, and leaves no temporary
// file behind; a good one replaces the target whole.
TEST(ToolConvert, WritesAtomically) {
  TempDir dir;
  const Bytes good = Png(8, 8, 2, 8, 41);
  Bytes notPng = good;
  notPng[12] = 'X';  // the first chunk is no longer IHDR
  WriteBytes(dir / "good.png", good);
  WriteBytes(dir / "bad.png", notPng);
  WriteBytes(dir / "old.pam", Bytes{'o', 'l', 'd'});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"unreadable input, new target",
       {"convert", dir / "bad.png", dir / "new.pam"},
       2,
       "not a PNG this filter can open"},
      {"unreadable input, old target",
       {"convert", dir / "bad.png", dir / "old.pam"},
       2,
       "not a PNG this filter can open"},
      {"the input as output",
       {"convert", dir / "good.png", dir / "good.png"},
       2,
       "refusing to write over the input"},
      {"the input through another path",
       {"convert", dir / "good.png", dir.path() + "/./good.png"},
       2,
       "refusing to write over the input"},
      {"a directory that does not exist",
       {"convert", dir / "good.png", dir / "missing/out.png"},
       2,
       "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"bad.png", "good.png", "old.pam"}));
    EXPECT_EQ(ReadBytes(dir / "old.pam"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(ReadBytes(dir / "good.png"), good);
  }
  // A conversion that works replaces the old file.
  const ToolRun r = Tool({"convert", dir / "good.png", dir / "old.pam"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(ParsePam(ReadBytes(dir / "old.pam")).ok);
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"bad.png", "good.png", "old.pam"}));
  // Converting into the directory of the inputs does not write over them.
  const ToolRun same = Tool({"convert", dir / "good.png", "-o", dir.path()});
  EXPECT_EQ(same.status, 2) << Describe(same);
  EXPECT_TRUE(Contains(same.err, "refusing to write over the input")) << same.err;
  EXPECT_EQ(ReadBytes(dir / "good.png"), good);
  // Batch work writes nothing for the file that fails, the others as usual.
  const ToolRun batch = Tool({"convert", dir / "good.png", dir / "bad.png", "-o", dir / "out"});
  EXPECT_EQ(batch.status, 2) << Describe(batch);
  EXPECT_EQ(FilesIn(dir / "out"), std::vector<std::string>{"good.png"});
}

// Any image the host layer takes can be written as PNG: libpng's own limit
// of a million pixels each way is raised.
TEST(ToolConvert, PngOutputBeyondAMillionPixelsAcross) {
  TempDir dir;
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1000001, 2}, {2, 1000001}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const Bytes png = Png(w, h, 0, 8, 213);
    WriteBytes(dir / "in.png", png);
    const ToolRun r = Tool({"convert", dir / "in.png", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "out.png")), ExpectedRgba(png)), "");
  }
}

// OUT '-' writes to standard output: PAM unless a format is given.
TEST(ToolConvert, StandardOutput) {
  TempDir dir;
  const Bytes png = Png(7, 5, 4, 8, 45);
  WriteBytes(dir / "in.png", png);
  const ToolRun pam = Tool({"convert", dir / "in.png", "-"});
  ASSERT_EQ(pam.status, 0) << Describe(pam);
  EXPECT_EQ(Difference(ParsePam(Bytes(pam.out.begin(), pam.out.end())).rgba, ExpectedRgba(png)), "");
  const ToolRun asPng = Tool({"convert", "-f", "png", dir / "in.png", "-"});
  ASSERT_EQ(asPng.status, 0) << Describe(asPng);
  EXPECT_EQ(Difference(DecodePngOutput(Bytes(asPng.out.begin(), asPng.out.end())), ExpectedRgba(png)), "");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.png"});
}

}  // namespace
}  // namespace vspng::test
