// layer_example.cpp - the smallest use of the host layer: load the filter,
// decode one file, say what arrived.
//
//   layer_example FILE.png [FILTER_LIBRARY]
#include <cstdio>
#include <memory>
#include <string>

#include "vspng_host.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.png [FILTER_LIBRARY]\n", argv[0]);
    return 1;
  }
  using namespace vspng::host;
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
  const DecodeResult r = Decode(*library, *file);
  if (r.openStatus != VW_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[1], DescribeOpenStatus(r.openStatus).c_str());
    return 2;
  }
  if (r.sectionStatus != VW_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[1], DescribeSectionStatus(r.sectionStatus).c_str());
    return 2;
  }
  std::printf("%s: %u x %u, %u bits per pixel, %llu of %llu lines\n", argv[1], r.header.width, r.header.height,
              r.header.bitsPerPixel, static_cast<unsigned long long>(r.linesReceived),
              static_cast<unsigned long long>(r.linesExpected));
  return r.endedEarly ? 3 : 0;
}
