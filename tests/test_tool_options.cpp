// The options every command shares, usage errors, help, the progress bar, and
// the README's first command.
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

#include "allocator_replacement.h"  // VSPNG_TEST_CAN_REPLACE_ALLOCATOR: not a sanitizer build
#include "fixtures.h"
#include "png_writer.h"
#include "reference.h"
#include "tool_harness.h"

namespace vspng::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Options, help, progress.

// The tool touches no table of its own before it has work: its resident set
// for --help is the libraries' pages and a little heap (about 3.3 MiB here);
// a table of 4.5 MiB for the temporary files' names, once set up at start,
// made it 7.9 MiB. (A sanitizer's shadow memory would count there.)
TEST(ToolOptions, HelpTakesLittleMemory) {
#if !VSPNG_TEST_CAN_REPLACE_ALLOCATOR
  GTEST_SKIP() << "a sanitizer build: the tool's resident set holds the sanitizer's memory";
#endif
  const long peak = ToolPeakKb({"--help"});
  ASSERT_GT(peak, 0) << "the tool failed";
  EXPECT_LT(peak, 6 * 1024) << "peak " << peak << " KiB";
}

TEST(ToolOptions, LinesPerCallChangesTheCallsNotThePicture) {
  TempDir dir;
  WriteBytes(dir / "i.png", Png(21, 17, 6, 16, 91, Interlaced()));
  const ToolRun all = Tool({"convert", dir / "i.png", dir / "all.pam"});
  const ToolRun one = Tool({"convert", "--lines-per-call", "1", dir / "i.png", dir / "one.pam"});
  ASSERT_EQ(all.status, 0) << Describe(all);
  ASSERT_EQ(one.status, 0) << Describe(one);
  EXPECT_EQ(ReadBytes(dir / "all.pam"), ReadBytes(dir / "one.pam"));
  const ToolRun info = Tool({"info", "--lines-per-call=1", dir / "i.png"});
  EXPECT_TRUE(Contains(info.out, "17 of 17 received in 18 read calls")) << info.out;
}

// The threads that inflate ahead change nothing that is written, for whole
// and cut image data, interlaced or not.
TEST(ToolOptions, InflateThreadsChangeNothingInTheOutput) {
  TempDir dir;
  for (int interlace = 0; interlace < 2; ++interlace) {
    SCOPED_TRACE(interlace ? "interlaced" : "not interlaced");
    const Bytes whole = interlace ? Png(700, 400, 6, 16, 93, Interlaced()) : Png(700, 400, 6, 16, 93);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
    WriteBytes(dir / "whole.png", whole);
    WriteBytes(dir / "cut.png", cut);
    for (const char* name : {"whole", "cut"}) {
      SCOPED_TRACE(name);
      const std::string in = dir / (std::string(name) + ".png");
      const ToolRun none = Tool({"convert", "--inflate-threads", "0", in, dir / "none.pam"});
      const ToolRun three = Tool({"convert", "--inflate-threads=3", in, dir / "three.pam"});
      const ToolRun byDefault = Tool({"convert", in, dir / "default.pam"});
      EXPECT_EQ(none.status, std::string(name) == "cut" ? 3 : 0) << Describe(none);
      EXPECT_EQ(three.status, none.status) << Describe(three);
      EXPECT_EQ(byDefault.status, none.status) << Describe(byDefault);
      EXPECT_EQ(ReadBytes(dir / "three.pam"), ReadBytes(dir / "none.pam"));
      EXPECT_EQ(ReadBytes(dir / "default.pam"), ReadBytes(dir / "none.pam"));
    }
  }
}

TEST(ToolOptions, UsageErrorsHelpAndTheFilterLibrary) {
  TempDir dir;
  WriteBytes(dir / "a.png", Png(4, 4, 0, 8, 101));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in stdout for status 0, else in stderr
  };
  const Case cases[] = {
      {{}, 1, "Usage: vspng COMMAND"},
      {{"--help"}, 0, "Commands:"},
      {{"help", "convert"}, 0, "Usage: vspng convert"},
      {{"convert", "--help"}, 0, "Exit status:"},
      {{"info", "--help"}, 0, "--json"},
      {{"trace", "--help"}, 0, "Usage: vspng trace"},
      {{"check", "--help"}, 0, "--reference"},
      {{"report", "--help"}, 0, "Usage: vspng report"},
      {{"frobnicate"}, 1, "no command 'frobnicate'"},
      {{"convert", "--bogus", "a", "b"}, 1, "unknown option --bogus"},
      {{"convert", dir / "a.png"}, 1, "needs IN and OUT"},
      {{"convert", dir / "a.png", dir / "b.png", dir / "c.png"}, 1, "several inputs need -o DIR"},
      {{"convert", dir / "a.png", dir / "a.jpg"}, 1, "cannot tell the format from"},
      {{"convert", dir.path(), dir / "x.png"}, 1, "is a directory: give -o DIR"},
      {{"convert", "-j", "0", dir / "a.png", dir / "x.png"}, 1, "-j needs a number"},
      {{"check", "--lines-per-call", "many", dir / "a.png"}, 1, "--lines-per-call needs a number"},
      {{"check", "--inflate-threads", "9", dir / "a.png"}, 1, "--inflate-threads needs a number"},
      {{"info", "--help"}, 0, "--inflate-threads N"},
      {{"trace", dir / "a.png", dir / "a.png"}, 1, "traces one file at a time"},
      {{"report", dir.path()}, 1, "needs -o REPORT.html"},
      {{"check", "--filter", dir / "nothing.so", dir / "a.png"}, 4, "cannot load the filter library"},
      {{"info", "--help"}, 0, "--max-line-bytes N"},
      {{"convert", "--max-pixels", "-5", dir / "a.png", dir / "x.png"},
       1,
       "--max-pixels needs a number of pixels"},
      {{"check", "--max-width", "4294967296", dir / "a.png"}, 1, "--max-width needs a number of pixels"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(c.status == 0 ? r.out : r.err, c.text)) << Describe(r);
  }
}

// The command line keeps the usual forms: "--opt=value", "-j4", options
// after the operands, "--" before an operand that starts with "-", and
// messages for an unknown option or a missing value.
TEST(ToolOptions, CommandLineForms) {
  TempDir dir;
  WriteBytes(dir / "-x.png", Png(4, 3, 0, 8, 241));
  WriteBytes(dir / "a.png", Png(4, 3, 0, 8, 242));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in stdout for status 0, else in stderr
  };
  const Case cases[] = {
      {{"check", "-j4", "--lines-per-call=2", "a.png"}, 0, "a.png: ok"},
      {{"check", "a.png", "--jobs", "2", "-q"}, 0, "1 file: 1 ok"},
      {{"check", "--", "-x.png"}, 0, "-x.png: ok"},
      {{"convert", "a.png", "out.pam", "--format=png"}, 0, ""},
      {{"check", "-Z", "a.png"}, 1, "unknown option -Z"},
      {{"check", "--bogus=1", "a.png"}, 1, "unknown option --bogus=1"},
      {{"check", "a.png", "--filter"}, 1, "--filter needs a library path"},
      {{"convert", "a.png", "-o"}, 1, "-o needs a directory"},
      {{"info", "--max-width=x", "a.png"}, 1, "--max-width needs a number of pixels"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ToolRun r = Tool(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(c.status == 0 ? r.out : r.err, c.text)) << Describe(r);
  }
  EXPECT_TRUE(DecodePngOutput(ReadBytes(dir / "out.pam")).ok) << "--format=png after the operands";
}

TEST(ToolOptions, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) WriteBytes(dir / ("f" + std::to_string(i) + ".png"), Png(8, 8, 2, 8, 110 + i));
  const ToolRun terminal = ToolOnTerminal({"check", "--progress", dir.path()});
  EXPECT_EQ(terminal.status, 0) << terminal.out;
  EXPECT_TRUE(Contains(terminal.out, "0/3 files")) << terminal.out;
  EXPECT_TRUE(Contains(terminal.out, "\r\033[K")) << terminal.out;  // the bar is cleared around each line
  EXPECT_TRUE(Contains(terminal.out, "3 files: 3 ok")) << terminal.out;
  // Not a terminal: nothing but the lines, even for the same work.
  const ToolRun piped = Tool({"check", dir.path()});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_FALSE(Contains(piped.out, "\r")) << piped.out;
  const ToolRun off = ToolOnTerminal({"check", "--no-progress", dir.path()});
  EXPECT_FALSE(Contains(off.out, "\033[K")) << off.out;
}

// The README's first command converts the sample shipped in the repository
// into the ignored build directory (the checkout stays clean), and what it
// writes is a PNG that an independent decoder reads.
TEST(ToolReadme, FirstCommandConvertsTheSample) {
  const std::string source = VSPNG_TEST_SOURCE_DIR;
  EXPECT_TRUE(Contains(ReadText(source + "/README.md"),
                       "build/tools/vspng convert examples/sample.png build/sample.png"));
  EXPECT_TRUE(Contains(ReadText(source + "/.gitignore"), "/build*/\n"));
  TempDir dir;
  const std::string sample = source + "/examples/sample.png";
  ASSERT_TRUE(fs::exists(sample));
  fs::create_directories(dir / "build");
  const ToolRun r = Tool({"convert", sample, "build/sample.png"}, dir.path());
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out + r.err, "");
  const Rgba got = DecodePngOutput(ReadBytes(dir / "build/sample.png"));
  EXPECT_EQ(Difference(got, ExpectedRgba(ReadBytes(sample))), "");
}

}  // namespace
}  // namespace vspng::test
