// fuzz_chunkstream - the filter's IDAT chunk stream (ChunkRead, ChunkSeek,
// ChunkTell, ChunkClose) against a model of the joined payloads.
//
// The input is a PNG file. The chunk stream is set up over the host layer's
// file stream of it the way the section start does when its chunk walk stops
// at the first IDAT chunk; the model is the bytes of the consecutive IDAT
// payloads as this target finds them by walking the chunks itself. The first
// eight bytes (the signature, never read by the filter) seed a random
// sequence of reads, seeks, tells and closes.
//
// While the position is known, every read must deliver exactly the model's
// bytes from there (as many as asked, or all that are left), tell must
// report the position, and a seek to any position from 0 to the end of the
// joined data must succeed and land there. A seek to before position 0 fails
// and moves nothing. After a failure the position is unknown until the next
// absolute seek (which rebuilds the stream from the first IDAT chunk); reads
// then only have to stay inside the buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "vs_png_internal.h"
#include "vspng_host.h"

using namespace vspng::host;
using vspng::fuzz::Rng;

namespace {

constexpr int64_t kInt32Max = 0x7FFFFFFF;
constexpr uint32_t kIdat = 0x49444154u;
constexpr uint32_t kIend = 0x49454E44u;

struct Model {
  size_t firstHeader = 0;    // file position of the first IDAT chunk's header
  uint32_t firstLength = 0;  // its length
  std::vector<uint8_t> joined;
};

// Walks the chunks from byte 8 as the section start does; false when the walk
// does not stop at an IDAT chunk. Its length may be anything: the payload is
// what the file holds of it, up to position 2^31 - 1.
bool FindFirstIdat(const uint8_t* data, size_t size, Model* m) {
  size_t pos = 8;
  for (;;) {
    if (pos > size || size - pos < 8) return false;
    uint32_t length = vspng::fuzz::Be32(data + pos);
    uint32_t type = vspng::fuzz::Be32(data + pos + 4);
    if (type == kIdat) {
      m->firstHeader = pos;
      m->firstLength = length;
      return true;
    }
    if (type == kIend) return false;
    if (length >= 0x7FFFFFFCu) return false;
    pos += 8 + static_cast<size_t>(length) + 4;
  }
}

// The joined payloads of the IDAT chunks from the first one on.
void BuildJoined(const uint8_t* data, size_t size, Model* m) {
  size_t header = m->firstHeader;
  uint32_t length = m->firstLength;
  for (;;) {
    size_t start = header + 8;
    // A payload ends where its length says, at position 2^31 - 1, or where
    // the file ends, whichever comes first.
    size_t reach = static_cast<size_t>(std::max<int64_t>(0, kInt32Max - static_cast<int64_t>(start)));
    size_t payload = std::min<size_t>(length, reach);
    size_t avail = start >= size ? 0 : std::min<size_t>(payload, size - start);
    m->joined.insert(m->joined.end(), data + start, data + start + avail);
    if (avail < payload) return;  // the file ends inside the payload
    header = start + payload + 4;
    if (header > size || size - header < 8) return;
    length = vspng::fuzz::Be32(data + header);
    if (vspng::fuzz::Be32(data + header + 4) != kIdat) return;
  }
}

class Driver {
 public:
  Driver(const Model& m, HostStream* cs, Rng& rng) : m_(m), cs_(cs), rng_(rng) {}

  void Step() {
    switch (rng_.Below(16)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: Read(); break;
      case 6:
      case 7: SeekAbsolute(); break;
      case 8:
      case 9:
      case 10: SeekRelative(); break;
      case 11:
      case 12: Tell(); break;
      case 13: OtherMode(); break;
      case 14: Close(); break;
      case 15: ReadAcross(); break;
    }
  }

 private:
  int64_t Size() const { return static_cast<int64_t>(m_.joined.size()); }

  int32_t PickCount() {
    int64_t left = known_ ? Size() - pos_ : 4096;
    switch (rng_.Below(10)) {
      case 0: return -static_cast<int32_t>(rng_.Below(3));
      case 1: return kInt32Max;  // must still stop at the end
      case 2: return static_cast<int32_t>(1 + rng_.Below(8));
      case 3: return static_cast<int32_t>(std::max<int64_t>(0, left));
      case 4: return static_cast<int32_t>(std::max<int64_t>(0, left) + 1 + rng_.Below(16));
      default: return static_cast<int32_t>(1 + rng_.Below(std::max<int64_t>(1, left + 8)));
    }
  }

  void Read() { DoRead(PickCount()); }

  // A read that ends just before, at or after the end of the current payload.
  void ReadAcross() { DoRead(static_cast<int32_t>(rng_.Below(3) + (Size() > 0 ? rng_.Below(64) : 0))); }

  void DoRead(int32_t count) {
    // While the position is known a correct stream writes at most what is
    // left of the joined data, so the buffer is that large and no larger.
    int64_t room = known_ ? std::max<int64_t>(0, Size() - pos_) : std::min<int64_t>(count, 1 << 20);
    if (!known_ && count > (1 << 20)) count = 1 << 20;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(room, 0)) + 1);
    uint8_t* dst = buffer.data();
    int32_t got = -12345;
    int32_t r = ChunkRead(cs_, dst, count, &got);
    if (count <= 0) {
      FUZZ_CHECK(r == 0 && got == 0, r, got);
      if (known_) ExpectTell();
      return;
    }
    FUZZ_CHECK(got >= 0 && got <= count, got, count);
    if (!known_) return;
    int64_t expect = std::min<int64_t>(count, Size() - pos_);
    FUZZ_CHECK(got == expect, got, expect);
    if (got > 0)
      FUZZ_CHECK(std::memcmp(dst, m_.joined.data() + pos_, static_cast<size_t>(got)) == 0, pos_, got);
    pos_ += got;
    if (r != 0 || got < count) {
      known_ = false;  // the end was met: in step or not, as the stream chooses
    } else {
      ExpectTell();
    }
  }

  void ExpectTell() {
    int32_t where = -1;
    FUZZ_CHECK(ChunkTell(cs_, &where) == 0);
    FUZZ_CHECK(where == pos_, where, pos_);
  }

  void Tell() {
    if (known_) {
      ExpectTell();
    } else {
      int32_t where = 0;
      ChunkTell(cs_, &where);
    }
  }

  int32_t PickTarget() {
    switch (rng_.Below(8)) {
      case 0: return -static_cast<int32_t>(1 + rng_.Below(4));
      case 1: return static_cast<int32_t>(Size());
      case 2: return static_cast<int32_t>(Size() + 1 + rng_.Below(4));
      case 3: return rng_.AnyInt32();
      default: return static_cast<int32_t>(rng_.Below(static_cast<uint64_t>(Size()) + 1));
    }
  }

  void Land(int32_t r, int64_t target) {
    if (target < 0) {
      FUZZ_CHECK(r != 0, r, target);
      if (known_) ExpectTell();  // a seek to before 0 moves nothing
    } else if (target <= Size()) {
      FUZZ_CHECK(r == 0, r, target);
      known_ = true;
      pos_ = target;
      ExpectTell();
    } else {
      known_ = false;  // past the end: refused, or a position with nothing to read
    }
  }

  void SeekAbsolute() {
    int32_t target = PickTarget();
    int32_t mode = rng_.Percent(90) ? 0 : 0x10000;  // only the low 16 bits count
    int32_t r = ChunkSeek(cs_, mode, target);
    bool wasKnown = known_;
    known_ = true;  // an absolute seek rebuilds every field
    if (target < 0 && !wasKnown) {
      FUZZ_CHECK(r != 0, r, target);
      known_ = false;
      return;
    }
    Land(r, target);
  }

  void SeekRelative() {
    if (!known_) {
      // Out of step: anything may come back, nothing may break.
      ChunkSeek(cs_, 1, rng_.Percent(90) ? static_cast<int32_t>(rng_.Below(64)) - 32 : rng_.AnyInt32());
      return;
    }
    int32_t offset;
    if (rng_.Percent(5)) {
      offset = rng_.AnyInt32();
    } else {
      int32_t target = PickTarget();
      int64_t off = static_cast<int64_t>(target) - pos_;
      if (off > kInt32Max || off < -kInt32Max - 1) return;
      offset = static_cast<int32_t>(off);
    }
    int32_t mode = rng_.Percent(90) ? 1 : 0x10001;
    int32_t r = ChunkSeek(cs_, mode, offset);
    Land(r, pos_ + offset);
  }

  void OtherMode() {
    static const int32_t modes[] = {2, 3, 0xFFFF, -1};
    int32_t mode = modes[rng_.Below(4)];
    int32_t r = ChunkSeek(cs_, mode, static_cast<int32_t>(rng_.Below(16)));
    FUZZ_CHECK(r == 0, r, mode);
    if (known_) ExpectTell();
  }

  void Close() {
    FUZZ_CHECK(ChunkClose(cs_) == 0);
    if (known_) ExpectTell();
  }

  const Model& m_;
  HostStream* cs_;
  Rng& rng_;
  bool known_ = true;
  int64_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Model model;
  if (!FindFirstIdat(data, size, &model)) return 0;
  BuildJoined(data, size, &model);

  auto file = FileStream::FromMemory(data, size);
  if (!file) return 0;
  HostStream* fs = file->stream();

  PngProc* p = VwAllocProc();
  if (p == nullptr) return 0;
  // As the section start leaves things: the file stream just after the first
  // IDAT chunk's header, the chunk stream's fields and operation slots set.
  int32_t dataStart = static_cast<int32_t>(model.firstHeader + 8);
  if (HostStreamCallSeek(fs, VW_SEEK_SET, dataStart) != 0) {
    VwFreeProc(p);
    return 0;
  }
  p->fileStream = fs;
  p->firstIdatPos = static_cast<uint32_t>(model.firstHeader);
  ChunkStream& cs = p->chunkStream;
  std::memcpy(cs.ops, fs->ops, sizeof cs.ops);
  cs.ops[VW_STREAM_CLOSE] = reinterpret_cast<VwRoutine>(&ChunkClose);
  cs.ops[VW_STREAM_READ] = reinterpret_cast<VwRoutine>(&ChunkRead);
  cs.ops[VW_STREAM_SEEK] = reinterpret_cast<VwRoutine>(&ChunkSeek);
  cs.ops[VW_STREAM_TELL] = reinterpret_cast<VwRoutine>(&ChunkTell);
  cs.sourceStream = fs;
  cs.chunkDataStart = dataStart;
  // As the section start sets it: the end the length gives, cut at 2^31 - 1.
  cs.chunkDataEnd =
      static_cast<int32_t>(std::min<int64_t>(int64_t{dataStart} + model.firstLength, kInt32Max));
  cs.chunkFilePos = dataStart;
  cs.firstDataStart = dataStart;
  cs.joinedPos = 0;

  Rng rng(vspng::fuzz::SeedOf(data, size));
  Driver driver(model, reinterpret_cast<HostStream*>(&cs), rng);
  unsigned steps = 1 + static_cast<unsigned>(rng.Below(96));
  for (unsigned i = 0; i < steps; ++i) driver.Step();

  VwFreeProc(p);
  return 0;
}
