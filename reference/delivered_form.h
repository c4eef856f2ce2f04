// delivered_form.h - the form in which a host receives a PNG row, computed
// from the row as libpng gives it (PNG layout): the reference side of every
// comparison with what the filter delivers (the tests, the fuzz targets and
// the tool's --reference). Written from the interface's rules, not from the
// filter's code.
#ifndef VSPNG_REFERENCE_DELIVERED_FORM_H
#define VSPNG_REFERENCE_DELIVERED_FORM_H

#include <cstddef>
#include <cstdint>

namespace vspng::reference {

// Samples per pixel of a colour type (1 grey or palette, 2 grey + alpha, 3
// RGB, 4 RGBA); 0 for a colour type PNG does not define.
uint32_t Channels(uint8_t colourType);
// True when PNG defines the colour type / bit depth pair.
bool LayoutDefined(uint8_t colourType, uint8_t bitDepth);

// Bits per delivered pixel for a PNG layout: 1, 4, 8 or 24 (0 when PNG does
// not define the colour type / bit depth pair). 2-bit samples arrive as 4
// bits, 16-bit samples as their high bytes, alpha apart from the colour.
uint32_t DeliveredBits(uint8_t colourType, uint8_t bitDepth);

// Bytes of a delivered line of `width` pixels (0 for an undefined pair).
size_t DeliveredLineBytes(uint32_t width, uint8_t colourType, uint8_t bitDepth);

// The delivered form of one raw row (`width` pixels in PNG layout) into
// `line` (DeliveredLineBytes bytes, all written: the bits after the last
// pixel are 0) and, for colour types 4 and 6, its alpha bytes into `alpha`
// (`width` bytes; not touched otherwise). False for an undefined pair.
bool ConvertRow(const uint8_t* raw, uint32_t width, uint8_t colourType, uint8_t bitDepth, uint8_t* line,
                uint8_t* alpha);

}  // namespace vspng::reference

#endif  // VSPNG_REFERENCE_DELIVERED_FORM_H
