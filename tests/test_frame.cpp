// The filter's frame: routine table, information answers, identification
// table, the state record's allocation, host routines, user words and the
// save data.
#include <gtest/gtest.h>

#include <regex>

#include "mock_host.h"
#include "vs_png_internal.h"
#include "vspng.h"

namespace {

namespace heap = vspng::test::heap;

// The cast drops each function's own signature, so routines with different parameters can sit in
// one table and be compared as plain VwRoutine values.
#define FN(f) reinterpret_cast<VwRoutine>(&f)

// A non-null pattern that is only compared and never called. It lets a slot that VwGetRtns skipped
// be told apart from a slot it set to null.
const VwRoutine kMarker = reinterpret_cast<VwRoutine>(static_cast<uintptr_t>(0x5A5A5A5A5A5A5A5Aull));

std::vector<VwRoutine> FetchTable(uint32_t version) {
  // 40 slots are more than the longest table expected below, 32, so a write up to eight slots too
  // far replaces a marker and shows up.
  std::vector<VwRoutine> table(40, kMarker);
  VwGetRtns(table.data(), version);
  return table;
}

// ---- Routine table ---------------------------------------------------------

TEST(RoutineTable, FixedSlotsHoldTheirRoutines) {
  const std::vector<VwRoutine> t = FetchTable(29);
  EXPECT_EQ(t[0], FN(VwStreamOpen));
  EXPECT_EQ(t[1], FN(VwStreamSection));
  EXPECT_EQ(t[2], FN(VwStreamRead));
  EXPECT_EQ(t[3], FN(VwStreamTell));
  EXPECT_EQ(t[4], FN(VwStreamSeek));
  EXPECT_EQ(t[5], FN(VwGetInfo));
  EXPECT_EQ(t[6], FN(VwGetData));
  EXPECT_EQ(t[7], FN(VwSetData));
  EXPECT_EQ(t[8], FN(VwLocalUp));
  EXPECT_EQ(t[9], FN(VwLocalDown));
  EXPECT_EQ(t[10], FN(VwAllocProc));
  EXPECT_EQ(t[11], FN(VwFreeProc));
  EXPECT_EQ(t[12], FN(VwSetUser));
  EXPECT_EQ(t[13], FN(VwSetSoRtn));
  EXPECT_EQ(t[14], FN(VwStreamClose));
  // Slots 15 and 16 are written as null, not skipped: a skipped slot would still hold kMarker and
  // fail here.
  EXPECT_EQ(t[15], nullptr);
  EXPECT_EQ(t[16], nullptr);
  EXPECT_EQ(t[17], FN(VwStreamReadRecord));
  EXPECT_EQ(t[18], FN(VwDoSpecial));
}

// How far the table reaches for each interface version: slots below `filled`
// are written, slots from `filled` on keep the marker.
TEST(RoutineTable, LengthGrowsWithTheInterfaceVersion) {
  struct Case {
    uint32_t version;
    size_t filled;
  };
  // The pairs 18/19, 21/22 and 28/29 stand on either side of each step in length. With high bits
  // set, 0x7FFF0013 reduces to 0x13 = 19 and fills 19 slots, while 0x1001D reduces to 0x1D = 29
  // and fills 32.
  const Case cases[] = {
      {0, 18},          {18, 18},      {19, 19},     {21, 19},      {22, 22}, {28, 22},
      {29, 32},         {30, 32},      {0xFFFF, 32}, {0x10012, 18},  // only the low 16 bits count: 18
      {0x7FFF0013, 19}, {0x1001D, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version);
    const std::vector<VwRoutine> t = FetchTable(c.version);
    for (size_t i = 0; i < t.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "slot " << i);
      // The reach is tested first because slots from 19 on are null only where the version gets
      // that far. For version 22, slots 19 to 21 must be null and slot 22 must still be the
      // marker; for version 19, slot 19 is already the marker.
      if (i >= c.filled) {
        EXPECT_EQ(t[i], kMarker);
      } else if (i == 15 || i == 16 || i >= 19) {
        EXPECT_EQ(t[i], nullptr);
      } else {
        EXPECT_NE(t[i], nullptr);
        EXPECT_NE(t[i], kMarker);
      }
    }
    if (c.filled > 18) {
      EXPECT_EQ(t[18], FN(VwDoSpecial));
    }
  }
}

// ---- Information answers ---------------------------------------------------

struct InfoCase {
  uint32_t item;
  size_t bytes;     // bytes the answer occupies
  uint32_t number;  // for numeric answers
};

TEST(Information, NumericItemsWriteTheirAnswerAndNothingMore) {
  // Items 8 and 9 answer with text and have their own test. The numbers for items 3, 5 and 7 also
  // appear in the identification test, as the size of VwPngInit, the size of VwPngId and the file
  // type of record zero, so a change to those tables has to be made in both places.
  const InfoCase cases[] = {
      {1, 2, 40},
      {2, 2, 396},
      {3, 2, 10880},
      {4, 2, 400},
      {5, 2, 440},
      {6, 2, 1},
      {7, 2, 1574},
      {10, 2, 0},
      {11, 2, 0},
      {12, 4, 0x12345678u},
      {13, 4, 0},
      {0x10001, 2, 40},  // item: low 16 bits
      {0xABCD0007, 2, 1574},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "item " << c.item);
    uint8_t buf[64];
    // The fill makes an answer that is too wide visible. If a 2-byte item were stored as 4 bytes,
    // bytes 2 and 3 would become 0 and fail the loop at the end.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(VwGetInfo(buf, c.item, nullptr), 1);
    if (c.bytes == 2) {
      uint16_t v;
      // Copying the bytes out avoids reading a byte buffer through a wider pointer type, which
      // alignment and aliasing rules do not allow in general.
      std::memcpy(&v, buf, 2);
      EXPECT_EQ(v, c.number);
    } else {
      uint32_t v;
      std::memcpy(&v, buf, 4);
      EXPECT_EQ(v, c.number);
    }
    for (size_t i = c.bytes; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  }
}

TEST(Information, ByteOrderProbeIsInTheFiltersOwnOrder) {
  uint8_t buf[4] = {};
  ASSERT_EQ(VwGetInfo(buf, 12, nullptr), 1);
  const uint16_t one = 1;
  // The first byte in memory of a 16-bit 1 is 1 only on a little-endian machine.
  const bool little = *reinterpret_cast<const uint8_t*>(&one) == 1;
  const uint8_t big[4] = {0x12, 0x34, 0x56, 0x78};
  // On a little-endian machine the buffer must read 78 56 34 12, so buf[0] is compared with
  // big[3]; otherwise the bytes match in place.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], little ? big[3 - i] : big[i]);
}

TEST(Information, BuildDateAndTime) {
  char date[32];
  std::memset(date, 0x7F, sizeof date);
  ASSERT_EQ(VwGetInfo(date, 8, nullptr), 1);
  // The date is 11 characters plus the terminator, 12 bytes in all. This has to be an ASSERT:
  // without a terminator, building the std::string below would read on through the 0x7F fill and
  // past the array.
  ASSERT_EQ(date[11], '\0');
  EXPECT_TRUE(
      std::regex_match(std::string(date), std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                     "[ 0-3][0-9] [0-9]{4}")))
      << date;
  for (size_t i = 12; i < sizeof date; ++i) EXPECT_EQ(date[i], 0x7F);

  char time[32];
  std::memset(time, 0x7F, sizeof time);
  ASSERT_EQ(VwGetInfo(time, 9, nullptr), 1);
  // Eight characters plus the terminator, so the answer ends at byte 8 and the fill must be intact
  // from byte 9.
  ASSERT_EQ(time[8], '\0');
  EXPECT_TRUE(std::regex_match(std::string(time), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"))) << time;
  for (size_t i = 9; i < sizeof time; ++i) EXPECT_EQ(time[i], 0x7F);
}

TEST(Information, ItemsOutsideOneToThirteenAnswerNothing) {
  // The last two values have valid-looking high bits but reduce to 0 and 14 in their low 16 bits,
  // just outside the range on each side. A refused item must return 0 and also leave the buffer
  // alone.
  for (uint32_t item : {0u, 14u, 100u, 0xFFFFu, 0x10000u, 0x1000Eu}) {
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(VwGetInfo(buf, item, nullptr), 0) << item;
    for (uint8_t b : buf) EXPECT_EQ(b, 0xEE) << item;
  }
}

// ---- Identification table ----------------------------------------------------

TEST(Identification, RecordZeroNamesPngAndTheRestIsZero) {
  static_assert(sizeof(VwPngIdRecord) == 44, "44-byte records");
  static_assert(sizeof(VwPngId) == 440, "ten records");
  EXPECT_EQ(VwPngId[0].fileType, 1574);
  EXPECT_EQ(VwPngId[0].flag, 4);
  EXPECT_STREQ(VwPngId[0].name, "PNG");
  // The string comparison stops at the first terminator, so the rest of the name field is checked
  // separately for leftover bytes.
  for (size_t i = 3; i < sizeof VwPngId[0].name; ++i) EXPECT_EQ(VwPngId[0].name[i], 0) << i;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(VwPngId);
  // Bytes 44 to 439 are the nine records after the first.
  for (size_t i = 44; i < 440; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(sizeof(VwPngInit), 10880u);
}

// ---- The state record -------------------------------------------------------

TEST(StateRecord, AllocatedRecordIsCleared) {
  if (!heap::Active()) GTEST_SKIP() << "allocator not replaceable in this build";
  // New blocks are filled with 0xA5, so a record that the filter does not
  // clear shows it.
  heap::ScopedFill fill(0xA5);
  heap::Start();
  PngProc* p = VwAllocProc();
  // Recording stops before the expectations run, so that allocations made by the test framework
  // stay outside the measured stretch.
  heap::Stop();
  ASSERT_NE(p, nullptr);
  // Every field is 0 or null; a routine entry may already hold the stand-in.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  size_t nonzero = 0;
  // The byte scan ends where the routine entries begin, because those may hold SODummy instead of
  // null; they and the user words are checked on their own below. Counting first gives one failure
  // instead of one for each byte.
  for (size_t i = 0; i < offsetof(PngProc, soRtn); ++i) nonzero += b[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  for (int n = 0; n <= SO_ROUTINE_MAX; ++n)
    EXPECT_TRUE(p->soRtn[n] == nullptr || p->soRtn[n] == FN(SODummy)) << n;
  EXPECT_EQ(p->userWord1, 0u);
  EXPECT_EQ(p->userWord2, 0u);
  VwFreeProc(p);
}

TEST(StateRecord, AllocationFailureGivesNull) {
  if (!heap::Active()) GTEST_SKIP() << "allocator not replaceable in this build";
  heap::Start({.failAt = 1});
  PngProc* p = VwAllocProc();
  heap::Stop();
  EXPECT_EQ(p, nullptr);
  // Freeing the null result shows that a caller may run its usual cleanup after a failed
  // allocation.
  VwFreeProc(p);
}

TEST(StateRecord, CloseRightAfterAllocAndAfterRejectedTypeIsSafe) {
  mock::Stream file(mock::Png({mock::Ihdr(1, 1, 8, 0), mock::Iend()}));
  PngProc* p = VwAllocProc();
  ASSERT_NE(p, nullptr);
  uint32_t word = 0;
  VwLocalUp(0, &word, p);
  // Nothing has been opened yet, so the close must find nothing to release.
  VwStreamClose(file.host(), p);
  FilterFileInfo info{};
  // 1573 is one below the accepted file type 1574. After this refusal the record is closed twice,
  // so a close has to be repeatable, and the caller's own stream must not be closed by any of
  // these calls.
  EXPECT_EQ(VwStreamOpen(file.host(), 1573, nullptr, &info, p), VW_ERR_TYPE);
  VwStreamClose(file.host(), p);
  VwStreamClose(file.host(), p);
  EXPECT_EQ(file.closes, 0);
  VwFreeProc(p);
}

TEST(StateRecord, FreeOfNullDoesNothing) { VwFreeProc(nullptr); }

TEST(StateRecord, LocalUpStoresTheValueAndResetsEveryRoutine) {
  PngProc* p = VwAllocProc();
  ASSERT_NE(p, nullptr);
  uint32_t target = 0;
  VwLocalUp(0xDEADBEEF, &target, p);
  EXPECT_EQ(target, 0xDEADBEEFu);
  // Each entry gets a real routine first, so that the second VwLocalUp has something to undo.
  // Numbering starts at 1 because VwSetSoRtn ignores 0.
  for (int n = 1; n <= SO_ROUTINE_MAX; ++n) VwSetSoRtn(n, mock::HostRoutineFor(SO_BEGIN_SECTION), p);
  VwLocalUp(7, &target, p);
  EXPECT_EQ(target, 7u);
  for (int n = 1; n <= SO_ROUTINE_MAX; ++n) {
    EXPECT_EQ(p->soRtn[n], FN(SODummy)) << n;
    // An entry that holds SODummy counts as not installed: HostRoutine reports null for it, though
    // the entry itself is not null.
    EXPECT_EQ(HostRoutine(p, n), nullptr) << n;
  }
  VwFreeProc(p);
}

TEST(StateRecord, LocalDownStoresTheValue) {
  uint32_t target = 5;
  // The record argument is null, so the store must work without touching a record.
  VwLocalDown(0x01020304, &target, nullptr);
  EXPECT_EQ(target, 0x01020304u);
}

TEST(StateRecord, SetSoRtnInstallsByNumberAndIgnoresNumbersOutOfRange) {
  PngProc* p = VwAllocProc();
  ASSERT_NE(p, nullptr);
  uint32_t word = 0;
  VwLocalUp(0, &word, p);
  const VwRoutine a = mock::HostRoutineFor(SO_BEGIN_SECTION);
  const VwRoutine b = mock::HostRoutineFor(SO_END_PALETTE);

  struct Case {
    int32_t number;
    VwRoutine routine;
    int entry;  // entry expected to change; 0: none
    VwRoutine expect;
  };
  // The cases run in order on one record, so each starts from what the earlier ones left: entry
  // 118 holds a before null turns it into SODummy, and entry 5 holds b before 0x10005, which is 5
  // in 16 bits, replaces it with a. 0xFFFF0014 reduces to 0x14 = 20.
  const Case cases[] = {
      {1, a, 1, a},
      {118, a, 118, a},
      {118, nullptr, 118, FN(SODummy)},  // null installs the stand-in
      {5, b, 5, b},
      {0x10005, a, 5, a},  // number: signed 16 bits
      {static_cast<int32_t>(0xFFFF0014u), a, 20, a},
      {0, a, 0, nullptr},
      {-1, a, 0, nullptr},
      {119, a, 0, nullptr},
      {0xFFFF, a, 0, nullptr},   // -1 in 16 bits
      {0x8076, a, 0, nullptr},   // negative in 16 bits
      {0x10000, a, 0, nullptr},  // 0 in 16 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "number " << c.number);
    VwRoutine before[SO_ROUTINE_MAX + 1];
    // A copy of the whole table, entry 0 included, is taken before each call so that a write to a
    // wrong entry is caught as well as a missing one.
    std::memcpy(before, p->soRtn, sizeof before);
    VwSetSoRtn(c.number, c.routine, p);
    for (int n = 0; n <= SO_ROUTINE_MAX; ++n) {
      // An ignored number has entry 0 in its case, and entry 0 must then match its earlier value
      // like the others, not the null in the expect column.
      if (n == c.entry && c.entry != 0)
        EXPECT_EQ(p->soRtn[n], c.expect) << n;
      else
        EXPECT_EQ(p->soRtn[n], before[n]) << n;
    }
  }
  VwFreeProc(p);
}

TEST(StateRecord, SaveDataRoundTripsAndTouchesNothingElse) {
  PngProc* p = VwAllocProc();
  ASSERT_NE(p, nullptr);
  uint32_t word = 0;
  VwLocalUp(0, &word, p);
  VwSetUser(mock::kUser1, mock::kUser2, p);
  // Values outside the saved words are made nonzero, so that a restore which cleared or overwrote
  // the rest of the record would be noticed.
  p->imageWidth = 77;
  p->gammaValue = 45455;

  const uint32_t words[10] = {0x11111111, 2, 3, 4, 5, 6, 7, 8, 9, 0xA0A0A0A0};
  std::vector<uint8_t> before(sizeof(PngProc));
  std::memcpy(before.data(), p, sizeof(PngProc));
  VwSetData(words, p);
  const uint8_t* now = reinterpret_cast<const uint8_t*>(p);
  // The save data is the first 40 bytes of the record, ten 32-bit words, so fields cannot be moved
  // into, out of or within that stretch without changing the saved format.
  EXPECT_EQ(std::memcmp(now, words, 40), 0);
  EXPECT_EQ(std::memcmp(now + 40, before.data() + 40, sizeof(PngProc) - 40), 0);

  // The words in their field order.
  EXPECT_EQ(p->inflatePos, 0x11111111u);
  EXPECT_EQ(p->currentLine, 2u);
  // Words 2 to 8 of the array hold 3 to 9 and land in the seven passLine entries, which leaves
  // word 9 for readCount.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p->passLine[i], static_cast<uint32_t>(3 + i));
  EXPECT_EQ(p->readCount, 0xA0A0A0A0u);

  // Eight bytes more than the 40 that are saved, to catch a write past the end.
  uint8_t out[48];
  std::memset(out, 0xEE, sizeof out);
  VwGetData(out, p);
  EXPECT_EQ(std::memcmp(out, words, 40), 0);
  for (size_t i = 40; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE);
  VwFreeProc(p);
}

TEST(StateRecord, EntriesWithoutEffectAnswerZero) {
  int x = 0;
  // The same variable is passed for each argument, so a write through any of the pointers would
  // show in the final check that x is still 0.
  EXPECT_EQ(VwStreamReadRecord(&x, &x, &x), 0);
  EXPECT_EQ(VwDoSpecial(&x, &x, &x, &x, &x, &x), 0);
  EXPECT_EQ(VwGetSectionData(&x, &x), 0);
  EXPECT_EQ(VwSetSectionData(&x, &x), 0);
  EXPECT_EQ(SODummy(), 0);
  EXPECT_EQ(x, 0);
}

// ---- Host routines and user words through a file ----------------------------

// Routines and 64-bit user words installed before the open still reach the host
// afterwards, user word 1 before user word 2.
TEST(HostCoupling, RoutinesAndUserWordsSurviveTheOpen) {
  static_assert(sizeof(uintptr_t) == 8, "64-bit interface");
  mock::Harness h(mock::Png({mock::Ihdr(3, 2, 8, 3), mock::Chunk("PLTE", {1, 2, 3}), mock::Iend()}));
  ASSERT_EQ(h.Open(), 0);
  EXPECT_EQ(h.proc()->userWord1, mock::kUser1);
  EXPECT_EQ(h.proc()->userWord2, mock::kUser2);
  ASSERT_EQ(h.Section(), 0);
  // The 3-byte PLTE chunk is one RGB entry, so the entry routine is called once between begin and
  // end. The bitmap header follows the palette, and the section succeeds although the file has no
  // IDAT chunk.
  const std::vector<int> expect = {SO_BEGIN_SECTION, SO_BEGIN_PALETTE, SO_DELIVER_PALETTE_ENTRY,
                                   SO_END_PALETTE, SO_DELIVER_BITMAP_HEADER};
  EXPECT_EQ(h.host().Numbers(), expect);
  for (const mock::HostCall& c : h.host().calls) {
    EXPECT_EQ(c.u1, mock::kUser1) << c.number;
    EXPECT_EQ(c.u2, mock::kUser2) << c.number;
  }
}

TEST(HostCoupling, UninstalledRoutinesAreNotCalled) {
  mock::Harness h(mock::Png({mock::Ihdr(3, 2, 8, 3), mock::Chunk("PLTE", {1, 2, 3}), mock::Iend()}));
  uint32_t word = 0;
  // The harness comes with routines installed, and this resets them all. One is then put back and
  // one is set to null explicitly, so both ways of being absent are covered: of the five calls in
  // the previous test, only the bitmap header remains.
  VwLocalUp(0, &word, h.proc());
  VwSetSoRtn(SO_DELIVER_BITMAP_HEADER, mock::HostRoutineFor(SO_DELIVER_BITMAP_HEADER), h.proc());
  VwSetSoRtn(SO_BEGIN_PALETTE, nullptr, h.proc());
  ASSERT_EQ(h.Open(), 0);
  ASSERT_EQ(h.Section(), 0);
  const std::vector<int> expect = {SO_DELIVER_BITMAP_HEADER};
  EXPECT_EQ(h.host().Numbers(), expect);
}

// The open clears everything but the routines and the user words.
TEST(HostCoupling, OpenClearsTheRecordButRoutinesAndUserWords) {
  mock::Harness h(mock::Png({mock::Ihdr(3, 2, 8, 0), mock::Iend()}));
  PngProc* p = h.proc();
  VwRoutine routines[SO_ROUTINE_MAX + 1];
  std::memcpy(routines, p->soRtn, sizeof routines);
  // The values are planted across the saved words, arrays and nested structures, so that a partial
  // clear leaves a 9 behind. The file has no PLTE, gAMA or IDAT chunk, so the open has no reason
  // to give the matching fields new values.
  p->inflatePos = 9;
  p->currentLine = 9;
  p->passLine[3] = 9;
  p->readCount = 9;
  p->chunkLength = 9;
  p->chunkType = 9;
  p->firstIdatPos = 9;
  p->gammaChunkPos = 9;
  p->gammaValue = 9;
  p->rowBytes = 9;
  p->passRowBytes[6] = 9;
  p->passStart[2] = 9;
  p->pixelBytes = 9;
  p->paletteCount = 9;
  p->chunkStream.joinedPos = 9;
  p->chunkStream.chunkDataEnd = 9;
  p->bitmapHeader.transparentValue = 9;
  p->bitmapHeader.reserved = 9;
  ASSERT_EQ(h.Open(), 0);
  EXPECT_EQ(p->inflatePos, 0u);
  EXPECT_EQ(p->currentLine, 0u);
  EXPECT_EQ(p->passLine[3], 0u);
  EXPECT_EQ(p->readCount, 0u);
  EXPECT_EQ(p->firstIdatPos, 0u);
  EXPECT_EQ(p->gammaChunkPos, 0u);
  EXPECT_EQ(p->gammaValue, 0u);
  // The image is not empty, so a 0 here also shows that the open does not work out the row size
  // yet.
  EXPECT_EQ(p->rowBytes, 0u);
  EXPECT_EQ(p->passRowBytes[6], 0u);
  EXPECT_EQ(p->passStart[2], 0u);
  EXPECT_EQ(p->pixelBytes, 0u);
  EXPECT_EQ(p->paletteCount, 0u);
  EXPECT_EQ(p->chunkStream.joinedPos, 0);
  EXPECT_EQ(p->chunkStream.chunkDataEnd, 0);
  EXPECT_EQ(p->bitmapHeader.transparentValue, 0u);
  EXPECT_EQ(p->bitmapHeader.reserved, 0u);
  // No inflate stream or line buffer exists after the open alone.
  EXPECT_EQ(p->inflateStream, nullptr);
  EXPECT_EQ(p->lineBuf, nullptr);
  EXPECT_EQ(std::memcmp(routines, p->soRtn, sizeof routines), 0);
  EXPECT_EQ(p->userWord1, mock::kUser1);
  EXPECT_EQ(p->userWord2, mock::kUser2);
}

// A record that has been through a whole open, section and close takes the
// next file's open as a fresh start.
TEST(HostCoupling, RecordIsReusableAfterClose) {
  mock::Harness h(mock::Png({mock::Ihdr(3, 2, 8, 3), mock::Chunk("PLTE", {1, 2, 3}),
                             mock::Chunk("IDAT", {1, 2, 3}), mock::Iend()}));
  ASSERT_EQ(h.OpenAndSection(), 0);
  h.Close();
  // The stream handed out by the opener is closed once by the filter's close, unlike the caller's
  // own stream in the rejected-type test.
  EXPECT_EQ(h.opener().stub.closes, 1);
  // The same stream is read again, so it must be rewound by hand. The host's call list is emptied
  // too, so the single bitmap header counted below belongs to the second round.
  h.file().pos = 0;
  h.host().calls.clear();
  ASSERT_EQ(h.OpenAndSection(), 0);
  // A count of 1 and not 2 shows that palette entries from the first round are not carried over.
  EXPECT_EQ(h.proc()->paletteCount, 1u);
  // The opener's list was not emptied, so it holds one call for each of the two rounds.
  EXPECT_EQ(h.opener().calls.size(), 2u);
  EXPECT_EQ(h.host().Of(SO_DELIVER_BITMAP_HEADER).size(), 1u);
}

}  // namespace
