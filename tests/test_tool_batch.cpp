// Batch conversion: the names of the outputs under -o (--parents, and
// collisions within one run), and the README's recipes for many processes
// (xargs -P) and many machines (GNU parallel), run as a user types them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"
#include "tool_harness.h"

namespace vspng::test {
namespace {

namespace fs = std::filesystem;

// GNU parallel, for the recipe across machines: its absence skips that
// test, except under CI ($CI set), where it is a failure.
#define REQUIRE_PARALLEL()                                                                      \
  const bool haveParallel = access("/usr/bin/parallel", X_OK) == 0;                             \
  if (!haveParallel && std::getenv("CI") != nullptr) FAIL() << "GNU parallel is not installed"; \
  if (!haveParallel) GTEST_SKIP() << "GNU parallel is not installed (scripts/setup installs it)"

// A tree of PNG files that share base names in different folders: name -> file.
std::map<std::string, Bytes> Photos(const TempDir& dir) {
  const std::map<std::string, Bytes> photos = {
      {"photos/x.png", Png(7, 5, 2, 8, 301)},      {"photos/a/x.png", Png(6, 4, 0, 8, 302)},
      {"photos/b/x.png", Png(5, 9, 6, 8, 303)},    {"photos/b/c/x.png", Png(8, 3, 4, 8, 304)},
      {"photos/b/c/y.png", Png(4, 4, 2, 16, 305)}, {"photos/d/y.png", PalettePng(306)},
  };
  for (const auto& [name, png] : photos) {
    fs::create_directories(fs::path(dir / name).parent_path());
    WriteBytes(dir / name, png);
  }
  return photos;
}

// Every photo converted under `out` with its path kept, as the host receives it.
void ExpectConverted(const TempDir& dir, const std::map<std::string, Bytes>& photos, const std::string& out) {
  for (const auto& [name, png] : photos) {
    SCOPED_TRACE(name);
    const std::string target = dir / (out + "/" + name);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(target)), ExpectedRgba(png)), "");
  }
}

// Without --parents, inputs of one base name from different folders would
// be one output: the first is written, the others refused (never written
// over it), and the status says so. With --parents each keeps its path.
TEST(ToolBatch, SameBaseNamesCollideUnlessTheirPathsAreKept) {
  TempDir dir;
  const std::map<std::string, Bytes> photos = Photos(dir);
  const ToolRun flat =
      Tool({"convert", "photos/a/x.png", "photos/b/x.png", "photos/x.png", "-o", "flat"}, dir.path());
  EXPECT_EQ(flat.status, 2) << Describe(flat);
  EXPECT_TRUE(Contains(flat.err,
                       "vspng: photos/b/x.png: its output flat/x.png is already the output of "
                       "photos/a/x.png"))
      << flat.err;
  EXPECT_TRUE(Contains(flat.err,
                       "vspng: photos/x.png: its output flat/x.png is already the output of "
                       "photos/a/x.png (--parents keeps each input's path)"))
      << flat.err;
  EXPECT_TRUE(Contains(flat.err, "3 files: 1 converted, 0 kept, 0 incomplete, 0 damaged, 2 failed")) << flat.err;
  EXPECT_EQ(FilesIn(dir / "flat"), std::vector<std::string>{"x.png"});
  EXPECT_EQ(
      Difference(DecodePngOutput(ReadBytes(dir / "flat/x.png")), ExpectedRgba(photos.at("photos/a/x.png"))),
      "");

  // --parents: the path as named below -o, whatever the naming; a leading
  // / or ../ is dropped, so every output stays inside the folder.
  struct Case {
    const char* name;
    std::vector<std::string> args;     // before -o
    std::string cwd;                   // below dir
    std::string out;                   // -o, relative to cwd
    std::vector<std::string> written;  // below dir
  };
  const std::string abs = dir.path();
  const Case cases[] = {
      {"files as named",
       {"photos/a/x.png", "photos/b/x.png", "photos/x.png"},
       "",
       "o1",
       {"o1/photos/a/x.png", "o1/photos/b/x.png", "o1/photos/x.png"}},
      {"./ and .. in the names",
       {"./photos/a/../b/x.png", "photos//a/./x.png"},
       "",
       "o2",
       {"o2/photos/b/x.png", "o2/photos/a/x.png"}},
      {"a folder",
       {"photos"},
       "",
       "o3",
       {"o3/photos/x.png", "o3/photos/a/x.png", "o3/photos/b/x.png", "o3/photos/b/c/x.png",
        "o3/photos/b/c/y.png", "o3/photos/d/y.png"}},
      {"names with ../", {"../x.png", "../b/x.png"}, "photos/a", "../../o4", {"o4/x.png", "o4/b/x.png"}},
      {"absolute names", {abs + "/photos/a/x.png"}, "", "o5", {"o5" + abs + "/photos/a/x.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"convert", "--parents", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", c.out});
    const ToolRun r = Tool(args, c.cwd.empty() ? dir.path() : dir / c.cwd);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "");
    size_t files = 0;
    const std::string top = fs::path(c.written[0]).begin()->string();
    for (const auto& e : fs::recursive_directory_iterator(dir / top)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, c.written.size());
    for (const std::string& name : c.written) EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  ExpectConverted(dir, photos, "o3");
  const ToolRun alone = Tool({"convert", "--parents", "photos/x.png", "out.png"}, dir.path());
  EXPECT_EQ(alone.status, 1) << Describe(alone);
  EXPECT_TRUE(Contains(alone.err, "--parents needs -o DIR")) << alone.err;
}

// The README's recipe for many processes: xargs -P with the paths kept and
// --no-clobber. Every file arrives under its own name (none lost to another
// of the same base name), and a second run keeps them all.
TEST(ToolBatch, XargsRecipeKeepsEveryFile) {
  TempDir dir;
  const std::map<std::string, Bytes> photos = Photos(dir);
  const std::string recipe =
      "find photos -name '*.png' -print0 |\n"
      "  xargs -0 -n 2 -P 4 vspng convert --parents --json -q -n -o converted > results.jsonl";
  const ToolRun r = Shell(recipe, dir.path());
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  std::vector<nlohmann::json> results = JsonLines(ReadText(dir / "results.jsonl"));
  ASSERT_EQ(results.size(), photos.size());
  for (const nlohmann::json& j : results) EXPECT_EQ(j["status"], "ok") << j.dump();
  ExpectConverted(dir, photos, "converted");
  const ToolRun again = Shell(recipe, dir.path());
  ASSERT_EQ(again.status, 0) << Describe(again);
  results = JsonLines(ReadText(dir / "results.jsonl"));
  ASSERT_EQ(results.size(), photos.size());
  for (const nlohmann::json& j : results) EXPECT_EQ(j["status"], "kept") << j.dump();
}

// The README's recipe for several machines, GNU parallel with --sshlogin,
// tried on this one (":"): the list goes to each job's --files-from, and a
// rerun after an interruption converts only what is missing, keeping what
// is there.
TEST(ToolBatch, ParallelRecipeAcrossMachinesResumes) {
  REQUIRE_PARALLEL();
  TempDir dir;
  const std::map<std::string, Bytes> photos = Photos(dir);
  const std::string recipe =
      "find photos -name '*.png' |\n"
      "  parallel --pipe -N 2 --wd . --sshlogin : \\\n"
      "    vspng convert --files-from - --parents --json -q -n -o converted > results.jsonl";
  const ToolRun r = Shell(recipe, dir.path());
  ASSERT_EQ(r.status, 0) << Describe(r);
  std::vector<nlohmann::json> results = JsonLines(ReadText(dir / "results.jsonl"));
  ASSERT_EQ(results.size(), photos.size()) << ReadText(dir / "results.jsonl");
  ExpectConverted(dir, photos, "converted");
  // As if the run had stopped early: one output is missing, another holds
  // what the rerun must not touch.
  fs::remove(dir / "converted/photos/b/x.png");
  const Bytes marker = {'k', 'e', 'e', 'p'};
  WriteBytes(dir / "converted/photos/a/x.png", marker);
  const ToolRun again = Shell(recipe, dir.path());
  ASSERT_EQ(again.status, 0) << Describe(again);
  results = JsonLines(ReadText(dir / "results.jsonl"));
  ASSERT_EQ(results.size(), photos.size());
  std::map<std::string, std::string> status;
  for (const nlohmann::json& j : results) status[j["input"].get<std::string>()] = j["status"];
  for (const auto& [name, png] : photos)
    EXPECT_EQ(status[name], name == "photos/b/x.png" ? "ok" : "kept") << name;
  EXPECT_EQ(ReadBytes(dir / "converted/photos/a/x.png"), marker);
  EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "converted/photos/b/x.png")),
                       ExpectedRgba(photos.at("photos/b/x.png"))),
            "");
}

}  // namespace
}  // namespace vspng::test
