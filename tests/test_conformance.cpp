// Every file of the PngSuite, decoded through the host layer under several
// host behaviours and with each decompressing engine, against the libpng
// reference: bitmap header, palette, palette transparency, every line and
// every alpha byte. The corrupt files (x*.png) have their own expectations:
// the filter verifies neither the signature nor any CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace vt = vspng::test;
namespace host = vspng::host;

namespace {

// Files that the open rejects, with the status.
const std::map<std::string, int32_t> kOpenRejects = {
    {"xlfn0g04.png", VW_ERR_HEADER},  // IHDR length 10
    {"xc1n0g08.png", VW_ERR_TYPE},    // colour type 1
    {"xc9n2c08.png", VW_ERR_TYPE},    // colour type 9
    {"xd0n2c08.png", VW_ERR_TYPE},    // bit depth 0
    {"xd3n2c08.png", VW_ERR_TYPE},    // bit depth 3
    {"xd9n2c08.png", VW_ERR_TYPE},    // bit depth 99
};

// A file without IDAT chunk: the section starts, the header is delivered,
// and the first read reports the end.
const char kNoImageData[] = "xdtn0g01.png";

// Damaged copies that decode like their originals.
const std::map<std::string, std::string> kDamagedCopies = {
    {"xs1n0g01.png", "basn0g01.png"}, {"xs2n0g01.png", "basn0g01.png"},
    {"xs4n0g01.png", "basn0g01.png"}, {"xs7n0g01.png", "basn0g01.png"},
    {"xcrn0g04.png", "basn0g04.png"}, {"xcsn0g01.png", "basn0g01.png"},
    {"xhdn0g08.png", "basn0g08.png"},
};

struct YieldEvents {
  std::vector<int64_t> events;
  vt::TraceFn Recorder() {
    return [this](const host::TraceEvent& e) {
      if (e.hostRoutine && e.number == SO_YIELD_POINT && !e.args.empty()) events.push_back(e.args[0]);
    };
  }
  bool Saw(int64_t event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

class PngSuiteFile : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = vt::PngSuiteDir();
    if (dir_.empty()) GTEST_SKIP() << "the PngSuite is not available (set VSPNG_PNGSUITE)";
    path_ = dir_ + "/" + GetParam();
    std::string error;
    ASSERT_TRUE(vt::ReadFileBytes(path_, &bytes_, &error)) << error;
    for (const std::string& libraryPath : vt::FilterLibraryPaths()) {
      const host::FilterLibrary* library = vt::LoadFilterLibrary(libraryPath, &error);
      ASSERT_NE(library, nullptr) << error;
      libraries_.push_back(library);
    }
  }

  std::string dir_;
  std::string path_;
  vt::Bytes bytes_;
  std::vector<const host::FilterLibrary*> libraries_;
};

TEST_P(PngSuiteFile, DecodesAsTheReference) {
  const std::string& name = GetParam();
  const vt::ExpectedImage want = vt::ReferenceDecode(bytes_);
  const auto reject = kOpenRejects.find(name);
  const bool noImageData = name == kNoImageData;
  if (reject == kOpenRejects.end() && !noImageData) {
    ASSERT_TRUE(want.ok) << "libpng: " << want.error;
  }

  for (const host::FilterLibrary* library : libraries_) {
    for (const vt::HostBehaviour& behaviour : vt::AllHostBehaviours()) {
      SCOPED_TRACE(library->path() + ", " + behaviour.name);
      YieldEvents yields;
      const host::DecodeResult got = vt::DecodePath(*library, path_, behaviour, yields.Recorder());

      if (reject != kOpenRejects.end()) {
        EXPECT_EQ(got.openStatus, reject->second) << host::DescribeOpenStatus(got.openStatus);
        EXPECT_FALSE(got.sectionStarted);
        EXPECT_FALSE(got.headerDelivered);
        EXPECT_EQ(got.linesReceived, 0u);
        continue;
      }

      if (noImageData) {
        ASSERT_TRUE(want.headerRead);
        EXPECT_EQ(got.openStatus, 0) << host::DescribeOpenStatus(got.openStatus);
        EXPECT_EQ(got.sectionStatus, 0) << host::DescribeSectionStatus(got.sectionStatus);
        ASSERT_TRUE(got.headerDelivered);
        EXPECT_TRUE(vt::SameHeader(got.header, want.header));
        EXPECT_FALSE(got.inflateOpened);
        EXPECT_EQ(got.linesReceived, 0u);
        EXPECT_GE(got.readCalls, 1u);
        if (behaviour.installYield) {
          EXPECT_TRUE(yields.Saw(VW_EVENT_END)) << "the read did not report the end";
          EXPECT_FALSE(yields.Saw(VW_EVENT_LINE));
        }
        continue;
      }

      EXPECT_TRUE(vt::MatchesReference(got, want));
      // The host decides how many lines one read call delivers.
      const uint32_t perCall = behaviour.installYield ? behaviour.linesPerCall : 1;
      if (perCall != 0) {
        EXPECT_GE(got.readCalls, (uint64_t{want.height} + perCall - 1) / perCall);
      } else {
        EXPECT_LE(got.readCalls, 2u);
      }
      if (behaviour.installYield) {
        const auto lineEvents = std::count(yields.events.begin(), yields.events.end(), VW_EVENT_LINE);
        EXPECT_EQ(static_cast<uint64_t>(lineEvents), uint64_t{want.height});
        EXPECT_TRUE(yields.Saw(VW_EVENT_END));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PngSuite, PngSuiteFile, ::testing::ValuesIn(vt::PngSuiteFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return vt::TestNameOf(info.param);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PngSuiteFile);

// The suite is there and complete; the reference ignores exactly the damage
// that the filter ignores (signature bytes, CRCs), so each damaged copy has
// the reference of its original.
TEST(PngSuite, DamagedCopiesHaveTheReferenceOfTheirOriginals) {
  const std::string dir = vt::PngSuiteDir();
  if (dir.empty()) GTEST_SKIP() << "the PngSuite is not available (set VSPNG_PNGSUITE)";
  EXPECT_GE(vt::PngSuiteFiles().size(), 175u);
  for (const auto& [damaged, original] : kDamagedCopies) {
    SCOPED_TRACE(damaged);
    vt::Bytes a, b;
    std::string error;
    ASSERT_TRUE(vt::ReadFileBytes(dir + "/" + damaged, &a, &error)) << error;
    ASSERT_TRUE(vt::ReadFileBytes(dir + "/" + original, &b, &error)) << error;
    const vt::ExpectedImage da = vt::ReferenceDecode(a);
    const vt::ExpectedImage ob = vt::ReferenceDecode(b);
    ASSERT_TRUE(da.ok) << da.error;
    ASSERT_TRUE(ob.ok) << ob.error;
    EXPECT_TRUE(vt::SameHeader(da.header, ob.header));
    EXPECT_EQ(da.pixels, ob.pixels);
  }
  for (const auto& [rejected, status] : kOpenRejects) {
    vt::Bytes bytes;
    std::string error;
    ASSERT_TRUE(vt::ReadFileBytes(dir + "/" + rejected, &bytes, &error)) << error;
    EXPECT_FALSE(vt::ReferenceDecode(bytes).ok) << rejected << " should be unreadable for libpng too";
  }
}

}  // namespace
