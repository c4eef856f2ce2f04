// `vspng check`, `info`, `trace` and the batch options, run as a program on
// real files; verdicts are checked against libpng's decode, never against the
// tool's own code.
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
// check, info, trace

TEST(ToolCheck, OneLinePerFileSummaryAndStatus) {
  // The tree holds one exact file, one file that is not exact and one file that is no PNG by name.
  // The truncated, garbage and missing files stay outside it, so each later run can add one kind
  // of trouble to the same two good files and show how the exit status changes.
  TempDir dir;
  fs::create_directories(dir / "tree/sub");
  // a.png gives its resolution and has no gAMA: the host gets all it says;
  // b.PNG gives none, so the resolution the host is told is made up.
  PngOptions withPhys;
  // 3780 pixels per metre times 0.0254 is 96.01, so this is a resolution of 96 dots per inch that
  // the host can be given. That is why a.png is not counted among the files with a resolution that
  // does not arrive.
  withPhys.beforeIdat.push_back(PhysChunk(3780, 3780, 1));
  WriteBytes(dir / "tree/a.png", Png(8, 8, 2, 8, 61, withPhys));
  // The upper-case extension and the subfolder are both part of the test: the folder walk has to
  // descend and has to match .PNG as well as .png.
  WriteBytes(dir / "tree/sub/b.PNG", PalettePng(62, 1));
  WriteBytes(dir / "tree/notes.txt", Bytes{'x'});  // not a PNG by name: not looked at
  PngOptions cut;
  // The signature takes 8 bytes, the IHDR chunk 25 (4 length, 4 type, 13 data, 4 CRC) and the IDAT
  // length and type 8 more, so a cut at 60 leaves 19 bytes of image data. The file opens, and then
  // runs out in the middle of its rows.
  cut.truncateAt = 60;
  WriteBytes(dir / "cut.png", Png(8, 8, 2, 8, 63, cut));
  WriteBytes(dir / "bad.png", Bytes{1, 2, 3});

  const ToolRun ok = Tool({"check", dir / "tree"});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  // The whole output is compared, not parts of it. This pins the order of the files, shows that
  // notes.txt is neither listed nor counted, and shows that "ok, not exact" leaves the exit status
  // at 0. The / of a path binds tighter than the +, so each name is complete before its text is
  // appended.
  EXPECT_EQ(ok.out, dir / "tree/a.png" + ": ok (8 x 8, RGB, 24 bits per pixel)\n" + dir / "tree/sub/b.PNG" +
                        ": ok, not exact (16 x 8, palette, 4 bits per pixel): 1 palette entry is partly "
                        "transparent (alpha 128) and reaches the host opaque\n"
                        "2 files: 1 ok, 1 not exact, 0 incomplete, 0 damaged, 0 failed; of the ok and "
                        "not exact, 1 with a gAMA or resolution the host does not get\n");

  // One truncated file among good ones raises the status from 0 to 3, which lets a script tell a
  // short file from a broken one.
  const ToolRun incomplete = Tool({"check", dir / "tree", dir / "cut.png"});
  EXPECT_EQ(incomplete.status, 3) << Describe(incomplete);
  EXPECT_TRUE(Contains(incomplete.out, "3 files: 1 ok, 1 not exact, 1 incomplete, 0 damaged, 0 failed"))
      << incomplete.out;

  // This run has an incomplete file (3) and failed ones (2) together and must end with 2: the
  // failure decides the status although its number is the smaller one.
  const ToolRun failed =
      Tool({"check", "-q", dir / "tree", dir / "cut.png", dir / "bad.png", dir / "missing.png"});
  EXPECT_EQ(failed.status, 2) << Describe(failed);
  std::istringstream lines(failed.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // The four lines are cut.png, bad.png, missing.png and the summary, in the order of the
  // arguments. An ASSERT is needed here because the checks below index into the vector.
  ASSERT_EQ(got.size(), 4u) << failed.out;  // -q: only what was not ok (exact or not), then the summary
  EXPECT_TRUE(Contains(got[0], "cut.png: incomplete: ")) << got[0];
  EXPECT_TRUE(Contains(got[1], "bad.png: FAILED: not a PNG this filter can open: the file is 3 bytes long"))
      << got[1];
  EXPECT_EQ(got[2], dir / "missing.png" + ": FAILED: cannot open: No such file or directory");
  // With -q the good files vanish from the lines but not from the counts: 2 from the tree and 3
  // named ones make 5. The last clause counts among the 2 good files, so cut.png, which has no
  // pHYs either, does not raise it above 1.
  EXPECT_EQ(
      got[3],
      "5 files: 1 ok, 1 not exact, 1 incomplete, 0 damaged, 2 failed; of the ok and not exact, 1 with a "
      "gAMA or resolution the host does not get");
}

// check reads the file as stored besides its decode: each finding named in
// one line, and a file that breaks PNG's rules is DAMAGED (status 2)
// however well it decodes; a file of another kind says what it looks like.
TEST(ToolCheck, ChecksTheFileAsStored) {
  // The seed, size and colour type are the same in most of the broken variants below, so each
  // differs from this good file just by the damage its options ask for.
  const Bytes good = Png(8, 6, 0, 8, 211);
  PngOptions badIhdr, badIdat, badSignature, badHeader, badAdler;
  badIhdr.badIhdrCrc = true;
  badIdat.badIdatCrc = true;
  // 0x09 is the right first byte 0x89 with its top bit cleared. The other seven bytes stay right,
  // so the file is still recognised as a PNG with a damaged signature and not taken for another
  // kind of file.
  badSignature.signature[0] = 0x09;
  // A zlib header is valid when its two bytes, read as one big-endian number, divide by 31. 0x789c
  // is 30876 = 31 * 996, while 0x799c is 31132 and leaves a remainder of 8, so inflating stops at
  // the header.
  badHeader.idatPayload = Bytes{0x79, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  // The image data is taken out of the good file so that the stream stays right in everything but
  // its checksum. Handing it back as a payload lets the writer build a chunk around the changed
  // bytes.
  for (const ChunkInfo& chunk : ListChunks(good)) {
    if (chunk.type != "IDAT") continue;
    badAdler.idatPayload = Bytes(good.begin() + static_cast<long>(chunk.dataOffset()),
                                 good.begin() + static_cast<long>(chunk.dataOffset() + chunk.length));
    // A zlib stream ends with its Adler-32, so flipping the lowest bit of the last byte spoils the
    // checksum and leaves the compressed rows alone. The image still decodes completely, as the
    // expected line says.
    badAdler.idatPayload->back() ^= 1;
  }
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'a', 'b', 'c'});
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                      0x00, 0x01, 0x01, 0,    0,    1,    0,   1,   0,   0};
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, '!'};
  const std::string text = "#!/bin/sh\necho this is not an image\n";
  const Bytes gzip = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // empty
  // The rows but their last byte, under the Adler-32 of all of them.
  Bytes rows = FilterImage(BlankImage(8, 6, 0, 8));
  // The checksum must be taken before the last byte is dropped, since the case needs the Adler-32
  // of all 54 bytes (6 rows of 1 filter byte and 8 samples) above a stream that holds 53.
  const uint32_t adler = Adler32(rows.data(), rows.size());
  rows.pop_back();
  PngOptions shortWithAdler;
  shortWithAdler.idatPayload = ZlibCompress(rows);
  // Cuts off the 4-byte Adler-32 that belongs to the 53 bytes, and the next line appends the one
  // of the full 54. The deflate data still ends properly, so two separate findings are expected:
  // too few bytes and a checksum that does not fit them.
  shortWithAdler.idatPayload->resize(shortWithAdler.idatPayload->size() - 4);
  PutBe32(*shortWithAdler.idatPayload, adler);
  PngOptions cutInIdatHeader;
  cutInIdatHeader.truncateAt = 33 + 5;  // after the signature, IHDR and 5 bytes of the IDAT chunk
  // The text in `line` is searched for together with the path and the colon before it. It
  // therefore has to match from the start of the verdict but may stop early; whatever the tool
  // prints after it is not checked.
  struct Case {
    const char* name;
    Bytes data;
    int status;
    std::string line;  // after "PATH: "
  };
  const Case cases[] = {
      {"a good file", good, 0, "ok (8 x 6, grey, 8 bits per pixel)"},
      {"a wrong IHDR CRC", Png(8, 6, 0, 8, 211, badIhdr), 2,
       "DAMAGED: the IHDR chunk at offset 8 has a wrong CRC"},
      {"a wrong IDAT CRC", Png(8, 6, 0, 8, 211, badIdat), 2,
       "DAMAGED: the IDAT chunk at offset 33 has a wrong CRC"},
      {"a damaged signature", Png(8, 6, 0, 8, 211, badSignature), 2,
       "DAMAGED: the signature is damaged: 09 50 4e 47 0d 0a 1a 0a instead of 89 50 4e 47 0d 0a 1a 0a; "
       "decoded: complete, 8 x 6, grey"},
      {"a wrong zlib header", Png(8, 6, 0, 8, 211, badHeader), 2,
       "DAMAGED: the zlib header of the image data is wrong (incorrect header check)"},
      {"a wrong Adler-32", Png(8, 6, 0, 8, 211, badAdler), 2,
       "DAMAGED: the Adler-32 checksum of the image data is wrong; decoded: complete, 8 x 6"},
      {"data after IEND", trailing, 2, "DAMAGED: 3 bytes follow the IEND chunk; decoded: complete"},
      {"a JPEG", jpeg, 2, "FAILED: not a PNG file: it looks like a JPEG image (it begins ff d8 ff e0"},
      {"a GIF", gif, 2, "FAILED: not a PNG file: it looks like a GIF image"},
      {"text", Bytes(text.begin(), text.end()), 2, "FAILED: not a PNG file: it looks like text"},
      {"a gzip file", gzip, 2, "FAILED: not a PNG file: it looks like a gzip file (it begins 1f 8b 08"},
      {"a deflate stream short of the rows", WritePng(BlankImage(8, 6, 0, 8), shortWithAdler), 2,
       "DAMAGED: the deflate stream of the image data ends early: it inflates to 53 bytes of the 54 the "
       "image's "
       "rows need; the Adler-32 checksum of the image data is wrong; decoded: incomplete, "},
      {"cut inside the IDAT chunk's header", Png(8, 6, 0, 8, 211, cutInIdatHeader), 3,
       "incomplete: the file is cut short before its image data (the file ends inside a chunk header at "
       "offset 33): 0 of 6 lines received\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps an out.pam of one case from being there when the next one
    // converts.
    TempDir dir;
    WriteBytes(dir / "in.png", c.data);
    const ToolRun r = Tool({"check", dir / "in.png"});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.out, dir / "in.png" + ": " + c.line)) << r.out;
    // The other commands say what the file looks like too.
    if (c.line.find("FAILED: not a PNG") != std::string::npos) {
      // convert puts the same words on stderr without the verdict, so the 8 characters of "FAILED:
      // " are cut from the expected text before the search.
      const ToolRun convert = Tool({"convert", dir / "in.png", dir / "out.pam"});
      EXPECT_TRUE(Contains(convert.err, c.line.substr(8))) << convert.err;
    }
  }
  // The PngSuite's files that decode completely but break the rules.
  REQUIRE_SUITE(suite);
  // These files are damaged in their checksums or signature while their image data can still be
  // read. The test wants both halves of the answer in one line: status 2 and DAMAGED, and a decode
  // that is complete.
  for (const char* name :
       {"xcsn0g01", "xhdn0g08", "xcrn0g04", "xs1n0g01", "xs2n0g01", "xs4n0g01", "xs7n0g01"}) {
    const ToolRun r = Tool({"check", suite + "/" + name + ".png"});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_TRUE(Contains(r.out, std::string(name) + ".png: DAMAGED: ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "; decoded: complete, 32 x 32")) << r.out;
  }
  // The help text is held to the status the cases above get, so a change of the exit codes has to
  // be made in both places.
  const ToolRun help = Tool({"check", "--help"});
  EXPECT_TRUE(Contains(help.out, "Exit status: 2 when a file FAILED or is DAMAGED")) << help.out;
}

// What the interface does not carry is said: info in one line, convert in
// a note, check by counting the file as not exact; the file's own IHDR,
// pHYs (as given) and chunks are shown; PNG output carries a pHYs only when
// the file had one.
TEST(ToolInfo, SaysWhatTheInterfaceDoesNotCarry) {
  REQUIRE_SUITE(suite);
  const std::string tm3 = suite + "/tm3n3p02.png";
  const ToolRun info = Tool({"info", "--chunks", tm3});
  ASSERT_EQ(info.status, 0) << Describe(info);
  // The offsets in the chunk list can be checked by hand: tRNS starts at 57 and has 3 bytes of
  // data, so with 12 bytes of length, type and CRC the next chunk starts at 72. Each expected
  // string ends in a newline, so nothing may follow it on its line.
  for (const char* line :
       {"  file IHDR:     32 x 32, palette (colour type 3), 2-bit samples, not interlaced\n",
        "  resolution:    not given (no pHYs chunk); the header says 72 x 72 dots per inch\n",
        "  not carried:   2 palette entries are partly transparent (alpha 85, 170) and reach the host "
        "opaque; "
        "the header's 72 x 72 dots per inch are made up: the file gives no resolution (no pHYs)\n",
        "  chunks:        5 chunks\n", "57  tRNS          3 bytes\n", "104  IEND          0 bytes\n"}) {
    EXPECT_TRUE(Contains(info.out, line)) << line << "\n" << info.out;
  }
  // Two files are not exact for different reasons, the palette's partly transparent entries and
  // the 16-bit samples; the 8-bit grey one is exact. Loss of this kind is reported but is no
  // error, so the status stays 0.
  const ToolRun check = Tool({"check", tm3, suite + "/basn0g16.png", suite + "/basn0g08.png"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_TRUE(Contains(check.out, "3 files: 1 ok, 2 not exact, 0 incomplete, 0 damaged, 0 failed"))
      << check.out;
  EXPECT_TRUE(Contains(check.out,
                       "basn0g16.png: ok, not exact (32 x 32, grey, 8 bits per pixel): 16-bit samples "
                       "reach the host as their high bytes"))
      << check.out;
  TempDir dir;
  // The note goes to stderr and does not change the status: the output is what the host receives,
  // which is what was asked for.
  const ToolRun convert = Tool({"convert", tm3, dir / "tm3.png"});
  EXPECT_EQ(convert.status, 0) << Describe(convert);
  EXPECT_TRUE(Contains(convert.err,
                       "note: written as the host receives it, not as stored: 2 palette entries are "
                       "partly transparent (alpha 85, 170)"))
      << convert.err;

  // pHYs: none, one with a unit, one with an aspect ratio only.
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    const char* resolution;
    const char* phys;  // in the PNG output's chunk list, or null for none
  };
  // The three rows cover what a pHYs can mean. Unit 1 gives a real resolution (3780 * 0.0254 = 96
  // dots per inch), unit 0 gives just the shape of a pixel, and without the chunk nothing is
  // known. The output must keep the unit as it was, so an aspect ratio does not turn into a
  // resolution.
  const Case cases[] = {
      {"none", {}, "not given (no pHYs chunk)", nullptr},
      {"per metre", {PhysChunk(3780, 3780, 1)}, "3780 x 3780 pixels per metre (96 x 96 dots per inch)", "1"},
      {"aspect ratio",
       {PhysChunk(1, 4, 0)},
       "not given; pixel aspect ratio 1 : 4 (pHYs without a unit)",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // in.png and out.png are written again in each round. The ASSERT on the conversion below
    // matters for that reason: after a failed one, the check would read the output of the round
    // before.
    WriteBytes(dir / "in.png", Png(5, 4, 2, 8, 212, WithChunks(c.chunks)));
    const ToolRun r = Tool({"info", dir / "in.png"});
    EXPECT_TRUE(Contains(r.out, std::string("  resolution:    ") + c.resolution)) << r.out;
    ASSERT_EQ(Tool({"convert", dir / "in.png", dir / "out.png"}).status, 0);
    const Bytes out = ReadBytes(dir / "out.png");
    // Stays empty when the output has no pHYs chunk, which is how a missing chunk is told from one
    // with unit 0 ("0").
    std::string physUnit;
    for (const ChunkInfo& chunk : ListChunks(out)) {
      // The data of a pHYs chunk is 4 bytes for x, 4 bytes for y and 1 byte for the unit, so the
      // unit stands 8 bytes after the start of the data.
      if (chunk.type == "pHYs") physUnit = std::to_string(out[chunk.dataOffset() + 8]);
    }
    // The null pointer is turned into an empty string first, because comparing a std::string with
    // a null char pointer is undefined.
    EXPECT_EQ(physUnit, c.phys == nullptr ? "" : c.phys);
  }
}

// The offset of the first chunk of `type` in `png`, in words.
std::string OffsetOf(const Bytes& png, const std::string& type) {
  for (const ChunkInfo& c : ListChunks(png))
    if (c.type == type) return std::to_string(c.offset);
  // A chunk that is not there gives a word instead of a number, so the expected message matches
  // nothing the tool prints and the case fails with a readable text.
  return "(none)";
}

// PNG's rules of the chunk sequence and the IHDR, each broken by one file
// made here: check names the rule in a DAMAGED verdict, and pngcheck, the
// validator of PNG's authors, gives an error for the same file (and none for
// the good ones). Where this tool deliberately differs from Debian's
// pngcheck 3.0.3, the case says why.
TEST(ToolCheck, StructuralRulesAsPngcheckSeesThem) {
  REQUIRE_PNGCHECK(pngcheck);
  // The three helpers fix size, depth and seed, so the cases of one colour type share one picture
  // and differ in their chunks. With `rgb` and `palette` the given chunks go before IDAT; `grey`
  // takes full options, for cases that put chunks behind IDAT or change the IHDR.
  auto grey = [](PngOptions o) { return Png(8, 8, 0, 8, 241, std::move(o)); };
  auto rgb = [](std::vector<Chunk> chunks) { return Png(8, 8, 2, 8, 242, WithChunks(std::move(chunks))); };
  // No PLTE is added here. A palette case has to pass its own, which is what makes the cases
  // without a PLTE, with two of them or with chunks in front of it possible.
  auto palette = [](std::vector<Chunk> chunks, uint8_t depth = 8) {
    return Png(8, 8, 3, depth, 243, WithChunks(std::move(chunks)), 2);
  };
  auto after = [](std::vector<Chunk> chunks) {
    PngOptions o;
    o.afterIdat = std::move(chunks);
    return o;
  };
  PngOptions filter1, interlace2, iendWithData;
  filter1.filterMethod = 1;
  interlace2.interlace = 2;
  // The writer's own IEND is switched off so that the one-byte IEND below is the file's only one
  // and stands last. With both, the file would break a second rule, data after IEND.
  iendWithData.iend = false;
  iendWithData.afterIdat = {MakeChunk("IEND", {'x'})};
  const Chunk plte = PlteChunk(Palette(4));
  const Chunk gama = GamaChunk(45455);
  // fcTL of the default image (sequence 0, 8 x 8 at 0, 0, delay 1/1) and of a second frame.
  auto fctl = [](uint32_t sequence) {
    Bytes d;
    for (uint32_t v : {sequence, 8u, 8u, 0u, 0u}) PutBe32(d, v);
    PutBe16(d, 1);
    PutBe16(d, 1);
    d.push_back(0);
    d.push_back(0);
    return MakeChunk("fcTL", d);
  };
  Bytes actl, fdat;
  // Two frames, and 0 plays, which in an acTL means without end. The count has to agree with the
  // two fcTL chunks made below.
  PutBe32(actl, 2);
  PutBe32(actl, 0);
  // fcTL and fdAT chunks share one sequence without gaps. The two fcTL chunks use 0 and 1, so the
  // frame data has to carry 2.
  PutBe32(fdat, 2);
  const Bytes frame = ZlibCompress(FilterImage(BlankImage(8, 8, 2, 8)));
  // After its sequence number an fdAT holds what an IDAT would hold, a zlib stream of filtered
  // rows. The frame has the size and colour type of the main image.
  fdat.insert(fdat.end(), frame.begin(), frame.end());
  PngOptions animation;
  animation.beforeIdat = {MakeChunk("acTL", actl), fctl(0)};
  animation.afterIdat = {fctl(1), MakeChunk("fdAT", fdat)};
  // A clean zlib stream of the rows without their last byte.
  Bytes rows = FilterImage(BlankImage(8, 8, 0, 8));
  rows.pop_back();
  PngOptions oneByteShort;
  // The stream is compressed after the byte was dropped, so its Adler-32 fits the 71 bytes it
  // holds. The length against the 72 bytes of 8 rows is then the single thing wrong, unlike the
  // case in the test above, where the checksum is wrong too.
  oneByteShort.idatPayload = ZlibCompress(rows);
  // All the rows, but the stream ends at a flush point: no last block, no Adler-32.
  rows.push_back(0);
  size_t flushOffset = 0;
  PngOptions noEnd;
  // The flush comes after the last of the 72 bytes, so all the rows can be inflated. What the case
  // leaves out is the end of the stream, not image data.
  noEnd.idatPayload = ZlibCompressWithFlush(rows, rows.size(), 6, false, &flushOffset);

  // Files with a chunk behind the image data are built before the table because their expected
  // message needs an offset, and that depends on how long the compressed data turned out. OffsetOf
  // reads it from the finished file.
  const Bytes gamaAfterIdat = grey(after({gama}));
  const Bytes physAfterIdat = grey(after({PhysChunk(2835, 2835, 1)}));
  const Bytes actlAfterIdat = Png(8, 8, 2, 8, 242, after({MakeChunk("acTL", actl)}));
  // The second IDAT is empty, so the image data is whole and the order of the chunks is the one
  // thing wrong. The list reads IHDR, IDAT, tEXt, IDAT, hence index 3 in the expected message;
  // OffsetOf would find the first IDAT.
  const Bytes idatSplit = grey(after({TextChunk("a", "b"), MakeChunk("IDAT", {})}));
  const Bytes iendLong = grey(iendWithData);
  // Put together from single chunks, without the image writer and the image data it adds.
  const Bytes noIdat = AssemblePng({IhdrChunk(8, 8, 8, 0), IendChunk()});
  PngOptions badCrc;
  badCrc.badIdatCrc = true;
  Bytes trailing = grey({});
  trailing.push_back('x');

  const char* const kThirdEdition =
      "pngcheck 3.0.3 predates PNG's third edition and calls its chunks illegal";
  // An empty `finding` means that check must say ok. A non-null `differs` turns the expectation
  // for pngcheck around and is printed when it does not hold.
  struct Case {
    const char* name;
    Bytes data;
    std::string finding;  // empty: ok
    const char* differs;  // why pngcheck says otherwise; null when it agrees
  };
  // The fixed offsets follow from the chunk sizes. The first chunk after the signature and IHDR is
  // at 33. One behind a PLTE of 4 entries is at 33 + 12 + 12 = 57, one behind a 4-byte gAMA at 33
  // + 12 + 4 = 49, and one behind an 8-byte acTL at 33 + 12 + 8 = 53.
  const Case cases[] = {
      {"a good file", grey({}), "", nullptr},
      {"an unknown critical chunk", grey(WithChunks({MakeChunk("XXXX", {1, 2, 3})})),
       "the XXXX chunk at offset 33 is critical (its first letter is upper case) but not one PNG defines",
       nullptr},
      {"a reserved bit", grey(WithChunks({MakeChunk("abcd", {})})),
       "the abcd chunk at offset 33 has a lower-case third letter, which PNG reserves", nullptr},
      {"two IHDR chunks", grey(WithChunks({MakeChunk("IHDR", IhdrData(8, 8, 8, 0))})),
       "a second IHDR chunk, at offset 33: PNG allows one", nullptr},
      {"IHDR filter method 1", grey(filter1), "the IHDR's filter method is 1, not 0", nullptr},
      {"IHDR interlace method 2", grey(interlace2),
       "the IHDR's interlace method is 2, not 0 (none) or 1 (Adam7)", nullptr},
      {"a palette image without PLTE", palette({}),
       "the image has colour type 3 (palette) but no PLTE chunk before its image data", nullptr},
      {"PLTE in a grey image", grey(WithChunks({plte})),
       "the PLTE chunk at offset 33 is in a grey image (colour type 0), which has no palette", nullptr},
      {"PLTE of 10 bytes", palette({MakeChunk("PLTE", Bytes(10))}),
       "the PLTE chunk at offset 33 is 10 bytes long, not a multiple of 3 from 3 to 768", nullptr},
      {"PLTE beyond the bit depth", palette({PlteChunk(Palette(3))}, 1),
       "the PLTE chunk at offset 33 has 3 entries, more than 1-bit indices reach (2 entries)", nullptr},
      {"two PLTE chunks", palette({plte, plte}), "a second PLTE chunk, at offset 57: PNG allows one",
       nullptr},
      {"gAMA after IDAT", gamaAfterIdat,
       "the gAMA chunk at offset " + OffsetOf(gamaAfterIdat, "gAMA") +
           " comes after IDAT; it belongs before PLTE and IDAT",
       nullptr},
      {"gAMA after PLTE", palette({plte, gama}),
       "the gAMA chunk at offset 57 comes after PLTE; it belongs before PLTE and IDAT", nullptr},
      {"a 2-byte gAMA", grey(WithChunks({MakeChunk("gAMA", {0, 1})})),
       "the gAMA chunk at offset 33 is 2 bytes long, not 4", nullptr},
      {"two gAMA chunks", grey(WithChunks({gama, gama})), "a second gAMA chunk, at offset 49: PNG allows one",
       nullptr},
      {"a 31-byte cHRM", grey(WithChunks({MakeChunk("cHRM", Bytes(31))})),
       "the cHRM chunk at offset 33 is 31 bytes long, not 32", nullptr},
      {"a 6-byte tIME", grey(WithChunks({MakeChunk("tIME", Bytes(6))})),
       "the tIME chunk at offset 33 is 6 bytes long, not 7", nullptr},
      {"tIME month 13", grey(WithChunks({MakeChunk("tIME", {0x07, 0xea, 13, 1, 0, 0, 0})})),
       "the tIME chunk at offset 33 gives month 13, not 1 to 12", nullptr},
      {"sRGB rendering intent 5", rgb({MakeChunk("sRGB", {5})}),
       "the sRGB chunk at offset 33 gives rendering intent 5, not 0 to 3", nullptr},
      {"gamma 0", grey(WithChunks({GamaChunk(0)})), "the gAMA chunk at offset 33 gives gamma 0, not above 0",
       nullptr},
      {"pHYs unit 2", grey(WithChunks({PhysChunk(1, 1, 2)})),
       "the pHYs chunk at offset 33 gives unit 2, not 0 (none) or 1 (metre)", nullptr},
      {"sRGB and iCCP",
       rgb({MakeChunk("iCCP", {'p', 0, 0, 0x78, 0x9c, 0x03, 0, 0, 0, 0, 1}), MakeChunk("sRGB", {0})}),
       "the file has both sRGB and iCCP chunks: PNG allows one of them", nullptr},
      {"pHYs after IDAT", physAfterIdat,
       "the pHYs chunk at offset " + OffsetOf(physAfterIdat, "pHYs") +
           " comes after IDAT; it belongs before IDAT",
       nullptr},
      {"tRNS before PLTE", palette({TrnsChunk({0}), plte}),
       "the tRNS chunk at offset 33 comes before PLTE; it belongs after PLTE and before IDAT", nullptr},
      {"bKGD before PLTE", palette({MakeChunk("bKGD", {0}), plte}),
       "the bKGD chunk at offset 33 comes before PLTE; it belongs after PLTE and before IDAT", nullptr},
      {"tRNS in an image with alpha", Png(8, 8, 4, 8, 244, WithChunks({TrnsGreyChunk(0)})),
       "the tRNS chunk at offset 33 is in an image with an alpha channel (colour type 4)", nullptr},
      {"a 3-byte tRNS in a grey image", grey(WithChunks({TrnsChunk({0, 0, 0})})),
       "the tRNS chunk at offset 33 is 3 bytes long, not 2 for colour type 0", nullptr},
      {"tRNS longer than the palette", palette({plte, TrnsChunk(Bytes(6, 0))}),
       "the tRNS chunk at offset 57 has 6 entries, more than the palette's 4 entries", nullptr},
      {"a 6-byte bKGD in a grey image", grey(WithChunks({MakeChunk("bKGD", Bytes(6))})),
       "the bKGD chunk at offset 33 is 6 bytes long, not 2 for colour type 0", nullptr},
      {"a 2-byte bKGD in a palette image", palette({plte, MakeChunk("bKGD", {0, 0})}),
       "the bKGD chunk at offset 57 is 2 bytes long, not 1 for colour type 3", nullptr},
      {"a 1-byte sBIT in an RGB image", rgb({MakeChunk("sBIT", {8})}),
       "the sBIT chunk at offset 33 is 1 byte long, not 3 for colour type 2", nullptr},
      {"a 6-byte hIST for 4 entries", palette({plte, MakeChunk("hIST", Bytes(6))}),
       "the hIST chunk at offset 57 is 6 bytes long, not 8, 2 for each palette entry", nullptr},
      {"IDAT chunks not consecutive", idatSplit,
       "the IDAT chunk at offset " + std::to_string(ListChunks(idatSplit)[3].offset) +
           " follows another chunk after IDAT: the IDAT chunks must be consecutive",
       nullptr},
      {"no IDAT chunk", noIdat, "the file has no IDAT chunk", nullptr},
      {"IEND with data", iendLong,
       "the IEND chunk at offset " + OffsetOf(iendLong, "IEND") + " is 1 byte long, not 0", nullptr},
      {"a wrong CRC", grey(badCrc), "the IDAT chunk at offset 33 has a wrong CRC", nullptr},
      {"data after IEND", trailing, "1 byte follows the IEND chunk", nullptr},
      // The chunks of the third edition and the animation chunks.
      {"cICP", rgb({MakeChunk("cICP", {1, 13, 0, 1})}), "", kThirdEdition},
      {"mDCV", rgb({MakeChunk("mDCV", Bytes(24))}), "", kThirdEdition},
      {"cLLI", rgb({MakeChunk("cLLI", Bytes(8))}), "", kThirdEdition},
      {"eXIf", grey(WithChunks({MakeChunk("eXIf", {'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0})})), "", nullptr},
      {"an animation", Png(8, 8, 2, 8, 242, animation), "", nullptr},
      // A colour chunk as cHRM is (pngcheck 3.0.3 gives an error for any cICP).
      {"cICP after PLTE", palette({plte, MakeChunk("cICP", {1, 13, 0, 1})}),
       "the cICP chunk at offset 57 comes after PLTE; it belongs before PLTE and IDAT", nullptr},
      {"a 3-byte cICP", rgb({MakeChunk("cICP", {1, 13, 0})}),
       "the cICP chunk at offset 33 is 3 bytes long, not 4", nullptr},
      {"acTL after IDAT", actlAfterIdat,
       "the acTL chunk at offset " + OffsetOf(actlAfterIdat, "acTL") +
           " comes after IDAT; it belongs before IDAT",
       "pngcheck does not check where the animation chunks stand"},
      {"fdAT before IDAT",
       Png(8, 8, 2, 8, 242, WithChunks({MakeChunk("acTL", actl), MakeChunk("fdAT", fdat)})),
       "the fdAT chunk at offset 53 comes before IDAT; it belongs after IDAT",
       "pngcheck does not check where the animation chunks stand"},
      {"a zlib stream one byte short of the rows", grey(oneByteShort),
       "the deflate stream of the image data ends early: it inflates to 71 bytes of the 72 the image's rows "
       "need",
       "pngcheck does not compare the inflated data with what the rows need"},
      {"a zlib stream without its end", grey(noEnd),
       "the zlib stream of the image data does not end (its last block or its Adler-32 checksum is missing)",
       "pngcheck does not ask the zlib stream to end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir / "in.png";
    WriteBytes(in, c.data);
    const ToolRun ours = Tool({"check", in});
    const bool damaged = !c.finding.empty();
    EXPECT_EQ(ours.status, damaged ? 2 : 0) << Describe(ours);
    // The opening bracket after "ok" is part of the check: it rules out "ok, not exact", so a good
    // file must also reach the host without loss.
    EXPECT_TRUE(Contains(ours.out, in + (damaged ? ": DAMAGED: " : ": ok ("))) << ours.out;
    if (damaged) EXPECT_TRUE(Contains(ours.out, c.finding)) << c.finding << "\n" << ours.out;
    const ToolRun peer = Program({pngcheck, "-q", in});
    const bool peerFinds = peer.status != 0;
    // Where a difference is noted, pngcheck must really give the opposite answer. If another
    // version of it came to agree, the case would fail, and its note would have to be looked at
    // again; the notes cannot go stale unseen.
    EXPECT_EQ(peerFinds, c.differs == nullptr ? damaged : !damaged) << (c.differs ? c.differs : "") << "\n"
                                                                    << Describe(peer);
  }
}

// A file of 200,000 chunks with wrong CRCs: check, check --json and info
// --chunks take no more memory and write no more than for 10,000 of them;
// the findings past the first few of a kind are counted, a run of equal
// chunks is one entry of the list.
TEST(ToolCheck, ManyBadChunksKeepMemoryAndOutputBounded) {
  TempDir dir;
  // Both files have the same small image, and the long row of empty IDAT chunks makes the
  // difference. Each empty chunk has a wrong CRC like the one with the data, so the number of
  // findings grows with the number of chunks while the image does not.
  auto write = [&](const std::string& name, uint32_t emptyChunks) {
    PngOptions o;
    o.badIdatCrc = true;
    o.emptyIdatAfter = emptyChunks;
    WriteBytes(dir / name, Png(64, 64, 2, 8, 251, o));
    return dir / name;
  };
  const std::string few = write("few.png", 10000), many = write("many.png", 200000);
  // Text and JSON output are tried for both commands, since each could collect the chunks or
  // findings in its own way. The checks at the end of the loop pick their command by its name and
  // number of words.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"check"}, std::vector<std::string>{"check", "--json"},
        std::vector<std::string>{"info", "--chunks"},
        std::vector<std::string>{"info", "--json", "--chunks"}}) {
    SCOPED_TRACE(command.back());
    std::vector<std::string> withFew = command, withMany = command;
    withFew.push_back(few);
    withMany.push_back(many);
    const ToolRun a = Tool(withFew), b = Tool(withMany);
    EXPECT_EQ(a.status, b.status) << Describe(b);
    // The same text, but for the counts and a longer name of the file.
    EXPECT_LT(b.out.size(), a.out.size() + 40) << b.out.substr(0, 4000);
    // The second file has 190,000 chunks more, and 4096 KB spread over them is about 22 bytes
    // each. Keeping even a 32-byte record for each chunk would need some 5900 KB more and fail
    // here.
    EXPECT_LT(ToolPeakKb(withMany), ToolPeakKb(withFew) + 4096);
    if (command.size() == 2 && command[0] == "check") {
      const std::vector<nlohmann::json> lines = JsonLines(b.out);
      ASSERT_EQ(lines.size(), 1u) << b.out.substr(0, 4000);
      // 200,001 is the 200,000 empty IDAT chunks and the one that holds the image data. The
      // counter has to be exact although few of the findings are written out.
      EXPECT_EQ(lines[0]["rulesBroken"], nlohmann::json::parse(R"({"CRC": 200001})"));
      // Ten findings are spelled out and the eleventh stands for the rest, which is why the text
      // form below speaks of 200001 - 10 = 199991 more.
      EXPECT_EQ(lines[0]["findings"].size(), 11u);
    }
    if (command[0] == "check" && command.size() == 1) {
      EXPECT_TRUE(Contains(b.out, "the IDAT chunk at offset 33 has a wrong CRC")) << b.out;
      EXPECT_TRUE(Contains(b.out, "; and 199991 more of the same kind (CRC)")) << b.out;
    }
    if (command.size() == 2 && command[0] == "info") {
      // IHDR, the IDAT with the data, 200,000 empty ones and IEND make 200,003. In the list the
      // first empty chunk has its own entry and the other 199,999 are folded into the line after
      // it.
      EXPECT_TRUE(Contains(b.out, "  chunks:        200003 chunks\n")) << b.out;
      EXPECT_TRUE(Contains(b.out, "  and 199999 more the same, the last at offset ")) << b.out;
    }
  }
}

// Runs check --reference over the whole suite in four jobs and judges each line it prints by a
// second decode made here with ReferenceDecode. A file that decodes there must be reported as
// matching, and one that does not must not be called ok.
TEST(ToolCheck, SuiteMatchesTheReferenceDecode) {
  REQUIRE_SUITE(suite);
  const ToolRun r = Tool({"check", "--reference", "-j", "4", suite});
  EXPECT_EQ(r.status, 2) << Describe(r);  // the x files
  std::istringstream lines(r.out);
  int matched = 0;
  for (std::string line; std::getline(lines, line);) {
    // Passes over the summary and lines that name no file, which would otherwise give a name that
    // cannot be read back from the suite.
    if (line.find(": ") == std::string::npos || Contains(line, " files: ")) continue;
    // The path ends at the first colon, so the suite must lie in a folder without a colon in its
    // name.
    const std::string name = fs::path(line.substr(0, line.find(':'))).filename().string();
    const ExpectedImage ref = ReferenceDecode(ReadBytes(suite + "/" + name));
    if (ref.ok) {
      // This is asked of each file the reference can decode, also of one whose line says DAMAGED:
      // a broken rule in the file does not excuse wrong pixels.
      EXPECT_TRUE(Contains(line, "matches the reference decode")) << line;
      matched += 1;
    } else {
      // ": ok" is also the start of ": ok, not exact", so neither of the two good verdicts may
      // stand here.
      EXPECT_FALSE(Contains(line, ": ok")) << line;
    }
  }
  // Without a lower bound the test would pass on an empty folder or on output whose lines were all
  // skipped above.
  EXPECT_GT(matched, 160);
}

// Describes one small palette file, first as text and then as JSON, and expects the same facts
// from both. The file is made so that what is stored and what the host is told differ in several
// places: bits per pixel, resolution and alpha.
TEST(ToolInfo, SaysWhatTheHostReceived) {
  TempDir dir;
  PngOptions o;
  o.interlace = 1;
  // The tRNS has 3 values for 4 entries, and PNG takes the missing one as opaque. Entry 0 is
  // opaque (255), entry 1 partly transparent (128) and entry 2 fully transparent (0), so just
  // entry 2 is marked: bit 2, which is flags 0x4. The alpha 128 can only be reported as not
  // carried.
  o.beforeIdat = {PlteChunk(Palette(4)), TrnsChunk({255, 128, 0}), PhysChunk(2835, 5669, 1)};
  WriteBytes(dir / "p.png", Png(16, 8, 3, 2, 71, o, 4));
  const ToolRun r = Tool({"info", dir / "p.png"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // In metres to inches, 2835 * 0.0254 is 72.01 and 5669 * 0.0254 is 143.99. The file's own
  // resolution is shown rounded, as 72 x 144, while the header holds the whole part, 143; the two
  // numbers in the expected line are meant to differ.
  for (const char* line : {
           "  format:        PNG (file kind 4, file flags 0x10100)\n",
           "  layout:        palette, 4 bits per pixel (image type 8)\n",
           "  size:          16 x 8 pixels (tiles 16 x 1, 1 plane)\n",
           "  file IHDR:     16 x 8, palette (colour type 3), 2-bit samples, interlaced (Adam7)\n",
           "  resolution:    2835 x 5669 pixels per metre (72 x 144 dots per inch); the header says 72 x 143 "
           "dots per inch\n",
           "  not carried:   1 palette entry is partly transparent (alpha 128) and reaches the host opaque\n",
           "  transparency:  per palette entry: 1 of 4 entries transparent (flags 0x4)\n",
           "  palette:       4 entries\n",
           "  palette alpha: 1 of 4 entries transparent: 2\n",
           "  lines:         8 of 8 received in 1 read call\n",
           "  image data:    complete\n",
       }) {
    EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  }
  // The same colours come back as decimal triples in the JSON below: #0aff00 is 10, 255, 0.
  EXPECT_TRUE(Contains(r.out, "  0 #0aff00   1 #46d711   2 #82af22   3 #be8733")) << r.out;

  // JSON: the same facts as numbers, for two files (one that fails) in an array.
  WriteBytes(dir / "bad.png", Bytes{1, 2});
  // The image has 8 lines, so 3 lines a call need 3 + 3 + 2, three read calls, where the text run
  // above took them in one. bad.png makes the status 2 but must not keep p.png from being
  // reported.
  const ToolRun j = Tool({"info", "--json", "--lines-per-call", "3", dir / "p.png", dir / "bad.png"});
  EXPECT_EQ(j.status, 2) << Describe(j);
  const nlohmann::json t = ParseJson(j.out);
  ASSERT_TRUE(t.is_array()) << j.out;
  ASSERT_EQ(t.size(), 2u) << j.out;
  const nlohmann::json& p = t[0];
  EXPECT_EQ(p["status"], "ok");
  EXPECT_EQ(p["format"], "PNG");
  EXPECT_EQ(p["header"]["imageType"], 8);
  EXPECT_EQ(p["header"]["bitsPerPixel"], 4);
  // The value the host is told, with the fraction dropped, not the 144 that the file's 5669 pixels
  // per metre round to.
  EXPECT_EQ(p["header"]["yResolution"], 143);
  EXPECT_EQ(p["header"]["transparencyFlags"], 4);
  EXPECT_EQ(p["palette"],
            nlohmann::json::parse("[[10, 255, 0], [70, 215, 17], [130, 175, 34], [190, 135, 51]]"));
  EXPECT_EQ(p["transparentEntries"], nlohmann::json::parse("[false, false, true, false]"));
  EXPECT_EQ(p["linesExpected"], 8);
  EXPECT_EQ(p["linesReceived"], 8);
  EXPECT_EQ(p["readCalls"], 3);
  EXPECT_EQ(p["endedEarly"], false);
  EXPECT_EQ(p["ihdr"]["bitDepth"], 2);
  EXPECT_EQ(p["ihdr"]["interlace"], 1);
  EXPECT_EQ(p["pHYs"], nlohmann::json::parse(R"({"x": 2835, "y": 5669, "unit": 1})"));
  // Just the partly transparent entry is listed. This file has a pHYs, so the remark about a
  // made-up resolution must not appear.
  EXPECT_EQ(p["notCarried"].size(), 1u);
  EXPECT_EQ(t[1]["status"], "failed");
  EXPECT_EQ(t[1]["openStatus"], -2);
  // The array is const, and [] on a const object does not add a missing key. The failed file
  // therefore has to carry the pHYs key with an explicit null; leaving it out would not do.
  EXPECT_EQ(t[1]["pHYs"], nullptr);
  // --chunks adds the chunk list.
  const nlohmann::json withChunks = ParseJson(Tool({"info", "--json", "--chunks", dir / "p.png"}).out);
  // A single file is wrapped in an array as well, so a reader of the JSON needs no special case
  // for one.
  ASSERT_TRUE(withChunks.is_array());
  EXPECT_EQ(withChunks[0]["chunks"][0]["type"], "IHDR");
  EXPECT_EQ(withChunks[0]["chunks"].back()["type"], "IEND");
}

// The trace shows every call in the calling order, with its arguments.
TEST(ToolTrace, ShowsEveryCallInOrder) {
  TempDir dir;
  // Ten lines do not divide by the 4 asked for in each call, so the last call is a short one and
  // the trace shows both ways a call can end: at its limit and at the end of the image.
  WriteBytes(dir / "g.png", Png(8, 10, 0, 8, 81));
  const ToolRun r = Tool({"trace", "--lines-per-call", "4", dir / "g.png"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The routine names in order, repeats folded.
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  int deliveredLines = 0, readCalls = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find('(');
    // The name is the word right before the first bracket. With no space in front of it,
    // find_last_of gives npos, and npos + 1 wraps to 0, so the name then starts at the beginning
    // of the line.
    const size_t nameStart = line.find_last_of(' ', open);
    // Lines of a call carry their direction, as in host->filter. Lines without an arrow or a
    // bracket are details or the closing summary and are left out of the sequence.
    if (open == std::string::npos || !Contains(line, "->")) continue;
    const std::string name = line.substr(nameStart + 1, open - nameStart - 1);
    // Counted before the folding below, which would turn several deliveries in a row into one
    // name.
    if (name == "SoDeliverLine") deliveredLines += 1;
    if (name == "VwStreamRead") readCalls += 1;
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  EXPECT_EQ(deliveredLines, 10);
  EXPECT_EQ(readCalls, 3);  // 4 + 4 + 2 lines; the third call meets the end
  const std::vector<std::string> start = {"VwAllocProc",
                                          "VwLocalUp",
                                          "VwSetSoRtn",
                                          "VwSetUser",
                                          "VwStreamOpen",
                                          "SoBeginSection",
                                          "SoDeliverBitmapHeader",
                                          "VwStreamSection",
                                          "SoDeliverLine"};
  // Guards the iterator arithmetic below, both the nine names from the front and the four from the
  // end.
  ASSERT_GE(names.size(), start.size());
  // The beginning and the end of the sequence are fixed, while the middle, where deliveries,
  // yields and reads alternate, is checked through the two counters. A change in the number of
  // lines a call then leaves this comparison alone.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + start.size()), start) << r.out;
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"SoYieldPoint", "VwStreamRead", "VwStreamClose", "VwFreeProc"}))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "SoYieldPoint(8, 0) = 1")) << r.out;  // the fourth line of a call
  EXPECT_TRUE(Contains(r.out, "SoYieldPoint(2, 0) = 1")) << r.out;  // the end
  EXPECT_TRUE(Contains(r.out, "VwStreamOpen(")) << r.out;
  EXPECT_TRUE(Contains(r.out, ", 1574, 0, ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "size 52 type 2 8x10")) << r.out;  // the bitmap header in the detail
  EXPECT_TRUE(Contains(r.out, "10 of 10 lines received")) << r.out;

  const ToolRun json = Tool({"trace", "--json", dir / "g.png"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  const std::vector<nlohmann::json> calls = JsonLines(json.out);
  EXPECT_GT(calls.size(), 30u);
  // Each line has to be an object of its own, so the trace can be read line by line without
  // waiting for a closing bracket.
  for (const nlohmann::json& call : calls) ASSERT_TRUE(call.is_object()) << json.out;
  EXPECT_EQ(calls[0]["seq"], 1);
  EXPECT_EQ(calls[0]["direction"], "host->filter");
  EXPECT_EQ(calls[0]["number"], 10);
  EXPECT_EQ(calls[0]["name"], "VwAllocProc");
}

// Batch use: --files-from (lines, NUL-separated with -0, standard input)
// for every command, and --json lines from convert and check.
TEST(ToolBatch, FilesFromAndJsonLines) {
  TempDir dir;
  // The space in the folder's name is there on purpose: a line of the list is one name and must
  // not be split into words.
  fs::create_directories(dir / "in dir");
  // One exact file and one with 16-bit samples; with the 3-byte bad.png below, one list brings out
  // three different verdicts.
  const Bytes a = Png(6, 5, 2, 8, 231), b = Png(7, 3, 0, 16, 232);
  WriteBytes(dir / "in dir/a.png", a);
  WriteBytes(dir / "in dir/b.png", b);
  WriteBytes(dir / "in dir/bad.png", Bytes{1, 2, 3});
  const std::string names[] = {dir / "in dir/a.png", dir / "in dir/b.png", dir / "in dir/bad.png"};
  std::string lines, nul;
  for (const std::string& n : names) {
    lines += n + "\n";
    // Adding '\0' as a char puts a real NUL into the string. A string literal "\0" would add
    // nothing, since it would end at once.
    nul += n + '\0';
  }
  WriteBytes(dir / "list.txt", Bytes(lines.begin(), lines.end()));
  WriteBytes(dir / "list.nul", Bytes(nul.begin(), nul.end()));

  // check --json: one object a line, the summary on stderr.
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"--files-from", dir / "list.txt"},
        std::vector<std::string>{"--files-from=" + dir / "list.nul", "-0"}}) {
    SCOPED_TRACE(source[0]);
    std::vector<std::string> args = {"check", "--json"};
    args.insert(args.end(), source.begin(), source.end());
    const ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    // JsonLines gets the whole of stdout, so a summary or message printed there would not pass as
    // a JSON line. This is why the counts are looked for in stderr.
    const std::vector<nlohmann::json> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    // The objects come in the order of the list, which lets the checks below go by index.
    EXPECT_EQ(objects[0]["file"], names[0]);
    EXPECT_EQ(objects[0]["verdict"], "ok");
    EXPECT_EQ(objects[1]["verdict"], "not exact");
    EXPECT_EQ(objects[1]["notExact"][0], "16-bit samples reach the host as their high bytes");
    // No pHYs in these files: the resolution the host is told is made up.
    ASSERT_EQ(objects[0]["metadataNotCarried"].size(), 1u) << objects[0];
    EXPECT_TRUE(Contains(objects[0]["metadataNotCarried"][0].get<std::string>(), "no pHYs"));
    EXPECT_EQ(objects[2]["verdict"], "failed");
    EXPECT_EQ(objects[2]["decode"]["status"], "failed");
    EXPECT_TRUE(Contains(r.err, "3 files: 1 ok, 1 not exact, 0 incomplete, 0 damaged, 1 failed")) << r.err;
  }
  // The list from standard input, for info and convert.
  ToolStreams listIn;
  // The same list feeds three runs, and each must report three files, so each has to get it from
  // its start.
  listIn.in = dir / "list.txt";
  const ToolRun info = ToolWith({"info", "--json", "--files-from", "-"}, listIn);
  EXPECT_EQ(info.status, 2) << Describe(info);
  EXPECT_EQ(ParseJson(info.out).size(), 3u) << info.out;
  const ToolRun convert = ToolWith({"convert", "--json", "--files-from", "-", "-o", dir / "out"}, listIn);
  EXPECT_EQ(convert.status, 2) << Describe(convert);
  const std::vector<nlohmann::json> converted = JsonLines(convert.out);
  ASSERT_EQ(converted.size(), 3u) << convert.out;
  EXPECT_EQ(converted[0]["input"], names[0]);
  // The folder of the input is dropped, since --parents is not given: in dir/a.png becomes
  // out/a.png.
  EXPECT_EQ(converted[0]["output"], dir / "out/a.png");
  EXPECT_EQ(converted[0]["status"], "ok");
  EXPECT_EQ(converted[0]["linesReceived"], 5);
  EXPECT_EQ(converted[2]["status"], "failed");
  EXPECT_TRUE(Contains(converted[2]["messages"][0].get<std::string>(), "not a PNG this filter can open"));
  // b.png has 16-bit samples, so the comparison is with the pixels as the host receives them and
  // not with the stored ones.
  EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "out/b.png")), ExpectedRgba(b)), "");
  // Again with --no-clobber: every output is kept.
  const ToolRun again = ToolWith({"convert", "--json", "-n", "--files-from", "-", "-o", dir / "out"}, listIn);
  const std::vector<nlohmann::json> kept = JsonLines(again.out);
  ASSERT_EQ(kept.size(), 3u) << again.out;
  EXPECT_EQ(kept[0]["status"], "kept");
  // trace takes its one file from a list too.
  WriteBytes(dir / "one.txt", Bytes(names[0].begin(), names[0].end()));
  const ToolRun trace = Tool({"trace", "--files-from", dir / "one.txt"});
  EXPECT_EQ(trace.status, 0) << Describe(trace);
  EXPECT_TRUE(Contains(trace.out, "5 of 5 lines received")) << trace.out;
  // A list that cannot be opened is a failure with status 2. Taking it for an empty list would let
  // a mistyped name pass as a successful check of no files.
  const ToolRun missing = Tool({"check", "--files-from", dir / "nothing.txt"});
  EXPECT_EQ(missing.status, 2) << Describe(missing);
  EXPECT_TRUE(Contains(missing.err, "cannot open the list")) << missing.err;
}

}  // namespace
}  // namespace vspng::test
