// Replays the inputs in tests/regress/ (findings of the fuzz targets and
// other hostile files kept small) through the very code of the fuzz targets,
// with their checks, and through Decode under every host behaviour.
//
// A file's name says which target it belongs to: decode-*, chunkstream-*,
// differential-*, deep-*, inflate-*. Every inflate-* input goes through
// fuzz_inflate and fuzz_inflate_index, which read one input format. Every
// PNG input (all but inflate-*) goes through fuzz_decode, fuzz_chunkstream
// and fuzz_differential and through Decode; deep-* inputs (tall images,
// read to their end one line per call) also through fuzz_deep.
//
// Every block from malloc is filled with a byte that changes from one block
// to the next, so that bytes nobody wrote differ between two decodes of the
// same line and the replay checks of fuzz_decode see them. Memory errors and
// undefined behaviour show under scripts/test-sanitize and
// scripts/test-valgrind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../fuzz/deep_image.h"
#include "../fuzz/fuzz_util.h"
#include "../fuzz/png_facts.h"
#include "../fuzz/zlib_reference.h"
#include "allocator_replacement.h"
#include "fixtures.h"
#include "memory_source.h"
#include "vs_png_internal.h"
#include "vspng_host.h"

// From the program's start on (allocator_replacement.h).
static const bool g_fillEveryBlock = (vspng::test::heap::SetFill(vspng::test::heap::kVaryingFill), true);

#define VSPNG_FUZZ_FILTER_PATH VSPNG_TEST_FILTER_PATH
// The replay takes the filter as installed; the conformance tests run the
// capped builds.
#define VSPNG_FUZZ_CAPPED_FILTERS ""
#define LLVMFuzzerInitialize RegressDecodeInitialize
#define LLVMFuzzerTestOneInput RegressDecodeOne
namespace regress_decode {
#include "../fuzz/fuzz_decode.cpp"
}  // namespace regress_decode
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput RegressChunkStreamOne
namespace regress_chunkstream {
#include "../fuzz/fuzz_chunkstream.cpp"
}  // namespace regress_chunkstream
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput RegressInflateOne
namespace regress_inflate {
#include "../fuzz/fuzz_inflate.cpp"
}  // namespace regress_inflate
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput RegressInflateIndexOne
namespace regress_inflate_index {
#include "../fuzz/fuzz_inflate_index.cpp"
}  // namespace regress_inflate_index
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize
#define LLVMFuzzerInitialize RegressDifferentialInitialize
#define LLVMFuzzerTestOneInput RegressDifferentialOne
namespace regress_differential {
#include "../fuzz/fuzz_differential.cpp"
}  // namespace regress_differential
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize
#define LLVMFuzzerInitialize RegressDeepInitialize
#define LLVMFuzzerTestOneInput RegressDeepOne
namespace regress_deep {
#include "../fuzz/fuzz_deep.cpp"
}  // namespace regress_deep
#undef LLVMFuzzerTestOneInput
#undef LLVMFuzzerInitialize

using namespace vspng;
using namespace vspng::test;

namespace {

namespace fs = std::filesystem;

struct Input {
  std::string name;
  Bytes data;
};

std::vector<Input> RegressInputs() {
  std::vector<Input> inputs;
  const fs::path dir = fs::path(VSPNG_TEST_SOURCE_DIR) / "tests" / "regress";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || entry.path().extension() == ".md") continue;
    Input in{name, {}};
    std::string error;
    if (ReadFileBytes(entry.path().string(), &in.data, &error)) inputs.push_back(std::move(in));
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
  return inputs;
}

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Regress, InputsReplayThroughTheFuzzTargets) {
  const std::vector<Input> inputs = RegressInputs();
  ASSERT_FALSE(inputs.empty()) << "tests/regress/ holds no inputs";
  regress_decode::RegressDecodeInitialize(nullptr, nullptr);
  regress_differential::RegressDifferentialInitialize(nullptr, nullptr);
  regress_deep::RegressDeepInitialize(nullptr, nullptr);
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    if (Starts(in.name, "inflate-")) {
      regress_inflate::RegressInflateOne(in.data.data(), in.data.size());
      regress_inflate_index::RegressInflateIndexOne(in.data.data(), in.data.size());
      continue;
    }
    ASSERT_TRUE(Starts(in.name, "decode-") || Starts(in.name, "chunkstream-") ||
                Starts(in.name, "differential-") || Starts(in.name, "deep-"))
        << "the name does not say the target (decode-, chunkstream-, differential-, deep-, inflate-)";
    regress_decode::RegressDecodeOne(in.data.data(), in.data.size());
    regress_chunkstream::RegressChunkStreamOne(in.data.data(), in.data.size());
    regress_differential::RegressDifferentialOne(in.data.data(), in.data.size());
    if (Starts(in.name, "deep-")) regress_deep::RegressDeepOne(in.data.data(), in.data.size());
  }
}

TEST(Regress, PngInputsDecodeUnderEveryHostBehaviour) {
  const host::FilterLibrary* lib = DefaultFilterLibrary();
  ASSERT_NE(lib, nullptr);
  for (const Input& in : RegressInputs()) {
    if (Starts(in.name, "inflate-")) continue;
    SCOPED_TRACE(in.name);
    for (const HostBehaviour& b : AllHostBehaviours()) {
      SCOPED_TRACE(b.name);
      host::DecodeResult r = DecodeBytes(*lib, in.data, b);
      EXPECT_LE(r.linesReceived, r.linesExpected);
      if (!r.headerDelivered) {
        EXPECT_EQ(r.linesReceived, 0u);
      }
    }
  }
}

}  // namespace
