/*
 * example_host.c - a small host for the PNG import filter, written from the
 * public header alone.
 *
 *   example_host FILTER_LIBRARY FILE.png [LINES_PER_CALL]
 *
 * It shows everything a host has to do:
 *   - load the filter with dlopen and fetch its routine table through the one
 *     name it looks up, VwGetRtns;
 *   - give the filter a file stream of its own (a HostStream over a FILE*);
 *   - open a decompressing stream (kind 19) with zlib when the filter asks
 *     for one; it reads the compressed bytes through the filter's own stream
 *     and starts inflating again from the beginning on a backward seek; it
 *     ends the data where the compressed bytes end (-9) and keeps where
 *     inflate failed, the one word of damage in an interlaced image;
 *   - provide host routines that count what arrives, and answer SoYieldPoint;
 *   - follow the calling order: VwAllocProc, VwLocalUp, VwSetSoRtn for each
 *     routine, VwSetUser, VwStreamOpen, VwStreamSection, VwStreamRead until
 *     the end, VwStreamClose, VwFreeProc;
 *   - set its own limits: between VwStreamOpen and VwStreamSection (which
 *     allocates the filter's line buffers) it reads the size from the IHDR
 *     and refuses an image that is too large for it;
 * and prints a summary of what the host received.
 *
 * Exit status: 0 every line received, 1 usage or the filter could not be
 * loaded, 2 the file could not be opened or started or is over a limit, 3 the
 * image data ended early or is damaged (errors reported, or inflate failed).
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "vspng.h"

/* ---- The file stream ---------------------------------------------------- */

/* A HostStream starts with its twelve operation slots; the host's own fields
   follow. The filter copies the slots into a stream of its own (the stream
   over the joined IDAT payloads) and calls the open operation through that
   copy, so the open operation must not rely on its first argument being this
   record. It needs nothing of it here: the parameter record names the stream
   to read. */
typedef struct FileStream {
    HostStream base;
    FILE *file;
} FileStream;

static int32_t FileRead(HostStream *s, uint8_t *buf, int32_t count, int32_t *got) {
    FileStream *f = (FileStream *)s;
    size_t n = count > 0 ? fread(buf, 1, (size_t)count, f->file) : 0;
    *got = (int32_t)n;
    return ferror(f->file) ? -1 : 0; /* fewer bytes than asked at the end of the file */
}

static int32_t FileSeek(HostStream *s, int32_t mode, int32_t offset) {
    FileStream *f = (FileStream *)s;
    int whence = (mode & 0xFFFF) == VW_SEEK_CUR ? SEEK_CUR : SEEK_SET;
    return fseek(f->file, offset, whence) == 0 ? 0 : -1;
}

static int32_t FileTell(HostStream *s, int32_t *pos) {
    FileStream *f = (FileStream *)s;
    long p = ftell(f->file);
    if (p < 0 || p > INT32_MAX) return -1;
    *pos = (int32_t)p;
    return 0;
}

static int32_t FileClose(HostStream *s) {
    (void)s; /* the host closes its file itself */
    return 0;
}

static int32_t OpenStream(HostStream *s, HostStream **out, int32_t kind, const uintptr_t *params, int32_t flag);

static void InitFileStream(FileStream *f, FILE *file) {
    memset(f, 0, sizeof *f);
    f->base.ops[VW_STREAM_CLOSE] = (VwRoutine)FileClose;
    f->base.ops[VW_STREAM_READ] = (VwRoutine)FileRead;
    f->base.ops[VW_STREAM_SEEK] = (VwRoutine)FileSeek;
    f->base.ops[VW_STREAM_TELL] = (VwRoutine)FileTell;
    f->base.ops[VW_STREAM_OPEN] = (VwRoutine)OpenStream;
    f->file = file;
}

/* ---- The decompressing stream (kind 19) --------------------------------- */

/* Positions are offsets in the inflated data. The stream inflates forwards
   only: a seek ahead is done by inflating and dropping bytes when the next
   read comes, a seek back starts inflating again from position 0. */
typedef struct InflateStream {
    HostStream base;
    HostStream *source; /* the filter's stream of the compressed bytes */
    z_stream z;
    uint8_t in[16384];
    uint32_t pos;    /* position of the next byte that inflate produces */
    uint32_t wanted; /* position the next read starts at */
    int ended;       /* the end of the data: the zlib stream's, or the compressed bytes' */
    int drained;     /* the compressed bytes are all in: inflate makes what it can of them */
    int broken;      /* the compressed data is damaged */
    unsigned long restarts;
} InflateStream;

/* Where inflate first found the compressed data damaged, for the summary:
   for an interlaced image the filter ends the image there without reporting
   an error, so only this stream can tell damage from data that ends early.
   One file per run: global state serves (the file stream could carry it in
   a spare slot instead). */
static int g_damaged;
static uint32_t g_damagedAt;

static void MarkDamaged(InflateStream *s) {
    s->broken = 1;
    if (!g_damaged) g_damagedAt = s->pos;
    g_damaged = 1;
}

static int32_t SourceRead(HostStream *source, uint8_t *buf, int32_t count, int32_t *got) {
    *got = 0;
    return ((HostStreamRead)source->ops[VW_STREAM_READ])(source, buf, count, got);
}

/* Starts inflating again from the first compressed byte. */
static int Restart(InflateStream *s) {
    if (((HostStreamSeek)s->source->ops[VW_STREAM_SEEK])(s->source, VW_SEEK_SET, 0) != 0) return -1;
    if (inflateReset(&s->z) != Z_OK) return -1;
    s->z.next_in = s->in;
    s->z.avail_in = 0;
    s->pos = 0;
    s->ended = 0;
    s->drained = 0;
    s->broken = 0;
    s->restarts++;
    return 0;
}

/* Inflates up to `count` bytes into `out` (null: drop them). Returns the
   number produced; stops early at the end of the data or on damage. */
static uint32_t Produce(InflateStream *s, uint8_t *out, uint32_t count) {
    uint8_t scratch[4096];
    uint32_t done = 0;
    while (done < count && !s->ended && !s->broken) {
        uint32_t want = count - done;
        if (out == NULL && want > sizeof scratch) want = sizeof scratch;
        if (s->z.avail_in == 0 && !s->drained) {
            int32_t got = 0;
            int32_t status = SourceRead(s->source, s->in, (int32_t)sizeof s->in, &got);
            if (got > 0) {
                s->z.next_in = s->in;
                s->z.avail_in = (uInt)got;
            } else if (status == VW_STREAM_END || status == 0) {
                s->drained = 1; /* the compressed data may end before the zlib stream does */
            } else {
                MarkDamaged(s); /* the filter's stream of the compressed bytes failed */
                break;
            }
        }
        s->z.next_out = out != NULL ? out + done : scratch;
        s->z.avail_out = want;
        int rc = inflate(&s->z, Z_NO_FLUSH);
        uint32_t made = want - s->z.avail_out;
        done += made;
        s->pos += made;
        if (rc == Z_STREAM_END) s->ended = 1;
        else if (rc != Z_OK && rc != Z_BUF_ERROR) MarkDamaged(s);
        else if (made == 0 && s->z.avail_in != 0) MarkDamaged(s); /* input and room, yet no progress */
        else if (made == 0 && s->drained) s->ended = 1;            /* cut short: the data ends here */
    }
    return done;
}

static int32_t InflateRead(HostStream *hs, uint8_t *buf, int32_t count, int32_t *got) {
    InflateStream *s = (InflateStream *)hs;
    *got = 0;
    if (count <= 0) return 0;
    if (s->wanted < s->pos && Restart(s) != 0) return -1;
    if (s->wanted > s->pos) Produce(s, NULL, s->wanted - s->pos);
    if (s->pos != s->wanted) return s->broken ? -1 : VW_STREAM_END; /* sought past the end */
    uint32_t n = Produce(s, buf, (uint32_t)count);
    s->wanted = s->pos;
    *got = (int32_t)n;
    if (n == 0) return s->broken ? -1 : VW_STREAM_END;
    return 0; /* fewer bytes than asked at the end of the data */
}

static int32_t InflateSeek(HostStream *hs, int32_t mode, int32_t offset) {
    InflateStream *s = (InflateStream *)hs;
    int64_t target = (mode & 0xFFFF) == VW_SEEK_CUR ? (int64_t)s->wanted + offset : (int64_t)offset;
    if (target < 0 || target > INT32_MAX) return -1;
    s->wanted = (uint32_t)target; /* the work is done by the next read */
    return 0;
}

static int32_t InflateTell(HostStream *hs, int32_t *pos) {
    *pos = (int32_t)((InflateStream *)hs)->wanted;
    return 0;
}

static int32_t InflateClose(HostStream *hs) {
    InflateStream *s = (InflateStream *)hs;
    inflateEnd(&s->z);
    free(s);
    return 0;
}

/* Slot 6 of the file stream: the filter asks for a decompressing stream over
   the stream named in params[0]. */
static int32_t OpenStream(HostStream *self, HostStream **out, int32_t kind, const uintptr_t *params, int32_t flag) {
    (void)self;
    (void)flag;
    if (kind != VW_STREAM_KIND_INFLATE || params == NULL || params[0] == 0) return -1;
    InflateStream *s = calloc(1, sizeof *s);
    if (s == NULL) return -1;
    s->base.ops[VW_STREAM_CLOSE] = (VwRoutine)InflateClose;
    s->base.ops[VW_STREAM_READ] = (VwRoutine)InflateRead;
    s->base.ops[VW_STREAM_SEEK] = (VwRoutine)InflateSeek;
    s->base.ops[VW_STREAM_TELL] = (VwRoutine)InflateTell;
    s->source = (HostStream *)params[0];
    if (inflateInit(&s->z) != Z_OK) {
        free(s);
        return -1;
    }
    s->z.next_in = s->in;
    *out = &s->base;
    return 0;
}

/* ---- Host routines ------------------------------------------------------ */

/* What the host received; user word 1 points here. */
typedef struct Tally {
    SoBitmapHeader header;
    int haveHeader;
    unsigned long paletteEntries, transparentEntries, lines, alphaLines, errors, readCalls;
    unsigned long linesThisCall, linesPerCall;
    int ended;
    uLong checksum; /* Adler-32 over every delivered line (and its alpha bytes) */
    uint64_t lineBytes;
} Tally;

#define TALLY(u1) ((Tally *)(u1))

static int32_t YieldPoint(int32_t event, int32_t zero, uintptr_t u1, uintptr_t u2) {
    (void)zero;
    (void)u2;
    Tally *t = TALLY(u1);
    if ((event & 0xFFFF) == VW_EVENT_END) {
        t->ended = 1;
        return 1; /* any answer but 0 ends the read call */
    }
    /* Event 8, a line was delivered: 0 goes on within this call. */
    return (t->linesPerCall != 0 && t->linesThisCall >= t->linesPerCall) ? 1 : 0;
}

static int32_t BeginSection(int32_t kind, int32_t a, int32_t b, uintptr_t u1, uintptr_t u2) {
    (void)kind; (void)a; (void)b; (void)u1; (void)u2;
    return 0;
}

static int32_t ReportError(int32_t code, uintptr_t u1, uintptr_t u2) {
    (void)code; (void)u2;
    TALLY(u1)->errors++;
    return 0;
}

static int32_t DeliverBitmapHeader(const SoBitmapHeader *h, uintptr_t u1, uintptr_t u2) {
    (void)u2;
    Tally *t = TALLY(u1);
    t->header = *h; /* the record stays the filter's: copy what is kept */
    t->haveHeader = 1;
    t->lineBytes = ((uint64_t)h->width * h->bitsPerPixel + 7) / 8;
    return 0;
}

static int32_t BeginPalette(uintptr_t u1, uintptr_t u2) { (void)u1; (void)u2; return 0; }
static int32_t EndPalette(uintptr_t u1, uintptr_t u2) { (void)u1; (void)u2; return 0; }

static int32_t DeliverPaletteEntry(int32_t r, int32_t g, int32_t b, uintptr_t u1, uintptr_t u2) {
    (void)r; (void)g; (void)b; (void)u2;
    TALLY(u1)->paletteEntries++;
    return 0;
}

static int32_t BeginTransparency(uintptr_t u1, uintptr_t u2) { (void)u1; (void)u2; return 0; }
static int32_t EndTransparency(uintptr_t u1, uintptr_t u2) { (void)u1; (void)u2; return 0; }

static int32_t DeliverTransparencyEntry(int32_t a, int32_t b, int32_t c, uintptr_t u1, uintptr_t u2) {
    (void)b; (void)c; (void)u2;
    if (a == -1) TALLY(u1)->transparentEntries++;
    return 0;
}

static int32_t DeliverLine(const uint8_t *pixels, uintptr_t u1, uintptr_t u2) {
    (void)u2;
    Tally *t = TALLY(u1);
    t->lines++;
    t->linesThisCall++;
    t->checksum = adler32(t->checksum, pixels, (uInt)t->lineBytes);
    return 0;
}

static int32_t DeliverLineAlpha(const uint8_t *pixels, const uint8_t *alpha, int32_t code, uintptr_t u1,
                                uintptr_t u2) {
    (void)code;
    Tally *t = TALLY(u1);
    DeliverLine(pixels, u1, u2);
    t->alphaLines++;
    t->checksum = adler32(t->checksum, alpha, t->header.width);
    return 0;
}

/* ---- Limits --------------------------------------------------------------- */

/* This host's limits. The filter takes any size up to 2^31 - 1 lines of
   pixels; a host decides what it is willing to allocate for. */
#define MAX_WIDTH 65536u
#define MAX_HEIGHT 65536u
#define MAX_PIXELS (1ull << 28)
#define MAX_LINE_BYTES (64ull << 20)

static uint32_t Be32(const uint8_t *b) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

/* Reads the IHDR fields (bytes 16 to 25 of the file: width, height, bit
   depth, colour type) and checks them against the limits; the file is left
   where it stood. Returns a message for an image over a limit, else NULL.
   The delivered line has the bits per pixel of the layout the filter
   chooses: 24 for RGB (with or without alpha, which comes beside the line),
   8 for grey with alpha and 16-bit grey, 4 for 2-bit samples, else the bit
   depth. */
static const char *OverALimit(FILE *file, char *text, size_t size) {
    uint8_t b[10];
    long here = ftell(file);
    int got = fseek(file, 16, SEEK_SET) == 0 && fread(b, 1, sizeof b, file) == sizeof b;
    fseek(file, here, SEEK_SET);
    if (!got) return NULL; /* the open has already checked the IHDR */
    uint32_t width = Be32(b), height = Be32(b + 4), depth = b[8], colour = b[9];
    uint64_t bits = (colour == 2 || colour == 6) ? 24 : colour == 4 ? 8 : depth == 16 ? 8 : depth == 2 ? 4 : depth;
    uint64_t lineBytes = ((uint64_t)width * bits + 7) / 8;
    if (width > MAX_WIDTH) {
        snprintf(text, size, "%u pixels wide, more than the width limit of %u", width, MAX_WIDTH);
    } else if (height > MAX_HEIGHT) {
        snprintf(text, size, "%u lines high, more than the height limit of %u", height, MAX_HEIGHT);
    } else if ((uint64_t)width * height > MAX_PIXELS) {
        snprintf(text, size, "%llu pixels, more than the pixel limit of %llu",
                 (unsigned long long)width * height, (unsigned long long)MAX_PIXELS);
    } else if (lineBytes > MAX_LINE_BYTES) {
        snprintf(text, size, "a line of %llu bytes, more than the line limit of %llu",
                 (unsigned long long)lineBytes, (unsigned long long)MAX_LINE_BYTES);
    } else {
        return NULL;
    }
    return text;
}

/* ---- Driving one file --------------------------------------------------- */

static const char *LayoutName(uint32_t imageType) {
    switch (imageType) {
    case VW_IMAGE_GREY: return "grey";
    case VW_IMAGE_BILEVEL: return "bi-level";
    case VW_IMAGE_PALETTE: return "palette";
    case VW_IMAGE_RGB: return "RGB";
    default: return "unknown";
    }
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s FILTER_LIBRARY FILE.png [LINES_PER_CALL]\n", argv[0]);
        return 1;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    /* One name is looked up; the routine table gives the rest. Interface
       version 29 asks for the full table of 32 slots. */
    VwGetRtnsFn getRtns = (VwGetRtnsFn)dlsym(library, "VwGetRtns");
    if (getRtns == NULL) {
        fprintf(stderr, "%s does not export VwGetRtns\n", argv[1]);
        return 1;
    }
    VwRoutine table[VW_RTN_TABLE_MAX];
    memset(table, 0, sizeof table);
    getRtns(table, 29);
    VwAllocProcFn allocProc = (VwAllocProcFn)table[VW_RTN_ALLOC_PROC];
    VwFreeProcFn freeProc = (VwFreeProcFn)table[VW_RTN_FREE_PROC];
    VwLocalUpFn localUp = (VwLocalUpFn)table[VW_RTN_LOCAL_UP];
    VwSetSoRtnFn setSoRtn = (VwSetSoRtnFn)table[VW_RTN_SET_SO_RTN];
    VwSetUserFn setUser = (VwSetUserFn)table[VW_RTN_SET_USER];
    VwStreamOpenFn streamOpen = (VwStreamOpenFn)table[VW_RTN_STREAM_OPEN];
    VwStreamSectionFn streamSection = (VwStreamSectionFn)table[VW_RTN_STREAM_SECTION];
    VwStreamReadFn streamRead = (VwStreamReadFn)table[VW_RTN_STREAM_READ];
    VwStreamCloseFn streamClose = (VwStreamCloseFn)table[VW_RTN_STREAM_CLOSE];

    FILE *file = fopen(argv[2], "rb");
    if (file == NULL) {
        perror(argv[2]);
        return 2;
    }
    FileStream stream;
    InitFileStream(&stream, file);

    Tally tally;
    memset(&tally, 0, sizeof tally);
    tally.checksum = adler32(0, NULL, 0);
    tally.linesPerCall = argc > 3 ? strtoul(argv[3], NULL, 10) : 16;

    /* The calling order. VwLocalUp resets every host routine entry, so it
       comes before the VwSetSoRtn calls. */
    PngProc *proc = allocProc();
    if (proc == NULL) {
        fprintf(stderr, "no memory for a state record\n");
        return 2;
    }
    uint32_t localWord = 0;
    localUp(0, &localWord, proc);
    setSoRtn(SO_YIELD_POINT, (VwRoutine)YieldPoint, proc);
    setSoRtn(SO_BEGIN_SECTION, (VwRoutine)BeginSection, proc);
    setSoRtn(SO_REPORT_ERROR, (VwRoutine)ReportError, proc);
    setSoRtn(SO_DELIVER_BITMAP_HEADER, (VwRoutine)DeliverBitmapHeader, proc);
    setSoRtn(SO_BEGIN_PALETTE, (VwRoutine)BeginPalette, proc);
    setSoRtn(SO_DELIVER_PALETTE_ENTRY, (VwRoutine)DeliverPaletteEntry, proc);
    setSoRtn(SO_END_PALETTE, (VwRoutine)EndPalette, proc);
    setSoRtn(SO_DELIVER_LINE, (VwRoutine)DeliverLine, proc);
    setSoRtn(SO_DELIVER_LINE_ALPHA, (VwRoutine)DeliverLineAlpha, proc);
    setSoRtn(SO_BEGIN_TRANSPARENCY, (VwRoutine)BeginTransparency, proc);
    setSoRtn(SO_DELIVER_TRANSPARENCY_ENTRY, (VwRoutine)DeliverTransparencyEntry, proc);
    setSoRtn(SO_END_TRANSPARENCY, (VwRoutine)EndTransparency, proc);
    setUser((uintptr_t)&tally, 0, proc);

    int exitStatus = 0;
    FilterFileInfo info;
    memset(&info, 0, sizeof info);
    int32_t status = streamOpen(&stream.base, VW_PNG_FILE_TYPE, NULL, &info, proc);
    /* The filter fills the file information when it takes the file type, and
       then clears the record: from here on VwStreamClose is sound, whatever
       the status. */
    const int opened = info.fileKind != 0;
    char limitText[160];
    const char *overLimit = NULL;
    if (status != VW_OK) {
        fprintf(stderr, "%s: the filter cannot open it (status %d)\n", argv[2], status);
        exitStatus = 2;
    } else if ((overLimit = OverALimit(file, limitText, sizeof limitText)) != NULL) {
        /* Refused before the section start allocates anything for the lines. */
        fprintf(stderr, "%s: the image is over a limit of this host: %s\n", argv[2], overLimit);
        exitStatus = 2;
    } else if ((status = streamSection(&stream.base, proc)) != VW_OK) {
        fprintf(stderr, "%s: the section could not be started (status %d)\n", argv[2], status);
        exitStatus = 2;
    } else {
        /* Read until the filter reports the end (event 2); a call that brings
           no line twice in a row means a line that cannot be read. */
        int idle = 0;
        while (!tally.ended && idle < 2) {
            unsigned long before = tally.lines;
            tally.linesThisCall = 0;
            streamRead(&stream.base, proc);
            tally.readCalls++;
            idle = tally.lines > before ? 0 : idle + 1;
        }
    }
    if (opened) streamClose(&stream.base, proc); /* releases the buffers, closes the decompressing stream */
    freeProc(proc);
    fclose(file);

    if (exitStatus == 0) {
        const SoBitmapHeader *h = &tally.header;
        if (!tally.haveHeader) {
            fprintf(stderr, "%s: no bitmap header was delivered\n", argv[2]);
            return 2;
        }
        printf("%s: %s, %u x %u, %s, %u bits per pixel, %u x %u dpi, transparency 0x%x\n", argv[2],
               info.formatName, h->width, h->height, LayoutName(h->imageType), h->bitsPerPixel, h->xResolution,
               h->yResolution, h->transparencyFlags);
        printf("%s: %lu palette entries (%lu transparent), %lu of %u lines (%lu with alpha) in %lu read calls, "
               "%lu errors, checksum %08lx\n",
               argv[2], tally.paletteEntries, tally.transparentEntries, tally.lines, h->height, tally.alphaLines,
               tally.readCalls, tally.errors, (unsigned long)tally.checksum);
        if (g_damaged)
            printf("%s: the compressed image data is damaged: inflate fails after %lu bytes\n", argv[2],
                   (unsigned long)g_damagedAt);
        if (tally.lines < h->height || tally.errors != 0 || g_damaged) exitStatus = 3;
    }
    dlclose(library);
    return exitStatus;
}
