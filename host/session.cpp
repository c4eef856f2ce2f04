// The session: one state record of the filter, the host routines the filter
// calls, and the filter entries in their calling order.
//
// The host routines are plain functions of the exact types the interface
// gives. User word 1 is the Session, user word 2 a fixed value; every routine
// checks both against the session that is inside a filter call on this thread
// and ignores a call that does not match, counting it in userWordErrors().
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "vspng_host.h"

namespace vspng::host {

namespace {

constexpr uintptr_t kUserMagic = 0x5653504eu;  // "VSPN"
// Event 2 answered with 0 this many times in one read call ends the call anyway.
constexpr uint32_t kMaxEndAnswersOfZero = 1u << 16;
constexpr size_t kTraceHexBytes = 8;

// The session inside a filter call on this thread, or null.
thread_local Session* tCurrentSession = nullptr;

// Marks `session` as the one inside a filter call for the guard's life.
class CallScope {
 public:
  explicit CallScope(Session* session) : previous_(tCurrentSession) { tCurrentSession = session; }
  ~CallScope() { tCurrentSession = previous_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Session* previous_;
};

int64_t AddressOf(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

std::string Hex(const uint8_t* data, size_t count) {
  if (data == nullptr) return "null";
  std::string out;
  char byte[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
    out += byte;
  }
  return out;
}

std::string HexWord(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

std::string DescribeHeader(const SoBitmapHeader& h) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      "size %u type %u %ux%u tile %ux%u bits %u planes %u res %ux%u transparency 0x%x value 0x%x reserved %u",
      h.headerSize, h.imageType, h.width, h.height, h.tileWidth, h.tileHeight, h.bitsPerPixel, h.planeCount,
      h.xResolution, h.yResolution, h.transparencyFlags, h.transparentValue, h.reserved);
  return text;
}

std::string DescribeSaveData(const PngSaveData& d) {
  std::string out = "inflatePos " + std::to_string(d.inflatePos) + " currentLine " +
                    std::to_string(d.currentLine) + " passLine";
  for (uint32_t v : d.passLine) out += " " + std::to_string(v);
  out += " readCount " + std::to_string(d.readCount);
  return out;
}

// The host routines this host installs, by number, with the names the trace gives them.
struct HostRoutine {
  int32_t number;
  const char* name;
};
constexpr HostRoutine kHostRoutines[] = {
    {SO_YIELD_POINT, "SoYieldPoint"},
    {SO_BEGIN_SECTION, "SoBeginSection"},
    {SO_REPORT_ERROR, "SoReportError"},
    {SO_DELIVER_BITMAP_HEADER, "SoDeliverBitmapHeader"},
    {SO_BEGIN_PALETTE, "SoBeginPalette"},
    {SO_DELIVER_PALETTE_ENTRY, "SoDeliverPaletteEntry"},
    {SO_END_PALETTE, "SoEndPalette"},
    {SO_DELIVER_LINE, "SoDeliverLine"},
    {SO_DELIVER_LINE_ALPHA, "SoDeliverLineAlpha"},
    {SO_BEGIN_TRANSPARENCY, "SoBeginTransparency"},
    {SO_DELIVER_TRANSPARENCY_ENTRY, "SoDeliverTransparencyEntry"},
    {SO_END_TRANSPARENCY, "SoEndTransparency"},
};

const char* HostRoutineName(int32_t number) {
  for (const HostRoutine& r : kHostRoutines) {
    if (r.number == number) return r.name;
  }
  return "?";
}

template <typename Fn>
VwRoutine Slot(Fn fn) {
  return reinterpret_cast<VwRoutine>(fn);
}

}  // namespace

// The host routines; static members so that they reach the session's counters.
struct Session::Hooks {
  // The session a host routine call belongs to, or null when the user words
  // do not name the session inside the current filter call or the receiver
  // failed earlier in this call.
  static Session* Check(uintptr_t u1, uintptr_t u2) {
    Session* s = tCurrentSession;
    if (s == nullptr) return nullptr;
    if (u1 != reinterpret_cast<uintptr_t>(s) || u2 != kUserMagic) {
      s->userWordErrors_ += 1;
      return nullptr;
    }
    if (s->pending_) return nullptr;  // the receiver failed earlier in this filter call
    return s;
  }

  static void Trace(Session* s, int32_t number, std::vector<int64_t> args, std::string detail = std::string(),
                    int64_t result = 0) {
    TraceEvent e;
    e.hostRoutine = true;
    e.number = number;
    e.name = HostRoutineName(number);
    e.args = std::move(args);
    e.detail = std::move(detail);
    e.result = result;
    s->options_.trace(e);
  }

  static size_t TraceBytes(const Session* s) {
    if (!s->haveHeader_) return 0;
    return s->lineBytes_ < kTraceHexBytes ? static_cast<size_t>(s->lineBytes_) : kTraceHexBytes;
  }

  // Runs a routine's work; an exception is kept for the session to rethrow
  // once the filter has returned.
  template <typename Body>
  static void Guarded(Session* s, Body body) {
    try {
      body();
    } catch (...) {
      s->pending_ = std::current_exception();
    }
  }

  // A host routine that only hands its arguments to the receiver: the user
  // words checked, `Method` called with the arguments, the call traced.
  template <int32_t Number, auto Method, typename... Args>
  static int32_t Forward(Args... args, uintptr_t u1, uintptr_t u2) {
    Session* s = Check(u1, u2);
    if (s == nullptr) return 0;
    Guarded(s, [&] {
      (s->receiver_.*Method)(args...);
      if (s->options_.trace) Trace(s, Number, {int64_t{args}...});
    });
    return 0;
  }

  static int32_t YieldPoint(int32_t event, int32_t zero, uintptr_t u1, uintptr_t u2) {
    Session* s = Check(u1, u2);
    if (s == nullptr) return 1;  // end the call: not ours, or the receiver failed
    int32_t answer = 1;
    Guarded(s, [&] {
      const int32_t code = event & 0xFFFF;
      if (code == VW_EVENT_END) s->sawEnd_ = true;
      answer = s->receiver_.Yield(event);
      if (answer < 0) {
        if (code == VW_EVENT_LINE) {
          const uint32_t perCall = s->options_.linesPerCall;
          answer = (perCall == 0 || s->linesThisCall_ < perCall) ? 0 : 1;
        } else {
          answer = 1;  // the end, or an event this host does not know
        }
      }
      if (code == VW_EVENT_END && answer == 0) {
        // A receiver that never lets the end through would hold the call forever.
        s->endAnswersThisCall_ += 1;
        if (s->endAnswersThisCall_ >= kMaxEndAnswersOfZero) answer = 1;
      }
      if (s->options_.trace) Trace(s, SO_YIELD_POINT, {event, zero}, std::string(), answer);
    });
    return s->pending_ ? 1 : answer;
  }

  static int32_t ReportError(int32_t code, uintptr_t u1, uintptr_t u2) {
    Session* s = Check(u1, u2);
    if (s == nullptr) return 0;
    s->errorsReported_ += 1;
    Guarded(s, [&] {
      s->receiver_.ReportError(code);
      if (s->options_.trace) Trace(s, SO_REPORT_ERROR, {code});
    });
    return 0;
  }

  static int32_t DeliverBitmapHeader(const SoBitmapHeader* header, uintptr_t u1, uintptr_t u2) {
    Session* s = Check(u1, u2);
    if (s == nullptr) return 0;
    Guarded(s, [&] {
      if (header != nullptr) {
        s->haveHeader_ = true;
        s->lineBytes_ = DeliveredLineBytes(*header);
        s->width_ = header->width;
        // The size of the image data, about (the delivered lines with their
        // filter bytes), for the decompressing stream the filter asks for next.
        if (s->file_ != nullptr) {
          s->file_->inflateOptions().sizeHint = uint64_t{header->height} * (s->lineBytes_ + 1);
        }
        s->receiver_.BitmapHeader(*header);
      }
      if (s->options_.trace) {
        Trace(s, SO_DELIVER_BITMAP_HEADER, {AddressOf(header)},
              header != nullptr ? DescribeHeader(*header) : std::string("null"));
      }
    });
    return 0;
  }

  static int32_t DeliverLine(const uint8_t* pixels, uintptr_t u1, uintptr_t u2) {
    Session* s = Check(u1, u2);
    if (s == nullptr) return 0;
    s->linesDelivered_ += 1;
    s->linesThisCall_ += 1;
    Guarded(s, [&] {
      s->receiver_.Line(pixels, nullptr, 0);
      if (s->options_.trace) {
        Trace(s, SO_DELIVER_LINE, {AddressOf(pixels)}, Hex(pixels, TraceBytes(s)));
      }
    });
    return 0;
  }

  static int32_t DeliverLineAlpha(const uint8_t* pixels, const uint8_t* alpha, int32_t code, uintptr_t u1,
                                  uintptr_t u2) {
    Session* s = Check(u1, u2);
    if (s == nullptr) return 0;
    s->linesDelivered_ += 1;
    s->linesThisCall_ += 1;
    Guarded(s, [&] {
      s->receiver_.Line(pixels, alpha, code);
      if (s->options_.trace) {
        const size_t alphaBytes = !s->haveHeader_              ? 0
                                  : s->width_ < kTraceHexBytes ? s->width_
                                                               : kTraceHexBytes;
        Trace(s, SO_DELIVER_LINE_ALPHA, {AddressOf(pixels), AddressOf(alpha), code},
              "pixels " + Hex(pixels, TraceBytes(s)) + " alpha " + Hex(alpha, alphaBytes));
      }
    });
    return 0;
  }

  // A filter entry, as the trace shows it.
  static void TraceEntry(Session* s, int32_t slot, const char* name, std::vector<int64_t> args,
                         int64_t result, std::string detail = std::string()) {
    TraceEvent e;
    e.hostRoutine = false;
    e.number = slot;
    e.name = name;
    e.args = std::move(args);
    e.detail = std::move(detail);
    e.result = result;
    s->options_.trace(e);
  }
};

Session::Session(const FilterLibrary& library, Receiver& receiver, SessionOptions options)
    : library_(library), receiver_(receiver), options_(std::move(options)) {}

Session::~Session() {
  // Close and Free call no host routine; only a trace callback could throw.
  try {
    Close();
  } catch (...) {
  }
  try {
    Free();
  } catch (...) {
  }
}

void Session::RethrowPending() {
  if (!pending_) return;
  std::exception_ptr e = pending_;
  pending_ = nullptr;
  std::rethrow_exception(e);
}

bool Session::Begin() {
  if (proc_ != nullptr) Free();
  CallScope scope(this);
  proc_ = library_.allocProc();
  if (options_.trace) Hooks::TraceEntry(this, VW_RTN_ALLOC_PROC, "VwAllocProc", {}, AddressOf(proc_));
  if (proc_ == nullptr) return false;

  uint32_t localWord = 0;
  library_.localUp(0, &localWord, proc_);
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_LOCAL_UP, "VwLocalUp", {0, AddressOf(&localWord), AddressOf(proc_)}, 0);
  }

  struct Routine {
    int32_t number;
    VwRoutine routine;
  };
  using H = Hooks;
  using R = Receiver;
  const Routine routines[] = {
      {SO_YIELD_POINT, Slot(static_cast<SoYieldPointFn>(&H::YieldPoint))},
      {SO_BEGIN_SECTION, Slot(static_cast<SoBeginSectionFn>(
                             &H::Forward<SO_BEGIN_SECTION, &R::BeginSection, int32_t, int32_t, int32_t>))},
      {SO_REPORT_ERROR, Slot(static_cast<SoReportErrorFn>(&H::ReportError))},
      {SO_DELIVER_BITMAP_HEADER, Slot(static_cast<SoDeliverBitmapHeaderFn>(&H::DeliverBitmapHeader))},
      {SO_BEGIN_PALETTE,
       Slot(static_cast<SoBeginPaletteFn>(&H::Forward<SO_BEGIN_PALETTE, &R::BeginPalette>))},
      {SO_DELIVER_PALETTE_ENTRY,
       Slot(static_cast<SoDeliverPaletteEntryFn>(
           &H::Forward<SO_DELIVER_PALETTE_ENTRY, &R::PaletteEntry, int32_t, int32_t, int32_t>))},
      {SO_END_PALETTE, Slot(static_cast<SoEndPaletteFn>(&H::Forward<SO_END_PALETTE, &R::EndPalette>))},
      {SO_DELIVER_LINE, Slot(static_cast<SoDeliverLineFn>(&H::DeliverLine))},
      {SO_DELIVER_LINE_ALPHA, Slot(static_cast<SoDeliverLineAlphaFn>(&H::DeliverLineAlpha))},
      {SO_BEGIN_TRANSPARENCY,
       Slot(static_cast<SoBeginTransparencyFn>(&H::Forward<SO_BEGIN_TRANSPARENCY, &R::BeginTransparency>))},
      {SO_DELIVER_TRANSPARENCY_ENTRY,
       Slot(static_cast<SoDeliverTransparencyEntryFn>(
           &H::Forward<SO_DELIVER_TRANSPARENCY_ENTRY, &R::TransparencyEntry, int32_t, int32_t, int32_t>))},
      {SO_END_TRANSPARENCY,
       Slot(static_cast<SoEndTransparencyFn>(&H::Forward<SO_END_TRANSPARENCY, &R::EndTransparency>))},
  };
  for (const Routine& r : routines) {
    if (r.number == SO_YIELD_POINT && !options_.installYield) continue;
    library_.setSoRtn(r.number, r.routine, proc_);
    if (options_.trace) {
      Hooks::TraceEntry(this, VW_RTN_SET_SO_RTN, "VwSetSoRtn",
                        {r.number, AddressOf(reinterpret_cast<const void*>(r.routine)), AddressOf(proc_)}, 0);
    }
  }

  const uintptr_t user1 = reinterpret_cast<uintptr_t>(this);
  library_.setUser(user1, kUserMagic, proc_);
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_SET_USER, "VwSetUser",
                      {static_cast<int64_t>(user1), static_cast<int64_t>(kUserMagic), AddressOf(proc_)}, 0);
  }
  return true;
}

int32_t Session::Open(FileStream& file, FilterFileInfo* info) {
  if (proc_ == nullptr) return VW_ERR_MEMORY;
  if (open_) Close();
  FilterFileInfo scratch{};
  FilterFileInfo* target = info != nullptr ? info : &scratch;
  file_ = &file;
  haveHeader_ = false;
  lineBytes_ = 0;
  width_ = 0;
  int32_t status;
  {
    CallScope scope(this);
    status = library_.streamOpen(file.stream(), VW_PNG_FILE_TYPE, nullptr, target, proc_);
  }
  // With our file type the filter has cleared the record whatever the status,
  // so closing it is sound from here on.
  open_ = true;
  RethrowPending();
  if (options_.trace) {
    std::string name(target->formatName, strnlen(target->formatName, sizeof target->formatName));
    Hooks::TraceEntry(this, VW_RTN_STREAM_OPEN, "VwStreamOpen",
                      {AddressOf(file.stream()), VW_PNG_FILE_TYPE, 0, AddressOf(target), AddressOf(proc_)},
                      status,
                      "fileKind " + std::to_string(target->fileKind) + " fileFlags " +
                          HexWord(target->fileFlags) + " formatName \"" + name + "\"");
  }
  return status;
}

int32_t Session::Section() {
  if (!open_) return VW_ERR_HEADER;
  int32_t status;
  {
    CallScope scope(this);
    status = library_.streamSection(file_->stream(), proc_);
  }
  RethrowPending();
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_STREAM_SECTION, "VwStreamSection",
                      {AddressOf(file_->stream()), AddressOf(proc_)}, status);
  }
  return status;
}

void Session::Read() {
  linesThisCall_ = 0;
  endAnswersThisCall_ = 0;
  sawEnd_ = false;
  if (!open_) return;
  int32_t result;
  {
    CallScope scope(this);
    result = library_.streamRead(file_->stream(), proc_);
  }
  RethrowPending();
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_STREAM_READ, "VwStreamRead",
                      {AddressOf(file_->stream()), AddressOf(proc_)}, result,
                      "lines " + std::to_string(linesThisCall_));
  }
}

int32_t Session::Tell() {
  if (!open_) return 1;
  int32_t status;
  {
    CallScope scope(this);
    status = library_.streamTell(file_->stream(), proc_);
  }
  RethrowPending();
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_STREAM_TELL, "VwStreamTell",
                      {AddressOf(file_->stream()), AddressOf(proc_)}, status);
  }
  return status;
}

PngSaveData Session::GetData() {
  PngSaveData data{};
  if (!open_) return data;
  {
    CallScope scope(this);
    library_.getData(&data, proc_);
  }
  RethrowPending();
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_GET_DATA, "VwGetData", {AddressOf(&data), AddressOf(proc_)}, 0,
                      DescribeSaveData(data));
  }
  return data;
}

void Session::SetData(const PngSaveData& data) {
  if (!open_) return;
  {
    CallScope scope(this);
    library_.setData(&data, proc_);
  }
  RethrowPending();
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_SET_DATA, "VwSetData", {AddressOf(&data), AddressOf(proc_)}, 0,
                      DescribeSaveData(data));
  }
}

int32_t Session::Seek() {
  if (!open_) return 0;
  int32_t status;
  {
    CallScope scope(this);
    status = library_.streamSeek(file_->stream(), proc_);
  }
  RethrowPending();
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_STREAM_SEEK, "VwStreamSeek",
                      {AddressOf(file_->stream()), AddressOf(proc_)}, status);
  }
  return status;
}

void Session::Close() {
  if (!open_) return;
  {
    CallScope scope(this);
    library_.streamClose(file_->stream(), proc_);
  }
  open_ = false;
  if (options_.trace) {
    Hooks::TraceEntry(this, VW_RTN_STREAM_CLOSE, "VwStreamClose",
                      {AddressOf(file_->stream()), AddressOf(proc_)}, 0);
  }
}

void Session::Free() {
  if (proc_ == nullptr) return;
  Close();
  PngProc* proc = proc_;
  {
    CallScope scope(this);
    library_.freeProc(proc);
  }
  proc_ = nullptr;
  if (options_.trace) Hooks::TraceEntry(this, VW_RTN_FREE_PROC, "VwFreeProc", {AddressOf(proc)}, 0);
}

}  // namespace vspng::host
