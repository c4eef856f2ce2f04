// tool_libpng.h - the error handling of the tool's libpng writer: libpng's
// error message kept for the caller, and the callbacks that keep it.
#ifndef VSPNG_TOOL_LIBPNG_H
#define VSPNG_TOOL_LIBPNG_H

#include <png.h>

#include <cstdio>

namespace vspng::tool {

// The message of the error that ended a libpng call; empty while none did.
// Plain data, so that the longjmp out of libpng leaves nothing to unwind.
struct PngMessage {
  char text[200] = {0};
  void Set(const char* message) { std::snprintf(text, sizeof text, "%s", message); }
  bool empty() const { return text[0] == 0; }
};

// libpng's error callback, with a PngMessage as the error pointer: keeps the
// message and jumps back to the setjmp of the call.
inline void PngKeepError(png_structp png, png_const_charp message) {
  static_cast<PngMessage*>(png_get_error_ptr(png))->Set(message);
  png_longjmp(png, 1);
}
// Warnings change nothing the tool reads or writes.
inline void PngIgnoreWarning(png_structp, png_const_charp) {}

}  // namespace vspng::tool

#endif  // VSPNG_TOOL_LIBPNG_H
