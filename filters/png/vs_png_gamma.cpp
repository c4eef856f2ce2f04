// Gamma table selection. The tables themselves are constant data (vsd_png.cpp).
#include "vs_png_internal.h"

void SelectGammaTables(PngProc* p) {
  // Table n applies the power 12/n: n is the file gamma, rounded to one
  // decimal place, times ten. Values outside the forty tables take the
  // nearest one, so both references are always valid.
  // The value is taken as unsigned, so a huge one is near table 40 rather
  // than wrapping to a negative number.
  uint64_t n = (uint64_t{p->gammaValue} + 5000) / 10000;
  if (n < 1) n = 1;
  if (n > 40) n = 40;
  p->gammaTable16 = VwPngInit + 16 * (n - 1);
  p->gammaTable256 = VwPngInit + 640 + 256 * (n - 1);
}
