// `vspng info` on what the interface does not carry (the ancillary chunks,
// an animation), on directories and as JSON lines, and `vspng convert
// --keep-colour`, run as a program on files the tests make; what a written
// PNG holds is read back with libpng.
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"
#include "reference.h"
#include "tool_harness.h"

namespace vspng::test {
namespace {

namespace fs = std::filesystem;

// The line of `text` that starts with `start`, without its newline; empty when none does.
std::string LineStarting(const std::string& text, const std::string& start) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.compare(0, start.size(), start) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::string();
}

Bytes Be(std::initializer_list<uint32_t> values, int bytes) {
  Bytes out;
  for (uint32_t v : values) {
    if (bytes == 4) {
      PutBe32(out, v);
    } else {
      PutBe16(out, static_cast<uint16_t>(v));
    }
  }
  return out;
}

const std::vector<uint32_t> kSrgbChromaticities = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};

Chunk ChrmChunk(const std::vector<uint32_t>& values) {
  Bytes data;
  for (uint32_t v : values) PutBe32(data, v);
  return MakeChunk("cHRM", data);
}

Chunk ActlChunk(uint32_t frames, uint32_t plays) { return MakeChunk("acTL", Be({frames, plays}, 4)); }

Chunk FctlChunk(uint32_t sequence, uint32_t w, uint32_t h) {
  Bytes data = Be({sequence, w, h, 0, 0}, 4);
  PutBe16(data, 1);  // delay 1/10 s
  PutBe16(data, 10);
  data.push_back(0);  // dispose: none
  data.push_back(0);  // blend: source
  return MakeChunk("fcTL", data);
}

// Each ancillary chunk is said in short: in the `not carried:` line
// (after its type), beside it in the --chunks list, and in the JSON.
TEST(ToolInfo, SaysWhatEachChunkHolds) {
  const Bytes rgbProfile = IccProfile("RGB ", 400);  // 532 bytes
  const Chunk iccp = IccpChunk("Display P3", rgbProfile);
  const Chunk ztxt = ZtxtChunk("Description", std::string(30, 'a') + std::string(30, 'b'));
  const Chunk itxt = ItxtChunk("Title", "fr", "Titre", "\xc3\x89t\xc3\xa9", true);
  Bytes exif = {'M', 'M', 0, 42};
  exif.resize(24, 0);
  struct Case {
    const char* name;
    Chunk chunk;
    bool afterImageData;
    std::string words;
  };
  const Case cases[] = {
      {"iCCP", iccp, false,
       "ICC profile \"Display P3\" (RGB display profile, 532 bytes, " +
           std::to_string(iccp.data.size() - 12) + " compressed)"},
      {"sRGB", MakeChunk("sRGB", {1}), false, "rendering intent relative colorimetric (1)"},
      {"cHRM", ChrmChunk(kSrgbChromaticities), false,
       "white point 0.3127, 0.3290, red 0.6400, 0.3300, green 0.3000, 0.6000, blue 0.1500, 0.0600"},
      {"cICP named", MakeChunk("cICP", {9, 16, 0, 1}), false,
       "primaries 9 (BT.2020), transfer 16 (PQ), matrix 0 (RGB), full range"},
      {"cICP unnamed", MakeChunk("cICP", {200, 13, 0, 0}), false,
       "primaries 200, transfer 13 (sRGB), matrix 0 (RGB), narrow range"},
      {"mDCV",
       MakeChunk("mDCV", Concat({Be({35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450}, 2),
                                 Be({10000000, 50}, 4)})),
       false,
       "mastering display red 0.7080, 0.2920, green 0.1700, 0.7970, blue 0.1310, 0.0460, white point "
       "0.3127, 0.3290, luminance 0.005 to 1000 cd/m2"},
      {"cLLI", MakeChunk("cLLI", Be({10000000, 4000000}, 4)), false,
       "maximum light level 1000 cd/m2, maximum frame average 400 cd/m2"},
      {"tEXt after the image data", TextChunk("Comment", "made by the tests"), true,
       "\"Comment\": \"made by the tests\" (17 bytes)"},
      {"tEXt in Latin-1", TextChunk("Author", "Jos\xe9\n"), false,
       "\"Author\": \"Jos\xc3\xa9\\n\" (5 bytes)"},
      {"zTXt", ztxt, true,
       "\"Description\": \"" + std::string(30, 'a') + std::string(18, 'b') + "...\" (" +
           std::to_string(ztxt.data.size() - 13) + " bytes compressed)"},
      {"iTXt", itxt, false,
       "\"Title\" (language \"fr\", \"Titre\"): \"\xc3\x89t\xc3\xa9\" (" +
           std::to_string(itxt.data.size() - 17) + " bytes compressed)"},
      {"tIME", MakeChunk("tIME", {0x07, 0xEA, 12, 29, 5, 50, 53}), true,
       "last modified 2026-12-29 05:50:53 UTC"},
      {"bKGD", MakeChunk("bKGD", Be({255, 128, 0}, 2)), false, "background colour 255, 128, 0"},
      {"sBIT", MakeChunk("sBIT", {5, 6, 5}), false, "significant bits: red 5, green 6, blue 5"},
      {"eXIf", MakeChunk("eXIf", exif), false, "Exif data, 24 bytes (big-endian)"},
      {"a private chunk", MakeChunk("prVt", Bytes(7, 1)), true, "7 bytes, of a type not known here"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PngOptions o;
    (c.afterImageData ? o.afterIdat : o.beforeIdat).push_back(c.chunk);
    WriteBytes(dir / "in.png", Png(4, 3, 2, 8, 301, o));
    const std::string phrase = c.chunk.type + " " + c.words;
    const ToolRun r = Tool({"info", dir / "in.png"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(Contains(LineStarting(r.out, "  not carried:"), "; " + phrase)) << phrase << "\n" << r.out;

    const ToolRun listed = Tool({"info", "--chunks", dir / "in.png"});
    ASSERT_EQ(listed.status, 0) << Describe(listed);
    const std::string size = std::to_string(c.chunk.data.size()) + " bytes";
    EXPECT_TRUE(Contains(listed.out, "  " + c.chunk.type + " " + std::string(10 - size.size() + 6, ' ') +
                                         size + "  " + c.words + "\n"))
        << listed.out;

    const std::vector<nlohmann::json> lines = JsonLines(Tool({"info", "--json-lines", dir / "in.png"}).out);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0]["chunkContents"].size(), 1u) << lines[0];
    EXPECT_EQ(lines[0]["chunkContents"][0]["type"], c.chunk.type);
    EXPECT_EQ(lines[0]["chunkContents"][0]["content"], c.words);
    EXPECT_EQ(lines[0]["chunkContents"][0]["length"], c.chunk.data.size());
    bool said = false;
    for (const nlohmann::json& p : lines[0]["notCarried"]) said = said || p == phrase;
    EXPECT_TRUE(said) << lines[0]["notCarried"];
  }
}

// What is said of the chunks stays short and bounded by a constant
// whatever the file holds: a 10 MB text and a 4 MB profile are read from
// their start only (the memory of a run stays that of a small file), and
// past 10 chunks of a type, and 64 in all, the rest are counted.
TEST(ToolInfo, BoundedWhateverTheChunks) {
  TempDir dir;
  {
    // Made in a block of their own: a child of this process starts with its
    // pages, which would count in the memory measured below.
    PngOptions big;
    big.beforeIdat = {IccpChunk("big", IccProfile("RGB ", 4 << 20))};
    big.afterIdat = {ItxtChunk("Story", "", "", std::string(10 << 20, 'x'), false)};
    WriteBytes(dir / "big.png", Png(4, 3, 2, 8, 302, big));
    // 200,000 text chunks after the image data, before IEND.
    const Bytes small = Png(4, 3, 2, 8, 302);
    WriteBytes(dir / "small.png", small);
    const Bytes text = EncodeChunk(TextChunk("Note", "x"));
    Bytes texts(small.begin(), small.end() - 12);
    for (int i = 0; i < 200000; ++i) texts.insert(texts.end(), text.begin(), text.end());
    texts.insert(texts.end(), small.end() - 12, small.end());
    WriteBytes(dir / "texts.png", texts);
  }
  malloc_trim(0);
  const ToolRun r = Tool({"info", dir / "big.png"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string notCarried = LineStarting(r.out, "  not carried:");
  EXPECT_TRUE(Contains(notCarried, "iCCP ICC profile \"big\" (RGB display profile, 4194436 bytes, "))
      << notCarried;
  EXPECT_TRUE(Contains(notCarried, "iTXt \"Story\": \"" + std::string(48, 'x') + "...\" (10485760 bytes)"))
      << notCarried;
  EXPECT_LT(notCarried.size(), 400u);
  // What info keeps of the texts is bounded too (without --chunks, which
  // lists every chunk).
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info", dir / "big.png"},
                                               std::vector<std::string>{"info", "--chunks", dir / "big.png"},
                                               std::vector<std::string>{"info", dir / "texts.png"}}) {
    SCOPED_TRACE(args[1]);
    const long small =
        ToolPeakKb({"info", args[1] == "--chunks" ? "--chunks" : "--no-progress", dir / "small.png"});
    const long large = ToolPeakKb(args);
    ASSERT_GT(small, 0);
    ASSERT_GT(large, 0);
    EXPECT_LT(large, small + 2048) << small << " KiB for a small file, " << large << " KiB for "
                                   << args.back();
  }

  // 300 tEXt chunks, 3 zTXt and 70 of private types, each different.
  PngOptions many;
  for (int i = 0; i < 300; ++i) many.afterIdat.push_back(TextChunk("Note", std::to_string(i)));
  for (int i = 0; i < 3; ++i) many.afterIdat.push_back(ZtxtChunk("Zipped", std::to_string(i)));
  for (int i = 0; i < 70; ++i) {
    const std::string type = {'p', static_cast<char>('a' + i / 26), 'V', static_cast<char>('a' + i % 26)};
    many.afterIdat.push_back(MakeChunk(type, {1}));
  }
  WriteBytes(dir / "many.png", Png(4, 3, 2, 8, 303, many));
  const ToolRun m = Tool({"info", dir / "many.png"});
  ASSERT_EQ(m.status, 0) << Describe(m);
  const std::string said = LineStarting(m.out, "  not carried:");
  EXPECT_TRUE(Contains(said, "; tEXt \"Note\": \"9\" (1 byte); zTXt \"Zipped\": \"0\"")) << said;
  EXPECT_FALSE(Contains(said, "\"10\"")) << said;
  // 64 described: 10 tEXt, 3 zTXt and 51 private ones.
  EXPECT_TRUE(Contains(said, "; paVa 1 byte, of a type not known here; ")) << said;
  EXPECT_TRUE(Contains(said,
                       "; pbVy 1 byte, of a type not known here; and 290 more tEXt chunks; and 19 more "
                       "ancillary chunks"))
      << said;
  EXPECT_FALSE(Contains(said, "pbVz")) << said;
  const std::vector<nlohmann::json> j = JsonLines(Tool({"info", "--json-lines", dir / "many.png"}).out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["chunkContents"].size(), 64u);
}

// An animated PNG: only its default image reaches the host, which is the
// animation's first frame when an fcTL comes before the image data.
TEST(ToolInfo, SaysAnAnimationDeliversItsDefaultImage) {
  struct Case {
    const char* name;
    uint32_t frames, plays;
    bool frameBeforeImageData;
    const char* words;
  };
  const Case cases[] = {
      {"the default image is the first frame", 3, 0, true,
       "an animation of 3 frames, played forever (acTL): only the default image is delivered, the "
       "animation's first frame"},
      {"the default image is apart", 2, 4, false,
       "an animation of 2 frames, played 4 times (acTL): only the default image is delivered, which is not "
       "part of the animation"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frameData = ZlibCompress(Bytes(4 * 3 + 3, 0));
    PngOptions o;
    o.beforeIdat = {ActlChunk(c.frames, c.plays)};
    uint32_t sequence = 0;
    if (c.frameBeforeImageData) o.beforeIdat.push_back(FctlChunk(sequence++, 4, 3));
    for (uint32_t f = c.frameBeforeImageData ? 1 : 0; f < c.frames; ++f) {
      o.afterIdat.push_back(FctlChunk(sequence++, 4, 3));
      o.afterIdat.push_back(MakeChunk("fdAT", Concat({Be({sequence++}, 4), frameData})));
    }
    WriteBytes(dir / "anim.png", Png(4, 3, 0, 8, 304, o));
    const ToolRun r = Tool({"info", dir / "anim.png"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(Contains(r.out, "  lines:         3 of 3 received")) << r.out;
    EXPECT_TRUE(Contains(LineStarting(r.out, "  not carried:"), std::string("; ") + c.words)) << r.out;
    // convert writes the default image, and says so.
    const ToolRun converted = Tool({"convert", dir / "anim.png", dir / "out.png"});
    ASSERT_EQ(converted.status, 0) << Describe(converted);
    EXPECT_TRUE(Contains(converted.err, c.words)) << converted.err;
    EXPECT_EQ(
        Difference(DecodePngOutput(ReadBytes(dir / "out.png")), ExpectedRgba(ReadBytes(dir / "anim.png"))),
        "");
    const ToolRun listed = Tool({"info", "--chunks", dir / "anim.png"});
    EXPECT_TRUE(
        Contains(listed.out, "  fcTL         26 bytes  frame 4 x 3 at 0, 0, shown 1/10 s (sequence 0)\n"))
        << listed.out;
    const std::vector<nlohmann::json> j = JsonLines(Tool({"info", "--json-lines", dir / "anim.png"}).out);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["animation"]["frames"], c.frames);
    EXPECT_EQ(j[0]["animation"]["plays"], c.plays);
    EXPECT_EQ(j[0]["animation"]["defaultImageIsFirstFrame"], c.frameBeforeImageData);
  }
  // A still image has none.
  WriteBytes(dir / "still.png", Png(4, 3, 0, 8, 305));
  const std::vector<nlohmann::json> still = JsonLines(Tool({"info", "--json-lines", dir / "still.png"}).out);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0]["animation"], nullptr);
}

// info collects its inputs as check does (directories searched for *.png,
// sorted), and --json-lines gives one object a line, in that order.
TEST(ToolInfo, TakesDirectoriesAndWritesJsonLines) {
  TempDir dir;
  fs::create_directories(dir / "tree/sub");
  WriteBytes(dir / "tree/a.png", Png(5, 2, 0, 8, 306));
  WriteBytes(dir / "tree/sub/b.PNG", Png(6, 3, 2, 8, 307));
  WriteBytes(dir / "tree/bad.png", Bytes{1, 2, 3});
  WriteBytes(dir / "tree/notes.txt", Bytes{'x'});
  const std::vector<std::string> order = {dir / "tree/a.png", dir / "tree/bad.png", dir / "tree/sub/b.PNG"};

  const ToolRun text = Tool({"info", dir / "tree"});
  EXPECT_EQ(text.status, 2) << Describe(text);
  size_t at = 0;
  for (const std::string& name : order) {
    const size_t found = text.out.find(name + "\n", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << text.out;
    at = found + 1;
  }
  EXPECT_FALSE(Contains(text.out, "notes.txt")) << text.out;

  const ToolRun lines = Tool({"info", "--json-lines", dir / "tree", dir / "missing.png"});
  EXPECT_EQ(lines.status, 2) << Describe(lines);
  const std::vector<nlohmann::json> objects = JsonLines(lines.out);
  ASSERT_EQ(objects.size(), 4u) << lines.out;
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(objects[i]["file"], order[i]);
  EXPECT_EQ(objects[0]["status"], "ok");
  EXPECT_EQ(objects[0]["linesReceived"], 2);
  EXPECT_EQ(objects[1]["status"], "failed");
  EXPECT_EQ(objects[2]["ihdr"]["width"], 6);
  EXPECT_EQ(objects[3]["status"], "failed");
  EXPECT_EQ(objects[3]["message"], "cannot open: No such file or directory");
  // check names the same files in the same order; --json stays one array.
  const std::vector<nlohmann::json> checked = JsonLines(Tool({"check", "--json", dir / "tree"}).out);
  ASSERT_EQ(checked.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(checked[i]["file"], order[i]);
  const nlohmann::json array = ParseJson(Tool({"info", "--json", "-j", "2", dir / "tree"}).out);
  ASSERT_TRUE(array.is_array());
  EXPECT_EQ(array.size(), 3u);
}

// --keep-colour: the colour chunks go into the PNG output unchanged, as
// libpng reads them back, for every layout; an sBIT follows the samples
// written (8 bits at most; an alpha made from tRNS has all 8 significant).
TEST(ToolConvert, KeepColourCopiesTheColourChunks) {
  struct Case {
    const char* name;
    uint8_t colourType, depth;
    std::vector<Chunk> layout;  // PLTE, tRNS
    Bytes sbit;                 // in the file
    Bytes out;                  // the output's (empty: none, every bit of its samples counts)
  };
  const Case cases[] = {
      {"grey 8", 0, 8, {}, {5}, {5}},
      {"grey 16, 12 significant", 0, 16, {}, {12}, {}},
      {"grey 16, 5 significant", 0, 16, {}, {5}, {5}},
      {"grey 2", 0, 2, {}, {1}, {1}},
      {"grey 8 with a colour key", 0, 8, {TrnsGreyChunk(3)}, {6}, {6, 8}},
      {"RGB 8", 2, 8, {}, {5, 6, 5}, {5, 6, 5}},
      {"palette with tRNS", 3, 4, {PlteChunk(Palette(16)), TrnsChunk({255, 0})}, {4, 4, 4}, {4, 4, 4, 8}},
      {"grey and alpha 16", 4, 16, {}, {10, 4}, {8, 4}},
      {"RGBA 8", 6, 8, {}, {8, 8, 8, 3}, {8, 8, 8, 3}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool colour = c.colourType == 2 || c.colourType == 3 || c.colourType == 6;
    const Bytes profile = IccProfile(colour ? "RGB " : "GRAY");
    // sRGB with the values that go with it; or a profile.
    const std::vector<std::vector<Chunk>> sets = {
        {GamaChunk(45455), ChrmChunk(kSrgbChromaticities), MakeChunk("sRGB", {2}),
         MakeChunk("cICP", {1, 13, 0, 1}), MakeChunk("sBIT", c.sbit)},
        {GamaChunk(45455), IccpChunk("Studio", profile), MakeChunk("sBIT", c.sbit)},
    };
    for (const std::vector<Chunk>& set : sets) {
      PngOptions o;
      o.beforeIdat = set;
      o.beforeIdat.insert(o.beforeIdat.end(), c.layout.begin(), c.layout.end());
      const Bytes in = Png(7, 5, c.colourType, c.depth, 308, o, c.colourType == 3 ? 16 : 0);
      WriteBytes(dir / "in.png", in);
      const ToolRun r = Tool({"convert", "--keep-colour", dir / "in.png", dir / "out.png"});
      ASSERT_EQ(r.status, 0) << Describe(r);
      EXPECT_FALSE(Contains(r.err, "not kept")) << r.err;
      const Bytes out = ReadBytes(dir / "out.png");
      EXPECT_EQ(Difference(DecodePngOutput(out), ExpectedRgba(in)), "");
      const ExpectedImage want = ReferenceDecode(in), got = ReferenceDecode(out);
      ASSERT_TRUE(got.ok) << got.error;
      EXPECT_TRUE(got.hasGama);
      EXPECT_EQ(got.gama, 45455);
      EXPECT_EQ(got.hasChrm, want.hasChrm);
      EXPECT_EQ(got.chrm, want.chrm);
      EXPECT_EQ(got.hasSrgb, set.size() == 5);
      EXPECT_EQ(got.srgbIntent, want.srgbIntent);
      EXPECT_EQ(got.hasIccp, set.size() == 3);
      EXPECT_EQ(got.iccName, want.iccName);
      EXPECT_EQ(got.iccProfile, want.iccProfile);
      if (set.size() == 3) {
        EXPECT_EQ(got.iccProfile, profile);
      }
      EXPECT_EQ(got.hasSbit, !c.out.empty());
      // Every colour chunk's data as it is stored in the input (cICP, which
      // this libpng does not read, among them).
      for (const Chunk& chunk : set) {
        Bytes written;
        for (const ChunkInfo& k : ListChunks(out)) {
          if (k.type == chunk.type)
            written.assign(out.begin() + k.dataOffset(), out.begin() + k.dataOffset() + k.length);
        }
        EXPECT_EQ(written, chunk.type == "sBIT" ? c.out : chunk.data) << chunk.type;
      }
    }
  }
}

// Without --keep-colour the colour chunks are left out and the note says
// so; with it, a chunk that does not hold for the output is left out with a
// note (and where the chunk breaks PNG's rules, the file is said to be
// damaged, exit status 3), and only PNG output takes the option.
TEST(ToolConvert, KeepColourLeavesOutWhatDoesNotHold) {
  TempDir dir;
  Chunk badCrc = GamaChunk(45455);
  badCrc.badCrc = true;
  struct Case {
    const char* name;
    uint8_t colourType;
    std::vector<Chunk> chunks;
    const char* note;    // empty: every colour chunk is kept
    const char* kept;    // the colour chunks in the output, in order
    const char* damage;  // the rule the file breaks; null: none
  };
  const Case cases[] = {
      {"a wrong CRC",
       2,
       {badCrc, MakeChunk("sRGB", {0})},
       "the gAMA chunk at offset 33 is not kept: its CRC is wrong",
       "sRGB",
       "the gAMA chunk at offset 33 has a wrong CRC"},
      {"a grey profile on a colour image",
       2,
       {IccpChunk("Grey", IccProfile("GRAY"))},
       "the iCCP chunk at offset 33 is not kept: its profile is GRAY, the image colour",
       "",
       nullptr},
      {"an RGB profile on a grey image",
       0,
       {IccpChunk("Colour", IccProfile("RGB "))},
       "the iCCP chunk at offset 33 is not kept: its profile is RGB, the image grey",
       "",
       nullptr},
      {"after PLTE",
       3,
       {PlteChunk(Palette(4)), GamaChunk(45455)},
       "the gAMA chunk at offset 57 is not kept: it comes after PLTE, where it does not count",
       "",
       "the gAMA chunk at offset 57 comes after PLTE; it belongs before PLTE and IDAT"},
      {"a second gAMA",
       2,
       {GamaChunk(45455), GamaChunk(100000)},
       "the gAMA chunk at offset 49 is not kept: it is the second of its type",
       "gAMA",
       "a second gAMA chunk, at offset 49: PNG allows one"},
      {"three gAMA chunks",
       2,
       {GamaChunk(45455), GamaChunk(100000), GamaChunk(50000)},
       "the gAMA chunk at offset 49 is not kept: it is the second of its type (and 1 more after it, not "
       "kept either)",
       "gAMA",
       "a second gAMA chunk, at offset 65: PNG allows one"},
      {"cICP after PLTE",
       3,
       {PlteChunk(Palette(4)), MakeChunk("cICP", {1, 13, 0, 1})},
       "the cICP chunk at offset 57 is not kept: it comes after PLTE, where it does not count",
       "",
       "the cICP chunk at offset 57 comes after PLTE; it belongs before PLTE and IDAT"},
      {"a wrong length",
       2,
       {MakeChunk("gAMA", {0, 0, 0xb1, 0x8f, 0})},
       "the gAMA chunk at offset 33 is not kept: it is 5 bytes, not 4",
       "",
       "the gAMA chunk at offset 33 is 5 bytes long, not 4"},
      {"an sBIT past the bit depth",
       2,
       {MakeChunk("sBIT", {9, 9, 9}), GamaChunk(45455)},
       "the sBIT chunk is not kept: its values do not fit the image",
       "gAMA",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "in.png",
               Png(4, 4, c.colourType, c.colourType == 3 ? 2 : 8, 309, WithChunks(c.chunks), 4));
    const ToolRun r = Tool({"convert", "--keep-colour", dir / "in.png", dir / "out.png"});
    ASSERT_EQ(r.status, c.damage != nullptr ? 3 : 0) << Describe(r);
    EXPECT_TRUE(Contains(r.err, std::string("note: ") + c.note)) << r.err;
    EXPECT_EQ(Contains(r.err, ": damaged: "), c.damage != nullptr) << r.err;
    if (c.damage != nullptr) {
      EXPECT_TRUE(Contains(r.err, c.damage)) << r.err;
    }
    std::string kept;
    for (const ChunkInfo& k : ListChunks(ReadBytes(dir / "out.png"))) {
      if (k.type == "gAMA" || k.type == "sRGB" || k.type == "iCCP" || k.type == "sBIT")
        kept += (kept.empty() ? "" : " ") + k.type;
    }
    EXPECT_EQ(kept, c.kept);
  }
  // The first of two gAMA chunks is the one kept (the file is damaged: PNG allows one).
  WriteBytes(dir / "in.png", Png(4, 4, 2, 8, 310, WithChunks({GamaChunk(45455), GamaChunk(100000)})));
  ASSERT_EQ(Tool({"convert", "--keep-colour", dir / "in.png", dir / "out.png"}).status, 3);
  EXPECT_EQ(ReferenceDecode(ReadBytes(dir / "out.png")).gama, 45455);

  // Without the option: none, and the note says which; from standard input with it.
  const Bytes in = Png(
      4, 4, 2, 8, 311,
      WithChunks({GamaChunk(45455), IccpChunk("P", IccProfile("RGB ")), MakeChunk("cICP", {1, 13, 0, 1})}));
  WriteBytes(dir / "in.png", in);
  const ToolRun plain = Tool({"convert", dir / "in.png", dir / "out.png"});
  ASSERT_EQ(plain.status, 0) << Describe(plain);
  EXPECT_TRUE(Contains(plain.err, "the colour chunks iCCP, cICP are left out (--keep-colour keeps them)"))
      << plain.err;
  const ExpectedImage none = ReferenceDecode(ReadBytes(dir / "out.png"));
  EXPECT_FALSE(none.hasGama || none.hasIccp) << "gAMA or iCCP written without --keep-colour";
  ToolStreams fromStdin;
  fromStdin.in = dir / "in.png";
  const ToolRun piped = ToolWith({"convert", "--keep-colour", "-", dir / "piped.png"}, fromStdin);
  ASSERT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_FALSE(Contains(piped.err, "gAMA")) << piped.err;  // kept: no note of it
  const ExpectedImage kept = ReferenceDecode(ReadBytes(dir / "piped.png"));
  EXPECT_TRUE(kept.hasGama && kept.hasIccp);
  EXPECT_EQ(kept.iccProfile, IccProfile("RGB "));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "--keep-colour", dir / "in.png", dir / "out.pam"},
        std::vector<std::string>{"convert", "--keep-colour", "-f", "ppm", dir / "in.png", "-o",
                                 dir / "outs"}}) {
    const ToolRun refused = Tool(args);
    EXPECT_EQ(refused.status, 1) << Describe(refused);
    EXPECT_TRUE(Contains(refused.err, "--keep-colour needs PNG output")) << refused.err;
  }
  EXPECT_FALSE(fs::exists(dir / "outs"));
}

}  // namespace
}  // namespace vspng::test
