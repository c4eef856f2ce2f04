// layer_example.cpp - the smallest use of the host layer: load the filter,
// set this host's limits, decode one file with each line handed over as it
// arrives (nothing of the image is kept), say what arrived.
//
//   layer_example FILE.png [FILTER_LIBRARY]
#include <cstdio>
#include <memory>
#include <string>

#include "vspng_host.h"

using namespace vspng::host;

// Sums the bytes of every line as it arrives: the memory a decode takes
// follows the width of the image, not its height.
class LineSum : public RowSink {
 public:
  bool Line(const DecodeResult& r, uint64_t /*index*/, const uint8_t* pixels, const uint8_t* alpha) override {
    for (uint64_t i = 0; i < r.lineBytes; ++i) sum += pixels[i];
    if (alpha != nullptr) {
      for (uint32_t x = 0; x < r.header.width; ++x) sum += alpha[x];
    }
    return true;  // false would stop the decode here
  }
  uint64_t sum = 0;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.png [FILTER_LIBRARY]\n", argv[0]);
    return 1;
  }
  const std::string filter = argc > 2 ? argv[2] : FilterLibrary::DefaultPath();
  std::string error;
  std::unique_ptr<FilterLibrary> library = FilterLibrary::Load(filter, &error);
  if (!library) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<FileStream> file = FileStream::OpenFile(argv[1], &error);
  if (!file) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  LineSum sum;
  DecodeOptions options;
  options.keepPixels = false;
  options.sink = &sum;
  // This host's limits, checked against the IHDR before the section start
  // allocates anything for the lines.
  options.session.limits.maxWidth = 65536;
  options.session.limits.maxHeight = 65536;
  options.session.limits.maxPixels = 1ull << 28;
  options.session.limits.maxLineBytes = 64ull << 20;
  const DecodeResult r = Decode(*library, *file, options);
  if (r.openStatus != VW_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[1], DescribeOpenStatus(r.openStatus).c_str());
    return 2;
  }
  if (r.limitExceeded) {
    std::fprintf(stderr, "%s: over a limit of this host: %s\n", argv[1], r.limitMessage.c_str());
    return 2;
  }
  if (r.sectionStatus != VW_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[1], DescribeSectionStatus(r.sectionStatus).c_str());
    return 2;
  }
  std::printf("%s: %u x %u, %u bits per pixel, %llu of %llu lines, byte sum %llu\n", argv[1], r.header.width,
              r.header.height, r.header.bitsPerPixel, static_cast<unsigned long long>(r.linesReceived),
              static_cast<unsigned long long>(r.linesExpected), static_cast<unsigned long long>(sum.sum));
  return r.endedEarly ? 3 : 0;
}
