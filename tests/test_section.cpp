// The section start: the walk over the chunks before the image data, what
// reaches the host and in which order, and the open of the decompressing
// stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "mock_host.h"
#include "vs_png_internal.h"
#include "vspng.h"

namespace {

namespace heap = vspng::test::heap;

using mock::Be32;
using mock::Bytes;
using mock::Chunk;
using mock::Concat;
using mock::Fault;
using mock::Harness;
using mock::HostCall;
using mock::Ihdr;
using mock::Op;
using mock::Png;

// Payload of a zlib header and one final, empty fixed-code block, with no checksum behind it. It
// stands for image data where a test looks only at the section start; no line can come out of it,
// so the test that needs lines builds its file with WritePng.
const Bytes kIdat = Chunk("IDAT", {0x78, 0x9C, 0x03, 0x00});

// The length is not checked to be a multiple of 3; tests that want an odd palette call Chunk
// directly.
Bytes Plte(std::initializer_list<uint8_t> rgb) { return Chunk("PLTE", Bytes(rgb)); }
Bytes Trns(std::initializer_list<uint8_t> data) { return Chunk("tRNS", Bytes(data)); }
// The 9 data bytes of pHYs: two big-endian 32-bit densities and the unit byte. With length, name
// and CRC the chunk takes 21 bytes, the number used in the position sums below.
Bytes Phys(uint32_t x, uint32_t y, uint8_t unit) {
  Bytes d = Concat({Be32(x), Be32(y)});
  d.push_back(unit);
  return Chunk("pHYs", d);
}

// Palette entries and transparency entries as delivered, in order.
std::vector<std::vector<int32_t>> Args(const std::vector<HostCall>& calls) {
  // Keeps only the three integer arguments of each call, so a whole series of calls can be
  // compared with one nested list and a failure prints all of it.
  std::vector<std::vector<int32_t>> v;
  for (const HostCall& c : calls) v.push_back({c.a, c.b, c.c});
  return v;
}

// Null unless exactly one header was delivered, so a missing and a repeated delivery both fail the
// callers' ASSERT_NE. The result points to one static copy, because the list of calls dies with
// this function; the next call overwrites it, also for another harness. Tests that compare two
// harnesses therefore copy the first header before they ask for the second.
const SoBitmapHeader* DeliveredHeader(const Harness& h) {
  const std::vector<HostCall> calls = const_cast<Harness&>(h).host().Of(SO_DELIVER_BITMAP_HEADER);
  static SoBitmapHeader copy;
  if (calls.size() != 1) return nullptr;
  copy = calls[0].header;
  return &copy;
}

// ---- Order of calls and the open -------------------------------------------------

TEST(Section, HostCallsInOrderThenTheOpen) {
  // Every chunk with a handler appears once before the image data, with a tEXt among them that
  // must leave no trace. The second IDAT and the IEND lie behind the point where the walk stops.
  Harness h(
      Png({Ihdr(4, 3, 8, 3), Chunk("tEXt", {'a', 0, 'b'}), Plte({1, 2, 3, 4, 5, 6, 7, 8, 9}), Trns({0, 0x80}),
           Chunk("gAMA", Be32(45455)), Phys(2835, 3780, 1), kIdat, kIdat, mock::Iend()}));
  ASSERT_EQ(h.Open(), 0);
  // Drops what the open logged, so that the seek check at the end of the test covers the section
  // start alone.
  h.file().ClearLog();
  ASSERT_EQ(h.Section(), 0);
  const PngProc* p = h.proc();

  // Three transparency entries are expected although the tRNS holds two bytes: the number of
  // entries follows the palette, not the tRNS length.
  const std::vector<int> order = {SO_BEGIN_SECTION,
                                  SO_BEGIN_PALETTE,
                                  SO_DELIVER_PALETTE_ENTRY,
                                  SO_DELIVER_PALETTE_ENTRY,
                                  SO_DELIVER_PALETTE_ENTRY,
                                  SO_END_PALETTE,
                                  SO_BEGIN_TRANSPARENCY,
                                  SO_DELIVER_TRANSPARENCY_ENTRY,
                                  SO_DELIVER_TRANSPARENCY_ENTRY,
                                  SO_DELIVER_TRANSPARENCY_ENTRY,
                                  SO_END_TRANSPARENCY,
                                  SO_DELIVER_BITMAP_HEADER};
  EXPECT_EQ(h.host().Numbers(), order);
  const std::vector<std::vector<int32_t>> begin = {{4, 0, 0}};
  EXPECT_EQ(Args(h.host().Of(SO_BEGIN_SECTION)), begin);
  const std::vector<std::vector<int32_t>> palette = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  EXPECT_EQ(Args(h.host().Of(SO_DELIVER_PALETTE_ENTRY)), palette);
  // One triple for each palette entry, the same value in all three places: alpha 0 gives -1, alpha
  // 0x80 gives 0, and the third entry, which has no alpha byte, gives 0 as well.
  const std::vector<std::vector<int32_t>> trans = {{-1, -1, -1}, {0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(Args(h.host().Of(SO_DELIVER_TRANSPARENCY_ENTRY)), trans);
  for (const HostCall& c : h.host().calls) {
    EXPECT_EQ(c.u1, mock::kUser1);
    EXPECT_EQ(c.u2, mock::kUser2);
  }

  // The header delivered is the record inside the state record, complete.
  const HostCall header = h.host().Of(SO_DELIVER_BITMAP_HEADER)[0];
  EXPECT_EQ(header.pointer, &p->bitmapHeader);
  EXPECT_EQ(header.header.transparencyFlags, static_cast<uint32_t>(VW_TRANS_PALETTE));
  // Dots per metre become dots per inch as value * 254 / 10000, cut to an integer: 2835 gives
  // 72.009, so 72, and 3780 gives 96.012, so 96.
  EXPECT_EQ(header.header.xResolution, 72u);
  EXPECT_EQ(header.header.yResolution, 96u);

  // One open, after the header, on the chunk stream.
  ASSERT_EQ(h.opener().calls.size(), 1u);
  const mock::OpenCall& open = h.opener().calls[0];
  EXPECT_GT(open.seq, header.seq);
  // The chunk stream is a part of the state record and is handed over by its address, seen as a
  // host stream. The opener gets the address of the record's inflateStream too and puts the new
  // stream there, which is why that field must equal the stub's stream below.
  const HostStream* cs = reinterpret_cast<const HostStream*>(&p->chunkStream);
  EXPECT_EQ(open.self, cs);
  EXPECT_EQ(open.out, &h.proc()->inflateStream);
  EXPECT_EQ(open.kind, VW_STREAM_KIND_INFLATE);
  EXPECT_EQ(open.flag, 1);
  const uintptr_t params[6] = {reinterpret_cast<uintptr_t>(cs), 0, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(open.params[i], params[i]) << "parameter " << i;
  EXPECT_EQ(p->inflateStream, h.opener().stub.host());

  EXPECT_EQ(p->paletteCount, 3u);
  EXPECT_EQ(p->gammaValue, 45455u);
  EXPECT_EQ(p->currentLine, 0u);
  // Signature 8, IHDR 25, tEXt 15, PLTE 21, tRNS 14, gAMA 16, pHYs 21.
  EXPECT_EQ(p->gammaChunkPos, 8u + 25 + 15 + 21 + 14);
  // Both positions are those of a chunk's length field, not of its data: 83 for the gAMA and 120
  // for the first IDAT. Each size in the sum is the data plus 12 bytes for length, name and CRC.
  // The second IDAT must not move the position.
  EXPECT_EQ(p->firstIdatPos, 8u + 25 + 15 + 21 + 14 + 16 + 21);
  EXPECT_EQ(p->fileStream, h.file().host());
  EXPECT_NE(p->lineBuf, nullptr);
  // The walk never reads a CRC: every chunk is left with one relative seek.
  for (const mock::OpRecord& r : h.file().log) {
    if (r.op == Op::kSeek) {
      EXPECT_EQ(r.a, VW_SEEK_CUR);
    }
  }
  EXPECT_EQ(mock::g_unusedSlotCalls, 0);
}

TEST(Section, IhdrThenIdat) {
  Harness h(Png({Ihdr(5, 2, 16, 2), kIdat, mock::Iend()}));
  ASSERT_EQ(h.Open(), 0);
  // Copied before the section start, since the header delivered is this very record. With no chunk
  // between IHDR and IDAT nothing may change in it, so the bytes must match those the open left.
  const SoBitmapHeader atOpen = h.proc()->bitmapHeader;
  ASSERT_EQ(h.Section(), 0);
  const std::vector<int> order = {SO_BEGIN_SECTION, SO_DELIVER_BITMAP_HEADER};
  EXPECT_EQ(h.host().Numbers(), order);
  ASSERT_NE(DeliveredHeader(h), nullptr);
  EXPECT_EQ(std::memcmp(DeliveredHeader(h), &atOpen, sizeof atOpen), 0);
  EXPECT_EQ(h.opener().calls.size(), 1u);
  EXPECT_EQ(h.proc()->firstIdatPos, 33u);
}

TEST(Section, IhdrThenIend) {
  // The IDAT behind the IEND must stay unseen. An image without data still starts its section with
  // success and has its line buffer, but no stream is opened and firstIdatPos stays 0.
  Harness h(Png({Ihdr(5, 2, 8, 0), mock::Iend(), kIdat}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  const std::vector<int> order = {SO_BEGIN_SECTION, SO_DELIVER_BITMAP_HEADER};
  EXPECT_EQ(h.host().Numbers(), order);
  EXPECT_TRUE(h.opener().calls.empty());
  EXPECT_EQ(h.proc()->firstIdatPos, 0u);
  EXPECT_EQ(h.proc()->inflateStream, nullptr);
  EXPECT_NE(h.proc()->lineBuf, nullptr);
  EXPECT_EQ(VwStreamTell(h.file().host(), h.proc()), 1);
}

// The walk never steps over the first IDAT chunk, so its length is not
// refused: the payload end is cut at 2^31 - 1, the reach of the positions.
TEST(Section, FirstIdatLengthIsCutToThePositionsReach) {
  // The data starts at 41: signature 8, IHDR 25, chunk header 8. So 0x7FFFFFFF - 41 is the longest
  // length that is not cut, its end being exactly 0x7FFFFFFF; from 0x7FFFFFFF on the cut applies.
  // The file holds just three payload bytes, so a length beyond the end of the file is no error at
  // this point either.
  for (uint32_t length : {3u, 0x7FFFFFFFu - 41, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Harness h(Concat({Png({Ihdr(5, 2, 8, 0)}), Be32(length), Bytes{'I', 'D', 'A', 'T', 1, 2, 3}}));
    ASSERT_EQ(h.OpenAndSection(), 0);
    EXPECT_EQ(h.host().Of(SO_DELIVER_BITMAP_HEADER).size(), 1u);
    EXPECT_EQ(h.opener().calls.size(), 1u);
    EXPECT_EQ(h.proc()->firstIdatPos, 33u);
    EXPECT_EQ(h.proc()->chunkStream.chunkDataStart, 41);
    // The sum is made in 64 bits, because 41 + 0xFFFFFFFF would wrap to 40 in 32 bits and the
    // expected end would lie before the start.
    EXPECT_EQ(h.proc()->chunkStream.chunkDataEnd, std::min<int64_t>(41 + int64_t{length}, 0x7FFFFFFF));
  }
}

// The end of the file in the walk, reported as success, ends it like IEND.
TEST(Section, EndOfFileInTheWalk) {
  Harness h(Png({Ihdr(5, 2, 8, 0), Chunk("tEXt", {'a', 0, 'b'})}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  EXPECT_EQ(h.host().Of(SO_DELIVER_BITMAP_HEADER).size(), 1u);
  EXPECT_TRUE(h.opener().calls.empty());
}

// A file stream whose tell answers a status besides the position: the
// position it wrote counts, at the section start and at every IDAT chunk the
// chunk stream enters (the image data here spans 40 of them). A tell that
// writes no position leaves nothing to start the image data at.
TEST(Section, TellStatusDoesNotMatterOnlyThePositionWritten) {
  const vspng::test::RawImage image = vspng::test::RandomImage(7, 9, 2, 8, 3);
  // Five bytes to a chunk make the chunk stream cross a chunk border, and ask for its position,
  // again and again within one small image. The text chunk keeps the first IDAT away from the
  // place right behind the IHDR.
  const Bytes png = vspng::test::WritePng(
      image, {.idatChunkSizes = {5}, .beforeIdat = {vspng::test::TextChunk("Comment", "before the data")}});
  struct Case {
    const char* name;
    Fault fault;
    int32_t status;
  };
  const Case cases[] = {
      {"status 0", Fault{Op::kTell, 99999, 0}, VW_OK},
      {"status 1, the position written", Fault{Op::kTell, -1, 1, true}, VW_OK},
      {"status -5, the position written", Fault{Op::kTell, -1, -5, true}, VW_OK},
      {"status 1, no position written", Fault{Op::kTell, -1, 1, false}, VW_ERR_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(png);
    // Makes the stub really decompress, so that a wrong position at any IDAT chunk shows as wrong
    // lines and not just as a wrong number in the record.
    h.opener().inflate = true;
    h.file().faults = {c.fault};
    ASSERT_EQ(h.OpenAndSection(), c.status);
    if (c.status != VW_OK) {
      EXPECT_TRUE(h.opener().calls.empty());
      continue;
    }
    // Index 2 is the first IDAT: the IHDR is 0 and the text chunk 1.
    EXPECT_EQ(h.proc()->firstIdatPos, vspng::test::ListChunks(png)[2].offset);
    EXPECT_EQ(h.opener().readResult, VW_STREAM_END);  // the stub read every payload to the end
    // One read may deliver fewer lines than the image has, so the reads are repeated. The bound of
    // 20 for 9 lines turns a decoder that makes no progress into a failed assertion below instead
    // of an endless loop.
    for (int i = 0; i < 20 && h.host().lines.size() < image.height; ++i)
      VwStreamRead(h.file().host(), h.proc());
    ASSERT_EQ(h.host().lines.size(), image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
      EXPECT_EQ(h.host().lines[y], Bytes(image.row(y), image.row(y) + image.rowBytes)) << "line " << y;
    }
    EXPECT_TRUE(h.host().Of(SO_REPORT_ERROR).empty());
  }
}

// ---- Walk failures ------------------------------------------------------------------

struct FailCase {
  const char* name;
  Bytes file;
  std::vector<Fault> faults;
  // The answer of the opener of the decompressing stream, not of opening the file, which succeeds
  // in every case. Any answer but 0 counts as a failure, a positive one too.
  int32_t openResult;
  int32_t status;
};

TEST(SectionFailure, WalkFailuresAndTheirState) {
  // Calls are counted from 0. The palette takes read 2 for its header and read 3 for its data, so
  // a fault at read 4 hits the header behind it. Of the relative seeks, 0 leaves the PLTE and 1
  // leaves the tEXt.
  const Bytes ihdr = Ihdr(5, 2, 8, 3);
  const Bytes plte = Plte({9, 8, 7});
  // The tEXt has no handler, so its length matters only for the skip, which covers the data and
  // the 4 CRC bytes. 0x7FFFFFFC + 4 is 2^31, one more than a signed 32-bit distance holds.
  // 0xFFFFFFFF + 4 would wrap to 3, a small forward step into the middle of the chunk, so the
  // length has to be refused before the sum is used.
  auto withLength = [&](uint32_t length) {
    return Concat({Png({ihdr, plte}), Be32(length), Bytes{'t', 'E', 'X', 't', 1, 2, 3, 4}});
  };
  // Reads over the life of the file stream: the open makes two (header and
  // IHDR data); the walk's first header read is number 2.
  const FailCase cases[] = {
      {"skip seek fails",
       Png({ihdr, plte, Chunk("tEXt", {1}), kIdat}),
       {Fault{Op::kSeek, 1, -1, false, VW_SEEK_CUR}},
       0,
       VW_ERR_HEADER},
      {"first skip seek fails",
       Png({ihdr, plte, kIdat}),
       {Fault{Op::kSeek, 0, -1, false, VW_SEEK_CUR}},
       0,
       VW_ERR_HEADER},
      {"header read fails",
       Png({ihdr, plte, Chunk("tEXt", {1}), kIdat}),
       {Fault{Op::kRead, 4, -3, false}},
       0,
       VW_ERR_HEADER},
      {"header read fails after delivering",
       Png({ihdr, plte, kIdat}),
       {Fault{Op::kRead, 4, -3, true}},
       0,
       VW_ERR_HEADER},
      {"length 2^31-4", withLength(0x7FFFFFFCu), {}, 0, VW_ERR_HEADER},
      {"length 2^31", withLength(0x80000000u), {}, 0, VW_ERR_HEADER},
      {"length 2^32-1", withLength(0xFFFFFFFFu), {}, 0, VW_ERR_HEADER},
      {"open of the decompressing stream fails", Png({ihdr, plte, kIdat}), {}, -1, VW_ERR_INFLATE},
      {"open fails with a positive result", Png({ihdr, plte, kIdat}), {}, 3, VW_ERR_INFLATE},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.file);
    ASSERT_EQ(h.Open(), 0);
    // Set only now, because the open itself has to succeed.
    h.file().faults = c.faults;
    h.opener().result = c.openResult;
    EXPECT_EQ(h.Section(), c.status);
    const PngProc* p = h.proc();
    // The palette came before the failure in every case.
    EXPECT_EQ(h.host().Of(SO_END_PALETTE).size(), 1u);
    EXPECT_EQ(h.host().calls.front().number, SO_BEGIN_SECTION);
    if (c.status == VW_ERR_HEADER) {
      EXPECT_TRUE(h.host().Of(SO_DELIVER_BITMAP_HEADER).empty());
      EXPECT_TRUE(h.opener().calls.empty());
      EXPECT_EQ(p->firstIdatPos, 0u);
      EXPECT_EQ(p->inflateStream, nullptr);
    } else {
      // The stream is opened after the header went to the host, so this failure cannot take the
      // header back. The image data position stays recorded, at 48 with the data from 56, while
      // neither a stream nor a line buffer is left in the record.
      EXPECT_EQ(h.host().Of(SO_DELIVER_BITMAP_HEADER).size(), 1u);
      EXPECT_EQ(h.opener().calls.size(), 1u);
      EXPECT_EQ(p->firstIdatPos, 8u + 25 + 15);
      EXPECT_EQ(p->chunkStream.firstDataStart, static_cast<int32_t>(8 + 25 + 15 + 8));
      EXPECT_EQ(p->lineBuf, nullptr);
      EXPECT_EQ(p->inflateStream, nullptr);
    }
    // No skip ever turns into a backward seek.
    for (const mock::OpRecord& r : h.file().log) {
      if (r.op == Op::kSeek && r.a == VW_SEEK_CUR) {
        EXPECT_GE(r.b, 0);
      }
    }
    // The second close must find nothing left to release. In none of these cases did a stream come
    // into being, so the stub must not see a close even after a failed open.
    h.Close();
    h.Close();
    EXPECT_EQ(h.opener().stub.closes, 0);
  }
}

// Just below the limit the skip is made; it lands past the end of the file,
// which reads as the end of the walk.
TEST(SectionFailure, LongestSkippableChunk) {
  // 0x7FFFFFFB + 4 CRC bytes is 0x7FFFFFFF, the largest distance a signed 32-bit seek can take;
  // one byte more is the first refused length of the test above.
  Harness h(Concat({Png({Ihdr(5, 2, 8, 0)}), Be32(0x7FFFFFFBu), Bytes{'t', 'E', 'X', 't', 1, 2}}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  EXPECT_EQ(h.host().Of(SO_DELIVER_BITMAP_HEADER).size(), 1u);
}

TEST(SectionFailure, EveryAllocationIsChecked) {
  if (!heap::Active()) GTEST_SKIP() << "allocator not replaceable in this build";
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;  // between the IHDR and the IDAT
  };
  // A short palette fits the record's own chunk bytes; a longer one makes the
  // chunk buffer grow, and a still longer tRNS makes it grow again.
  const Case cases[] = {
      {"short palette", {Plte({1, 2, 3})}},
      {"chunk buffer grown twice", {Chunk("PLTE", Bytes(60, 7)), Chunk("tRNS", Bytes(200, 0))}},
  };
  for (const Case& c : cases) {
    for (uint8_t interlace : {0, 1}) {
      long allocations = -1;
      // Fails the first allocation of the section start, then with a fresh harness the second, and
      // so on, until a run ends without reaching the failing one. That run must succeed, and k - 1
      // is then the number of allocations made. If no run gets that far, allocations stays -1 and
      // the check behind the loop fails.
      for (long k = 1; k < 10000; ++k) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", interlace " << int(interlace) << ", failing allocation " << k);
        std::vector<Bytes> chunks = {Ihdr(9, 9, 2, 3, interlace)};
        chunks.insert(chunks.end(), c.chunks.begin(), c.chunks.end());
        chunks.push_back(kIdat);
        chunks.push_back(mock::Iend());
        Harness h(vspng::test::AssemblePng(chunks));
        ASSERT_EQ(h.Open(), 0);
        // Started after the open, so that k counts the allocations of the section start alone.
        heap::Start({.failAt = static_cast<uint64_t>(k)});
        const int32_t status = h.Section();
        if (heap::Current().failed == 0) {
          EXPECT_EQ(status, 0);
          heap::Stop();
          allocations = k - 1;
          break;
        }
        EXPECT_EQ(status, VW_ERR_MEMORY);
        h.Close();
        // Read before the counting stops. The close has to free whatever was allocated before the
        // failure, wherever in the section start that failure fell.
        EXPECT_EQ(heap::Current().liveBlocks, 0u) << "blocks left after close";
        heap::Stop();
        // Balances closes against opens: both are 0 when memory ran out before the stream was
        // opened, both 1 when it ran out afterwards.
        EXPECT_EQ(h.opener().stub.closes, static_cast<int>(h.opener().calls.size()));
        h.Close();
        // One failing k is enough; otherwise the same fault could be reported again for each later
        // one.
        if (HasFailure()) break;
      }
      EXPECT_GT(allocations, 0) << c.name << ", interlace " << int(interlace);
    }
  }
}

// ---- Palette -------------------------------------------------------------------------

// `count` palette entries whose bytes count up from `first`, as chunk data
// and as the entries delivered.
Bytes CountingBytes(uint8_t first, size_t count) {
  // Neighbouring bytes differ, so an entry taken from a wrong offset or left over from an earlier
  // palette does not match. The starts 0, 40 and 100 used below keep the three palettes free of
  // common values.
  Bytes b(3 * count);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
std::vector<std::vector<int32_t>> CountingEntries(uint8_t first, size_t count) {
  const Bytes b = CountingBytes(first, count);
  std::vector<std::vector<int32_t>> entries;
  // Widens each byte without sign, as the entries must arrive: 200 stays 200 and does not become
  // -56.
  for (size_t i = 0; i < count; ++i) entries.push_back({b[3 * i], b[3 * i + 1], b[3 * i + 2]});
  return entries;
}

TEST(Palette, Deliveries) {
  struct Case {
    const char* name;
    uint8_t colour;
    std::vector<Bytes> chunks;
    // Palettes, then entries, then the three components. An empty PLTE is one palette without
    // entries, not the absence of a palette: begin and end must still come.
    std::vector<std::vector<std::vector<int32_t>>> palettes;
    uint32_t paletteCount;
  };
  const Case cases[] = {
      {"10 bytes: 3 entries",
       3,
       {Chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
       {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
       3},
      {"entries zero-extended", 3, {Plte({255, 128, 0})}, {{{255, 128, 0}}}, 1},
      {"suggested palette of an RGB image",
       2,
       {Plte({10, 20, 30, 40, 50, 60})},
       {{{10, 20, 30}, {40, 50, 60}}},
       2},
      {"two palettes: both delivered, the count from the second",
       3,
       {Plte({1, 2, 3, 4, 5, 6}), Chunk("tEXt", {'x', 0}), Plte({7, 8, 9})},
       {{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}}},
       1},
      {"empty palette", 3, {Chunk("PLTE", {})}, {{}}, 0},
      // The record's own 32 chunk bytes hold 10 entries; longer palettes make
      // the chunk buffer grow, a later longer one again.
      {"palettes around the record's chunk bytes",
       3,
       {Chunk("PLTE", CountingBytes(0, 10)), Chunk("PLTE", CountingBytes(40, 11)),
        Chunk("PLTE", CountingBytes(100, 40))},
       {CountingEntries(0, 10), CountingEntries(40, 11), CountingEntries(100, 40)},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Png({Ihdr(4, 4, 8, c.colour)});
    for (const Bytes& chunk : c.chunks) file = Concat({file, chunk});
    Harness h(Concat({file, kIdat, mock::Iend()}));
    ASSERT_EQ(h.OpenAndSection(), 0);
    // Split the entry calls by palette.
    std::vector<std::vector<std::vector<int32_t>>> got;
    for (const HostCall& call : h.host().calls) {
      if (call.number == SO_BEGIN_PALETTE) got.emplace_back();
      if (call.number == SO_DELIVER_PALETTE_ENTRY) {
        // An entry before the first begin call would have no palette to go to.
        ASSERT_FALSE(got.empty());
        got.back().push_back({call.a, call.b, call.c});
      }
    }
    EXPECT_EQ(got, c.palettes);
    EXPECT_EQ(h.host().Of(SO_END_PALETTE).size(), c.palettes.size());
    EXPECT_EQ(h.proc()->paletteCount, c.paletteCount);
  }
}

// A palette chunk longer than the chunk buffer: the first 4096 bytes are read,
// the rest is passed over, and the walk goes on at the next chunk.
TEST(Palette, LongerThanTheChunkBuffer) {
  Bytes big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Harness h(Png({Ihdr(4, 4, 8, 3), Chunk("PLTE", big), Chunk("gAMA", Be32(100000)), kIdat, mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  const std::vector<HostCall> entries = h.host().Of(SO_DELIVER_PALETTE_ENTRY);
  ASSERT_EQ(entries.size(), 1365u);  // 4096 / 3
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].a, big[3 * i]) << i;
    ASSERT_EQ(entries[i].b, big[3 * i + 1]) << i;
    ASSERT_EQ(entries[i].c, big[3 * i + 2]) << i;
  }
  // The count is not held to the 256 entries the PNG format allows: 1365 entries use 4095 of the
  // 4096 bytes read, and the last byte is dropped.
  EXPECT_EQ(h.proc()->paletteCount, 1365u);
  // Shows that the skip landed on the gAMA header: 5000 - 4096 = 904 data bytes and 4 CRC bytes
  // were still to be passed over.
  EXPECT_EQ(h.proc()->gammaValue, 100000u);
  EXPECT_EQ(h.opener().calls.size(), 1u);
}

// ---- Transparency ----------------------------------------------------------------------

TEST(Transparency, PaletteEntries) {
  struct Case {
    const char* name;
    // In file order, which matters: a tRNS ahead of the PLTE finds a palette of no entries and so
    // delivers none, and the later PLTE does not make up for it.
    std::vector<Bytes> chunks;
    std::vector<std::vector<int32_t>> entries;
  };
  const Case cases[] = {
      {"4 entries, tRNS 00 80",
       {Plte({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}), Trns({0x00, 0x80})},
       {{-1, -1, -1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"partly transparent counts as opaque",
       {Plte({1, 1, 1, 2, 2, 2, 3, 3, 3}), Trns({1, 0, 255})},
       {{0, 0, 0}, {-1, -1, -1}, {0, 0, 0}}},
      {"more alpha bytes than entries",
       {Plte({1, 1, 1, 2, 2, 2}), Trns({0, 0, 0, 0})},
       {{-1, -1, -1}, {-1, -1, -1}}},
      {"entries without an alpha byte are opaque",
       {Plte({0, 0, 0, 0, 0, 0, 0, 0, 0}), Trns({0xFF})},
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      {"tRNS before PLTE", {Trns({0, 0}), Plte({1, 1, 1})}, {}},
      {"empty tRNS", {Plte({1, 1, 1, 2, 2, 2}), Trns({})}, {{0, 0, 0}, {0, 0, 0}}},
  };
  // The case with an all-zero palette guards the length of the tRNS data. Both chunks go through
  // the same chunk buffer, so zeros of the palette may still lie behind the single alpha byte;
  // read as alpha they would turn the other entries transparent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Png({Ihdr(4, 4, 2, 3)});
    for (const Bytes& chunk : c.chunks) file = Concat({file, chunk});
    Harness h(Concat({file, kIdat, mock::Iend()}));
    ASSERT_EQ(h.OpenAndSection(), 0);
    // The begin and end calls and the palette flag come with any tRNS of a palette image, also
    // when no entry is delivered or none is transparent.
    EXPECT_EQ(h.host().Of(SO_BEGIN_TRANSPARENCY).size(), 1u);
    EXPECT_EQ(h.host().Of(SO_END_TRANSPARENCY).size(), 1u);
    EXPECT_EQ(Args(h.host().Of(SO_DELIVER_TRANSPARENCY_ENTRY)), c.entries);
    ASSERT_NE(DeliveredHeader(h), nullptr);
    EXPECT_EQ(DeliveredHeader(h)->transparencyFlags, static_cast<uint32_t>(VW_TRANS_PALETTE));
    EXPECT_EQ(DeliveredHeader(h)->transparentValue, 0u);
    EXPECT_EQ(DeliveredHeader(h)->bitsPerPixel, 4u);  // 2 bits reach the host as 4
  }
}

TEST(Transparency, PaletteAlphaLongerThanTheChunkBuffer) {
  Bytes palette(768);
  for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i);
  // Longer than the 4096 bytes of the chunk buffer and far longer than the 256 palette entries.
  // The zero at 255 checks the last entry that counts; the one at 256 must have no effect. The
  // pHYs behind it shows that the walk found the next chunk.
  Bytes alpha(5000, 0xFF);
  alpha[0] = 0;
  alpha[255] = 0;
  alpha[256] = 0;
  Harness h(Png(
      {Ihdr(4, 4, 8, 3), Chunk("PLTE", palette), Chunk("tRNS", alpha), Phys(7, 8, 0), kIdat, mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  const std::vector<HostCall> entries = h.host().Of(SO_DELIVER_TRANSPARENCY_ENTRY);
  ASSERT_EQ(entries.size(), 256u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].a, (i == 0 || i == 255) ? -1 : 0) << i;
  ASSERT_NE(DeliveredHeader(h), nullptr);
  EXPECT_EQ(DeliveredHeader(h)->xResolution, 7u);
  EXPECT_EQ(DeliveredHeader(h)->yResolution, 8u);
}

// The colour key of grey and RGB images, in the form delivered: the sample
// value at the delivered depth.
TEST(Transparency, ColourKey) {
  struct Case {
    const char* name;
    uint8_t depth, colour;
    Bytes data;
    // A sample takes two bytes in the chunk. Up to 8 bits the low byte counts, at 16 bits the high
    // one. Grey of 2 bits is multiplied by 5, as 2 becomes 10, to match pixels delivered with 4
    // bits. For RGB red is the lowest byte: 11, 22, 33 give 0x332211.
    uint32_t value;
  };
  const Case cases[] = {
      {"grey 8", 8, 0, {0x00, 0x10}, 16},
      {"grey 8, top value", 8, 0, {0x00, 0xFF}, 255},
      {"grey 1", 1, 0, {0x00, 0x01}, 1},
      {"grey 2: widened to 4 bits", 2, 0, {0x00, 0x02}, 10},
      {"grey 2, value 3", 2, 0, {0x00, 0x03}, 15},
      {"grey 2, value 1", 2, 0, {0x00, 0x01}, 5},
      {"grey 4", 4, 0, {0x00, 0x0C}, 12},
      {"grey 16: the high byte", 16, 0, {0x12, 0x34}, 0x12},
      {"grey 16, 0xFF00", 16, 0, {0xFF, 0x00}, 0xFF},
      {"RGB 8", 8, 2, {0x00, 0x11, 0x00, 0x22, 0x00, 0x33}, 0x332211},
      {"RGB 16: the high bytes", 16, 2, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 0x9A5612},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Png({Ihdr(4, 4, c.depth, c.colour), Chunk("tRNS", c.data), kIdat, mock::Iend()}));
    ASSERT_EQ(h.OpenAndSection(), 0);
    ASSERT_NE(DeliveredHeader(h), nullptr);
    EXPECT_EQ(DeliveredHeader(h)->transparencyFlags, static_cast<uint32_t>(VW_TRANS_COLOUR_KEY));
    EXPECT_EQ(DeliveredHeader(h)->transparentValue, c.value);
    EXPECT_TRUE(h.host().Of(SO_BEGIN_TRANSPARENCY).empty());
  }
}

TEST(Transparency, IgnoredWhenPixelsCarryAlpha) {
  for (uint8_t colour : {4, 6}) {
    Harness plain(Png({Ihdr(4, 4, 8, colour), kIdat, mock::Iend()}));
    ASSERT_EQ(plain.OpenAndSection(), 0);
    // Six zero bytes would be enough for an RGB key of 0, so a tRNS that was not ignored would
    // show in the flags of the header.
    Harness h(Png({Ihdr(4, 4, 8, colour), Trns({0, 0, 0, 0, 0, 0}), kIdat, mock::Iend()}));
    ASSERT_EQ(h.OpenAndSection(), 0);
    ASSERT_NE(DeliveredHeader(plain), nullptr);
    // A copy, because the next DeliveredHeader call writes over the same static record.
    const SoBitmapHeader expect = *DeliveredHeader(plain);
    ASSERT_NE(DeliveredHeader(h), nullptr);
    EXPECT_EQ(std::memcmp(DeliveredHeader(h), &expect, sizeof expect), 0) << int(colour);
    EXPECT_EQ(h.host().Numbers(), plain.host().Numbers());
  }
}

// ---- Resolution, gamma and chunks passed over ------------------------------------------

TEST(Resolution, PhysChunk) {
  struct Case {
    uint32_t x, y;
    uint8_t unit;
    // With unit 0 the values pass unchanged. Otherwise value * 254 / 10000 is cut, never rounded:
    // 3937 gives 99.9998, so 99; 39 gives 0.99, so 0; 40 gives 1.016, so 1.
    uint32_t dpiX, dpiY;
  };
  const Case cases[] = {
      {2835, 2835, 1, 72, 72}, {1, 1, 0, 1, 1},         {3780, 2835, 1, 96, 72},
      {300, 200, 0, 300, 200}, {3937, 3937, 2, 99, 99},  // any unit but 0 is the metre
      {39, 40, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " unit " << int(c.unit));
    Harness h(Png({Ihdr(4, 4, 8, 0), Phys(c.x, c.y, c.unit), kIdat, mock::Iend()}));
    ASSERT_EQ(h.OpenAndSection(), 0);
    ASSERT_NE(DeliveredHeader(h), nullptr);
    EXPECT_EQ(DeliveredHeader(h)->xResolution, c.dpiX);
    EXPECT_EQ(DeliveredHeader(h)->yResolution, c.dpiY);
  }
  // The last one counts.
  Harness h(Png({Ihdr(4, 4, 8, 0), Phys(2835, 2835, 1), Phys(5, 6, 0), kIdat, mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  EXPECT_EQ(DeliveredHeader(h)->xResolution, 5u);
  EXPECT_EQ(DeliveredHeader(h)->yResolution, 6u);
}

// Handlers that read more than a short chunk holds take the bytes that follow
// (CRC included), and the skip still lands on the next header.
TEST(Resolution, ShortChunksStillLandOnTheNextHeader) {
  const Bytes gama = Chunk("gAMA", {0x00, 0x01});
  const Bytes phys = Chunk("pHYs", {0, 0, 0, 9, 0, 0});
  Harness h(Png({Ihdr(4, 4, 8, 0), gama, phys, kIdat, mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  // The gAMA handler takes four bytes but the chunk has two. Its data starts at index 8, so
  // indices 10 and 11 are the first two bytes of the CRC.
  const uint32_t expectGamma = (0x0001u << 16) | (uint32_t(gama[10]) << 8) | gama[11];
  EXPECT_EQ(h.proc()->gammaValue, expectGamma);
  EXPECT_EQ(h.opener().calls.size(), 1u);
  // The skip has to allow for what the handler already took. Of the 6 bytes of gAMA data and CRC 4
  // are read, so 2 remain; of the 10 of the pHYs 9 are read, so 1 remains. A skip of data length
  // plus CRC on top of the reads would miss the next header.
  EXPECT_EQ(h.proc()->firstIdatPos, 8u + 25 + gama.size() + phys.size());
  // pHYs: x from the data, the unit from the third CRC byte.
  const uint32_t unit = phys[8 + 6 + 2];
  ASSERT_NE(DeliveredHeader(h), nullptr);
  // The expected value depends on the CRC byte that serves as the unit: 9 * 254 / 10000 is cut to
  // 0, while unit 0 would leave 9.
  EXPECT_EQ(DeliveredHeader(h)->xResolution, unit != 0 ? 9u * 254 / 10000 : 9u);
}

TEST(Walk, ChunksWithoutHandlerChangeNothing) {
  Harness plain(Png({Ihdr(6, 5, 4, 0), kIdat, mock::Iend()}));
  ASSERT_EQ(plain.OpenAndSection(), 0);
  ASSERT_NE(DeliveredHeader(plain), nullptr);
  const SoBitmapHeader expect = *DeliveredHeader(plain);
  // Besides unknown names the list has a second IHDR with another size and depth, which must not
  // replace the first, an empty chunk, and an IDAt, which differs from IDAT only in case and must
  // not end the walk.
  Harness h(Png({Ihdr(6, 5, 4, 0), Chunk("bKGD", {0, 3}), Chunk("cHRM", Bytes(32, 1)),
                 Chunk("tEXt", {'k', 0, 'v'}), Chunk("ABCD", {1, 2, 3}), Ihdr(9, 9, 16, 6), Chunk("zzzz", {}),
                 Chunk("IDAt", {1}), kIdat, mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  ASSERT_NE(DeliveredHeader(h), nullptr);
  EXPECT_EQ(std::memcmp(DeliveredHeader(h), &expect, sizeof expect), 0);
  EXPECT_EQ(h.host().Numbers(), plain.host().Numbers());
  EXPECT_EQ(h.proc()->imageWidth, 6u);
  // 0 means that no gAMA was seen; a real position is never 0, since the signature comes first.
  EXPECT_EQ(h.proc()->gammaChunkPos, 0u);
  EXPECT_EQ(h.opener().calls.size(), 1u);
}

TEST(Walk, TwoBitImagesAreDeliveredAsFourBits) {
  // Grey and palette are the two colour types for which PNG allows 2 bits.
  for (uint8_t colour : {0, 3}) {
    Harness h(Png({Ihdr(6, 5, 2, colour), kIdat, mock::Iend()}));
    ASSERT_EQ(h.Open(), 0);
    ASSERT_EQ(h.Section(), 0);
    ASSERT_NE(DeliveredHeader(h), nullptr);
    EXPECT_EQ(DeliveredHeader(h)->bitsPerPixel, 4u);
  }
}

}  // namespace
