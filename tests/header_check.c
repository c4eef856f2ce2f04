/* Compiles the public header as strict C99 and checks the record sizes that
   hosts store or compare. */
#include <stddef.h>
#include "vspng.h"

_Static_assert(sizeof(SoBitmapHeader) == 52, "bitmap header is 52 bytes");
_Static_assert(sizeof(PngSaveData) == 40, "save data is 40 bytes");
_Static_assert(sizeof(VwPngIdRecord) == 44, "an identification record is 44 bytes");
_Static_assert(offsetof(FilterFileInfo, formatName) == 8, "the format name starts at byte 8");
_Static_assert(sizeof(VwRoutine) == sizeof(void *), "routine slots are pointer-sized");
_Static_assert(sizeof(HostStream) == 12 * sizeof(void *), "twelve stream slots");

int vspng_header_check(void) { return VW_PNG_FILE_TYPE; }
