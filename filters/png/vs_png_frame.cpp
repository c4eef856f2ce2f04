// The filter's outward frame: routine table, information answers, state
// record allocation, host routine installation and the save data copy.
#include <cstdlib>
#include <cstring>

#include "vs_png_internal.h"

namespace {

// Build date and time as "Mmm dd yyyy" and "hh:mm:ss".
constexpr char kBuildDate[] = __DATE__;
constexpr char kBuildTime[] = __TIME__;
static_assert(sizeof(kBuildDate) == 12 && sizeof(kBuildTime) == 9, "date and time formats");

// Information items of VwGetInfo and their fixed answers. Items 2, 4, 10, 11
// and 13 are constants the host may look at; the filter gives them as they are.
enum InfoItem : uint16_t {
  kInfoSaveDataSize = 1,
  kInfoConstant2 = 2,
  kInfoGammaDataSize = 3,
  kInfoConstant4 = 4,
  kInfoIdTableSize = 5,
  kInfoFileTypeCount = 6,
  kInfoFileTypes = 7,
  kInfoBuildDate = 8,
  kInfoBuildTime = 9,
  kInfoConstant10 = 10,
  kInfoConstant11 = 11,
  kInfoByteOrderProbe = 12,
  kInfoConstant13 = 13,
};
constexpr uint16_t kAnswer2 = 396;
constexpr uint16_t kAnswer4 = 400;
constexpr uint32_t kByteOrderProbe = 0x12345678u;

// Interface versions from which the routine table is longer, and the slots
// the filter leaves empty.
constexpr int kVersionDoSpecial = 19;  // slot 18 filled
constexpr int kVersion22 = 22;         // slots 19 to 21 written (empty)
constexpr int kVersion29 = 29;         // slots 22 to 31 written (empty)
constexpr int kUnusedSlots[] = {15, 16};

void Put16(void* answer, uint16_t v) { std::memcpy(answer, &v, sizeof v); }
void Put32(void* answer, uint32_t v) { std::memcpy(answer, &v, sizeof v); }

template <typename Fn>
VwRoutine Slot(Fn fn) {
  return reinterpret_cast<VwRoutine>(fn);
}

}  // namespace

int32_t YieldPoint(const PngProc* p, int32_t event) {
  VwRoutine r = HostRoutine(p, SO_YIELD_POINT);
  if (r == nullptr) return event;  // stand-in: one line per read call, and every call ends
  return reinterpret_cast<SoYieldPointFn>(r)(event, 0, p->userWord1, p->userWord2);
}

extern "C" {

void VwGetRtns(VwRoutine* table, uint32_t interfaceVersion) {
  const int version = static_cast<int>(interfaceVersion & 0xFFFF);
  table[VW_RTN_STREAM_OPEN] = Slot(&VwStreamOpen);
  table[VW_RTN_STREAM_SECTION] = Slot(&VwStreamSection);
  table[VW_RTN_STREAM_READ] = Slot(&VwStreamRead);
  table[VW_RTN_STREAM_TELL] = Slot(&VwStreamTell);
  table[VW_RTN_STREAM_SEEK] = Slot(&VwStreamSeek);
  table[VW_RTN_GET_INFO] = Slot(&VwGetInfo);
  table[VW_RTN_GET_DATA] = Slot(&VwGetData);
  table[VW_RTN_SET_DATA] = Slot(&VwSetData);
  table[VW_RTN_LOCAL_UP] = Slot(&VwLocalUp);
  table[VW_RTN_LOCAL_DOWN] = Slot(&VwLocalDown);
  table[VW_RTN_ALLOC_PROC] = Slot(&VwAllocProc);
  table[VW_RTN_FREE_PROC] = Slot(&VwFreeProc);
  table[VW_RTN_SET_USER] = Slot(&VwSetUser);
  table[VW_RTN_SET_SO_RTN] = Slot(&VwSetSoRtn);
  table[VW_RTN_STREAM_CLOSE] = Slot(&VwStreamClose);
  for (int slot : kUnusedSlots) table[slot] = nullptr;
  table[VW_RTN_STREAM_READ_RECORD] = Slot(&VwStreamReadRecord);
  if (version >= kVersionDoSpecial) table[VW_RTN_DO_SPECIAL] = Slot(&VwDoSpecial);
  if (version >= kVersion22) {
    for (int i = VW_RTN_DO_SPECIAL + 1; i < kVersion22; ++i) table[i] = nullptr;
  }
  if (version >= kVersion29) {
    for (int i = kVersion22; i < VW_RTN_TABLE_MAX; ++i) table[i] = nullptr;
  }
}

uint16_t VwGetInfo(void* answer, uint32_t item, void* /*reserved*/) {
  switch (item & 0xFFFF) {
    case kInfoSaveDataSize: Put16(answer, sizeof(PngSaveData)); break;
    case kInfoConstant2: Put16(answer, kAnswer2); break;
    case kInfoGammaDataSize: Put16(answer, sizeof(VwPngInit)); break;
    case kInfoConstant4: Put16(answer, kAnswer4); break;
    case kInfoIdTableSize: Put16(answer, sizeof(VwPngId)); break;
    case kInfoFileTypeCount: Put16(answer, 1); break;
    case kInfoFileTypes: Put16(answer, VwPngId[0].fileType); break;
    case kInfoBuildDate: std::memcpy(answer, kBuildDate, sizeof kBuildDate); break;
    case kInfoBuildTime: std::memcpy(answer, kBuildTime, sizeof kBuildTime); break;
    case kInfoConstant10: Put16(answer, 0); break;
    case kInfoConstant11: Put16(answer, 0); break;
    case kInfoByteOrderProbe: Put32(answer, kByteOrderProbe); break;
    case kInfoConstant13: Put32(answer, 0); break;
    default: return 0;
  }
  return 1;
}

PngProc* VwAllocProc(void) {
  // Cleared, so that closing is sound whatever the host did before. A null
  // routine entry is taken as the stand-in (HostRoutine), so the entries need
  // no filling until VwLocalUp.
  return static_cast<PngProc*>(std::calloc(1, sizeof(PngProc)));
}

void VwFreeProc(PngProc* proc) { std::free(proc); }

void VwLocalUp(uint32_t value, uint32_t* target, PngProc* proc) {
  if (target != nullptr) *target = value;
  if (proc == nullptr) return;
  for (VwRoutine& r : proc->soRtn) r = reinterpret_cast<VwRoutine>(&SODummy);
}

void VwLocalDown(uint32_t value, uint32_t* target, void* /*reserved*/) {
  if (target != nullptr) *target = value;
}

void VwSetSoRtn(int32_t number, VwRoutine routine, PngProc* proc) {
  const int16_t n = static_cast<int16_t>(number & 0xFFFF);
  if (routine == nullptr) routine = reinterpret_cast<VwRoutine>(&SODummy);
  if (n < 1 || n > SO_ROUTINE_MAX || proc == nullptr) return;
  proc->soRtn[n] = routine;
}

void VwSetUser(uintptr_t user1, uintptr_t user2, PngProc* proc) {
  proc->userWord1 = user1;
  proc->userWord2 = user2;
}

int32_t VwStreamReadRecord(void*, void*, void*) { return 0; }
int32_t VwDoSpecial(void*, void*, void*, void*, void*, void*) { return 0; }
int32_t VwGetSectionData(void*, void*) { return 0; }
int32_t VwSetSectionData(void*, void*) { return 0; }
int32_t SODummy(void) { return 0; }

}  // extern "C"
