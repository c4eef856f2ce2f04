// The IDAT chunk stream: the joined payloads of consecutive IDAT chunks read,
// sought and told as one stream, as the host's decompressing stream uses it.
#include <gtest/gtest.h>

#include <memory>

#include "mock_host.h"
#include "vs_png_internal.h"
#include "vspng.h"

namespace {

using mock::Bytes;
using mock::Chunk;
using mock::Fault;
using mock::Harness;
using mock::Op;

Bytes Payload(int chunk, size_t size) {
  Bytes v(size);
  for (size_t j = 0; j < size; ++j) v[j] = static_cast<uint8_t>(chunk * 37 + j * 11 + 1);
  return v;
}

class ChunkStreamTest : public ::testing::Test {
 protected:
  // IHDR, the IDAT chunks, then `tail` (IEND unless given).
  void Build(const std::vector<size_t>& sizes, Bytes tail = mock::Iend(), bool badCrc = false) {
    Bytes file = mock::Png({mock::Ihdr(4, 4, 8, 0)});
    joined_.clear();
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Bytes p = Payload(static_cast<int>(i), sizes[i]);
      joined_.insert(joined_.end(), p.begin(), p.end());
      const Bytes c = Chunk("IDAT", p, badCrc && i % 2 == 0);
      file.insert(file.end(), c.begin(), c.end());
    }
    file.insert(file.end(), tail.begin(), tail.end());
    BuildFile(file);
  }
  void BuildFile(const Bytes& file) {
    h_ = std::make_unique<Harness>(file);
    ASSERT_EQ(h_->OpenAndSection(), 0);
    cs_ = reinterpret_cast<HostStream*>(&h_->proc()->chunkStream);
    ASSERT_EQ(h_->opener().calls.size(), 1u);
    ASSERT_EQ(h_->opener().calls[0].params[0], reinterpret_cast<uintptr_t>(cs_));
    file_().ClearLog();
  }
  mock::Stream& file_() { return h_->file(); }
  const ChunkStream& fields() { return h_->proc()->chunkStream; }

  int32_t Read(uint8_t* buf, int32_t count, int32_t* got) { return HostStreamCallRead(cs_, buf, count, got); }
  // Reads count bytes; appends what was delivered to `out`.
  int32_t ReadInto(Bytes& out, int32_t count) {
    Bytes buf(static_cast<size_t>(std::max(count, 1)) + 16, 0xEE);
    int32_t got = -1;
    const int32_t rc = Read(buf.data(), count, &got);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, std::max(count, 0));
    for (size_t i = static_cast<size_t>(std::max(got, 0)); i < buf.size(); ++i)
      EXPECT_EQ(buf[i], 0xEE) << "written past the delivered bytes";
    out.insert(out.end(), buf.begin(), buf.begin() + std::max(got, 0));
    return rc;
  }
  Bytes ReadBytes(int32_t count) {
    Bytes out;
    ReadInto(out, count);
    return out;
  }
  int32_t Seek(int32_t mode, int32_t offset) { return HostStreamCallSeek(cs_, mode, offset); }
  int32_t Tell() {
    int32_t pos = -12345;
    EXPECT_EQ(HostStreamCallTell(cs_, &pos), 0);
    return pos;
  }
  Bytes Joined(size_t from, size_t count) {
    from = std::min(from, joined_.size());
    count = std::min(count, joined_.size() - from);
    return Bytes(joined_.begin() + from, joined_.begin() + from + count);
  }
  int32_t Total() const { return static_cast<int32_t>(joined_.size()); }

  std::unique_ptr<Harness> h_;
  HostStream* cs_ = nullptr;
  Bytes joined_;
};

// Sizes used by most cases: joined positions 0-9 | (empty) | 10-16 | 17 | 18-29.
const std::vector<size_t> kSizes = {10, 0, 7, 1, 12};

TEST_F(ChunkStreamTest, SetUpAtTheFirstIdatChunk) {
  Build(kSizes);
  const ChunkStream& c = fields();
  // Signature 8 + IHDR 25: the first IDAT header is at 33, its data at 41.
  EXPECT_EQ(h_->proc()->firstIdatPos, 33u);
  EXPECT_EQ(c.sourceStream, file_().host());
  EXPECT_EQ(c.chunkDataStart, 41);
  EXPECT_EQ(c.chunkDataEnd, 51);
  EXPECT_EQ(c.chunkFilePos, 41);
  EXPECT_EQ(c.firstDataStart, 41);
  EXPECT_EQ(c.joinedPos, 0);
  EXPECT_EQ(c.ops[VW_STREAM_CLOSE], reinterpret_cast<VwRoutine>(&ChunkClose));
  EXPECT_EQ(c.ops[VW_STREAM_READ], reinterpret_cast<VwRoutine>(&ChunkRead));
  EXPECT_EQ(c.ops[VW_STREAM_SEEK], reinterpret_cast<VwRoutine>(&ChunkSeek));
  EXPECT_EQ(c.ops[VW_STREAM_TELL], reinterpret_cast<VwRoutine>(&ChunkTell));
  for (int slot : {2, 5, 6, 7, 8, 9, 10, 11}) EXPECT_EQ(c.ops[slot], file_().hs.ops[slot]) << "slot " << slot;
  EXPECT_EQ(file_().pos, 41);
}

TEST_F(ChunkStreamTest, ReadsBackTheJoinedPayloadsForEveryReadSize) {
  for (bool badCrc : {false, true}) {
    Build({10, 0, 7, 0, 0, 1, 12, 0}, mock::Iend(), badCrc);
    for (int32_t size : {1, 2, 3, 7, 10, 11, 17, 18, 29, 30, 31, 1000}) {
      SCOPED_TRACE(testing::Message() << "read size " << size << " bad CRCs " << badCrc);
      ASSERT_EQ(Seek(VW_SEEK_SET, 0), 0);
      Bytes out;
      int32_t rc = 0;
      for (int i = 0; i < 100 && rc == 0; ++i) {
        const size_t before = out.size();
        rc = ReadInto(out, size);
        if (rc == 0) {
          EXPECT_EQ(out.size() - before, static_cast<size_t>(size));
        }
      }
      EXPECT_EQ(rc, VW_STREAM_END);
      EXPECT_EQ(out, joined_);
      EXPECT_EQ(Tell(), Total());
    }
  }
}

TEST_F(ChunkStreamTest, ReadOfNothingMovesNothing) {
  Build(kSizes);
  uint8_t buf[4];
  for (int32_t count : {0, -1, static_cast<int32_t>(0x80000000u)}) {
    int32_t got = 99;
    EXPECT_EQ(Read(buf, count, &got), 0);
    EXPECT_EQ(got, 0);
  }
  EXPECT_TRUE(file_().log.empty());
  EXPECT_EQ(Tell(), 0);
}

TEST_F(ChunkStreamTest, NextHeaderIsReadOnlyWhenNeeded) {
  Build(kSizes);
  EXPECT_EQ(ReadBytes(10), Joined(0, 10));  // exactly the first payload
  ASSERT_EQ(file_().log.size(), 1u);
  EXPECT_EQ(file_().log[0].op, Op::kRead);
  EXPECT_EQ(file_().log[0].a, 10);
  EXPECT_EQ(fields().chunkDataStart, 41);
  EXPECT_EQ(Tell(), 10);

  // The next byte lies two headers on (an empty chunk between).
  EXPECT_EQ(ReadBytes(1), Joined(10, 1));
  EXPECT_EQ(file_().CountReads(8), 2u);
  EXPECT_EQ(file_().Count(Op::kTell), 2u);
  EXPECT_EQ(Tell(), 11);
  // CRC of the first chunk (4), empty chunk (8 + 4), header (8): data at 41 + 10 + 24.
  EXPECT_EQ(fields().chunkDataStart, 75);
  EXPECT_EQ(fields().chunkDataEnd, 82);
  EXPECT_EQ(fields().chunkFilePos, 76);
}

TEST_F(ChunkStreamTest, ReadPastTheLastChunkDeliversTheRestAndEnds) {
  Build(kSizes);
  ASSERT_EQ(Seek(VW_SEEK_SET, Total() - 3), 0);
  Bytes out;
  EXPECT_EQ(ReadInto(out, 10), VW_STREAM_END);
  EXPECT_EQ(out, Joined(Total() - 3, 3));
  EXPECT_EQ(Tell(), Total());
}

TEST_F(ChunkStreamTest, TellCountsTheBytesRead) {
  Build(kSizes);
  for (int32_t n : {1, 9, 10, 11, 17, 18, 25, 30}) {
    ASSERT_EQ(Seek(VW_SEEK_SET, 0), 0);
    EXPECT_EQ(ReadBytes(n), Joined(0, n));
    EXPECT_EQ(Tell(), n);
  }
}

TEST_F(ChunkStreamTest, RelativeSeekBackInsideTheChunkIsOneFileSeek) {
  Build(kSizes);
  EXPECT_EQ(ReadBytes(5), Joined(0, 5));
  file_().ClearLog();
  EXPECT_EQ(Seek(VW_SEEK_CUR, -3), 0);
  ASSERT_EQ(file_().log.size(), 1u);
  EXPECT_EQ(file_().log[0].op, Op::kSeek);
  EXPECT_EQ(file_().log[0].a, VW_SEEK_CUR);
  EXPECT_EQ(file_().log[0].b, -3);
  EXPECT_EQ(Tell(), 2);
  EXPECT_EQ(ReadBytes(2), Joined(2, 2));
}

TEST_F(ChunkStreamTest, RelativeSeekBackIntoAnEarlierChunkLandsLikeAnAbsoluteOne) {
  Build(kSizes);
  for (int32_t target : {0, 5, 9, 10, 12, 17}) {
    ASSERT_EQ(Seek(VW_SEEK_SET, 20), 0);
    EXPECT_EQ(ReadBytes(3), Joined(20, 3));
    EXPECT_EQ(Seek(VW_SEEK_CUR, target - 23), 0) << target;
    EXPECT_EQ(Tell(), target);
    const Bytes relative = ReadBytes(8);
    ASSERT_EQ(Seek(VW_SEEK_SET, target), 0);
    EXPECT_EQ(ReadBytes(8), relative);
    EXPECT_EQ(relative, Joined(target, 8)) << target;
  }
}

// From a start position, one seek; then the result, the position and the
// bytes that follow.
TEST_F(ChunkStreamTest, SeekCases) {
  struct Case {
    const char* name;
    int32_t start;  // absolute position first
    int32_t mode, offset;
    int32_t result;
    int32_t position;    // -1: not looked at
    bool fileUntouched;  // the seek makes no file operation
  };
  const int32_t total = 30;
  const Case cases[] = {
      {"absolute 0", 7, 0, 0, 0, 0, false},
      {"absolute at a payload end", 0, 0, 10, 0, 10, false},
      {"absolute into the one-byte chunk", 0, 0, 17, 0, 17, false},
      {"absolute into the last chunk", 0, 0, 18, 0, 18, false},
      {"absolute to the end", 0, 0, total, 0, total, false},
      {"absolute past the end", 0, 0, total + 1, VW_STREAM_END, -1, false},
      {"absolute negative", 12, 0, -1, VW_STREAM_END, 12, true},
      {"absolute most negative", 12, 0, static_cast<int32_t>(0x80000000u), VW_STREAM_END, 12, true},
      {"relative 0", 12, 1, 0, 0, 12, false},
      {"relative forward over chunks", 3, 1, 16, 0, 19, false},
      {"relative forward to a payload end", 3, 1, 7, 0, 10, false},
      {"relative forward to the end", 3, 1, total - 3, 0, total, false},
      {"relative forward past the end", 3, 1, total, VW_STREAM_END, -1, false},
      {"relative back to 0", 19, 1, -19, 0, 0, false},
      {"relative back before 0", 5, 1, -6, VW_STREAM_END, -1, false},
      {"relative back far before 0", 19, 1, -1000, VW_STREAM_END, -1, false},
      {"mode 2", 12, 2, 3, 0, 12, true},
      {"mode 0xFFFF", 12, 0xFFFF, 3, 0, 12, true},
      {"mode -1", 12, -1, 3, 0, 12, true},
      {"mode 0x10000 is absolute", 12, 0x10000, 3, 0, 3, false},
      {"mode 0x10001 is relative", 12, 0x10001, 3, 0, 15, false},
  };
  Build(kSizes);
  ASSERT_EQ(Total(), total);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Seek(VW_SEEK_SET, c.start), 0);
    file_().ClearLog();
    EXPECT_EQ(Seek(c.mode, c.offset), c.result);
    if (c.fileUntouched) {
      EXPECT_TRUE(file_().log.empty());
    }
    if (c.position >= 0) {
      EXPECT_EQ(Tell(), c.position);
      EXPECT_EQ(ReadBytes(4), Joined(c.position, 4));
    }
  }
}

TEST_F(ChunkStreamTest, ForwardSeekToAPayloadEndStaysInThatChunk) {
  Build(kSizes);
  EXPECT_EQ(Seek(VW_SEEK_CUR, 10), 0);
  ASSERT_EQ(file_().log.size(), 1u);
  EXPECT_EQ(file_().log[0].op, Op::kSeek);
  EXPECT_EQ(fields().chunkDataStart, 41);
  EXPECT_EQ(fields().chunkFilePos, 51);
  EXPECT_EQ(Tell(), 10);
}

TEST_F(ChunkStreamTest, CloseLeavesTheFileOpen) {
  Build(kSizes);
  EXPECT_EQ(ReadBytes(4), Joined(0, 4));
  EXPECT_EQ(HostStreamCallClose(cs_), 0);
  EXPECT_EQ(file_().closes, 0);
  EXPECT_EQ(Tell(), 4);
  EXPECT_EQ(ReadBytes(4), Joined(4, 4));
}

// ---- Failures --------------------------------------------------------------------

TEST_F(ChunkStreamTest, FailedRelativeSeekInsideTheChunk) {
  Build(kSizes);
  // Forward: the positions stay.
  file_().faults = {Fault{Op::kSeek, -1, -4, false, VW_SEEK_CUR}};
  EXPECT_EQ(Seek(VW_SEEK_CUR, 5), -4);
  EXPECT_EQ(Tell(), 0);
  file_().faults.clear();
  EXPECT_EQ(ReadBytes(3), Joined(0, 3));
  // Backward: the positions move all the same.
  file_().faults = {Fault{Op::kSeek, -1, -4, false, VW_SEEK_CUR}};
  EXPECT_EQ(Seek(VW_SEEK_CUR, -2), -4);
  EXPECT_EQ(Tell(), 1);
  file_().faults.clear();
  // An absolute seek brings the stream back in step.
  ASSERT_EQ(Seek(VW_SEEK_SET, 2), 0);
  EXPECT_EQ(ReadBytes(12), Joined(2, 12));
}

TEST_F(ChunkStreamTest, FileReadErrorIsPassedBack) {
  Build(kSizes);
  file_().faults = {Fault{Op::kRead, -1, -3, false}};
  uint8_t buf[8];
  int32_t got = 99;
  EXPECT_EQ(Read(buf, 4, &got), -3);
  EXPECT_EQ(got, 0);
}

TEST_F(ChunkStreamTest, ChunkOtherThanIdatEndsTheStream) {
  Build({10}, mock::Concat({Chunk("tEXt", {'k', 0, 'v'}), Chunk("IDAT", Payload(9, 5)), mock::Iend()}));
  Bytes out;
  EXPECT_EQ(ReadInto(out, 20), VW_STREAM_END);
  EXPECT_EQ(out, Joined(0, 10));
  EXPECT_EQ(Tell(), 10);
  // After the end an absolute seek rebuilds the position from the first chunk.
  ASSERT_EQ(Seek(VW_SEEK_SET, 3), 0);
  EXPECT_EQ(ReadBytes(5), Joined(3, 5));
  EXPECT_EQ(fields().chunkDataStart, 41);
}

// A file cut inside an IDAT payload: the file stream delivers less with
// success; the read stops with the bytes it has.
TEST_F(ChunkStreamTest, FileCutInsideAPayload) {
  Bytes file = mock::Png({mock::Ihdr(4, 4, 8, 0), Chunk("IDAT", Payload(0, 10))});
  const Bytes second = Chunk("IDAT", Payload(1, 20));
  file.insert(file.end(), second.begin(), second.begin() + 8 + 6);  // header and 6 of 20 bytes
  const Bytes p1 = Payload(1, 20);
  joined_ = mock::Concat({Payload(0, 10), Bytes(p1.begin(), p1.begin() + 6)});
  BuildFile(file);
  Bytes out;
  EXPECT_EQ(ReadInto(out, 100), VW_STREAM_END);
  EXPECT_EQ(out, joined_);
  EXPECT_EQ(Tell(), 16);
  EXPECT_FALSE(file_().runaway);
  EXPECT_LT(file_().log.size(), 20u);
  // A read that starts inside the cut payload.
  ASSERT_EQ(Seek(VW_SEEK_SET, 12), 0);
  out.clear();
  EXPECT_EQ(ReadInto(out, 10), VW_STREAM_END);
  EXPECT_EQ(out, Joined(12, 4));
  EXPECT_FALSE(file_().runaway);
  // A read that starts where the file ends gets nothing and stops.
  ASSERT_EQ(Seek(VW_SEEK_SET, 16), 0);
  out.clear();
  EXPECT_EQ(ReadInto(out, 3), VW_STREAM_END);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(file_().runaway);
  EXPECT_EQ(Tell(), 16);
}

// A header whose payload would end beyond 2^31 - 1, or beyond the end of the
// file, is taken all the same: the payload is what the file holds.
TEST_F(ChunkStreamTest, PayloadEndingBeyondTheSignedRange) {
  // The second header is read at 55 (41 + 10 + 4); its data starts at 63 and
  // the file holds 4 bytes of it.
  for (uint32_t length : {0x7FFFFFFFu - 63, 0x7FFFFFFFu - 62, 0x80000000u, 0xFFFFFFFFu, 5u}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const Bytes header = mock::Concat({mock::Be32(length), Bytes{'I', 'D', 'A', 'T'}, Payload(1, 4)});
    Build({10}, header);
    Bytes out;
    EXPECT_EQ(ReadInto(out, 20), VW_STREAM_END);
    EXPECT_EQ(out, mock::Concat({Joined(0, 10), Payload(1, 4)}));
    EXPECT_EQ(fields().chunkDataStart, 63);
    // The read that came short ended the payload where the file ends.
    EXPECT_EQ(fields().chunkDataEnd, 67);
    EXPECT_EQ(Tell(), 14);
    EXPECT_FALSE(file_().runaway);
    // Back to the start: the end stands at 2^31 - 1 again until a read finds
    // the file's end once more; the same bytes come back.
    ASSERT_EQ(Seek(VW_SEEK_SET, 11), 0);
    EXPECT_EQ(fields().chunkDataEnd, std::min<int64_t>(63 + int64_t{length}, 0x7FFFFFFF));
    Bytes again;
    EXPECT_EQ(ReadInto(again, 20), VW_STREAM_END);
    EXPECT_EQ(again, Bytes(out.begin() + 11, out.end()));
  }
}

}  // namespace
