// Constant data of the filter: the identification table and the gamma tables.
#include "vs_png_internal.h"

extern "C" {

const VwPngIdRecord VwPngId[10] = {
    {VW_PNG_FILE_TYPE, 4, "PNG"},
};

const uint8_t VwPngInit[10880] = {
#include "vsd_png_gamma.inc"
};

}  // extern "C"

static_assert(sizeof(VwPngId) == 440, "ten 44-byte records");
