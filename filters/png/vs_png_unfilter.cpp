// Filter reversal (temporary scalar version; replaced by the SIMD work).
#include <cstdlib>

#include "vs_png_internal.h"

int DetectSimdLevel() { return 0; }

void UnfilterRow(uint8_t* row, const uint8_t* prev, uint32_t n, uint32_t d, bool first, int) {
  uint8_t* x = row + 1;
  const uint8_t* up = first ? nullptr : prev + 1;
  switch (row[0]) {
    case 1:
      for (uint32_t i = d; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + x[i - d]);
      break;
    case 2:
      if (up) for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<uint8_t>(x[i] + up[i]);
      break;
    case 3:
      for (uint32_t i = 0; i < n; ++i) {
        const int a = i >= d ? x[i - d] : 0, b = up ? up[i] : 0;
        x[i] = static_cast<uint8_t>(x[i] + ((a + b) >> 1));
      }
      break;
    case 4:
      for (uint32_t i = 0; i < n; ++i) {
        const int a = i >= d ? x[i - d] : 0, b = up ? up[i] : 0, c = (up && i >= d) ? up[i - d] : 0;
        const int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
        const int pr = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        x[i] = static_cast<uint8_t>(x[i] + pr);
      }
      break;
    default: break;
  }
}
