/*
 * vspng.h - binary interface of the PNG import filter.
 *
 * A host loads the filter library (libvs_png.so) with dlopen, looks up the
 * routines below with dlsym (or fetches them all at once through VwGetRtns),
 * and drives one file at a time per state record:
 *
 *   VwAllocProc, VwLocalUp, VwSetSoRtn (once per host routine), VwSetUser,
 *   VwStreamOpen, VwStreamSection, VwStreamRead (repeatedly; VwStreamTell and
 *   VwGetData record a position, VwSetData and VwStreamSeek return to one),
 *   VwStreamClose, VwFreeProc.
 *
 * Memory: per file the filter holds its 4 KiB chunk buffer, the line and the
 * previous row (for an interlaced image also the row and previous row of each
 * Adam7 pass) and the row copies that make saved positions resumable: a fixed
 * number of slots chosen from the image's width, together at most 1 MiB or 4
 * copies of the previous rows, whichever is more. None of it grows with the
 * image height or the number of read calls.
 *
 * The declarations are those of the 64-bit interface (LP64): every word that
 * carries an address is pointer-sized, everything else keeps its fixed width.
 * Usable from C and C++.
 */
#ifndef VSPNG_H
#define VSPNG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VSPNG_BUILDING_FILTER)
#define VSPNG_EXPORT __attribute__((visibility("default")))
#else
#define VSPNG_EXPORT
#endif

/* ---- Types ------------------------------------------------------------ */

/* A routine address of any kind; cast to the routine's own type to call it. */
typedef void (*VwRoutine)(void);

/* A stream object of the host: twelve operation slots, then its own fields. */
typedef struct HostStream {
    VwRoutine ops[12];
} HostStream;

/* HostStream operations; the stream itself is always the first argument. */
typedef int32_t (*HostStreamClose)(HostStream *s);
typedef int32_t (*HostStreamRead)(HostStream *s, uint8_t *buf, int32_t count, int32_t *got);
/* mode (low 16 bits): 0 absolute, 1 relative */
typedef int32_t (*HostStreamSeek)(HostStream *s, int32_t mode, int32_t offset);
typedef int32_t (*HostStreamTell)(HostStream *s, int32_t *pos);
/* kind 19: decompressing stream; params: the source stream's address, 0, 1, 0, 0, 0 */
typedef int32_t (*HostStreamOpen)(HostStream *s, HostStream **out, int32_t kind,
                                  const uintptr_t *params, int32_t flag);

/* Slots of a HostStream that the filter uses; the others belong to the host. */
enum {
    VW_STREAM_CLOSE = 0,
    VW_STREAM_READ = 1,
    VW_STREAM_SEEK = 3,
    VW_STREAM_TELL = 4,
    VW_STREAM_OPEN = 6
};

/* Calls of a HostStream's operations through its slots: the one place where
   a slot is cast to its operation's type. */
static inline int32_t HostStreamCallClose(HostStream *s) {
    return ((HostStreamClose)s->ops[VW_STREAM_CLOSE])(s);
}
static inline int32_t HostStreamCallRead(HostStream *s, uint8_t *buf, int32_t count, int32_t *got) {
    return ((HostStreamRead)s->ops[VW_STREAM_READ])(s, buf, count, got);
}
static inline int32_t HostStreamCallSeek(HostStream *s, int32_t mode, int32_t offset) {
    return ((HostStreamSeek)s->ops[VW_STREAM_SEEK])(s, mode, offset);
}
static inline int32_t HostStreamCallTell(HostStream *s, int32_t *pos) {
    return ((HostStreamTell)s->ops[VW_STREAM_TELL])(s, pos);
}
static inline int32_t HostStreamCallOpen(HostStream *s, HostStream **out, int32_t kind,
                                         const uintptr_t *params, int32_t flag) {
    return ((HostStreamOpen)s->ops[VW_STREAM_OPEN])(s, out, kind, params, flag);
}

/* Seek modes and the stream kind the filter asks for. */
enum { VW_SEEK_SET = 0, VW_SEEK_CUR = 1 };
enum { VW_STREAM_KIND_INFLATE = 19 };

/* Result of a stream operation when no more data follows. */
#define VW_STREAM_END (-9)

typedef struct SoBitmapHeader {
    uint32_t headerSize;        /* 52 */
    uint32_t imageType;         /* VW_IMAGE_* */
    uint32_t width;
    uint32_t height;
    uint32_t tileWidth;         /* = width: every piece spans the whole width */
    uint32_t tileHeight;        /* 1: every piece is one line */
    uint32_t bitsPerPixel;      /* 1, 4, 8 or 24 as delivered; alpha not counted */
    uint32_t planeCount;        /* 1 */
    uint32_t xResolution;       /* dots per inch, 72 unless the file says otherwise */
    uint32_t yResolution;
    uint32_t transparencyFlags; /* VW_TRANS_* */
    uint32_t transparentValue;  /* the colour key when transparencyFlags is VW_TRANS_COLOUR_KEY */
    uint32_t reserved;
} SoBitmapHeader;               /* 52 bytes */

/* imageType */
enum { VW_IMAGE_GREY = 2, VW_IMAGE_BILEVEL = 4, VW_IMAGE_PALETTE = 8, VW_IMAGE_RGB = 16 };

/* transparencyFlags */
enum {
    VW_TRANS_NONE = 0,
    VW_TRANS_PALETTE = 4,       /* palette entries carry their own transparency */
    VW_TRANS_COLOUR_KEY = 8,    /* one colour, in transparentValue, is transparent */
    VW_TRANS_ALPHA_GREY = 0x1020,
    VW_TRANS_ALPHA_RGB = 0x1001
};

/* The alpha code passed with every line of SoDeliverLineAlpha. */
enum { VW_ALPHA_CODE_GREY = 32, VW_ALPHA_CODE_RGB = 1 };

/* What a host receives for each (colour type, bit depth) pair that PNG
   defines: one X(...) per pair, with the PNG colour type, its bit depth, the
   bits of one pixel in the file (all channels), the bits of one pixel of a
   delivered line (the bitmap header's bitsPerPixel), the header's imageType,
   its transparencyFlags for an alpha layout (else 0), and the alpha code of
   SoDeliverLineAlpha (0: lines go to SoDeliverLine). A host that must know
   the delivered form before the bitmap header arrives expands it with its own
   X; the filter's layout table is made from it. */
#define VW_PNG_LAYOUTS(X)                                                           \
    X(0, 1, 1, 1, VW_IMAGE_BILEVEL, 0, 0)                                           \
    X(0, 2, 2, 4, VW_IMAGE_GREY, 0, 0)                                              \
    X(0, 4, 4, 4, VW_IMAGE_GREY, 0, 0)                                              \
    X(0, 8, 8, 8, VW_IMAGE_GREY, 0, 0)                                              \
    X(0, 16, 16, 8, VW_IMAGE_GREY, 0, 0)                                            \
    X(2, 8, 24, 24, VW_IMAGE_RGB, 0, 0)                                             \
    X(2, 16, 48, 24, VW_IMAGE_RGB, 0, 0)                                            \
    X(3, 1, 1, 1, VW_IMAGE_PALETTE, 0, 0)                                           \
    X(3, 2, 2, 4, VW_IMAGE_PALETTE, 0, 0)                                           \
    X(3, 4, 4, 4, VW_IMAGE_PALETTE, 0, 0)                                           \
    X(3, 8, 8, 8, VW_IMAGE_PALETTE, 0, 0)                                           \
    X(4, 8, 16, 8, VW_IMAGE_GREY, VW_TRANS_ALPHA_GREY, VW_ALPHA_CODE_GREY)          \
    X(4, 16, 32, 8, VW_IMAGE_GREY, VW_TRANS_ALPHA_GREY, VW_ALPHA_CODE_GREY)         \
    X(6, 8, 32, 24, VW_IMAGE_RGB, VW_TRANS_ALPHA_RGB, VW_ALPHA_CODE_RGB)            \
    X(6, 16, 64, 24, VW_IMAGE_RGB, VW_TRANS_ALPHA_RGB, VW_ALPHA_CODE_RGB)

/* The 40-byte save data that makes reading resumable. */
typedef struct PngSaveData {
    uint32_t inflatePos;
    uint32_t currentLine;
    uint32_t passLine[7];
    uint32_t readCount;
} PngSaveData;                  /* 40 bytes */

/* What VwStreamOpen names the format with in FilterFileInfo. */
enum { VW_FILE_KIND = 4, VW_FILE_FLAGS = 0x00010100 };

typedef struct FilterFileInfo {
    uint32_t fileKind;          /* VW_FILE_KIND */
    uint32_t fileFlags;         /* VW_FILE_FLAGS */
    char formatName[41];        /* "PNG"; starts at byte 8 */
} FilterFileInfo;

typedef struct VwPngIdRecord {
    uint16_t fileType;
    uint8_t flag;
    char name[41];
} VwPngIdRecord;                /* 44 bytes */

typedef struct PngProc PngProc; /* the per-file state record; opaque to the host */

/* The file type number under which the host recognises PNG files. */
#define VW_PNG_FILE_TYPE 1574

/* ---- Statuses --------------------------------------------------------- */

enum {
    VW_OK = 0,
    VW_ERR_TYPE = -1,           /* open: not 1574, or colour type / bit depth not defined by PNG */
    VW_ERR_HEADER = -2,         /* open: no 13-byte IHDR, or a size out of range; section: chunk walk failed */
    VW_ERR_INFLATE = -5,        /* section: the decompressing stream could not be opened */
    VW_ERR_MEMORY = -6,         /* open or section: no memory */
    VW_ERR_COMPRESSION = -7     /* open: compression method not 0 */
};

/* ---- Host routines ---------------------------------------------------- */

/* Numbers under which the host installs its routines with VwSetSoRtn. */
enum {
    SO_YIELD_POINT = 5,
    SO_BEGIN_SECTION = 18,
    SO_REPORT_ERROR = 20,
    SO_DELIVER_BITMAP_HEADER = 26,
    SO_BEGIN_PALETTE = 27,
    SO_DELIVER_PALETTE_ENTRY = 28,
    SO_END_PALETTE = 29,
    SO_DELIVER_LINE = 30,
    SO_DELIVER_LINE_ALPHA = 109,
    SO_BEGIN_TRANSPARENCY = 110,
    SO_DELIVER_TRANSPARENCY_ENTRY = 111,
    SO_END_TRANSPARENCY = 112,
    SO_ROUTINE_MAX = 118
};

/* Events passed to SoYieldPoint. */
enum { VW_EVENT_END = 2, VW_EVENT_LINE = 8 };

typedef int32_t (*SoYieldPointFn)(int32_t event, int32_t zero, uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoBeginSectionFn)(int32_t kind, int32_t a, int32_t b, uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoReportErrorFn)(int32_t code, uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoDeliverBitmapHeaderFn)(const SoBitmapHeader *header, uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoBeginPaletteFn)(uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoDeliverPaletteEntryFn)(int32_t red, int32_t green, int32_t blue, uintptr_t u1,
                                           uintptr_t u2);
typedef int32_t (*SoEndPaletteFn)(uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoDeliverLineFn)(const uint8_t *pixels, uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoDeliverLineAlphaFn)(const uint8_t *pixels, const uint8_t *alpha, int32_t code,
                                        uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoBeginTransparencyFn)(uintptr_t u1, uintptr_t u2);
typedef int32_t (*SoDeliverTransparencyEntryFn)(int32_t a, int32_t b, int32_t c, uintptr_t u1,
                                                uintptr_t u2);
typedef int32_t (*SoEndTransparencyFn)(uintptr_t u1, uintptr_t u2);

/* ---- Exported routines ------------------------------------------------ */

/* Slots of the routine table that VwGetRtns fills. */
enum {
    VW_RTN_STREAM_OPEN = 0,
    VW_RTN_STREAM_SECTION = 1,
    VW_RTN_STREAM_READ = 2,
    VW_RTN_STREAM_TELL = 3,
    VW_RTN_STREAM_SEEK = 4,
    VW_RTN_GET_INFO = 5,
    VW_RTN_GET_DATA = 6,
    VW_RTN_SET_DATA = 7,
    VW_RTN_LOCAL_UP = 8,
    VW_RTN_LOCAL_DOWN = 9,
    VW_RTN_ALLOC_PROC = 10,
    VW_RTN_FREE_PROC = 11,
    VW_RTN_SET_USER = 12,
    VW_RTN_SET_SO_RTN = 13,
    VW_RTN_STREAM_CLOSE = 14,
    VW_RTN_STREAM_READ_RECORD = 17,
    VW_RTN_DO_SPECIAL = 18,
    VW_RTN_TABLE_MAX = 32       /* slots written for interface version 29 and above */
};

VSPNG_EXPORT void VwGetRtns(VwRoutine *table, uint32_t version);           /* version: low 16 bits */
VSPNG_EXPORT uint16_t VwGetInfo(void *answer, uint32_t item, void *reserved); /* item: low 16 bits */
VSPNG_EXPORT PngProc *VwAllocProc(void);
VSPNG_EXPORT void VwFreeProc(PngProc *proc);
VSPNG_EXPORT void VwLocalUp(uint32_t value, uint32_t *target, PngProc *proc);
VSPNG_EXPORT void VwLocalDown(uint32_t value, uint32_t *target, void *reserved);
VSPNG_EXPORT void VwSetSoRtn(int32_t number, VwRoutine routine, PngProc *proc); /* signed 16 bits */
VSPNG_EXPORT void VwSetUser(uintptr_t user1, uintptr_t user2, PngProc *proc);
VSPNG_EXPORT void VwGetData(void *saveData, PngProc *proc);       /* 40 bytes out */
VSPNG_EXPORT void VwSetData(const void *saveData, PngProc *proc); /* 40 bytes in */
VSPNG_EXPORT int32_t VwStreamOpen(HostStream *file, int32_t fileType, void *reserved,
                                  FilterFileInfo *info, PngProc *proc); /* fileType: signed 16 bits */
VSPNG_EXPORT int32_t VwStreamSection(HostStream *file, PngProc *proc);
VSPNG_EXPORT int32_t VwStreamRead(HostStream *file, PngProc *proc);
VSPNG_EXPORT int32_t VwStreamTell(HostStream *file, PngProc *proc);
VSPNG_EXPORT int32_t VwStreamSeek(HostStream *file, PngProc *proc);
VSPNG_EXPORT void VwStreamClose(HostStream *file, PngProc *proc);
VSPNG_EXPORT int32_t VwStreamReadRecord(void *a, void *b, void *c);
VSPNG_EXPORT int32_t VwDoSpecial(void *a, void *b, void *c, void *d, void *e, void *f);
VSPNG_EXPORT int32_t VwGetSectionData(void *a, void *b);
VSPNG_EXPORT int32_t VwSetSectionData(void *a, void *b);
VSPNG_EXPORT int32_t SODummy(void);

VSPNG_EXPORT extern const VwPngIdRecord VwPngId[10];
VSPNG_EXPORT extern const uint8_t VwPngInit[10880];

/* Types of the routines as fetched from the routine table or with dlsym. */
typedef void (*VwGetRtnsFn)(VwRoutine *table, uint32_t version);
typedef uint16_t (*VwGetInfoFn)(void *answer, uint32_t item, void *reserved);
typedef PngProc *(*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(PngProc *proc);
typedef void (*VwLocalUpFn)(uint32_t value, uint32_t *target, PngProc *proc);
typedef void (*VwLocalDownFn)(uint32_t value, uint32_t *target, void *reserved);
typedef void (*VwSetSoRtnFn)(int32_t number, VwRoutine routine, PngProc *proc);
typedef void (*VwSetUserFn)(uintptr_t user1, uintptr_t user2, PngProc *proc);
typedef void (*VwGetDataFn)(void *saveData, PngProc *proc);
typedef void (*VwSetDataFn)(const void *saveData, PngProc *proc);
typedef int32_t (*VwStreamOpenFn)(HostStream *file, int32_t fileType, void *reserved,
                                  FilterFileInfo *info, PngProc *proc);
typedef int32_t (*VwStreamSectionFn)(HostStream *file, PngProc *proc);
typedef int32_t (*VwStreamReadFn)(HostStream *file, PngProc *proc);
typedef int32_t (*VwStreamTellFn)(HostStream *file, PngProc *proc);
typedef int32_t (*VwStreamSeekFn)(HostStream *file, PngProc *proc);
typedef void (*VwStreamCloseFn)(HostStream *file, PngProc *proc);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VSPNG_H */
