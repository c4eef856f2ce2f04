#include "vs_png_internal.h"
