// The host layer core: loading the filter library, the file stream and its
// open operation, the session's host routines and yield answers, and the
// whole-file decode.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vspng_host.h"

namespace {

using vspng::host::Decode;
using vspng::host::DecodeOptions;
using vspng::host::DecodeResult;
using vspng::host::FileStream;
using vspng::host::FilterLibrary;
using vspng::host::Receiver;
using vspng::host::Session;
using vspng::host::SessionOptions;
using vspng::host::TraceEvent;
using vspng::test::Bytes;
using vspng::test::Chunk;
using vspng::test::DefaultFilter;

// ---------------------------------------------------------------------------
// Small PNG files, from the support writer: rows with filter type 0, one IDAT
// chunk.

// `rows`: height rows of rowBytes each, without filter-type bytes. Without
// image data the file is IHDR, the `before` chunks and IEND, for any colour
// type and bit depth.
Bytes MakePng(uint32_t width, uint32_t height, uint8_t colourType, uint8_t bitDepth, const Bytes& rows,
              const std::vector<Chunk>& before = {}, bool withIdat = true) {
  // Here rows is ignored and the chunks are joined by hand, so the header may carry a colour type
  // that PNG does not define, and a caller can pass its own broken IDAT among the `before` chunks.
  if (!withIdat) {
    std::vector<Bytes> pieces = {vspng::test::IhdrChunk(width, height, bitDepth, colourType)};
    for (const Chunk& c : before) pieces.push_back(vspng::test::EncodeChunk(c));
    pieces.push_back(vspng::test::IendChunk());
    return vspng::test::AssemblePng(pieces);
  }
  vspng::test::RawImage image = vspng::test::BlankImage(width, height, colourType, bitDepth);
  EXPECT_EQ(rows.size(), image.data.size());
  // A wrong row count has already failed the expectation above; copying the shorter length keeps
  // both vectors within bounds all the same.
  std::copy_n(rows.begin(), std::min(rows.size(), image.data.size()), image.data.begin());
  return vspng::test::WritePng(image, {.zlibLevel = 9, .beforeIdat = before});
}

// Rows of a pattern that differs from line to line and byte to byte.
Bytes Pattern(size_t rowBytes, uint32_t height) {
  Bytes rows(rowBytes * height);
  // The integer division i / rowBytes is the row number, so equal columns of neighbouring rows
  // differ. With 3 bytes a row, byte 4 is 4 * 37 + 1 * 11 + 5 = 164. Values wrap at 256.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37 + i / rowBytes * 11 + 5);
  return rows;
}

Bytes Deflate(const Bytes& raw) { return vspng::test::ZlibCompress(raw, 9); }

// ---------------------------------------------------------------------------
// Files and the filter.

// A file in the temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vspng_host_XXXXXX").string();
    // mkstemp writes the chosen name over the six X characters in place, so the string must be
    // writable and path_ may be taken from it only afterwards.
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    path_ = pattern;
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped. An error
    // or a zero result leaves the loop, and the count check after it reports the shortfall.
    while (done < contents.size()) {
      const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    EXPECT_EQ(done, contents.size());
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stream operations called the way the filter calls them.
int32_t Read(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  return HostStreamCallRead(s, buf, count, got);
}
int32_t Seek(HostStream* s, int32_t mode, int32_t offset) { return HostStreamCallSeek(s, mode, offset); }
int32_t Tell(HostStream* s) {
  // A value no seek in these tests produces, so a tell routine that returns 0 without storing a
  // position is caught by the caller's comparison.
  int32_t pos = -12345;
  EXPECT_EQ(HostStreamCallTell(s, &pos), 0);
  return pos;
}
int32_t OpenKind(HostStream* s, HostStream** out, int32_t kind, const uintptr_t* params) {
  return HostStreamCallOpen(s, out, kind, params, 1);
}
int32_t CloseStream(HostStream* s) { return HostStreamCallClose(s); }

// ---------------------------------------------------------------------------
// Loading the filter library.

TEST(FilterLibraryLoad, MissingFileNamesThePath) {
  std::string error;
  const std::string path =
      (std::filesystem::temp_directory_path() / "vspng_no_such_dir/libvs_png.so").string();
  EXPECT_EQ(FilterLibrary::Load(path, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST(FilterLibraryLoad, LibraryWithoutTheNamesNamesTheMissingSymbol) {
  // Tries the library first, so that the failure expected from Load can only come from the missing
  // names and not from a missing file. The probe handle is closed again, leaving Load to open the
  // library itself.
  void* probe = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) GTEST_SKIP() << "libz.so.1 cannot be loaded here";
  dlclose(probe);
  std::string error;
  EXPECT_EQ(FilterLibrary::Load("libz.so.1", &error), nullptr);
  EXPECT_NE(error.find("libz.so.1"), std::string::npos) << error;
  EXPECT_NE(error.find("does not export VwGetRtns"), std::string::npos) << error;
}

TEST(FilterLibraryLoad, FilterResolvesEveryNameAndTheTableAgrees) {
  std::string error;
  std::unique_ptr<FilterLibrary> lib = FilterLibrary::Load(VSPNG_TEST_FILTER_PATH, &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_EQ(lib->path(), VSPNG_TEST_FILTER_PATH);
  // Gathers the resolved entry points as plain pointers so that one loop can reject a null. A
  // routine added to FilterLibrary has to be added here too, or its lookup goes unchecked.
  const void* routines[] = {
      reinterpret_cast<const void*>(lib->getRtns),
      reinterpret_cast<const void*>(lib->getInfo),
      reinterpret_cast<const void*>(lib->allocProc),
      reinterpret_cast<const void*>(lib->freeProc),
      reinterpret_cast<const void*>(lib->localUp),
      reinterpret_cast<const void*>(lib->localDown),
      reinterpret_cast<const void*>(lib->setSoRtn),
      reinterpret_cast<const void*>(lib->setUser),
      reinterpret_cast<const void*>(lib->getData),
      reinterpret_cast<const void*>(lib->setData),
      reinterpret_cast<const void*>(lib->streamOpen),
      reinterpret_cast<const void*>(lib->streamSection),
      reinterpret_cast<const void*>(lib->streamRead),
      reinterpret_cast<const void*>(lib->streamTell),
      reinterpret_cast<const void*>(lib->streamSeek),
      reinterpret_cast<const void*>(lib->streamClose),
      reinterpret_cast<const void*>(lib->soDummy),
      reinterpret_cast<const void*>(lib->streamReadRecord),
      reinterpret_cast<const void*>(lib->doSpecial),
      reinterpret_cast<const void*>(lib->getSectionData),
      reinterpret_cast<const void*>(lib->setSectionData),
  };
  for (const void* r : routines) EXPECT_NE(r, nullptr);
  ASSERT_NE(lib->pngId, nullptr);
  ASSERT_NE(lib->pngInit, nullptr);
  EXPECT_EQ(lib->pngId[0].fileType, VW_PNG_FILE_TYPE);
  EXPECT_STREQ(lib->pngId[0].name, "PNG");
}

TEST(FilterLibraryLoad, DefaultPathPrefersTheEnvironmentThenTheBuildTree) {
  const char* saved = std::getenv("VSPNG_FILTER");
  // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards saved
  // serves only to tell whether the variable was set at all.
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("VSPNG_FILTER", "some/where/libfilter.so", 1);
  // The variable is returned as it stands: this path does not exist, and DefaultPath must neither
  // look for it nor fall back to the build tree.
  EXPECT_EQ(FilterLibrary::DefaultPath(), "some/where/libfilter.so");
  unsetenv("VSPNG_FILTER");
  // The test program lives in the build tree, two steps from the filter.
  const std::string found = FilterLibrary::DefaultPath();
  std::error_code ec;
  // Compares the files themselves, so a different spelling of the same path passes. With the error
  // code argument a missing file gives false instead of an exception.
  EXPECT_TRUE(std::filesystem::equivalent(found, VSPNG_TEST_FILTER_PATH, ec)) << found;
  // Puts the environment back for tests that run later in this process. If the variable was unset
  // before, the unsetenv above has already restored that state.
  if (saved != nullptr) setenv("VSPNG_FILTER", savedValue.c_str(), 1);
}

// ---------------------------------------------------------------------------
// The file stream, over memory and over a file.

class FileStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  // A source bigger than the stream's read buffer, so that buffered reads,
  // direct reads and refills all occur.
  void SetUp() override {
    // 307217 bytes; the odd 17 at the end make the last refill a partial one.
    data_.resize(300 * 1024 + 17);
    // Multiplying by a large odd constant and taking middle bits gives neighbouring offsets
    // unrelated values, so data read from a wrong position does not match by accident. The product
    // is formed in 64 bits and does not overflow.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>((i * 2654435761ull) >> 13);
    if (GetParam()) {
      file_ = std::make_unique<TempFile>(data_);
      std::string error;
      stream_ = FileStream::OpenFile(file_->path(), &error);
      ASSERT_NE(stream_, nullptr) << error;
    } else {
      stream_ = FileStream::FromMemory(data_.data(), data_.size());
      ASSERT_NE(stream_, nullptr);
    }
  }
  Bytes data_;
  // Members are destroyed in reverse order of declaration: the stream goes first, then the file it
  // reads, then the bytes. Keep the stream last.
  std::unique_ptr<TempFile> file_;
  std::unique_ptr<FileStream> stream_;
};

TEST_P(FileStreamTest, ReadsSeeksAndTellsLikeTheBytes) {
  HostStream* s = stream_->stream();
  EXPECT_EQ(stream_->size(), data_.size());
  const int32_t size = static_cast<int32_t>(data_.size());
  struct Step {
    int32_t mode;  // -1: no seek
    int32_t offset;
    int32_t count;  // bytes asked for
  };
  // Each step: optional seek, then a read compared with the bytes themselves.
  const Step steps[] = {
      {-1, 0, 8},                    // from the start
      {-1, 0, 5000},                 // on, inside the buffer
      {VW_SEEK_CUR, -100, 300},      // back a little
      {VW_SEEK_SET, 70000, 200000},  // a read larger than the buffer
      {VW_SEEK_SET, 131000, 2000},   // a fresh buffer
      {VW_SEEK_SET, 0, 100000},      // fills the buffer from 0
      {-1, 0, 100000},               // the rest of the buffer, then a refill
      {VW_SEEK_CUR, 64, 1},
      {VW_SEEK_SET, 0, 1},
      {VW_SEEK_SET, size - 10, 100},   // fewer at the end
      {-1, 0, 10},                     // at the end: nothing
      {VW_SEEK_SET, size + 1000, 10},  // beyond the end: allowed, nothing to read
      {VW_SEEK_CUR, -(size + 1000), 16},
      {VW_SEEK_SET | 0x10000, 42, 4},  // only the low 16 bits of the mode count
  };
  // The test's own model of the position, which the stream must match before and after each read.
  // The first steps take it from 0 to 8, then 5008, back to 4908 and on to 5208. It is 64 bits
  // wide so that the model itself cannot overflow.
  int64_t pos = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("seek " + std::to_string(step.mode) + " " + std::to_string(step.offset) + " read " +
                 std::to_string(step.count));
    if (step.mode >= 0) {
      ASSERT_EQ(Seek(s, step.mode, step.offset), 0);
      // Masks the mode as the stream is expected to, so the step with 0x10000 added still counts
      // as a seek from the start and sets the position to 42.
      pos = (step.mode & 0xFFFF) == VW_SEEK_SET ? step.offset : pos + step.offset;
    }
    EXPECT_EQ(Tell(s), pos);
    // One byte more than asked for, all filled with 0xEE, so there is a marker to inspect even
    // when the read is complete.
    Bytes buf(static_cast<size_t>(step.count) + 1, 0xEE);
    int32_t got = -1;
    ASSERT_EQ(Read(s, buf.data(), step.count, &got), 0);
    // What is left after the position, limited by the request. At size - 10 a request for 100
    // gives 10; at size + 1000 the difference is negative and becomes 0, which must be a
    // successful empty read and not an error.
    const int64_t expected = std::max<int64_t>(0, std::min<int64_t>(step.count, size - pos));
    ASSERT_EQ(got, expected);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, data_.begin() + pos));
    // Looks at the first byte after the delivered ones, which for a short read lies inside the
    // area the caller offered.
    EXPECT_EQ(buf[static_cast<size_t>(got)], 0xEE) << "wrote past what it delivered";
    pos += got;
    EXPECT_EQ(Tell(s), pos);
  }
}

TEST_P(FileStreamTest, BadSeeksFailAndDoNotMove) {
  HostStream* s = stream_->stream();
  // Starts from 1000 so the relative cases cross a bound: -1001 would land on -1, and INT32_MAX
  // would land 1000 past the largest position.
  ASSERT_EQ(Seek(s, VW_SEEK_SET, 1000), 0);
  const struct {
    int32_t mode;
    int32_t offset;
  } bad[] = {
      {VW_SEEK_SET, -1},
      {VW_SEEK_CUR, -1001},
      {VW_SEEK_CUR, INT32_MAX},  // past the largest position
      {2, 0},                    // from the end: not offered
      {7, 10},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(Seek(s, b.mode, b.offset), -1) << b.mode << " " << b.offset;
    EXPECT_EQ(Tell(s), 1000);
  }
  EXPECT_EQ(Seek(s, VW_SEEK_SET, INT32_MAX), 0);  // the largest position itself is fine
  // A seek does not compare with the source size, so this position lies far beyond the data; the
  // read below then succeeds with 0 bytes.
  EXPECT_EQ(Tell(s), INT32_MAX);
  int32_t got = -1;
  uint8_t byte = 0;
  EXPECT_EQ(Read(s, &byte, 1, &got), 0);
  EXPECT_EQ(got, 0);
}

TEST_P(FileStreamTest, BadReadsAndCloseOfTheFileStream) {
  HostStream* s = stream_->stream();
  uint8_t buf[4] = {};
  // Preset to a value that is neither an error nor a count, so the check below proves that a
  // failed read stores 0 rather than leaving the old number.
  int32_t got = 99;
  EXPECT_EQ(Read(s, buf, -1, &got), -1);
  EXPECT_EQ(got, 0);
  // A null buffer is refused when bytes are wanted. The zero-byte request that follows succeeds,
  // and none of the three calls may move the position.
  EXPECT_EQ(Read(s, nullptr, 4, &got), -1);
  EXPECT_EQ(Read(s, buf, 0, &got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Tell(s), 0);
  // Closing the file stream itself leaves it working: the object owns it.
  EXPECT_EQ(CloseStream(s), 0);
  EXPECT_EQ(Read(s, buf, 4, &got), 0);
  EXPECT_EQ(got, 4);
  EXPECT_TRUE(std::equal(buf, buf + 4, data_.begin()));
}

TEST_P(FileStreamTest, OpenRefusesUnknownKindsAndBadParameters) {
  HostStream* s = stream_->stream();
  // A valid source, so that the refusals with params can be put down to the kind or to the null
  // result pointer rather than to a bad parameter block.
  auto other = FileStream::FromMemory(data_.data(), 16);
  const uintptr_t params[6] = {reinterpret_cast<uintptr_t>(other->stream()), 0, 1, 0, 0, 0};
  const uintptr_t nullSource[6] = {0, 0, 1, 0, 0, 0};
  // A pointer that is not null to begin with; only a routine that clears its result on failure
  // makes the later comparison with nullptr hold.
  HostStream sentinel{};
  HostStream* out = &sentinel;  // must be cleared on failure
  EXPECT_EQ(OpenKind(s, &out, 18, params), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(OpenKind(s, &out, 20, params), -1);
  EXPECT_EQ(OpenKind(s, &out, VW_STREAM_KIND_INFLATE, nullptr), -1);
  EXPECT_EQ(OpenKind(s, &out, VW_STREAM_KIND_INFLATE, nullSource), -1);
  EXPECT_EQ(OpenKind(s, nullptr, VW_STREAM_KIND_INFLATE, params), -1);
  // An object that merely has the open routine in slot 6 is not a file stream.
  HostStream foreign{};
  // Only the open slot is filled, the rest of the object is zero. The routine has to recognise its
  // own streams by something beyond that slot, and refuse before it uses state that is not there.
  foreign.ops[VW_STREAM_OPEN] = s->ops[VW_STREAM_OPEN];
  EXPECT_EQ(OpenKind(&foreign, &out, VW_STREAM_KIND_INFLATE, params), -1);
  // Refused opens leave no trace: the counter stays at 0 and there are no statistics until an
  // inflate stream has really been opened.
  EXPECT_EQ(stream_->inflateOpenCount(), 0u);
  EXPECT_EQ(stream_->lastInflateStats(), nullptr);
}

// The bool chooses the source in SetUp: false reads from memory, true from a temporary file. Every
// TEST_P above runs once for each, and the lambda puts Memory or File in the test's name.
INSTANTIATE_TEST_SUITE_P(Sources, FileStreamTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("File") : std::string("Memory");
                         });

TEST(FileStreamOpen, RefusesWhatItCannotRead) {
  std::string error;
  const std::string missing = (std::filesystem::temp_directory_path() / "vspng_no_such_file.png").string();
  EXPECT_EQ(FileStream::OpenFile(missing, &error), nullptr);
  EXPECT_NE(error.find(missing), std::string::npos) << error;

  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(FileStream::OpenFile(dir, &error), nullptr);
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  // 2 GiB exactly: one byte more than a 32-bit position reaches. Sparse.
  TempFile big({});
  // truncate extends the empty file to 2^31 bytes without writing data, so the size limit can be
  // tested without filling the disk.
  ASSERT_EQ(truncate(big.path().c_str(), off_t{1} << 31), 0);
  EXPECT_EQ(FileStream::OpenFile(big.path(), &error), nullptr);
  EXPECT_NE(error.find(big.path()), std::string::npos) << error;
  EXPECT_NE(error.find("2 GiB"), std::string::npos) << error;
  // The accepting side of the bound: at 2^31 - 1 bytes even the position at the end of the file
  // still fits a signed 32-bit number.
  ASSERT_EQ(truncate(big.path().c_str(), (off_t{1} << 31) - 1), 0);
  EXPECT_NE(FileStream::OpenFile(big.path(), &error), nullptr) << error;

  const uint8_t byte = 0;
  // The buffer is really one byte long, so the size has to be refused before any of the memory is
  // read. A null pointer with a nonzero size is refused as well, while null with size 0 is a valid
  // empty stream.
  EXPECT_EQ(FileStream::FromMemory(&byte, size_t{1} << 31), nullptr);
  EXPECT_EQ(FileStream::FromMemory(nullptr, 1), nullptr);
  auto empty = FileStream::FromMemory(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  int32_t got = -1;
  uint8_t buf[1];
  EXPECT_EQ(Read(empty->stream(), buf, 1, &got), 0);
  EXPECT_EQ(got, 0);
}

// The filter calls slot 6 on its own copy of the file stream's slots.
TEST(FileStreamOpen, InflateStreamThroughACopyOfTheSlots) {
  Bytes inflated(50000);
  // The term i / 1000 breaks up the period of 251, so distant parts differ: byte 0 is 0, byte
  // 30000 is 131 + 30 = 161. A seek that lands in the wrong place is then visible.
  for (size_t i = 0; i < inflated.size(); ++i) inflated[i] = static_cast<uint8_t>(i % 251 + i / 1000);
  const Bytes zlibData = Deflate(inflated);
  auto source = FileStream::FromMemory(zlibData.data(), zlibData.size());
  const uint8_t unused = 0;
  auto file = FileStream::FromMemory(&unused, 1);

  HostStream copy{};
  // The copy has another address but the same contents, so the open routine must find the owning
  // file stream from what the slots hold and not from the address it is called with.
  std::memcpy(&copy, file->stream(), sizeof copy);
  const uintptr_t params[6] = {reinterpret_cast<uintptr_t>(source->stream()), 0, 1, 0, 0, 0};
  HostStream* inflate = nullptr;
  ASSERT_EQ(OpenKind(&copy, &inflate, VW_STREAM_KIND_INFLATE, params), 0);
  ASSERT_NE(inflate, nullptr);
  EXPECT_EQ(file->inflateOpenCount(), 1u);
  ASSERT_NE(file->lastInflateStats(), nullptr);

  // Ten bytes more than the data, so that the full read below has to stop at the end of the
  // inflated data by itself and report 50000 instead of 50010.
  Bytes out(inflated.size() + 10);
  int32_t got = 0;
  ASSERT_EQ(Seek(inflate, VW_SEEK_SET, 30000), 0);
  ASSERT_EQ(Read(inflate, out.data(), 1000, &got), 0);
  ASSERT_EQ(got, 1000);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, inflated.begin() + 30000));
  EXPECT_EQ(Tell(inflate), 31000);
  // Going back to 0 after reading up to 31000 needs data that was already passed, so the stream
  // has to be able to deliver its beginning a second time.
  ASSERT_EQ(Seek(inflate, VW_SEEK_SET, 0), 0);
  ASSERT_EQ(Read(inflate, out.data(), static_cast<int32_t>(out.size()), &got), 0);
  ASSERT_EQ(got, static_cast<int32_t>(inflated.size()));
  EXPECT_TRUE(std::equal(inflated.begin(), inflated.end(), out.begin()));

  const uint64_t delivered = file->lastInflateStats()->bytesDelivered;
  // Counts the bytes handed to the reader: 1000 from the first read and 50000 from the second. The
  // 30000 skipped by the seek are left out, and the bytes read twice are counted twice.
  EXPECT_EQ(delivered, 1000u + inflated.size());
  CloseStream(inflate);
  // The statistics outlive the stream.
  ASSERT_NE(file->lastInflateStats(), nullptr);
  EXPECT_EQ(file->lastInflateStats()->bytesDelivered, delivered);
}

TEST(FileStreamOpen, InflateStreamOutlivesItsFileStream) {
  const Bytes zlibData = Deflate(Bytes(1000, 7));
  auto source = FileStream::FromMemory(zlibData.data(), zlibData.size());
  auto file = FileStream::FromMemory(zlibData.data(), 1);
  const uintptr_t params[6] = {reinterpret_cast<uintptr_t>(source->stream()), 0, 1, 0, 0, 0};
  HostStream* inflate = nullptr;
  ASSERT_EQ(OpenKind(file->stream(), &inflate, VW_STREAM_KIND_INFLATE, params), 0);
  // Destroys only the stream that performed the open. The compressed bytes come from source, which
  // is still alive and has to stay so until the inflate stream is closed.
  file.reset();
  uint8_t buf[10];
  int32_t got = 0;
  EXPECT_EQ(Read(inflate, buf, 10, &got), 0);
  EXPECT_EQ(got, 10);
  CloseStream(inflate);  // must not touch the file stream that is gone
}

// ---------------------------------------------------------------------------
// The session's host routines.

// Records every host routine call as text, and the lines.
class Recorder : public Receiver {
 public:
  // Each call becomes one line of text, so a test can compare order, names and arguments with a
  // single vector comparison. Lines and yield events go to their own vectors and do not appear in
  // calls.
  void BeginSection(int32_t kind, int32_t a, int32_t b) override {
    Log("BeginSection " + std::to_string(kind) + " " + std::to_string(a) + " " + std::to_string(b));
  }
  void BitmapHeader(const SoBitmapHeader& h) override {
    // Line computes its copy length from this header, so the header must arrive before the first
    // line. Until then width is 0 and an empty row would be stored.
    header = h;
    Log("BitmapHeader");
  }
  void BeginPalette() override { Log("BeginPalette"); }
  void PaletteEntry(int32_t r, int32_t g, int32_t b) override {
    Log("PaletteEntry " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b));
  }
  void EndPalette() override { Log("EndPalette"); }
  void BeginTransparency() override { Log("BeginTransparency"); }
  void TransparencyEntry(int32_t a, int32_t b, int32_t c) override {
    Log("TransparencyEntry " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }
  void EndTransparency() override { Log("EndTransparency"); }
  void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t code) override {
    const size_t bytes = static_cast<size_t>(vspng::host::DeliveredLineBytes(header));
    // The bytes are copied, because the tests look at them after the filter has moved on to other
    // rows.
    lines.emplace_back(pixels, pixels + bytes);
    // Images without alpha pass null, and alphas then stays empty. alphaCodes gets an entry for
    // each line in either case, so its indices follow those of lines.
    if (alpha != nullptr) alphas.emplace_back(alpha, alpha + header.width);
    alphaCodes.push_back(code);
  }
  void ReportError(int32_t code) override { Log("ReportError " + std::to_string(code)); }
  int32_t Yield(int32_t event) override {
    // Logged before the answer is chosen, so events also shows yields that the session settles
    // itself after receiving -1.
    events.push_back(event);
    return yield ? yield(event) : -1;
  }

  std::vector<std::string> calls;
  SoBitmapHeader header{};
  std::vector<Bytes> lines;
  std::vector<Bytes> alphas;
  std::vector<int32_t> alphaCodes;
  std::vector<int32_t> events;
  std::function<int32_t(int32_t)> yield;  // unset: let the session answer

 private:
  void Log(std::string s) { calls.push_back(std::move(s)); }
};

// The indices of PalettePng(): 3 x 7 pixels, values 0 to 3.
Bytes PaletteRows() {
  Bytes rows = Pattern(3, 7);
  // Keeps each index within the four palette entries. The first pattern bytes 5, 42 and 79 become
  // 1, 2 and 3.
  for (uint8_t& b : rows) b &= 3;
  return rows;
}

// A palette image with four entries and two alpha bytes.
const Bytes& PalettePng() {
  // Static, so the bytes live until the program ends and streams made over them need no copy kept
  // by the test.
  static const Bytes png =
      MakePng(3, 7, 3, 8, PaletteRows(),
              {{"PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}}, {"tRNS", {0x00, 0x80}}});
  return png;
}

// A grey image whose only IDAT holds deflate data that cannot be inflated.
Bytes CorruptPng() {
  // The bad IDAT goes in through `before`, because MakePng's usual path would compress proper rows
  // and produce data that inflates.
  return MakePng(4, 3, 0, 8, {}, {{"IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}, false);
}

TEST(SessionRoutines, ForwardEveryArgumentInOrder) {
  const Bytes& png = PalettePng();
  auto file = FileStream::FromMemory(png.data(), png.size());
  Recorder rec;
  Session session(DefaultFilter(), rec);
  ASSERT_TRUE(session.Begin());
  FilterFileInfo info{};
  ASSERT_EQ(session.Open(*file, &info), 0);
  EXPECT_STREQ(info.formatName, "PNG");
  ASSERT_EQ(session.Section(), 0);
  // The palette has four entries but tRNS only two bytes. Alpha 0 is delivered as -1 -1 -1; alpha
  // 0x80 and the two entries without a byte are delivered as 0 0 0. The bitmap header comes last,
  // after the palette and the transparency are complete.
  const std::vector<std::string> expected = {
      "BeginSection 4 0 0",
      "BeginPalette",
      "PaletteEntry 10 20 30",
      "PaletteEntry 40 50 60",
      "PaletteEntry 70 80 90",
      "PaletteEntry 100 110 120",
      "EndPalette",
      "BeginTransparency",
      "TransparencyEntry -1 -1 -1",
      "TransparencyEntry 0 0 0",
      "TransparencyEntry 0 0 0",
      "TransparencyEntry 0 0 0",
      "EndTransparency",
      "BitmapHeader",
  };
  EXPECT_EQ(rec.calls, expected);
  EXPECT_EQ(rec.header.width, 3u);
  EXPECT_EQ(rec.header.height, 7u);
  EXPECT_EQ(rec.header.imageType, static_cast<uint32_t>(VW_IMAGE_PALETTE));
  EXPECT_EQ(rec.header.transparencyFlags, static_cast<uint32_t>(VW_TRANS_PALETTE));

  session.Read();
  ASSERT_EQ(rec.lines.size(), 7u);
  const Bytes rows = PaletteRows();
  for (uint32_t y = 0; y < 7; ++y) {
    EXPECT_TRUE(std::equal(rec.lines[y].begin(), rec.lines[y].end(), rows.begin() + y * 3)) << "line " << y;
  }
  EXPECT_TRUE(session.sawEnd());
  EXPECT_EQ(session.linesDelivered(), 7u);
  // Zero here means the user words came back unchanged in each host call; a call with other words
  // would have been counted and dropped.
  EXPECT_EQ(session.userWordErrors(), 0u);
  EXPECT_EQ(session.errorsReported(), 0u);
}

TEST(SessionRoutines, LinesWithAlphaAndReportedErrorsArrive) {
  // Grey with alpha, 4 x 3: grey and alpha bytes interleaved in the file.
  const Bytes rows = Pattern(8, 3);
  const Bytes png = MakePng(4, 3, 4, 8, rows);
  auto file = FileStream::FromMemory(png.data(), png.size());
  Recorder rec;
  Session session(DefaultFilter(), rec);
  ASSERT_TRUE(session.Begin());
  ASSERT_EQ(session.Open(*file, nullptr), 0);
  ASSERT_EQ(session.Section(), 0);
  session.Read();
  ASSERT_EQ(rec.lines.size(), 3u);
  ASSERT_EQ(rec.alphas.size(), 3u);
  for (uint32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(rec.alphaCodes[y], VW_ALPHA_CODE_GREY);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(rec.lines[y][x], rows[y * 8 + 2 * x]);
      EXPECT_EQ(rec.alphas[y][x], rows[y * 8 + 2 * x + 1]);
    }
  }

  // Deflate data that cannot be inflated: the line fails and is reported.
  const Bytes bad = CorruptPng();
  auto badFile = FileStream::FromMemory(bad.data(), bad.size());
  Recorder badRec;
  Session badSession(DefaultFilter(), badRec);
  ASSERT_TRUE(badSession.Begin());
  ASSERT_EQ(badSession.Open(*badFile, nullptr), 0);
  ASSERT_EQ(badSession.Section(), 0);
  // One read call gives one reported error and no line. The session does not repeat the call;
  // Decode does that, as its own test of this file shows.
  badSession.Read();
  EXPECT_EQ(badSession.linesDelivered(), 0u);
  EXPECT_EQ(badSession.errorsReported(), 1u);
  EXPECT_EQ(badRec.calls.back(), "ReportError 1");
}

TEST(SessionRoutines, ReceiverExceptionsReachTheCallerNotTheFilter) {
  // Stores the line before throwing, so the row that caused the exception is still present and
  // counted.
  struct Throwing : Recorder {
    void Line(const uint8_t* pixels, const uint8_t* alpha, int32_t code) override {
      Recorder::Line(pixels, alpha, code);
      if (lines.size() == 2 && !thrown) {
        thrown = true;
        throw std::runtime_error("receiver full");
      }
    }
    bool thrown = false;
  };
  const Bytes& png = PalettePng();
  auto file = FileStream::FromMemory(png.data(), png.size());
  Throwing rec;
  Session session(DefaultFilter(), rec);
  ASSERT_TRUE(session.Begin());
  ASSERT_EQ(session.Open(*file, nullptr), 0);
  ASSERT_EQ(session.Section(), 0);
  // The exception comes out of Read, after the filter has been brought to its next yield point. If
  // the filter were left in the middle of a line, the second Read below could not continue
  // properly.
  EXPECT_THROW(session.Read(), std::runtime_error);
  EXPECT_EQ(session.linesDelivered(), 2u);  // the call ended at the next yield point
  session.Read();                           // the session goes on
  EXPECT_EQ(rec.lines.size(), 7u);
  const Bytes rows = PaletteRows();
  // The third line is bytes 6 to 8 of the rows. Finding it here shows that the line after the
  // exception was neither lost nor delivered twice.
  EXPECT_EQ(rec.lines[2], Bytes(rows.begin() + 6, rows.begin() + 9));
}

TEST(SessionRoutines, CallsWithOtherUserWordsAreIgnored) {
  const Bytes& png = PalettePng();
  auto file = FileStream::FromMemory(png.data(), png.size());
  Recorder rec;
  Session session(DefaultFilter(), rec);
  ASSERT_TRUE(session.Begin());
  ASSERT_EQ(session.Open(*file, nullptr), 0);
  // Either word wrong is enough.
  session.library().setUser(reinterpret_cast<uintptr_t>(&session), 1234, session.proc());
  // The section start still returns 0: the host routines drop a call with wrong words and count
  // it, and the filter is not told.
  EXPECT_EQ(session.Section(), 0);
  EXPECT_TRUE(rec.calls.empty());
  const uint32_t afterSection = session.userWordErrors();
  // The 14 are the calls listed in ForwardEveryArgumentInOrder. The bound is a minimum, so further
  // calls with the wrong words, such as yields, do not break it.
  EXPECT_GE(afterSection, 14u);  // every routine of the section start
  // This time the first word names the receiver instead of the session. The session must compare
  // it and not use it as a pointer, since no Session lies at that address.
  session.library().setUser(reinterpret_cast<uintptr_t>(&rec), 0x5653504e, session.proc());
  session.Read();
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_GT(session.userWordErrors(), afterSection);
  EXPECT_EQ(session.linesDelivered(), 0u);
}

// How many lines each read call delivers, and whether it saw the end.
struct CallPattern {
  std::vector<uint64_t> lines;
  std::vector<bool> ends;
};

CallPattern ReadCalls(SessionOptions options, int calls, Recorder* rec) {
  const Bytes& png = PalettePng();  // 7 lines
  auto file = FileStream::FromMemory(png.data(), png.size());
  Session session(DefaultFilter(), *rec, std::move(options));
  CallPattern p;
  EXPECT_TRUE(session.Begin());
  EXPECT_EQ(session.Open(*file, nullptr), 0);
  EXPECT_EQ(session.Section(), 0);
  for (int i = 0; i < calls; ++i) {
    // linesDelivered is a running total, so the difference across the call is what this one call
    // delivered. sawEnd is sampled after the call, which shows in which one the end was first
    // reported.
    const uint64_t before = session.linesDelivered();
    session.Read();
    p.lines.push_back(session.linesDelivered() - before);
    p.ends.push_back(session.sawEnd());
  }
  return p;
}

TEST(SessionYield, LinesPerCallDecidesWhereEachCallEnds) {
  // With 3 lines a call, 7 lines come as 3, 3 and 1, and the third call goes on to the end. With
  // 7, the call stops at the seventh line before the end is reported, so another call with no line
  // is needed to see it. Zero means no line limit, and 9 is never reached.
  const struct {
    uint32_t linesPerCall;
    std::vector<uint64_t> lines;
    std::vector<bool> ends;
  } cases[] = {
      {0, {7, 0, 0}, {true, true, true}},
      {1, {1, 1, 1, 1, 1, 1, 1, 0}, {false, false, false, false, false, false, false, true}},
      {3, {3, 3, 1, 0}, {false, false, true, true}},
      {7, {7, 0}, {false, true}},
      {9, {7, 0}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("linesPerCall " + std::to_string(c.linesPerCall));
    SessionOptions options;
    options.linesPerCall = c.linesPerCall;
    Recorder rec;
    const CallPattern p = ReadCalls(options, static_cast<int>(c.lines.size()), &rec);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.ends, c.ends);
  }
}

TEST(SessionYield, ReceiverAnswersWinAndWithoutTheRoutineEachCallGivesOneLine) {
  // The receiver lets three end reports pass before it ends the call.
  Recorder rec;
  int endsSeen = 0;
  // An answer of 0 lets the filter go on and any other ends the call. Three end reports are
  // answered with 0 and the fourth with 5, so a single call makes seven line events and four end
  // events.
  rec.yield = [&](int32_t event) -> int32_t {
    if (event == VW_EVENT_LINE) return 0;
    return ++endsSeen > 3 ? 5 : 0;
  };
  SessionOptions options;
  options.linesPerCall = 1;  // overruled by the receiver
  const CallPattern p = ReadCalls(options, 1, &rec);
  EXPECT_EQ(p.lines, std::vector<uint64_t>{7});
  EXPECT_EQ(endsSeen, 4);
  EXPECT_EQ(rec.events, std::vector<int32_t>({8, 8, 8, 8, 8, 8, 8, 2, 2, 2, 2}));

  // No routine 5: the filter's stand-in ends every call after one line, and
  // the session never hears of the end.
  Recorder plain;
  SessionOptions noYield;
  noYield.installYield = false;
  // Eight calls for seven lines: the eighth delivers nothing, and sawEnd stays false because no
  // yield reaches the session that could tell it about the end.
  const CallPattern q = ReadCalls(noYield, 8, &plain);
  EXPECT_EQ(q.lines, std::vector<uint64_t>({1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(q.ends, std::vector<bool>(8, false));
  EXPECT_TRUE(plain.events.empty());
}

TEST(SessionTrace, ShowsEntriesAndRoutinesWithTheirArguments) {
  const Bytes& png = PalettePng();
  auto file = FileStream::FromMemory(png.data(), png.size());
  std::vector<TraceEvent> trace;
  SessionOptions options;
  // The lambda writes to trace by reference, and the session's destructor still reports events.
  // trace is therefore declared outside the block that holds the session.
  options.trace = [&](const TraceEvent& e) { trace.push_back(e); };
  options.installYield = false;
  Recorder rec;
  {
    Session session(DefaultFilter(), rec, options);
    ASSERT_TRUE(session.Begin());
    ASSERT_EQ(session.Open(*file, nullptr), 0);
    ASSERT_EQ(session.Section(), 0);
    session.Read();
  }  // the destructor closes and frees
  std::vector<std::string> names;
  for (const TraceEvent& e : trace) names.push_back(e.name);
  // An entry point is traced after it returns, so the host routines it called stand before it:
  // SoBeginSection up to SoDeliverBitmapHeader precede VwStreamSection, and SoDeliverLine precedes
  // VwStreamRead. Only one line appears, since without the yield routine the single read call ends
  // after it.
  std::vector<std::string> expected = {"VwAllocProc", "VwLocalUp"};
  for (int i = 0; i < 11; ++i) expected.push_back("VwSetSoRtn");  // no routine 5
  expected.insert(expected.end(), {"VwSetUser",
                                   "VwStreamOpen",
                                   "SoBeginSection",
                                   "SoBeginPalette",
                                   "SoDeliverPaletteEntry",
                                   "SoDeliverPaletteEntry",
                                   "SoDeliverPaletteEntry",
                                   "SoDeliverPaletteEntry",
                                   "SoEndPalette",
                                   "SoBeginTransparency",
                                   "SoDeliverTransparencyEntry",
                                   "SoDeliverTransparencyEntry",
                                   "SoDeliverTransparencyEntry",
                                   "SoDeliverTransparencyEntry",
                                   "SoEndTransparency",
                                   "SoDeliverBitmapHeader",
                                   "VwStreamSection",
                                   "SoDeliverLine",
                                   "VwStreamRead",
                                   "VwStreamClose",
                                   "VwFreeProc"});
  ASSERT_EQ(names, expected);
  std::vector<int64_t> installed;
  for (const TraceEvent& e : trace) {
    if (e.name == "VwSetSoRtn") installed.push_back(e.args.at(0));
  }
  // The first argument of VwSetSoRtn is the number of the routine being installed. Number 5, the
  // yield routine, has to be absent.
  EXPECT_EQ(installed, std::vector<int64_t>({18, 20, 26, 27, 28, 29, 30, 109, 110, 111, 112}));
  const TraceEvent& alloc = trace[0];
  EXPECT_FALSE(alloc.hostRoutine);
  EXPECT_EQ(alloc.number, VW_RTN_ALLOC_PROC);
  EXPECT_NE(alloc.result, 0);
  // Finds the earliest event of a name. If there is none it returns the first event, which keeps
  // the reference valid and lets the comparison that follows fail. The trace cannot be empty here,
  // because its names have already been compared.
  auto first = [&](const char* name) -> const TraceEvent& {
    for (const TraceEvent& e : trace) {
      if (e.name == name) return e;
    }
    return trace.front();
  };
  const TraceEvent& begin = first("SoBeginSection");
  EXPECT_TRUE(begin.hostRoutine);
  EXPECT_EQ(begin.number, SO_BEGIN_SECTION);
  EXPECT_EQ(begin.args, std::vector<int64_t>({4, 0, 0}));
  EXPECT_EQ(first("SoDeliverPaletteEntry").args, std::vector<int64_t>({10, 20, 30}));
  EXPECT_EQ(first("SoDeliverTransparencyEntry").args, std::vector<int64_t>({-1, -1, -1}));
  EXPECT_NE(first("SoDeliverBitmapHeader").detail.find("3x7"), std::string::npos)
      << first("SoDeliverBitmapHeader").detail;
  const TraceEvent& line = first("SoDeliverLine");
  EXPECT_EQ(line.number, SO_DELIVER_LINE);
  ASSERT_EQ(line.args.size(), 1u);
  char hex[16];
  // The detail of a line event shows its pixel bytes in hex. This image has three bytes a line, so
  // the text takes 8 characters and fits the buffer with its terminator.
  std::snprintf(hex, sizeof hex, "%02x %02x %02x", rec.lines[0][0], rec.lines[0][1], rec.lines[0][2]);
  EXPECT_EQ(line.detail, hex);
  EXPECT_EQ(first("VwStreamOpen").result, 0);
  EXPECT_FALSE(first("VwStreamSection").hostRoutine);
  EXPECT_EQ(first("VwStreamSection").number, VW_RTN_STREAM_SECTION);
}

// ---------------------------------------------------------------------------
// Whole-file decode.

// Samples per pixel of a PNG colour type.
int Channels(uint8_t colourType) { return static_cast<int>(vspng::test::PngChannels(colourType)); }

// What the host received is what the tests' libpng reference says it must.
void ExpectMatchesLibpng(const Bytes& png, const DecodeResult& r) {
  // The expected picture is decoded from the same bytes by libpng, so new cases need no
  // hand-written pixels.
  EXPECT_TRUE(vspng::test::MatchesReference(r, vspng::test::ReferenceDecode(png)));
}

TEST(Decode, HandMadeFilesMatchLibpng) {
  const struct {
    const char* name;
    uint32_t width, height;
    uint8_t colourType;
    int32_t alphaCode;
  } cases[] = {
      {"rgb", 5, 4, 2, 0},
      {"grey", 9, 3, 0, 0},
      {"grey with alpha", 3, 5, 4, VW_ALPHA_CODE_GREY},
      {"rgb with alpha", 6, 2, 6, VW_ALPHA_CODE_RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png =
        MakePng(c.width, c.height, c.colourType, 8, Pattern(c.width * Channels(c.colourType), c.height));
    auto file = FileStream::FromMemory(png.data(), png.size());
    const DecodeResult r = Decode(DefaultFilter(), *file);
    EXPECT_EQ(r.openStatus, 0);
    EXPECT_TRUE(r.sectionStarted);
    EXPECT_EQ(r.sectionStatus, 0);
    EXPECT_TRUE(r.headerDelivered);
    EXPECT_TRUE(r.inflateOpened);
    EXPECT_FALSE(r.endedEarly);
    EXPECT_EQ(r.errorsReported, 0u);
    // Lines expected comes from the header. Together with endedEarly being false it means that the
    // decode ended because the picture was complete.
    EXPECT_EQ(r.linesExpected, c.height);
    EXPECT_EQ(r.alphaCode, c.alphaCode);
    EXPECT_EQ(r.readCalls, 1u);  // all lines and the end in one call
    // A lower bound that holds for any layout: each row takes at least its filter byte and one
    // byte of data from the inflate stream.
    EXPECT_GE(r.inflateStats.bytesDelivered, uint64_t{c.height} * 2);
    ExpectMatchesLibpng(png, r);
  }
}

TEST(Decode, PngSuiteFileFromDiskMatchesLibpng) {
  Bytes png;
  const std::string path = vspng::test::PngSuiteDir() + "/basn2c08.png";
  std::string error;
  // The bytes are read separately because the libpng reference needs them in memory, while the
  // decode below goes through the file itself. A missing suite skips the test instead of failing
  // it.
  if (!vspng::test::ReadFileBytes(path, &png, &error))
    GTEST_SKIP() << "no PngSuite at " << vspng::test::PngSuiteDir();
  auto file = FileStream::OpenFile(path, &error);
  ASSERT_NE(file, nullptr) << error;
  DecodeOptions options;
  options.session.linesPerCall = 5;
  const DecodeResult r = Decode(DefaultFilter(), *file, options);
  // The suite image has 32 lines, so the division gives six full calls and the added one covers
  // the remaining two.
  EXPECT_EQ(r.readCalls, 32u / 5 + 1);  // six calls of 5 lines, then 2 lines and the end
  EXPECT_EQ(r.info.fileKind, 4u);
  ExpectMatchesLibpng(png, r);
  // The statistics were taken before the filter closed the stream.
  ASSERT_NE(file->lastInflateStats(), nullptr);
  EXPECT_EQ(file->lastInflateStats()->bytesDelivered, r.inflateStats.bytesDelivered);
  EXPECT_GT(r.inflateStats.bytesDelivered, 0u);
}

TEST(Decode, LimitsStopBeforeReading) {
  const Bytes png = MakePng(40, 30, 2, 8, Pattern(120, 30));
  // The image is 40 by 30 RGB: 1200 pixels and 120 bytes a line. The first four cases set one
  // limit just below the real value and leave the others far above it, so the message must name
  // that one. The last case sets all four to the exact values and must pass, since the limits are
  // inclusive.
  const struct {
    const char* name;
    vspng::host::Limits limits;
    const char* words;
  } cases[] = {
      {"width", {39, 1u << 24, 1ull << 30, 1ull << 20}, "wide"},
      {"height", {1u << 24, 29, 1ull << 30, 1ull << 20}, "high"},
      {"pixels", {1u << 24, 1u << 24, 1199, 1ull << 20}, "pixels"},
      {"line bytes", {1u << 24, 1u << 24, 1ull << 30, 119}, "bytes"},
      {"all at the limit", {40, 30, 1200, 120}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = FileStream::FromMemory(png.data(), png.size());
    DecodeOptions options;
    options.session.limits = c.limits;
    const DecodeResult r = Decode(DefaultFilter(), *file, options);
    // Refused before the section start sets up anything for the image.
    EXPECT_EQ(r.headerDelivered, c.words == nullptr);
    if (c.words == nullptr) {
      EXPECT_FALSE(r.limitExceeded) << r.limitMessage;
      EXPECT_EQ(r.linesReceived, 30u);
      continue;
    }
    EXPECT_TRUE(r.limitExceeded);
    EXPECT_NE(r.limitMessage.find(c.words), std::string::npos) << r.limitMessage;
    EXPECT_EQ(r.readCalls, 0u);
    EXPECT_EQ(r.linesReceived, 0u);
    EXPECT_TRUE(r.pixels.empty());
  }
}

TEST(Decode, FilesThatEndEarlyOrFailToOpen) {
  // IHDR then IEND: a header, no image data, one read call that reports the end.
  {
    const Bytes png = MakePng(4, 4, 0, 8, {}, {}, false);
    auto file = FileStream::FromMemory(png.data(), png.size());
    const DecodeResult r = Decode(DefaultFilter(), *file);
    EXPECT_EQ(r.sectionStatus, 0);
    EXPECT_TRUE(r.headerDelivered);
    EXPECT_FALSE(r.inflateOpened);
    EXPECT_EQ(r.readCalls, 1u);
    EXPECT_EQ(r.linesReceived, 0u);
    // No line of the four arrived. The filter reported its end in the ordinary way, yet the decode
    // counts as ended early because lines are missing.
    EXPECT_TRUE(r.endedEarly);
  }
  // Image data cut short: the lines that are there, then the end.
  {
    Bytes png = MakePng(64, 64, 2, 8, Pattern(192, 64));
    const size_t idat = 8 + 25;  // signature, IHDR chunk
    // Reads the chunk length, a big-endian number in the first four bytes of the IDAT header at
    // offset 33.
    const uint32_t idatLength = uint32_t{png[idat]} << 24 | uint32_t{png[idat + 1]} << 16 |
                                uint32_t{png[idat + 2]} << 8 | png[idat + 3];
    // Keeps the 8 bytes of length and type and half of the compressed data. The checksum and IEND
    // are cut off too, so the file simply stops inside the chunk.
    png.resize(idat + 8 + idatLength / 2);
    auto file = FileStream::FromMemory(png.data(), png.size());
    const DecodeResult r = Decode(DefaultFilter(), *file);
    EXPECT_TRUE(r.endedEarly);
    EXPECT_GT(r.linesReceived, 0u);
    EXPECT_LT(r.linesReceived, 64u);
    // The first call may deliver lines; after that, two calls without a new line are enough for
    // Decode to give up.
    EXPECT_LE(r.readCalls, 3u);
  }
  // A read that fails every time: two calls without progress, then give up.
  {
    const Bytes bad = CorruptPng();
    auto file = FileStream::FromMemory(bad.data(), bad.size());
    const DecodeResult r = Decode(DefaultFilter(), *file);
    EXPECT_EQ(r.readCalls, 2u);
    // Each of the two calls reports its own error, so the error count follows the number of
    // attempts and not the number of bad chunks.
    EXPECT_EQ(r.errorsReported, 2u);
    EXPECT_TRUE(r.endedEarly);
  }
  // maxReadCalls bounds the reading.
  {
    const Bytes png = MakePng(5, 4, 2, 8, Pattern(15, 4));
    auto file = FileStream::FromMemory(png.data(), png.size());
    DecodeOptions options;
    options.session.linesPerCall = 1;
    options.maxReadCalls = 2;
    const DecodeResult r = Decode(DefaultFilter(), *file, options);
    EXPECT_EQ(r.readCalls, 2u);
    EXPECT_EQ(r.linesReceived, 2u);
    // Only the two lines that arrived are kept, at 15 bytes each. The buffer is not padded to the
    // height in the header.
    EXPECT_EQ(r.pixels.size(), 2u * 15);
    EXPECT_TRUE(r.endedEarly);
  }
  // Opens that fail: no section, words for the status.
  const struct {
    Bytes png;
    int32_t status;
    const char* words;
  } opens[] = {
      {MakePng(4, 4, 1, 8, {}, {}, false), VW_ERR_TYPE, "colour type"},
      {Bytes(10, 0), VW_ERR_HEADER, "13-byte IHDR"},
  };
  // The first file has a well-formed header with colour type 1, which PNG does not define. The
  // second is ten zero bytes, too short to hold a header. In both cases the decode must stop after
  // the open, without a section start or a read call.
  for (const auto& o : opens) {
    auto file = FileStream::FromMemory(o.png.data(), o.png.size());
    const DecodeResult r = Decode(DefaultFilter(), *file);
    EXPECT_EQ(r.openStatus, o.status);
    EXPECT_FALSE(r.sectionStarted);
    EXPECT_FALSE(r.headerDelivered);
    EXPECT_EQ(r.readCalls, 0u);
    const std::string words = vspng::host::DescribeOpenStatus(r.openStatus);
    EXPECT_NE(words.find(o.words), std::string::npos) << words;
    EXPECT_NE(words.find("(status " + std::to_string(o.status) + ")"), std::string::npos) << words;
  }
}

TEST(Decode, ReadCallsFollowTheYieldAnswers) {
  // For 7 lines, one line per call takes 8 calls, because the end comes in a call of its own.
  // Without the yield routine the number is also 8, although the end is not reported: the decode
  // stops when a call brings no line.
  const struct {
    uint32_t linesPerCall;
    bool installYield;
    uint64_t readCalls;
  } cases[] = {
      {0, true, 1},  // every line and the end
      {3, true, 3},  // 3, 3, then 1 and the end
      {1, true, 8},
      {0, false, 8},  // the stand-in ends each call after a line; the end is seen as no line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.linesPerCall) + (c.installYield ? " with" : " without") + " SoYieldPoint");
    const Bytes& png = PalettePng();  // 7 lines
    auto file = FileStream::FromMemory(png.data(), png.size());
    DecodeOptions options;
    options.session.linesPerCall = c.linesPerCall;
    options.session.installYield = c.installYield;
    const DecodeResult r = Decode(DefaultFilter(), *file, options);
    EXPECT_EQ(r.readCalls, c.readCalls);
    EXPECT_EQ(r.linesReceived, 7u);
    // This also holds without the yield routine, where no end event arrives, so a complete line
    // count is enough for the decode to count as whole.
    EXPECT_FALSE(r.endedEarly);
    EXPECT_EQ(r.pixels, PaletteRows());
  }
}

TEST(Decode, PalettesAndTransparencyAreCollected) {
  const Bytes& png = PalettePng();
  auto file = FileStream::FromMemory(png.data(), png.size());
  DecodeOptions options;
  // Switches off the gathering of pixels only. Palettes and transparency are still collected and
  // the lines are still counted.
  options.keepPixels = false;
  const DecodeResult r = Decode(DefaultFilter(), *file, options);
  ASSERT_EQ(r.palettes.size(), 1u);
  EXPECT_EQ(r.palettes[0].rgb, Bytes({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}));
  ASSERT_EQ(r.transparencies.size(), 1u);
  // An entry is marked transparent only at alpha 0, as the first one is. The second has alpha 0x80
  // and counts as not transparent, so partial alpha is not kept in this list.
  EXPECT_EQ(r.transparencies[0].transparent, std::vector<bool>({true, false, false, false}));
  EXPECT_EQ(r.linesReceived, 7u);
  EXPECT_TRUE(r.pixels.empty());
}

// A sink that keeps what it was handed, and when.
class RecordingSink : public vspng::host::RowSink {
 public:
  bool Begin(const DecodeResult& r) override {
    // Begin notes the state of the result at the moment it is called, so tests can show that it
    // comes before the first line and after the palette is complete.
    begins += 1;
    linesAtBegin = r.linesReceived;
    header = r.header;
    lineBytes = r.lineBytes;
    paletteEntriesAtBegin = r.palettes.empty() ? 0 : r.palettes.back().rgb.size() / 3;
    return true;
  }
  bool Line(const DecodeResult& r, uint64_t index, const uint8_t* pixels, const uint8_t* alpha) override {
    indices.push_back(index);
    readCallsBefore.push_back(r.readCalls);
    pixelRows.insert(pixelRows.end(), pixels, pixels + r.lineBytes);
    if (alpha != nullptr) alphaRows.insert(alphaRows.end(), alpha, alpha + r.header.width);
    // Returning false asks for the end. The line is stored before the comparison, so with
    // stopAfter = 3 the third line is kept and is the last one wanted.
    return stopAfter == 0 || indices.size() < stopAfter;
  }
  int begins = 0;
  uint64_t linesAtBegin = 0, lineBytes = 0, paletteEntriesAtBegin = 0;
  SoBitmapHeader header{};
  std::vector<uint64_t> indices, readCallsBefore;
  Bytes pixelRows, alphaRows;
  size_t stopAfter = 0;  // 0: take every line
};

// Each line reaches the sink during the read call that delivers it, with the
// bytes libpng decodes, and nothing is gathered.
TEST(Decode, SinkReceivesEachLineAsItArrives) {
  const uint32_t width = 6, height = 9;
  const Bytes png = MakePng(width, height, 6, 8, Pattern(width * 4, height));
  const vspng::test::ExpectedImage ref = vspng::test::ReferenceDecode(png);
  ASSERT_TRUE(ref.ok) << ref.error;
  auto file = FileStream::FromMemory(png.data(), png.size());
  RecordingSink sink;
  DecodeOptions options;
  // One line per call ties the two counters together: readCalls is still y while line y is being
  // delivered. Lines gathered first and handed over later would show a higher number.
  options.session.linesPerCall = 1;
  options.keepPixels = false;
  options.sink = &sink;
  const DecodeResult r = Decode(DefaultFilter(), *file, options);
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.linesAtBegin, 0u);
  EXPECT_EQ(sink.header.width, width);
  EXPECT_EQ(sink.lineBytes, width * 3u);
  ASSERT_EQ(sink.indices.size(), height);
  for (uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(sink.indices[y], y);
    EXPECT_EQ(sink.readCallsBefore[y], y) << "line " << y << " came after its read call";
    for (uint32_t x = 0; x < width; ++x) {
      // The reference keeps four bytes a pixel, while the sink gets three colour bytes and a
      // separate alpha byte. For y = 1 and x = 2 the colours start at (6 + 2) * 3 = 24 in
      // pixelRows, and the alpha is byte 8 of alphaRows.
      const uint8_t* px = &ref.rawRows[y * ref.rawRowBytes + x * 4];
      for (int c = 0; c < 3; ++c) ASSERT_EQ(sink.pixelRows[(y * width + x) * 3 + c], px[c]) << y << "," << x;
      ASSERT_EQ(sink.alphaRows[y * width + x], px[3]) << y << "," << x;
    }
  }
  EXPECT_EQ(r.linesReceived, height);
  EXPECT_FALSE(r.endedEarly);
  EXPECT_FALSE(r.stoppedBySink);
  EXPECT_TRUE(r.pixels.empty());
  EXPECT_TRUE(r.alpha.empty());
}

// A sink that wants no more ends the read call and the decode; gathering
// and the sink see the same lines.
TEST(Decode, SinkThatStopsEndsTheDecode) {
  auto file = FileStream::FromMemory(PalettePng().data(), PalettePng().size());
  RecordingSink sink;
  sink.stopAfter = 3;
  DecodeOptions options;
  options.sink = &sink;
  const DecodeResult r = Decode(DefaultFilter(), *file, options);
  // The palette has been delivered in full by the time Begin is called, so a sink can write it out
  // ahead of the rows.
  EXPECT_EQ(sink.paletteEntriesAtBegin, 4u);
  EXPECT_EQ(sink.indices, (std::vector<uint64_t>{0, 1, 2}));
  // No line limit is set, so it is the sink's refusal that ends this call after three of the seven
  // lines.
  EXPECT_EQ(r.readCalls, 1u);
  EXPECT_EQ(r.linesReceived, 3u);
  EXPECT_TRUE(r.stoppedBySink);
  EXPECT_TRUE(r.endedEarly);
  // keepPixels is left at its default here, and the refused third line is in the gathered pixels
  // too, so both copies stay equal.
  EXPECT_EQ(r.pixels, sink.pixelRows);
  const Bytes rows = PaletteRows();
  EXPECT_EQ(r.pixels, Bytes(rows.begin(), rows.begin() + 3 * 3));
}

// A file over a limit never reaches the sink.
TEST(Decode, SinkIsNotBegunOverALimit) {
  const Bytes png = MakePng(40, 30, 2, 8, Pattern(120, 30));
  auto file = FileStream::FromMemory(png.data(), png.size());
  RecordingSink sink;
  DecodeOptions options;
  options.session.limits.maxHeight = 29;
  options.sink = &sink;
  const DecodeResult r = Decode(DefaultFilter(), *file, options);
  EXPECT_TRUE(r.limitExceeded);
  // The kind of the limit is available as a value besides the message, so a caller need not search
  // the text to learn which one was exceeded.
  EXPECT_EQ(r.limitBroken, vspng::host::LimitKind::kHeight);
  EXPECT_NE(r.limitMessage.find("30 lines high"), std::string::npos) << r.limitMessage;
  EXPECT_NE(r.limitMessage.find("limit of 29"), std::string::npos) << r.limitMessage;
  // A sink that opens its output in Begin therefore leaves nothing behind for a file that is
  // refused.
  EXPECT_EQ(sink.begins, 0);
  EXPECT_TRUE(sink.indices.empty());
}

TEST(DecodeHelpers, DeliveredLineBytesRoundsUpWithoutOverflow) {
  // The rule is (width * bits + 7) / 8 in 64 bits. Nine 1-bit pixels need 2 bytes, and three 4-bit
  // pixels are 12 bits, also 2. In the last case the product is 2^64 - 2^33 + 1, so adding 7 still
  // fits; in 32 bits both large cases would wrap.
  const struct {
    uint32_t width, bits;
    uint64_t bytes;
  } cases[] = {
      {1, 1, 1},
      {8, 1, 1},
      {9, 1, 2},
      {3, 4, 2},
      {5, 8, 5},
      {5, 24, 15},
      {0, 24, 0},
      {0xFFFFFFFFu, 24, 0xFFFFFFFFull * 3},
      {0xFFFFFFFFu, 0xFFFFFFFFu, (0xFFFFFFFFull * 0xFFFFFFFFull + 7) / 8},
  };
  for (const auto& c : cases) {
    SoBitmapHeader h{};
    h.width = c.width;
    h.bitsPerPixel = c.bits;
    EXPECT_EQ(vspng::host::DeliveredLineBytes(h), c.bytes) << c.width << " x " << c.bits;
  }
}

}  // namespace
