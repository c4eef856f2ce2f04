// The host's file stream: a HostStream over a file (pread with a read buffer
// of its own) or over bytes in memory, with read, seek, tell and the open
// operation that makes decompressing streams.
//
// Positions are 32-bit signed numbers, so a source of 2 GiB or more is refused.
//
// The filter copies all twelve slots of this stream into a stream of its own
// and calls the open operation (slot 6) through that copy, with the copy as
// the first argument. The open operation therefore finds this stream through
// two of the host's own slots, which travel with the copy: slot 10 holds a tag
// and slot 11 the address of the stream's state.
//
// Each decompressing stream handed out is wrapped in a small stream that
// forwards read, seek and tell and, on close, keeps a copy of the inner
// stream's statistics, so that they stay readable after the filter has closed
// the stream.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "copy_bytes.h"
#include "vspng_host.h"

namespace vspng::host {

namespace {

constexpr int64_t kMaxPosition = INT32_MAX;
constexpr size_t kReadBufferBytes = 128 * 1024;
constexpr int kTagSlot = 10;
constexpr int kContextSlot = 11;

struct InflateHandle;

}  // namespace

struct FileStream::Impl {
  HostStream base;  // first member: the address of the Impl is that of the stream
  FileStream* owner = nullptr;

  // The source: a file descriptor, or bytes in memory.
  int fd = -1;
  const uint8_t* memory = nullptr;
  int64_t size = 0;
  int64_t pos = 0;

  // Read buffer of a file source: bytes [bufferStart, bufferStart + bufferLength).
  std::unique_ptr<uint8_t[]> buffer;
  int64_t bufferStart = 0;
  size_t bufferLength = 0;

  // Decompressing streams opened through slot 6.
  uint64_t inflateOpens = 0;
  InflateHandle* lastHandle = nullptr;  // the last one opened while it is open
  InflateStats lastStats;               // its statistics once it was closed
  InflateHandle* live = nullptr;        // every one still open, linked through the handles

  ~Impl();
};

namespace {

struct InflateHandle {
  HostStream base;  // first member
  HostStream* inner = nullptr;
  FileStream::Impl* owner = nullptr;  // null once the file stream is gone
  // The owner's list of open handles (while there is an owner).
  InflateHandle* prev = nullptr;
  InflateHandle* next = nullptr;
};

void Link(FileStream::Impl* f, InflateHandle* h) {
  h->owner = f;
  h->prev = nullptr;
  h->next = f->live;
  if (f->live != nullptr) f->live->prev = h;
  f->live = h;
}

void Unlink(FileStream::Impl* f, InflateHandle* h) {
  if (h->prev != nullptr) {
    h->prev->next = h->next;
  } else {
    f->live = h->next;
  }
  if (h->next != nullptr) h->next->prev = h->prev;
  h->prev = h->next = nullptr;
}

template <typename Fn>
VwRoutine Slot(Fn fn) {
  return reinterpret_cast<VwRoutine>(fn);
}

// A routine whose address marks slot 10 of the streams made here; never called.
void StreamTag() {}

// The file stream that a stream object (this one or a copy of its slots)
// belongs to; null for any other object.
FileStream::Impl* ContextOf(HostStream* s) {
  if (s == nullptr || s->ops[kTagSlot] != Slot(&StreamTag)) return nullptr;
  return reinterpret_cast<FileStream::Impl*>(reinterpret_cast<uintptr_t>(s->ops[kContextSlot]));
}

// pread in full unless the file ends; -1 on an error.
ssize_t ReadAt(int fd, uint8_t* dst, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        pread(fd, dst + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Copies `count` bytes at f->pos of a file source into dst. Returns the
// number copied, fewer when the file turned out shorter; -1 on an error.
int64_t ReadFile(FileStream::Impl* f, uint8_t* dst, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const int64_t at = f->pos + done;
    const int64_t bufferEnd = f->bufferStart + static_cast<int64_t>(f->bufferLength);
    if (at >= f->bufferStart && at < bufferEnd) {
      const int64_t n = std::min(count - done, bufferEnd - at);
      CopyBytes(dst + done, f->buffer.get() + (at - f->bufferStart), static_cast<size_t>(n));
      done += n;
      continue;
    }
    const int64_t remaining = count - done;
    if (remaining >= static_cast<int64_t>(kReadBufferBytes)) {
      // Large reads go straight to the caller's buffer.
      const ssize_t n = ReadAt(f->fd, dst + done, static_cast<size_t>(remaining), at);
      if (n < 0) return -1;
      done += n;
      break;
    }
    const ssize_t n = ReadAt(f->fd, f->buffer.get(), kReadBufferBytes, at);
    if (n < 0) {
      f->bufferLength = 0;
      return -1;
    }
    f->bufferStart = at;
    f->bufferLength = static_cast<size_t>(n);
    if (n == 0) break;  // the file shrank since it was opened
  }
  return done;
}

// ---- Operations of the file stream ----------------------------------------

int32_t StreamClose(HostStream* /*s*/) { return 0; }  // the FileStream object owns it

int32_t StreamRead(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  if (got != nullptr) *got = 0;
  FileStream::Impl* f = ContextOf(s);
  if (f == nullptr || got == nullptr || count < 0 || (count > 0 && buf == nullptr)) return -1;
  const int64_t available = f->size - f->pos;
  if (available <= 0 || count == 0) return 0;
  const int64_t want = std::min<int64_t>(count, available);
  int64_t n;
  if (f->memory != nullptr) {
    CopyBytes(buf, f->memory + f->pos, static_cast<size_t>(want));
    n = want;
  } else {
    n = ReadFile(f, buf, want);
    if (n < 0) return -1;
  }
  f->pos += n;
  *got = static_cast<int32_t>(n);
  return 0;
}

int32_t StreamSeek(HostStream* s, int32_t mode, int32_t offset) {
  FileStream::Impl* f = ContextOf(s);
  if (f == nullptr) return -1;
  int64_t target;
  switch (mode & 0xFFFF) {
    case VW_SEEK_SET: target = offset; break;
    case VW_SEEK_CUR: target = f->pos + static_cast<int64_t>(offset); break;
    default: return -1;
  }
  if (target < 0 || target > kMaxPosition) return -1;
  f->pos = target;  // beyond the end is allowed: reads then deliver nothing
  return 0;
}

int32_t StreamTell(HostStream* s, int32_t* pos) {
  FileStream::Impl* f = ContextOf(s);
  if (f == nullptr || pos == nullptr) return -1;
  *pos = static_cast<int32_t>(f->pos);
  return 0;
}

// ---- The wrapper around a decompressing stream -----------------------------

HostStream* InnerOf(HostStream* s) { return reinterpret_cast<InflateHandle*>(s)->inner; }

int32_t HandleRead(HostStream* s, uint8_t* buf, int32_t count, int32_t* got) {
  HostStream* inner = InnerOf(s);
  return HostStreamCallRead(inner, buf, count, got);
}

int32_t HandleSeek(HostStream* s, int32_t mode, int32_t offset) {
  HostStream* inner = InnerOf(s);
  return HostStreamCallSeek(inner, mode, offset);
}

int32_t HandleTell(HostStream* s, int32_t* pos) {
  HostStream* inner = InnerOf(s);
  return HostStreamCallTell(inner, pos);
}

int32_t HandleClose(HostStream* s) {
  InflateHandle* h = reinterpret_cast<InflateHandle*>(s);
  FileStream::Impl* f = h->owner;
  if (f != nullptr) {
    if (f->lastHandle == h) {
      const InflateStats* stats = GetInflateStats(h->inner);
      f->lastStats = stats != nullptr ? *stats : InflateStats{};
      f->lastHandle = nullptr;
    }
    Unlink(f, h);
  }
  HostStream* inner = h->inner;
  const int32_t result = HostStreamCallClose(inner);
  delete h;
  return result;
}

int32_t StreamOpen(HostStream* s, HostStream** out, int32_t kind, const uintptr_t* params, int32_t /*flag*/) {
  if (out != nullptr) *out = nullptr;
  FileStream::Impl* f = ContextOf(s);
  if (f == nullptr || out == nullptr || params == nullptr) return -1;
  if ((kind & 0xFFFF) != VW_STREAM_KIND_INFLATE || params[0] == 0) return -1;

  InflateHandle* h = new (std::nothrow) InflateHandle();
  if (h == nullptr) return -1;
  HostStream* inner = OpenInflateStream(reinterpret_cast<HostStream*>(params[0]), f->owner->inflateOptions());
  if (inner == nullptr) {
    delete h;
    return -1;
  }
  h->inner = inner;
  Link(f, h);
  h->base.ops[VW_STREAM_CLOSE] = Slot(&HandleClose);
  h->base.ops[VW_STREAM_READ] = Slot(&HandleRead);
  h->base.ops[VW_STREAM_SEEK] = Slot(&HandleSeek);
  h->base.ops[VW_STREAM_TELL] = Slot(&HandleTell);
  f->inflateOpens += 1;
  f->lastHandle = h;
  f->lastStats = InflateStats{};
  *out = &h->base;
  return 0;
}

void InstallOperations(FileStream::Impl* f) {
  std::memset(&f->base, 0, sizeof f->base);
  f->base.ops[VW_STREAM_CLOSE] = Slot(&StreamClose);
  f->base.ops[VW_STREAM_READ] = Slot(&StreamRead);
  f->base.ops[VW_STREAM_SEEK] = Slot(&StreamSeek);
  f->base.ops[VW_STREAM_TELL] = Slot(&StreamTell);
  f->base.ops[VW_STREAM_OPEN] = Slot(&StreamOpen);
  f->base.ops[kTagSlot] = Slot(&StreamTag);
  f->base.ops[kContextSlot] = reinterpret_cast<VwRoutine>(reinterpret_cast<uintptr_t>(f));
}

}  // namespace

FileStream::Impl::~Impl() {
  // Streams still open stay usable; they just stop reporting back here.
  for (InflateHandle* h = live; h != nullptr;) {
    InflateHandle* next = h->next;
    h->owner = nullptr;
    h->prev = h->next = nullptr;
    h = next;
  }
  if (fd >= 0) close(fd);
}

std::unique_ptr<FileStream> FileStream::OpenFile(const std::string& path, std::string* error) {
  if (error != nullptr) error->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (error != nullptr) *error = "cannot read the size of " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = "cannot read " + path + ": not a regular file";
    close(fd);
    return nullptr;
  }
  if (static_cast<int64_t>(st.st_size) > kMaxPosition) {
    if (error != nullptr) {
      *error = "cannot read " + path + ": it is " + std::to_string(static_cast<int64_t>(st.st_size)) +
               " bytes, and files of 2 GiB or more are not supported (stream positions are 32-bit)";
    }
    close(fd);
    return nullptr;
  }
  std::unique_ptr<FileStream> stream(new (std::nothrow) FileStream());
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReadBufferBytes]);
  if (stream == nullptr || buffer == nullptr) {
    if (error != nullptr) *error = "cannot read " + path + ": out of memory";
    close(fd);
    return nullptr;
  }
  stream->impl_.reset(new Impl());
  Impl* f = stream->impl_.get();
  f->owner = stream.get();
  f->fd = fd;
  f->size = static_cast<int64_t>(st.st_size);
  f->buffer = std::move(buffer);
  InstallOperations(f);
  return stream;
}

std::unique_ptr<FileStream> FileStream::FromMemory(const uint8_t* data, size_t size) {
  if (size > static_cast<uint64_t>(kMaxPosition) || (data == nullptr && size != 0)) return nullptr;
  std::unique_ptr<FileStream> stream(new FileStream());
  stream->impl_.reset(new Impl());
  Impl* f = stream->impl_.get();
  f->owner = stream.get();
  static const uint8_t kEmpty[1] = {0};
  f->memory = data != nullptr ? data : kEmpty;
  f->size = static_cast<int64_t>(size);
  InstallOperations(f);
  return stream;
}

FileStream::~FileStream() = default;

HostStream* FileStream::stream() { return &impl_->base; }

uint64_t FileStream::size() const { return static_cast<uint64_t>(impl_->size); }

uint64_t FileStream::inflateOpenCount() const { return impl_->inflateOpens; }

const InflateStats* FileStream::lastInflateStats() const {
  if (impl_->inflateOpens == 0) return nullptr;
  if (impl_->lastHandle != nullptr) {
    const InflateStats* live = GetInflateStats(impl_->lastHandle->inner);
    if (live != nullptr) return live;
  }
  return &impl_->lastStats;
}

}  // namespace vspng::host
