// vs_png_unfilter.cpp - reversal of the PNG row filters, in place.
//
// The scalar routines below are the reference: they follow the rules of the
// PNG standard with every absent byte (left of the first pixel, above the
// first row of a pass) taken as 0, without reading anything for those bytes.
// The vector kernels of x86/unfilter_x86.cpp give the same bytes.
#include "vs_png_unfilter.h"

// Sub: each byte adds the byte d to its left; the first d bytes stay.
void UnfilterSub(uint8_t* row, const uint8_t* /*prev*/, uint32_t n, uint32_t d) {
  uint8_t* x = row + 1;
  for (uint32_t i = d; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - d]);
}

// Up: each byte adds the byte above (never called for a first row).
void UnfilterUp(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t /*d*/) {
  uint8_t* x = row + 1;
  const uint8_t* up = prev + 1;
  for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
}

// Average: each byte adds the floor of the mean of left and above, the sum
// formed at full width.
void UnfilterAverage(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) {
  uint8_t* x = row + 1;
  const uint8_t* up = prev + 1;
  const uint32_t head = d < n ? d : n;
  for (uint32_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + (up[i] >> 1));
  for (uint32_t i = d; i < n; ++i) {
    const unsigned sum = static_cast<unsigned>(x[i - d]) + up[i];
    x[i] = static_cast<uint8_t>(x[i] + (sum >> 1));
  }
}

// Average on a first row: the byte above is 0.
void UnfilterAverageFirst(uint8_t* row, const uint8_t* /*prev*/, uint32_t n, uint32_t d) {
  uint8_t* x = row + 1;
  for (uint32_t i = d; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + (x[i - d] >> 1));
}

// Paeth: each byte adds the predictor of left, above and upper left. (On a
// first row above and upper left are 0 and the predictor is the left byte:
// the kernel table gives Sub there.)
void UnfilterPaeth(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d) {
  uint8_t* x = row + 1;
  const uint8_t* up = prev + 1;
  const uint32_t head = d < n ? d : n;
  for (uint32_t i = 0; i < head; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
  for (uint32_t i = d; i < n; ++i) {
    x[i] = static_cast<uint8_t>(x[i] + PaethPredict(x[i - d], up[i], up[i - d]));
  }
}

void UnfilterPaethPair(uint8_t* row0, const uint8_t* prev, uint8_t* row1, uint32_t n, uint32_t d) {
  UnfilterPaeth(row0, prev, n, d);
  UnfilterPaeth(row1, row0, n, d);
}
