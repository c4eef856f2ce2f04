// `vspng report`: the page it writes, loaded in a real browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"
#include "reference.h"
#include "tool_harness.h"

namespace vspng::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// report

// The browser of the report tests: its absence skips them, except under CI
TEST(ToolReport, EveryImageLoadsInABrowserAndVerdictsFollowTheReference) {
  REQUIRE_CHROMIUM(chromium);
  TempDir dir;
  fs::create_directories(dir / "in");
  WriteBytes(dir / "in/rgba.png", Png(20, 12, 6, 8, 121));
  WriteBytes(dir / "in/grey16.png", Png(9, 9, 0, 16, 122, Interlaced()));
  WriteBytes(dir / "in/palette.png", PalettePng(123));
  WriteBytes(dir / "in/bilevel.png", Png(33, 5, 0, 1, 124));
  WriteBytes(dir / "in/bad&name.png", Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});
  PngOptions cut;
  cut.zlibLevel = 0;
  cut.truncateAt = 8 + 25 + 8 + 2 + 5 + 61 * 4;
  WriteBytes(dir / "in/cut.png", Png(20, 12, 2, 8, 125, cut));

  const ToolRun r = Tool({"report", dir / "in", "-o", dir / "report.html", "-j", "3"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string page = ReadText(dir / "report.html");
  EXPECT_EQ(Verdicts(page), (std::map<std::string, std::string>{{"bad&amp;name.png", "corrupt"},
                                                                {"bilevel.png", "match"},
                                                                {"cut.png", "corrupt"},
                                                                {"grey16.png", "match"},
                                                                {"palette.png", "match"},
                                                                {"rgba.png", "match"}}));
  EXPECT_TRUE(Contains(page, "the file is 7 bytes long")) << "the corrupt file's message is on the page";
  EXPECT_TRUE(Contains(page, "ended early: 4 of 12 lines received"));

  const std::string dom = RenderedDom(chromium, dir / "report.html");
  ASSERT_EQ(Attribute(dom, "image-check", "data-state"), "done") << dom.substr(0, 2000);
  // Every picture of what the host received loads (the corrupt file has none),
  // and so does every original but the corrupt one.
  EXPECT_EQ(Attribute(dom, "image-check", "data-ours"), "5");
  EXPECT_EQ(Attribute(dom, "image-check", "data-ours-failed"), "0");
  EXPECT_EQ(Attribute(dom, "image-check", "data-originals"), "6");
  EXPECT_EQ(Attribute(dom, "image-check", "data-failed-names"), "original:bad&amp;name.png");
}

TEST(ToolReport, SuitePageShowsEveryImage) {
  REQUIRE_SUITE(suite);
  REQUIRE_CHROMIUM(chromium);
  TempDir dir;
  const ToolRun r = Tool({"report", suite, "-o", dir / "suite.html", "-j", "4"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string page = ReadText(dir / "suite.html");
  for (const auto& [name, verdict] : Verdicts(page)) {
    const ExpectedImage ref = ReferenceDecode(ReadBytes(suite + "/" + name));
    EXPECT_EQ(verdict, ref.ok ? "match" : "corrupt") << name;
  }
  const std::string dom = RenderedDom(chromium, dir / "suite.html");
  ASSERT_EQ(Attribute(dom, "image-check", "data-state"), "done");
  EXPECT_EQ(Attribute(dom, "image-check", "data-ours-failed"), "0");
  // The browser refuses only the suite's deliberately damaged files (x...).
  std::istringstream failed(Attribute(dom, "image-check", "data-failed-names"));
  for (std::string name; failed >> name;) EXPECT_EQ(name.rfind("original:x", 0), 0u) << name;
}

// Large images are previews with the original linked, not embedded, so the
// page stays small; problems come first, each file has an anchor, and the
// page offers a filter by verdict. The browser shows every image.
TEST(ToolReport, LargeImagesArePreviewsAndProblemsComeFirst) {
  REQUIRE_CHROMIUM(chromium);
  TempDir dir;
  fs::create_directories(dir / "in");
  PngOptions stored;
  stored.zlibLevel = 0;  // the originals are as large as their pixels
  stored.filter = FilterAll(0);
  for (int i = 0; i < 2; ++i)
    WriteBytes(dir / ("in/big" + std::to_string(i) + ".png"), Png(2500, 2500, 2, 8, 221 + i, stored));
  WriteBytes(dir / "in/a-small.png", Png(20, 12, 6, 8, 223));
  PngOptions badCrc;
  badCrc.badIdatCrc = true;
  WriteBytes(dir / "in/z-damaged.png", Png(20, 12, 2, 8, 224, badCrc));
  WriteBytes(dir / "in/z-cut.png", Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});
  uint64_t originals = 0;
  for (const std::string& name : FilesIn(dir / "in")) originals += fs::file_size(dir / ("in/" + name));
  const ToolRun r = Tool({"report", dir / "in", "-o", dir / "report.html"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const uint64_t size = fs::file_size(dir / "report.html");
  std::printf("page %llu bytes for %llu bytes of originals\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(originals));
  EXPECT_LT(size, 400u * 1024) << "the large originals must be linked, not embedded";
  const std::string page = ReadText(dir / "report.html");
  EXPECT_TRUE(Contains(page, "<a href=\"in/big0.png\">")) << "the original is linked";
  EXPECT_TRUE(Contains(page, "id=\"file-big1.png\"")) << "an anchor per file";
  EXPECT_TRUE(Contains(page, "name=\"show\" value=\"problems\"")) << "a filter by verdict";
  // Problems first: the corrupt file and the damaged one before the matches.
  const size_t cut = page.find("id=\"file-z-cut.png\""), damaged = page.find("id=\"file-z-damaged.png\"");
  const size_t small = page.find("id=\"file-a-small.png\""), big = page.find("id=\"file-big0.png\"");
  EXPECT_LT(cut, damaged);
  EXPECT_LT(damaged, small);
  EXPECT_LT(damaged, big);
  EXPECT_TRUE(Contains(
      page, "<span class=\"mark damaged\">damaged</span>the IDAT chunk at offset 33 has a wrong CRC"));

  const std::string dom = RenderedDom(chromium, dir / "report.html");
  ASSERT_EQ(Attribute(dom, "image-check", "data-state"), "done") << dom.substr(0, 2000);
  EXPECT_EQ(Attribute(dom, "image-check", "data-ours"), "4");
  EXPECT_EQ(Attribute(dom, "image-check", "data-ours-failed"), "0");
  EXPECT_EQ(Attribute(dom, "image-check", "data-originals"), "5");
  EXPECT_EQ(Attribute(dom, "image-check", "data-failed-names"), "original:z-cut.png");
  // The one the browser could not show is named in full in a box of its own.
  EXPECT_TRUE(Contains(
      dom, "<div class=\"broken\">z-cut.png as the browser shows it: not shown by the browser</div>"))
      << dom.substr(0, 3000);
}

}  // namespace
}  // namespace vspng::test
