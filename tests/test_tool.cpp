// The command-line host `vspng`, run as a program on real files: the
// PngSuite where present and PNGs that the tests write. Outputs are checked
// against libpng's decode of the input, never against the tool's own code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "png_writer.h"
#include "reference.h"

extern char** environ;

namespace vspng::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Running the tool.

struct ToolRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadText(path);
  return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The environment of the tool: the filter under test, whatever the caller's.
std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VSPNG_FILTER=", 13) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("VSPNG_FILTER=") + VSPNG_TEST_FILTER_PATH);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vspng-tool-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Where a run of the tool reads and writes: standard input from `in`,
// standard output to `out` (empty: kept in ToolRun::out), in `cwd`.
struct ToolStreams {
  std::string in = "/dev/null";
  std::string out;
  std::string cwd;
  std::string program = VSPNG_TOOL_PATH;  // or another program of the build, run the same way
};

// Starts the tool with `args`; its standard error goes to `errPath`. The pid, or -1.
pid_t StartTool(const std::vector<std::string>& args, const ToolStreams& streams, const std::string& outPath,
                const std::string& errPath) {
  std::vector<std::string> argv = {streams.program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ToolEnvironment();
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!streams.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, streams.cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs the tool with `args` and `streams`, its output in files.
ToolRun ToolWith(const std::vector<std::string>& args, const ToolStreams& streams) {
  TempDir io;
  const std::string outPath = streams.out.empty() ? io / "out" : streams.out, errPath = io / "err";
  const pid_t pid = StartTool(args, streams, outPath, errPath);
  ToolRun run;
  if (pid < 0) {
    run.err = "cannot start the tool";
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (streams.out.empty()) run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

// Runs the tool with `args`, standard input from /dev/null, and its output in files.
ToolRun Tool(const std::vector<std::string>& args, const std::string& cwd = std::string()) {
  ToolStreams streams;
  streams.cwd = cwd;
  return ToolWith(args, streams);
}

// Runs the tool with its standard streams on /dev/null and returns the
// largest resident set it had, in KiB (-1 when it failed). It is forked, not
// spawned: a child that shares this process's memory until its exec would
// start its count at this process's peak; a forked one starts at what this
// process holds at the fork.
long ToolPeakKb(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VSPNG_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ToolEnvironment();
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Runs the tool on a pseudo-terminal: standard output and error both go to it.
ToolRun ToolOnTerminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VSPNG_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ToolEnvironment();
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ToolRun run;
  if (pid < 0) return run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    run.out.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

std::string Describe(const ToolRun& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// The PngSuite: the copy in the source tree, or $VSPNG_PNGSUITE.
std::string SuiteDir() { return PngSuiteDir(); }

#define REQUIRE_SUITE(dir)            \
  const std::string dir = SuiteDir(); \
  if (dir.empty()) GTEST_SKIP() << "the PngSuite is not present"

std::vector<std::string> SuiteFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".png") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Pictures, decoded independently of the tool.

// 8-bit RGBA, width x height x 4.
struct Rgba {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  Bytes pixels;
  uint8_t at(uint32_t x, uint32_t y, int c) const { return pixels[(size_t{y} * width + x) * 4 + c]; }
};

struct LibpngRun {
  const Bytes* data = nullptr;
  size_t pos = 8;
  std::string error;
};

void LibpngRead(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<LibpngRun*>(png_get_io_ptr(png));
  if (n > r->data->size() - r->pos) png_error(png, "read past the end");
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
}
void LibpngError(png_structp png, png_const_charp message) {
  static_cast<LibpngRun*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}
void LibpngWarning(png_structp, png_const_charp) {}

bool LibpngRgba(png_structp png, png_infop info, LibpngRun& run, Rgba& out, bool colourKey) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &run, LibpngRead);
  png_set_sig_bytes(png, 8);
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // A colour key of a 16-bit image cannot be matched by the host (it gets
  // the high bytes only), so the tool leaves it out; palette transparency is
  // always applied.
  if (png_get_valid(png, info, PNG_INFO_tRNS) &&
      (type == PNG_COLOR_TYPE_PALETTE || (colourKey && depth <= 8))) {
    png_set_tRNS_to_alpha(png);
  }
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  if (png_get_rowbytes(png, info) != size_t{out.width} * 4) png_error(png, "unexpected row size");
  out.pixels.assign(size_t{out.width} * out.height * 4, 0);
  std::vector<png_bytep> rows(out.height);
  for (uint32_t y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + size_t{y} * out.width * 4;
  png_read_image(png, rows.data());
  // The host learns of palette entries only whether they are fully transparent.
  if (type == PNG_COLOR_TYPE_PALETTE) {
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = out.pixels[i] == 0 ? 0 : 255;
  }
  return true;
}

// What the host receives, expanded as the tool documents it, from libpng.
Rgba ExpectedRgba(const Bytes& png, bool colourKey = true) {
  Rgba out;
  LibpngRun run;
  run.data = &png;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, LibpngError, LibpngWarning);
  png_infop info = png_create_info_struct(p);
  out.ok = png.size() >= 8 && LibpngRgba(p, info, run, out, colourKey);
  out.error = run.error;
  png_destroy_read_struct(&p, &info, nullptr);
  return out;
}

// A PNG the tool wrote, decoded by libpng with its signature checked too.
Rgba DecodePngOutput(const Bytes& png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) {
    Rgba bad;
    bad.error = "not a PNG signature";
    return bad;
  }
  return ExpectedRgba(png);
}

struct Pam {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string tupleType;
  Rgba rgba;
};

Pam ParsePam(const Bytes& data) {
  Pam pam;
  const std::string text(data.begin(), data.end());
  const size_t end = text.find("ENDHDR\n");
  if (text.compare(0, 3, "P7\n") != 0 || end == std::string::npos) {
    pam.error = "not a PAM header";
    return pam;
  }
  std::istringstream header(text.substr(3, end - 3));
  std::string key;
  while (header >> key) {
    if (key == "WIDTH")
      header >> pam.width;
    else if (key == "HEIGHT")
      header >> pam.height;
    else if (key == "DEPTH")
      header >> pam.depth;
    else if (key == "MAXVAL")
      header >> pam.maxval;
    else if (key == "TUPLTYPE")
      header >> pam.tupleType;
  }
  const size_t start = end + 7;
  const size_t samples = size_t{pam.width} * pam.height * pam.depth;
  if (data.size() != start + samples || pam.maxval == 0 || pam.depth == 0 || pam.depth > 4) {
    pam.error = "the sample count does not fit the header";
    return pam;
  }
  Rgba& out = pam.rgba;
  out.width = pam.width;
  out.height = pam.height;
  out.pixels.resize(size_t{pam.width} * pam.height * 4);
  for (size_t i = 0; i < size_t{pam.width} * pam.height; ++i) {
    const uint8_t* s = data.data() + start + i * pam.depth;
    auto scale = [&](uint8_t v) { return static_cast<uint8_t>(v * 255 / pam.maxval); };
    uint8_t* d = out.pixels.data() + i * 4;
    if (pam.depth <= 2) {
      d[0] = d[1] = d[2] = scale(s[0]);
      d[3] = pam.depth == 2 ? scale(s[1]) : 255;
    } else {
      d[0] = scale(s[0]);
      d[1] = scale(s[1]);
      d[2] = scale(s[2]);
      d[3] = pam.depth == 4 ? scale(s[3]) : 255;
    }
  }
  out.ok = true;
  pam.ok = true;
  return pam;
}

// The first pixel at which two pictures differ, in words; empty when equal.
std::string Difference(const Rgba& got, const Rgba& want, uint32_t lines = UINT32_MAX) {
  if (!got.ok) return "output not readable: " + got.error;
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", expected " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  const uint32_t h = std::min(lines, want.height);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < want.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        if (got.at(x, y, c) != want.at(x, y, c)) {
          char text[128];
          std::snprintf(text, sizeof text, "pixel (%u, %u) channel %d: %u, expected %u", x, y, c,
                        got.at(x, y, c), want.at(x, y, c));
          return text;
        }
      }
    }
  }
  return std::string();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// JSON output, parsed as the tool writes it (null when it does not parse).
nlohmann::json ParseJson(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Each line of `text` as one JSON value.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(ParseJson(line));
  return out;
}

// ---------------------------------------------------------------------------
// Fixtures.

Bytes Png(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth, uint32_t seed, PngOptions options = {},
          uint32_t paletteEntries = 0) {
  const RawImage image = RandomImage(w, h, colourType, depth, seed, paletteEntries);
  if (!options.filter) options.filter = FilterCycle();
  return WritePng(image, options);
}

std::vector<std::array<uint8_t, 3>> Palette(size_t n) {
  std::vector<std::array<uint8_t, 3>> p;
  for (size_t i = 0; i < n; ++i) {
    p.push_back({static_cast<uint8_t>(i * 60 + 10), static_cast<uint8_t>(255 - i * 40),
                 static_cast<uint8_t>(i * 17)});
  }
  return p;
}

// A palette image of 4 entries, the third fully transparent, the second half.
Bytes PalettePng(uint32_t seed, uint8_t interlace = 0) {
  PngOptions o;
  o.interlace = interlace;
  o.beforeIdat = {PlteChunk(Palette(4)), TrnsChunk({255, 128, 0})};
  return Png(16, 8, 3, 2, seed, o, 4);
}

PngOptions Interlaced() {
  PngOptions o;
  o.interlace = 1;
  return o;
}

PngOptions WithChunks(std::vector<Chunk> chunks) {
  PngOptions o;
  o.beforeIdat = std::move(chunks);
  return o;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------
// convert

// Every PngSuite image, converted to PNG and to PAM in one batch each, shows
// the pixels libpng decodes (expanded to 8-bit RGBA as the tool documents).
TEST(ToolConvert, SuiteAsPngAndPamMatchesLibpng) {
  REQUIRE_SUITE(suite);
  TempDir out;
  for (const char* format : {"png", "pam"}) {
    const std::string dir = out / format;
    const ToolRun r = Tool({"convert", suite, "-o", dir, "-f", format, "-q"});
    // Some x files are refused by the filter: exit status 2 with their names.
    EXPECT_EQ(r.status, 2) << Describe(r);
    int compared = 0;
    for (const std::string& name : SuiteFiles(suite)) {
      const Bytes original = ReadBytes(suite + "/" + name);
      const ExpectedImage ref = ReferenceDecode(original);
      const std::string target = dir + "/" + fs::path(name).replace_extension(format).string();
      if (!ref.headerRead) {
        EXPECT_FALSE(fs::exists(target)) << name;
        EXPECT_TRUE(Contains(r.err, name + ": not a PNG this filter can open")) << name << "\n" << r.err;
        continue;
      }
      if (!ref.ok) continue;  // damaged image data: the truncation tests cover those
      ASSERT_TRUE(fs::exists(target)) << name << "\n" << r.err;
      const Bytes written = ReadBytes(target);
      const Rgba got = std::string(format) == "png" ? DecodePngOutput(written) : ParsePam(written).rgba;
      EXPECT_EQ(Difference(got, ExpectedRgba(original)), "") << name << " as " << format;
      compared += 1;
    }
    EXPECT_GT(compared, 150);
  }
}

// The PAM header says what layout the host received; the samples follow it.
TEST(ToolConvert, PamTupleTypeFollowsTheLayout) {
  struct Case {
    const char* name;
    Bytes png;
    const char* tupleType;
    uint32_t depth, maxval;
  };
  PngOptions key8;
  key8.beforeIdat = {TrnsGreyChunk(7)};
  PngOptions key16;
  key16.beforeIdat = {TrnsRgbChunk(1, 2, 3)};
  PngOptions key2;
  key2.beforeIdat = {TrnsGreyChunk(2)};
  const Case cases[] = {
      {"bilevel", Png(13, 5, 0, 1, 1), "BLACKANDWHITE", 1, 1},
      {"grey 2-bit", Png(9, 4, 0, 2, 2), "GRAYSCALE", 1, 255},
      {"grey 4-bit", Png(9, 4, 0, 4, 3), "GRAYSCALE", 1, 255},
      {"grey 16-bit", Png(5, 4, 0, 16, 4), "GRAYSCALE", 1, 255},
      {"grey with alpha", Png(5, 4, 4, 8, 5), "GRAYSCALE_ALPHA", 2, 255},
      {"grey 4-bit with a colour key", Png(8, 4, 0, 4, 6, key8), "GRAYSCALE_ALPHA", 2, 255},
      {"grey 2-bit with a colour key", Png(8, 4, 0, 2, 6, key2), "GRAYSCALE_ALPHA", 2, 255},
      {"RGB", Png(5, 4, 2, 8, 7), "RGB", 3, 255},
      {"RGB 16-bit with a colour key", Png(5, 4, 2, 16, 8, key16), "RGB", 3, 255},
      {"RGBA 16-bit", Png(5, 4, 6, 16, 9), "RGB_ALPHA", 4, 255},
      {"palette", Png(7, 3, 3, 4, 10, WithChunks({PlteChunk(Palette(5))}), 5), "RGB", 3, 255},
      {"palette with transparency", PalettePng(11), "RGB_ALPHA", 4, 255},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "in.png", c.png);
    const ToolRun r = Tool({"convert", dir / "in.png", dir / "out.pam"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const Pam pam = ParsePam(ReadBytes(dir / "out.pam"));
    ASSERT_TRUE(pam.ok) << pam.error;
    EXPECT_EQ(pam.tupleType, c.tupleType);
    EXPECT_EQ(pam.depth, c.depth);
    EXPECT_EQ(pam.maxval, c.maxval);
    EXPECT_EQ(Difference(pam.rgba, ExpectedRgba(c.png)), "");
    // The one case where the tool cannot apply the transparency says so.
    EXPECT_EQ(Contains(r.err, "colour key was not applied"),
              std::string(c.name).find("16-bit with") != std::string::npos)
        << r.err;
  }
}

// PNM: PBM, PGM or PPM as the layout fits; transparency refused unless dropped.
TEST(ToolConvert, PnmFormats) {
  struct Case {
    const char* name;
    Bytes png;
    const char* target;
    std::vector<std::string> extra;
    int status;
    const char* magic;    // the first two bytes written, when the status is 0
    const char* message;  // in stderr, when the status is 2
  };
  const Bytes bilevel = Png(11, 3, 0, 1, 21), grey = Png(6, 3, 0, 8, 22), rgb = Png(6, 3, 2, 8, 23),
              rgba = Png(6, 3, 6, 8, 24), palette = PalettePng(25);
  const Case cases[] = {
      {"bilevel as pnm", bilevel, "out.pnm", {}, 0, "P4", nullptr},
      {"grey as pnm", grey, "out.pnm", {}, 0, "P5", nullptr},
      {"rgb as pnm", rgb, "out.pnm", {}, 0, "P6", nullptr},
      {"bilevel as pgm", bilevel, "out.pgm", {}, 0, "P5", nullptr},
      {"grey as ppm", grey, "out.ppm", {}, 0, "P6", nullptr},
      {"rgba as pnm", rgba, "out.pnm", {}, 2, nullptr, "the image has transparency, which PNM cannot hold"},
      {"palette with transparency as ppm", palette, "out.ppm", {}, 2, nullptr, "which PNM cannot hold"},
      {"rgba as ppm, alpha dropped", rgba, "out.ppm", {"--drop-alpha"}, 0, "P6", nullptr},
      {"rgb as pgm", rgb, "out.pgm", {}, 2, nullptr, "cannot write PGM: the image is in colour"},
      {"grey as pbm", grey, "out.pbm", {}, 2, nullptr, "cannot write PBM: the image is not bi-level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir / "in.png", c.png);
    std::vector<std::string> args = {"convert", dir / "in.png", dir / c.target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun r = Tool(args);
    ASSERT_EQ(r.status, c.status) << Describe(r);
    if (c.status != 0) {
      EXPECT_TRUE(Contains(r.err, dir / "in.png")) << r.err;
      EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
      EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.png"});  // nothing written, no leftovers
      continue;
    }
    const Bytes out = ReadBytes(dir / c.target);
    ASSERT_GE(out.size(), 2u);
    ASSERT_EQ(std::string(out.begin(), out.begin() + 2), c.magic);
    // Decode the PNM by hand and compare with libpng's colours (alpha ignored).
    std::istringstream head(std::string(out.begin(), out.end()));
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 1;
    head >> magic >> w >> h;
    if (magic != "P4") head >> maxval;
    const size_t start = static_cast<size_t>(head.tellg()) + 1;
    const Rgba want = ExpectedRgba(c.png);
    ASSERT_EQ(w, want.width);
    ASSERT_EQ(h, want.height);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t r8, g8, b8;
        if (magic == "P4") {
          const size_t stride = (w + 7) / 8;
          const bool black = (out[start + y * stride + x / 8] >> (7 - x % 8)) & 1;
          r8 = g8 = b8 = black ? 0 : 255;
        } else if (magic == "P5") {
          r8 = g8 = b8 = out[start + size_t{y} * w + x];
        } else {
          const uint8_t* p = &out[start + (size_t{y} * w + x) * 3];
          r8 = p[0], g8 = p[1], b8 = p[2];
        }
        ASSERT_EQ(r8, want.at(x, y, 0)) << x << "," << y;
        ASSERT_EQ(g8, want.at(x, y, 1)) << x << "," << y;
        ASSERT_EQ(b8, want.at(x, y, 2)) << x << "," << y;
      }
    }
  }
}

// Several workers give exactly what one gives: the same files, bytes, lines
// and exit status.
TEST(ToolConvert, JobsGiveTheSameOutputsAsOneJob) {
  REQUIRE_SUITE(suite);
  TempDir dir;
  const ToolRun one = Tool({"convert", suite, "-o", dir / "one", "-j", "1"});
  const ToolRun eight = Tool({"convert", suite, "-o", dir / "eight", "-j", "8"});
  EXPECT_EQ(one.status, eight.status);
  const std::vector<std::string> names = FilesIn(dir / "one");
  EXPECT_EQ(names, FilesIn(dir / "eight"));
  EXPECT_GT(names.size(), 150u);
  for (const std::string& name : names) {
    EXPECT_EQ(ReadBytes(dir / "one/" + name), ReadBytes(dir / "eight/" + name)) << name;
  }
  // The per-file lines come in input order whatever the workers do.
  auto withoutDir = [](std::string text, const std::string& d) {
    for (size_t p; (p = text.find(d)) != std::string::npos;) text.erase(p, d.size());
    return text;
  };
  EXPECT_EQ(withoutDir(one.out, dir / "one"), withoutDir(eight.out, dir / "eight"));
  EXPECT_EQ(withoutDir(one.err, dir / "one"), withoutDir(eight.err, dir / "eight"));
}

// Image data that ends early: the lines received are kept, the rest is
// black, the message says how many of how many, and the status is 3.
TEST(ToolConvert, TruncatedImageKeepsTheLinesReceived) {
  PngOptions o;
  o.zlibLevel = 0;  // stored blocks: every byte of image data is a byte of rows
  const Bytes full = Png(40, 30, 2, 8, 31, o);
  const std::vector<ChunkInfo> chunks = ListChunks(full);
  size_t idat = 0;
  for (const ChunkInfo& c : chunks) {
    if (c.type == "IDAT") idat = c.dataOffset();
  }
  ASSERT_NE(idat, 0u);
  // Cut the file after 10.5 rows of image data (2-byte zlib header, 5-byte block header).
  Bytes cut(full.begin(), full.begin() + static_cast<long>(idat + 2 + 5 + 121 * 10 + 60));
  TempDir dir;
  WriteBytes(dir / "cut.png", cut);
  const ToolRun r = Tool({"convert", dir / "cut.png", dir / "cut.pam"});
  ASSERT_EQ(r.status, 3) << Describe(r);
  EXPECT_TRUE(Contains(r.err, dir / "cut.png")) << r.err;
  EXPECT_TRUE(Contains(r.err, "the image data ended early: 10 of 30 lines received")) << r.err;
  const Pam pam = ParsePam(ReadBytes(dir / "cut.pam"));
  ASSERT_TRUE(pam.ok) << pam.error;
  const Rgba want = ExpectedRgba(full);
  EXPECT_EQ(Difference(pam.rgba, want, 10), "");
  for (uint32_t y = 10; y < 30; ++y) {
    for (uint32_t x = 0; x < 40; ++x)
      ASSERT_EQ(pam.rgba.at(x, y, 0) | pam.rgba.at(x, y, 1) | pam.rgba.at(x, y, 2), 0);
  }
  // info and check say the same, with the same status.
  const ToolRun info = Tool({"info", dir / "cut.png"});
  EXPECT_EQ(info.status, 3);
  EXPECT_TRUE(Contains(info.out, "lines:         10 of 30 received")) << info.out;
  const ToolRun check = Tool({"check", dir / "cut.png"});
  EXPECT_EQ(check.status, 3);
  EXPECT_TRUE(Contains(check.out, "cut.png: incomplete: the image data ended early: 10 of 30 lines received"))
      << check.out;
}

// Image data that ends early, in every writer and layout: the lines
// received as libpng decodes them, the rest black, and transparent where
// the picture has alpha.
TEST(ToolConvert, TruncatedImageInEveryFormatAndLayout) {
  struct Case {
    const char* name;
    Bytes full;
    bool alpha;  // the picture has an alpha channel
  };
  PngOptions stored;
  stored.zlibLevel = 0;  // stored blocks: a cut keeps the rows before it
  PngOptions palette = stored;
  palette.beforeIdat = {PlteChunk(Palette(4)), TrnsChunk({255, 128, 0})};
  const Case cases[] = {
      {"RGB", Png(40, 30, 2, 8, 131, stored), false},
      {"RGBA 16-bit", Png(23, 30, 6, 16, 132, stored), true},
      {"bi-level", Png(70, 30, 0, 1, 133, stored), false},
      {"grey 2-bit", Png(33, 30, 0, 2, 134, stored), false},
      {"palette with transparency", Png(35, 30, 3, 4, 135, palette, 4), true},
  };
  for (const Case& c : cases) {
    const Bytes cut(c.full.begin(), c.full.begin() + static_cast<long>(c.full.size() * 6 / 10));
    const Rgba want = ExpectedRgba(c.full);
    TempDir dir;
    WriteBytes(dir / "cut.png", cut);
    for (const char* format : {"pam", "png"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + format);
      const std::string out = dir / (std::string("out.") + format);
      const ToolRun r = Tool({"convert", dir / "cut.png", out});
      ASSERT_EQ(r.status, 3) << Describe(r);
      const size_t at = r.err.find("ended early: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      const uint32_t lines = static_cast<uint32_t>(std::stoul(r.err.substr(at + 13)));
      ASSERT_GT(lines, 0u);
      ASSERT_LT(lines, want.height);
      EXPECT_TRUE(Contains(r.err, c.alpha ? "missing lines black and transparent" : "missing lines black"))
          << r.err;
      const Bytes written = ReadBytes(out);
      const Rgba got = std::string(format) == "png" ? DecodePngOutput(written) : ParsePam(written).rgba;
      ASSERT_EQ(Difference(got, want, lines), "");
      for (uint32_t y = lines; y < want.height; ++y) {
        for (uint32_t x = 0; x < want.width; ++x) {
          ASSERT_EQ(got.at(x, y, 0) | got.at(x, y, 1) | got.at(x, y, 2), 0) << x << "," << y;
          ASSERT_EQ(got.at(x, y, 3), c.alpha ? 0 : 255) << x << "," << y;
        }
      }
    }
  }
}

// The memory of a decode follows the width of the image, not its height:
// sixteen times the lines cost no more than a few pages (gathering the
// image would take 30 MiB more, twice over for a picture).
TEST(ToolConvert, MemoryFollowsTheWidthNotTheHeight) {
  TempDir dir;
  const uint32_t width = 512;
  WriteBytes(dir / "short.png", WritePng(BlankImage(width, 4096, 0, 8)));
  WriteBytes(dir / "tall.png", WritePng(BlankImage(width, 65536, 0, 8)));
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "IN", dir / "out.pam"},
      {"convert", "IN", dir / "out.png"},
      {"check", "--reference", "IN"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2]);
    long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = command;
      for (std::string& a : args) {
        if (a == "IN") a = dir / (i == 0 ? "short.png" : "tall.png");
      }
      peak[i] = ToolPeakKb(args);
      ASSERT_GT(peak[i], 0) << "the tool failed";
    }
    EXPECT_LT(peak[1] - peak[0], 4 * 1024)
        << "peak " << peak[0] << " KiB for 4096 lines, " << peak[1] << " KiB for 65536";
  }
}

// Each limit of the host layer is an option of every command; an image over
// one is refused from its IHDR, before the section start sets up its lines,
// with a message that names the limit and the image's value.
TEST(ToolOptions, LimitsRefuseAnImageBeforeItsLines) {
  TempDir dir;
  WriteBytes(dir / "in.png", Png(40, 30, 2, 8, 141));
  struct Case {
    std::vector<std::string> limits;
    const char* message;  // null: within the limits
  };
  const Case cases[] = {
      {{"--max-width", "39"}, "the image is 40 pixels wide, more than the width limit of 39 (--max-width)"},
      {{"--max-height=29"}, "the image is 30 lines high, more than the height limit of 29 (--max-height)"},
      {{"--max-pixels", "1199"},
       "the image has 1200 pixels, more than the pixel limit of 1199 (--max-pixels)"},
      {{"--max-line-bytes", "119"},
       "a line of the image takes 120 bytes, more than the line limit of 119 bytes (--max-line-bytes)"},
      {{"--max-width", "40", "--max-height", "30", "--max-pixels", "1200", "--max-line-bytes", "120"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits[0]);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, c.limits.begin(), c.limits.end());
      return Tool(args);
    };
    const ToolRun convert = run({"convert", dir / "in.png", dir / "out.pam"});
    const ToolRun info = run({"info", dir / "in.png"});
    const ToolRun check = run({"check", dir / "in.png"});
    const ToolRun trace = run({"trace", dir / "in.png"});
    EXPECT_TRUE(Contains(trace.out, "VwStreamOpen(")) << trace.out;
    if (c.message == nullptr) {
      EXPECT_EQ(convert.status, 0) << Describe(convert);
      EXPECT_EQ(info.status, 0) << Describe(info);
      EXPECT_EQ(check.status, 0) << Describe(check);
      EXPECT_TRUE(Contains(trace.out, "VwStreamSection(")) << trace.out;
      continue;
    }
    EXPECT_EQ(convert.status, 2) << Describe(convert);
    EXPECT_TRUE(
        Contains(convert.err, "vspng: " + dir / "in.png" + ": over a limit of this host: " + c.message))
        << convert.err;
    EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.png"});
    EXPECT_EQ(info.status, 2) << Describe(info);
    EXPECT_TRUE(Contains(info.out, c.message)) << info.out;
    EXPECT_EQ(check.status, 2) << Describe(check);
    EXPECT_TRUE(Contains(check.out, std::string(": FAILED: over a limit of this host: ") + c.message))
        << check.out;
    EXPECT_EQ(trace.status, 2) << Describe(trace);
    EXPECT_FALSE(Contains(trace.out, "VwStreamSection(")) << trace.out;
  }
}

// A failed conversion leaves nothing under the target name (and an existing
// target as it was), never writes over the input, and leaves no temporary
// file behind; a good one replaces the target whole.
TEST(ToolConvert, WritesAtomically) {
  TempDir dir;
  const Bytes good = Png(8, 8, 2, 8, 41);
  Bytes notPng = good;
  notPng[12] = 'X';  // the first chunk is no longer IHDR
  WriteBytes(dir / "good.png", good);
  WriteBytes(dir / "bad.png", notPng);
  WriteBytes(dir / "old.pam", Bytes{'o', 'l', 'd'});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"unreadable input, new target",
       {"convert", dir / "bad.png", dir / "new.pam"},
       2,
       "not a PNG this filter can open"},
      {"unreadable input, old target",
       {"convert", dir / "bad.png", dir / "old.pam"},
       2,
       "not a PNG this filter can open"},
      {"the input as output",
       {"convert", dir / "good.png", dir / "good.png"},
       2,
       "refusing to write over the input"},
      {"the input through another path",
       {"convert", dir / "good.png", dir.path() + "/./good.png"},
       2,
       "refusing to write over the input"},
      {"a directory that does not exist",
       {"convert", dir / "good.png", dir / "missing/out.png"},
       2,
       "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"bad.png", "good.png", "old.pam"}));
    EXPECT_EQ(ReadBytes(dir / "old.pam"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(ReadBytes(dir / "good.png"), good);
  }
  // A conversion that works replaces the old file.
  const ToolRun r = Tool({"convert", dir / "good.png", dir / "old.pam"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(ParsePam(ReadBytes(dir / "old.pam")).ok);
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"bad.png", "good.png", "old.pam"}));
  // Converting into the directory of the inputs does not write over them.
  const ToolRun same = Tool({"convert", dir / "good.png", "-o", dir.path()});
  EXPECT_EQ(same.status, 2) << Describe(same);
  EXPECT_TRUE(Contains(same.err, "refusing to write over the input")) << same.err;
  EXPECT_EQ(ReadBytes(dir / "good.png"), good);
  // Batch work writes nothing for the file that fails, the others as usual.
  const ToolRun batch = Tool({"convert", dir / "good.png", dir / "bad.png", "-o", dir / "out"});
  EXPECT_EQ(batch.status, 2) << Describe(batch);
  EXPECT_EQ(FilesIn(dir / "out"), std::vector<std::string>{"good.png"});
}

// Any image the host layer takes can be written as PNG: libpng's own limit
// of a million pixels each way is raised.
TEST(ToolConvert, PngOutputBeyondAMillionPixelsAcross) {
  TempDir dir;
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1000001, 2}, {2, 1000001}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const Bytes png = Png(w, h, 0, 8, 213);
    WriteBytes(dir / "in.png", png);
    const ToolRun r = Tool({"convert", dir / "in.png", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "out.png")), ExpectedRgba(png)), "");
  }
}

// OUT '-' writes to standard output: PAM unless a format is given.
TEST(ToolConvert, StandardOutput) {
  TempDir dir;
  const Bytes png = Png(7, 5, 4, 8, 45);
  WriteBytes(dir / "in.png", png);
  const ToolRun pam = Tool({"convert", dir / "in.png", "-"});
  ASSERT_EQ(pam.status, 0) << Describe(pam);
  EXPECT_EQ(Difference(ParsePam(Bytes(pam.out.begin(), pam.out.end())).rgba, ExpectedRgba(png)), "");
  const ToolRun asPng = Tool({"convert", "-f", "png", dir / "in.png", "-"});
  ASSERT_EQ(asPng.status, 0) << Describe(asPng);
  EXPECT_EQ(Difference(DecodePngOutput(Bytes(asPng.out.begin(), asPng.out.end())), ExpectedRgba(png)), "");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"in.png"});
}

// ---------------------------------------------------------------------------
// Outputs as a shell redirection opens them, and standard input.

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

mode_t FileTypeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

mode_t CurrentUmask() {
  const mode_t m = umask(022);
  umask(m);
  return m;
}

// A FIFO with a reader is written as it is, never replaced; so are a
// symbolic link's target and /dev/full (whose error is told).
TEST(ToolOutput, FifoSymlinkAndDevFullAreWrittenWhereTheyAre) {
  TempDir dir;
  const Bytes png = Png(9, 7, 6, 8, 201);
  WriteBytes(dir / "in.png", png);
  const std::string fifo = dir / "fifo.pam";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::string read;
  std::thread reader([&] { read = ReadText(fifo); });
  const ToolRun r = Tool({"convert", dir / "in.png", fifo});
  reader.join();
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(FileTypeOf(fifo), S_IFIFO);
  EXPECT_EQ(Difference(ParsePam(Bytes(read.begin(), read.end())).rgba, ExpectedRgba(png)), "");
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"fifo.pam", "in.png"}));

  // A symbolic link: the file it names is written, with its mode; the link stays.
  WriteBytes(dir / "real.pam", Bytes{'o', 'l', 'd'});
  chmod((dir / "real.pam").c_str(), 0640);
  ASSERT_EQ(symlink("real.pam", (dir / "link.pam").c_str()), 0);
  const ToolRun viaLink = Tool({"convert", dir / "in.png", dir / "link.pam"});
  ASSERT_EQ(viaLink.status, 0) << Describe(viaLink);
  EXPECT_EQ(FileTypeOf(dir / "link.pam"), S_IFLNK);
  EXPECT_EQ(ModeOf(dir / "real.pam"), 0640u);
  EXPECT_EQ(Difference(ParsePam(ReadBytes(dir / "real.pam")).rgba, ExpectedRgba(png)), "");

  // /dev/full stays a device and the write error is told.
  const ToolRun full = Tool({"convert", "-f", "pam", dir / "in.png", "/dev/full"});
  EXPECT_EQ(full.status, 2) << Describe(full);
  EXPECT_TRUE(Contains(full.err, "No space left on device")) << full.err;
  EXPECT_EQ(FileTypeOf("/dev/full"), S_IFCHR);
}

// Character devices made in a folder of the test: written through, never
// replaced (making them needs root).
TEST(ToolOutput, CharacterDevicesAreWrittenNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod of a character device needs root";
  TempDir dir;
  WriteBytes(dir / "in.png", Png(9, 7, 2, 8, 202));
  const std::string null = dir / "null.png", full = dir / "full.png";
  ASSERT_EQ(mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
  const ToolRun toNull = Tool({"convert", dir / "in.png", null});
  EXPECT_EQ(toNull.status, 0) << Describe(toNull);
  const ToolRun toFull = Tool({"convert", dir / "in.png", full});
  EXPECT_EQ(toFull.status, 2) << Describe(toFull);
  EXPECT_TRUE(Contains(toFull.err, "No space left on device")) << toFull.err;
  EXPECT_EQ(FileTypeOf(null), S_IFCHR);
  EXPECT_EQ(FileTypeOf(full), S_IFCHR);
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"full.png", "in.png", "null.png"}));
}

// A replaced file keeps its mode; a new one gets 0666 less the umask; a
// read-only one is refused unless the process may write it anyway (root);
// --no-clobber keeps every existing output.
TEST(ToolOutput, ModesReadOnlyTargetsAndNoClobber) {
  TempDir dir;
  const Bytes png = Png(6, 5, 0, 8, 203);
  WriteBytes(dir / "in.png", png);
  const Bytes old = {'o', 'l', 'd'};
  WriteBytes(dir / "private.pam", old);
  chmod((dir / "private.pam").c_str(), 0600);
  ASSERT_EQ(Tool({"convert", dir / "in.png", dir / "private.pam"}).status, 0);
  EXPECT_EQ(ModeOf(dir / "private.pam"), 0600u);
  EXPECT_TRUE(ParsePam(ReadBytes(dir / "private.pam")).ok);
  ASSERT_EQ(Tool({"convert", dir / "in.png", dir / "new.pam"}).status, 0);
  EXPECT_EQ(ModeOf(dir / "new.pam"), 0666u & ~CurrentUmask());

  WriteBytes(dir / "readonly.pam", old);
  chmod((dir / "readonly.pam").c_str(), 0444);
  const ToolRun ro = Tool({"convert", dir / "in.png", dir / "readonly.pam"});
  if (geteuid() == 0) {
    EXPECT_EQ(ro.status, 0) << Describe(ro);  // as a redirection would for root
  } else {
    EXPECT_EQ(ro.status, 2) << Describe(ro);
    EXPECT_TRUE(Contains(ro.err, "Permission denied")) << ro.err;
    EXPECT_EQ(ReadBytes(dir / "readonly.pam"), old);
  }
  EXPECT_EQ(ModeOf(dir / "readonly.pam"), 0444u);

  WriteBytes(dir / "keep.pam", old);
  const ToolRun kept = Tool({"convert", "-n", dir / "in.png", dir / "keep.pam"});
  EXPECT_EQ(kept.status, 0) << Describe(kept);
  EXPECT_TRUE(Contains(kept.err, "keep.pam exists; kept (--no-clobber)")) << kept.err;
  EXPECT_EQ(ReadBytes(dir / "keep.pam"), old);
  // In a batch: the existing output stays, the others are written.
  fs::create_directories(dir / "out");
  WriteBytes(dir / "in2.png", png);
  WriteBytes(dir / "out/in.png", old);
  const ToolRun batch = Tool({"convert", "--no-clobber", dir / "in.png", dir / "in2.png", "-o", dir / "out"});
  EXPECT_EQ(batch.status, 0) << Describe(batch);
  EXPECT_EQ(ReadBytes(dir / "out/in.png"), old);
  EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "out/in2.png")), ExpectedRgba(png)), "");
  WriteBytes(dir / "page.html", old);
  EXPECT_EQ(Tool({"report", "-n", dir / "out", "-o", dir / "page.html"}).status, 0);
  EXPECT_EQ(ReadBytes(dir / "page.html"), old);
  for (const std::string& name : FilesIn(dir.path())) EXPECT_FALSE(Contains(name, ".vspng-")) << name;
}

// SIGINT and SIGTERM during a directory conversion: the temporary files go
// and the status is 128 + the signal.
TEST(ToolOutput, InterruptRemovesTemporaryFiles) {
  TempDir dir;
  fs::create_directories(dir / "in");
  for (int i = 0; i < 6; ++i)
    WriteBytes(dir / ("in/" + std::to_string(i) + ".png"), WritePng(BlankImage(3000, 2000, 2, 8)));
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string out = dir / ("out" + std::to_string(sig));
    const pid_t pid = StartTool({"convert", dir / "in", "-o", out, "-j", "2"}, ToolStreams(), dir / "stdout",
                                dir / "stderr");
    ASSERT_GT(pid, 0);
    // Wait for a temporary file, then interrupt.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(out, ec))
        seen = seen || Contains(e.path().filename().string(), ".vspng-");
      if (!seen) usleep(500);
    }
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(seen) << "no temporary file appeared";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    for (const std::string& name : FilesIn(out)) EXPECT_FALSE(Contains(name, ".vspng-")) << name;
  }
}

// '-' is standard input for every command and standard output for convert
// and report; a file that is not regular (/dev/stdin) is read whole.
TEST(ToolIo, StandardInput) {
  TempDir dir;
  const Bytes png = Png(7, 5, 3, 4, 204, WithChunks({PlteChunk(Palette(6))}), 6);
  WriteBytes(dir / "in.png", png);
  ToolStreams fromFile;
  fromFile.in = dir / "in.png";
  const ToolRun convert = ToolWith({"convert", "-", dir / "out.pam"}, fromFile);
  ASSERT_EQ(convert.status, 0) << Describe(convert);
  EXPECT_EQ(Difference(ParsePam(ReadBytes(dir / "out.pam")).rgba, ExpectedRgba(png)), "");
  const ToolRun info = ToolWith({"info", "-"}, fromFile);
  EXPECT_EQ(info.status, 0) << Describe(info);
  EXPECT_TRUE(Contains(info.out, "7 x 5 pixels")) << info.out;
  const ToolRun devStdin = ToolWith({"info", "/dev/stdin"}, fromFile);
  EXPECT_EQ(devStdin.status, 0) << Describe(devStdin);
  EXPECT_TRUE(Contains(devStdin.out, "lines:         5 of 5 received")) << devStdin.out;
  const ToolRun check = ToolWith({"check", "--reference", "-"}, fromFile);
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_TRUE(Contains(check.out, "matches the reference decode")) << check.out;
  const ToolRun trace = ToolWith({"trace", "-"}, fromFile);
  EXPECT_EQ(trace.status, 0) << Describe(trace);
  EXPECT_TRUE(Contains(trace.out, "5 of 5 lines received")) << trace.out;
  // Through a pipe, which cannot seek: the whole of it is read first.
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { WriteBytes(fifo, png); });
  const ToolRun viaPipe = Tool({"convert", fifo, dir / "piped.pam"});
  writer.join();
  EXPECT_EQ(viaPipe.status, 0) << Describe(viaPipe);
  EXPECT_EQ(ReadBytes(dir / "piped.pam"), ReadBytes(dir / "out.pam"));
  // The report to standard output.
  fs::create_directories(dir / "pages");
  WriteBytes(dir / "pages/in.png", png);
  const ToolRun page = Tool({"report", dir / "pages", "-o", "-"});
  EXPECT_EQ(page.status, 0) << Describe(page);
  EXPECT_TRUE(Contains(page.out, "<!DOCTYPE html>")) << page.out.substr(0, 100);
  EXPECT_FALSE(fs::exists(dir / "pages/-"));
  EXPECT_FALSE(fs::exists("-"));
}

// A write to standard output that fails is an error of status 2 with the reason.
TEST(ToolIo, WriteErrorsOnStandardOutput) {
  TempDir dir;
  WriteBytes(dir / "in.png", Png(7, 5, 2, 8, 205));
  ToolStreams full;
  full.out = "/dev/full";
  const std::vector<std::vector<std::string>> commands = {
      {"info", dir / "in.png"},
      {"info", "--json", dir / "in.png"},
      {"check", dir / "in.png"},
      {"trace", dir / "in.png"},
      {"convert", dir / "in.png", "-"},
      {"convert", "-f", "png", dir / "in.png", "-"},
      {"report", dir.path(), "-o", "-"},
      {"--help"},
      {"info", "--help"},
  };
  for (const std::vector<std::string>& args : commands) {
    std::string words;
    for (const std::string& a : args) words += " " + a;
    SCOPED_TRACE(words);
    const ToolRun r = ToolWith(args, full);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "write error on standard output: No space left on device")) << r.err;
  }
}

// Every class of bad input: a message that names the file and says in words
// what is wrong, and the exit status of its class.
TEST(ToolConvert, BadInputGetsAClearMessage) {
  const Bytes good = Png(8, 6, 0, 8, 51);
  auto withIhdr = [&](uint8_t depth, uint8_t colour, uint8_t compression) {
    Bytes png(kPngSignature.begin(), kPngSignature.end());
    const Bytes chunk = EncodeChunk(MakeChunk("IHDR", IhdrData(8, 6, depth, colour, compression)));
    png.insert(png.end(), chunk.begin(), chunk.end());
    const Bytes end = EncodeChunk(MakeChunk("IEND", {}));
    png.insert(png.end(), end.begin(), end.end());
    return png;
  };
  auto withIhdrSize = [&](uint32_t w, uint32_t h) {
    Bytes png(kPngSignature.begin(), kPngSignature.end());
    const Bytes chunk = EncodeChunk(MakeChunk("IHDR", IhdrData(w, h, 8, 0)));
    png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
  };
  // IHDR, then a chunk header whose length no file can hold.
  Bytes hugeChunk(good.begin(), good.begin() + 33);
  const Bytes huge = RawChunk(0x7FFFFFFF, "tEXt", Bytes{'a'});
  hugeChunk.insert(hugeChunk.end(), huge.begin(), huge.begin() + 11);
  Bytes shortIhdr(kPngSignature.begin(), kPngSignature.end());
  const Bytes ihdr12 = RawChunk(12, "IHDR", Bytes(12, 0));
  shortIhdr.insert(shortIhdr.end(), ihdr12.begin(), ihdr12.end());
  Bytes notIhdr(kPngSignature.begin(), kPngSignature.end());
  const Bytes text = EncodeChunk(TextChunk("a", "b"));
  notIhdr.insert(notIhdr.end(), text.begin(), text.end());
  Bytes withoutIdat(good.begin(), good.begin() + 8);
  for (const ChunkInfo& c : ListChunks(good)) {
    const auto start = good.begin() + static_cast<long>(c.offset);
    if (c.type != "IDAT") withoutIdat.insert(withoutIdat.end(), start, start + 12 + c.length);
  }
  PngOptions damaged;
  damaged.idatPayload = Bytes{0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  PngOptions truncated;
  truncated.zlibLevel = 0;
  truncated.truncateAt = 8 + 25 + 8 + 2 + 5 + 9 * 3;

  const std::string kCannotOpen = "not a PNG this filter can open: ";
  struct Case {
    const char* name;
    Bytes data;  // empty with `missing`: the file does not exist
    bool missing;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no such file", {}, true, 2, "cannot open: No such file or directory"},
      {"an empty file", Bytes(), false, 2,
       kCannotOpen + "the file is 0 bytes long, too short for a signature and an IHDR chunk (status -2)"},
      {"the first chunk is not IHDR", notIhdr, false, 2,
       kCannotOpen + "the first chunk is 'tEXt', not a 13-byte IHDR (status -2)"},
      {"an IHDR of 12 bytes", shortIhdr, false, 2,
       kCannotOpen + "the IHDR chunk is 12 bytes long, not 13 (status -2)"},
      {"colour type 5", withIhdr(8, 5, 0), false, 2,
       kCannotOpen + "colour type 5 is not one PNG defines (status -1)"},
      {"bit depth 3", withIhdr(3, 0, 0), false, 2,
       kCannotOpen + "bit depth 3 is not one PNG allows for colour type 0 (grey) (status -1)"},
      {"compression method 1", withIhdr(8, 0, 1), false, 2,
       kCannotOpen + "the compression method is 1, not 0 (status -7)"},
      {"a file that ends inside IHDR", Bytes(good.begin(), good.begin() + 22), false, 2,
       kCannotOpen + "the file ends inside the IHDR chunk, after 22 bytes (status -2)"},
      {"width 0", withIhdrSize(0, 6), false, 2,
       kCannotOpen + "the image size 0 x 6 is out of range (status -2)"},
      {"a chunk length out of range", hugeChunk, false, 2,
       "the image could not be started: the chunk walk failed (a chunk header could not be read, or a chunk "
       "length is out of range) (status -2)"},
      {"no image data", withoutIdat, false, 3,
       "the file has no image data (no IDAT chunk): 0 of 6 lines received"},
      {"damaged image data", Png(8, 6, 0, 8, 52, damaged), false, 3,
       "the image data is damaged: line 1 could not be read"},
      {"image data that ends early", Png(8, 6, 0, 8, 53, truncated), false, 3,
       "the image data ended early: 3 of 6 lines received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir / "in.png";
    if (!c.missing) WriteBytes(in, c.data);
    const ToolRun r = Tool({"convert", in, dir / "out.png"});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.err, "vspng: " + in + ": " + c.message)) << r.err;
    EXPECT_EQ(fs::exists(dir / "out.png"), c.status == 3);  // incomplete images are kept
    // check and info tell the same, with the same status; check also finds
    // the damaged deflate data in the file itself, which makes it DAMAGED.
    const ToolRun check = Tool({"check", in});
    const bool damaged = std::string(c.name) == "damaged image data";
    EXPECT_EQ(check.status, damaged ? 2 : c.status) << Describe(check);
    EXPECT_TRUE(Contains(check.out, in + ": " +
                                        (damaged         ? "DAMAGED: the deflate data of the image data is "
                                                           "damaged (invalid block type); decoded: incomplete, "
                                         : c.status == 3 ? "incomplete: "
                                                         : "FAILED: ") +
                                        c.message))
        << check.out;
    const ToolRun info = Tool({"info", in});
    EXPECT_EQ(info.status, c.status) << Describe(info);
  }
}

// Damaged image data is named damaged, with the decompressing stream's reason
// and where the data stops, interlaced or not (for an interlaced image the
// filter itself only ends the image); data that merely ends early is not,
// also when every line of an interlaced image arrived (the last one from a
// row the data ends inside). convert, info and check say the same.
TEST(ToolConvert, DamagedAndShortImageDataAreToldApart) {
  const RawImage image = RandomImage(32, 32, 2, 8, 81);
  for (uint8_t interlace : {0, 1}) {
    SCOPED_TRACE(interlace ? "interlaced" : "not interlaced");
    PngOptions o{.interlace = interlace, .filter = FilterCycle()};
    const Bytes inflated = FilterImage(image, o);
    // Eight bytes overwritten after a sync flush halfway: an invalid block.
    size_t flushOffset = 0;
    Bytes z = ZlibCompressWithFlush(inflated, inflated.size() / 2, 6, true, &flushOffset);
    std::fill_n(z.begin() + static_cast<long>(flushOffset), 8, 0xFF);
    const std::string readable = std::to_string(ZlibInflate(z).size());
    o.idatPayload = z;
    const Bytes damaged = WritePng(image, o);
    const Bytes oneByteShort =
        CutImageData(WritePng(image, {.interlace = interlace}), inflated.size() - 1, true);
    struct Case {
      const char* name;
      const Bytes* png;
      std::string message;
    };
    const Case cases[] = {
        {"damaged", &damaged,
         "could not be read: corrupt deflate data at byte " + readable +
             " of the inflated image data (status -3); "},
        {"one byte short", &oneByteShort,
         interlace
             ? "the image data ended early: every line was assembled from the rows it held; 32 of 32 lines "
               "received"
             : "the image data ended early: 31 of 32 lines received"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      const std::string in = dir / "in.png";
      WriteBytes(in, *c.png);
      const ToolRun convert = Tool({"convert", in, dir / "out.png"});
      EXPECT_EQ(convert.status, 3) << Describe(convert);
      EXPECT_TRUE(Contains(convert.err, c.message)) << convert.err;
      const ToolRun info = Tool({"info", in});
      EXPECT_EQ(info.status, 3) << Describe(info);
      EXPECT_TRUE(Contains(info.out, c.message)) << info.out;
      const ToolRun check = Tool({"check", in});
      EXPECT_NE(check.status, 0) << Describe(check);
      EXPECT_TRUE(Contains(check.out, c.message)) << check.out;
      for (const ToolRun* r : {&convert, &info, &check}) {
        EXPECT_EQ(Contains(r->out + r->err, "the image data is damaged: line "), c.png == &damaged)
            << r->out << r->err;
      }
    }
  }
}

#ifdef VSPNG_EXAMPLE_HOST_PATH
// The host written from the guide (examples/example_host.c). On basi6a16
// with image data one inflated byte short (a whole zlib stream) every line
// arrives and the filter reports the error after the last one, which the
// example counts; the intact file gives no error. Damaged interlaced data
// brings no report from the filter, but the example's decompressing stream
// knows and says so; a file cut short is not damage to it.
TEST(ExampleHost, HearsOfInterlacedDataThatEndsInsideARowOrIsDamaged) {
  if (PngSuiteDir().empty()) GTEST_SKIP() << "no PngSuite";
  Bytes png, progressive;
  std::string error;
  ASSERT_TRUE(ReadFileBytes(PngSuiteDir() + "/basi6a16.png", &png, &error)) << error;
  ASSERT_TRUE(ReadFileBytes(PngSuiteDir() + "/basn6a16.png", &progressive, &error)) << error;
  Bytes joined;
  for (const ChunkInfo& c : ListChunks(png)) {
    if (c.type == "IDAT")
      joined.insert(joined.end(), png.begin() + c.dataOffset(), png.begin() + c.dataOffset() + c.length);
  }
  const Bytes inflated = ZlibInflate(joined);
  // Eight bytes overwritten after a sync flush halfway: an invalid block.
  const RawImage image = RandomImage(32, 32, 6, 16, 91);
  PngOptions o{.interlace = 1};
  const Bytes rows = FilterImage(image, o);
  size_t flushOffset = 0;
  Bytes z = ZlibCompressWithFlush(rows, rows.size() / 2, 6, true, &flushOffset);
  std::fill_n(z.begin() + static_cast<long>(flushOffset), 8, 0xFF);
  o.idatPayload = z;
  const std::string damagedWords = "the compressed image data is damaged: inflate fails after " +
                                   std::to_string(ZlibInflate(z).size()) + " bytes";
  const ChunkInfo idat = ListChunks(progressive)[2];
  ASSERT_EQ(idat.type, "IDAT");

  TempDir dir;
  WriteBytes(dir / "intact.png", png);
  WriteBytes(dir / "short.png", CutImageData(png, inflated.size() - 1, true));
  WriteBytes(dir / "damaged.png", WritePng(image, o));
  WriteBytes(dir / "cut.png",
             Bytes(progressive.begin(), progressive.begin() + idat.dataOffset() + idat.length / 2));
  struct Case {
    const char* file;
    const char* linesPerCall;
    int status;
    std::string tally;
    bool damaged;
  };
  const Case cases[] = {
      {"intact.png", "16", 0, "32 of 32 lines (32 with alpha) in 3 read calls, 0 errors", false},
      {"short.png", "16", 3, "32 of 32 lines (32 with alpha) in 3 read calls, 1 errors", false},
      {"short.png", "1", 3, "32 of 32 lines (32 with alpha) in 33 read calls, 1 errors", false},
      {"damaged.png", "16", 3, " of 32 lines", true},
      {"cut.png", "16", 3, " of 32 lines", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.linesPerCall + " lines per call");
    const ToolRun r = ToolWith({VSPNG_TEST_FILTER_PATH, dir / c.file, c.linesPerCall},
                               {.program = VSPNG_EXAMPLE_HOST_PATH});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.out, c.tally)) << r.out;
    EXPECT_EQ(Contains(r.out, damagedWords), c.damaged) << r.out;
    EXPECT_EQ(Contains(r.out, "damaged"), c.damaged) << r.out;
    if (std::string(c.file) != "short.png") {
      EXPECT_TRUE(Contains(r.out, ", 0 errors,")) << r.out;
    }
  }
}
#endif

// ---------------------------------------------------------------------------
// check, info, trace

TEST(ToolCheck, OneLinePerFileSummaryAndStatus) {
  TempDir dir;
  fs::create_directories(dir / "tree/sub");
  // a.png gives its resolution and has no gAMA: the host gets all it says;
  // b.PNG gives none, so the resolution the host is told is made up.
  PngOptions withPhys;
  withPhys.beforeIdat.push_back(PhysChunk(3780, 3780, 1));
  WriteBytes(dir / "tree/a.png", Png(8, 8, 2, 8, 61, withPhys));
  WriteBytes(dir / "tree/sub/b.PNG", PalettePng(62, 1));
  WriteBytes(dir / "tree/notes.txt", Bytes{'x'});  // not a PNG by name: not looked at
  PngOptions cut;
  cut.truncateAt = 60;
  WriteBytes(dir / "cut.png", Png(8, 8, 2, 8, 63, cut));
  WriteBytes(dir / "bad.png", Bytes{1, 2, 3});

  const ToolRun ok = Tool({"check", dir / "tree"});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_EQ(ok.out, dir / "tree/a.png" + ": ok (8 x 8, RGB, 24 bits per pixel)\n" + dir / "tree/sub/b.PNG" +
                        ": ok, not exact (16 x 8, palette, 4 bits per pixel): 1 palette entry is partly "
                        "transparent (alpha 128) and reaches the host opaque\n"
                        "2 files: 1 ok, 1 not exact, 0 incomplete, 0 damaged, 0 failed; of the ok and "
                        "not exact, 1 with a gAMA or resolution the host does not get\n");

  const ToolRun incomplete = Tool({"check", dir / "tree", dir / "cut.png"});
  EXPECT_EQ(incomplete.status, 3) << Describe(incomplete);
  EXPECT_TRUE(Contains(incomplete.out, "3 files: 1 ok, 1 not exact, 1 incomplete, 0 damaged, 0 failed"))
      << incomplete.out;

  const ToolRun failed =
      Tool({"check", "-q", dir / "tree", dir / "cut.png", dir / "bad.png", dir / "missing.png"});
  EXPECT_EQ(failed.status, 2) << Describe(failed);
  std::istringstream lines(failed.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 4u) << failed.out;  // -q: only what was not ok (exact or not), then the summary
  EXPECT_TRUE(Contains(got[0], "cut.png: incomplete: ")) << got[0];
  EXPECT_TRUE(Contains(got[1], "bad.png: FAILED: not a PNG this filter can open: the file is 3 bytes long"))
      << got[1];
  EXPECT_EQ(got[2], dir / "missing.png" + ": FAILED: cannot open: No such file or directory");
  EXPECT_EQ(
      got[3],
      "5 files: 1 ok, 1 not exact, 1 incomplete, 0 damaged, 2 failed; of the ok and not exact, 1 with a "
      "gAMA or resolution the host does not get");
}

// check reads the file as stored besides its decode: each finding named in
// one line, and a file that breaks PNG's rules is DAMAGED (status 2)
// however well it decodes; a file of another kind says what it looks like.
TEST(ToolCheck, ChecksTheFileAsStored) {
  const Bytes good = Png(8, 6, 0, 8, 211);
  PngOptions badIhdr, badIdat, badSignature, badHeader, badAdler;
  badIhdr.badIhdrCrc = true;
  badIdat.badIdatCrc = true;
  badSignature.signature[0] = 0x09;
  badHeader.idatPayload = Bytes{0x79, 0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  for (const ChunkInfo& chunk : ListChunks(good)) {
    if (chunk.type != "IDAT") continue;
    badAdler.idatPayload = Bytes(good.begin() + static_cast<long>(chunk.dataOffset()),
                                 good.begin() + static_cast<long>(chunk.dataOffset() + chunk.length));
    badAdler.idatPayload->back() ^= 1;
  }
  Bytes trailing = good;
  trailing.insert(trailing.end(), {'a', 'b', 'c'});
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                      0x00, 0x01, 0x01, 0,    0,    1,    0,   1,   0,   0};
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, '!'};
  const std::string text = "#!/bin/sh\necho this is not an image\n";
  struct Case {
    const char* name;
    Bytes data;
    int status;
    std::string line;  // after "PATH: "
  };
  const Case cases[] = {
      {"a good file", good, 0, "ok (8 x 6, grey, 8 bits per pixel)"},
      {"a wrong IHDR CRC", Png(8, 6, 0, 8, 211, badIhdr), 2,
       "DAMAGED: the IHDR chunk at offset 8 has a wrong CRC"},
      {"a wrong IDAT CRC", Png(8, 6, 0, 8, 211, badIdat), 2,
       "DAMAGED: the IDAT chunk at offset 33 has a wrong CRC"},
      {"a damaged signature", Png(8, 6, 0, 8, 211, badSignature), 2,
       "DAMAGED: the signature is damaged: 09 50 4e 47 0d 0a 1a 0a instead of 89 50 4e 47 0d 0a 1a 0a; "
       "decoded: complete, 8 x 6, grey"},
      {"a wrong zlib header", Png(8, 6, 0, 8, 211, badHeader), 2,
       "DAMAGED: the zlib header of the image data is wrong (incorrect header check)"},
      {"a wrong Adler-32", Png(8, 6, 0, 8, 211, badAdler), 2,
       "DAMAGED: the Adler-32 checksum of the image data is wrong; decoded: complete, 8 x 6"},
      {"data after IEND", trailing, 2, "DAMAGED: 3 bytes follow the IEND chunk; decoded: complete"},
      {"a JPEG", jpeg, 2, "FAILED: not a PNG file: it looks like a JPEG image (it begins ff d8 ff e0"},
      {"a GIF", gif, 2, "FAILED: not a PNG file: it looks like a GIF image"},
      {"text", Bytes(text.begin(), text.end()), 2, "FAILED: not a PNG file: it looks like text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir / "in.png", c.data);
    const ToolRun r = Tool({"check", dir / "in.png"});
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_TRUE(Contains(r.out, dir / "in.png" + ": " + c.line)) << r.out;
    // The other commands say what the file looks like too.
    if (c.line.find("FAILED: not a PNG") != std::string::npos) {
      const ToolRun convert = Tool({"convert", dir / "in.png", dir / "out.pam"});
      EXPECT_TRUE(Contains(convert.err, c.line.substr(8))) << convert.err;
    }
  }
  // The PngSuite's files that decode completely but break the rules.
  REQUIRE_SUITE(suite);
  for (const char* name :
       {"xcsn0g01", "xhdn0g08", "xcrn0g04", "xs1n0g01", "xs2n0g01", "xs4n0g01", "xs7n0g01"}) {
    const ToolRun r = Tool({"check", suite + "/" + name + ".png"});
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_TRUE(Contains(r.out, std::string(name) + ".png: DAMAGED: ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "; decoded: complete, 32 x 32")) << r.out;
  }
  const ToolRun help = Tool({"check", "--help"});
  EXPECT_TRUE(Contains(help.out, "Exit status: 2 when a file FAILED or is DAMAGED")) << help.out;
}

// What the interface does not carry is said: info in one line, convert in
// a note, check by counting the file as not exact; the file's own IHDR,
// pHYs (as given) and chunks are shown; PNG output carries a pHYs only when
// the file had one.
TEST(ToolInfo, SaysWhatTheInterfaceDoesNotCarry) {
  REQUIRE_SUITE(suite);
  const std::string tm3 = suite + "/tm3n3p02.png";
  const ToolRun info = Tool({"info", "--chunks", tm3});
  ASSERT_EQ(info.status, 0) << Describe(info);
  for (const char* line :
       {"  file IHDR:     32 x 32, palette (colour type 3), 2-bit samples, not interlaced\n",
        "  resolution:    not given (no pHYs chunk); the header says 72 x 72 dots per inch\n",
        "  not carried:   2 palette entries are partly transparent (alpha 85, 170) and reach the host "
        "opaque; "
        "the header's 72 x 72 dots per inch are made up: the file gives no resolution (no pHYs)\n",
        "  chunks:        5 chunks\n", "57  tRNS          3 bytes\n", "104  IEND          0 bytes\n"}) {
    EXPECT_TRUE(Contains(info.out, line)) << line << "\n" << info.out;
  }
  const ToolRun check = Tool({"check", tm3, suite + "/basn0g16.png", suite + "/basn0g08.png"});
  EXPECT_EQ(check.status, 0) << Describe(check);
  EXPECT_TRUE(Contains(check.out, "3 files: 1 ok, 2 not exact, 0 incomplete, 0 damaged, 0 failed"))
      << check.out;
  EXPECT_TRUE(Contains(check.out,
                       "basn0g16.png: ok, not exact (32 x 32, grey, 8 bits per pixel): 16-bit samples "
                       "reach the host as their high bytes"))
      << check.out;
  TempDir dir;
  const ToolRun convert = Tool({"convert", tm3, dir / "tm3.png"});
  EXPECT_EQ(convert.status, 0) << Describe(convert);
  EXPECT_TRUE(Contains(convert.err,
                       "note: written as the host receives it, not as stored: 2 palette entries are "
                       "partly transparent (alpha 85, 170)"))
      << convert.err;

  // pHYs: none, one with a unit, one with an aspect ratio only.
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    const char* resolution;
    const char* phys;  // in the PNG output's chunk list, or null for none
  };
  const Case cases[] = {
      {"none", {}, "not given (no pHYs chunk)", nullptr},
      {"per metre", {PhysChunk(3780, 3780, 1)}, "3780 x 3780 pixels per metre (96 x 96 dots per inch)", "1"},
      {"aspect ratio",
       {PhysChunk(1, 4, 0)},
       "not given; pixel aspect ratio 1 : 4 (pHYs without a unit)",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "in.png", Png(5, 4, 2, 8, 212, WithChunks(c.chunks)));
    const ToolRun r = Tool({"info", dir / "in.png"});
    EXPECT_TRUE(Contains(r.out, std::string("  resolution:    ") + c.resolution)) << r.out;
    ASSERT_EQ(Tool({"convert", dir / "in.png", dir / "out.png"}).status, 0);
    const Bytes out = ReadBytes(dir / "out.png");
    std::string physUnit;
    for (const ChunkInfo& chunk : ListChunks(out)) {
      if (chunk.type == "pHYs") physUnit = std::to_string(out[chunk.dataOffset() + 8]);
    }
    EXPECT_EQ(physUnit, c.phys == nullptr ? "" : c.phys);
  }
}

TEST(ToolCheck, SuiteMatchesTheReferenceDecode) {
  REQUIRE_SUITE(suite);
  const ToolRun r = Tool({"check", "--reference", "-j", "4", suite});
  EXPECT_EQ(r.status, 2) << Describe(r);  // the x files
  std::istringstream lines(r.out);
  int matched = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": ") == std::string::npos || Contains(line, " files: ")) continue;
    const std::string name = fs::path(line.substr(0, line.find(':'))).filename().string();
    const ExpectedImage ref = ReferenceDecode(ReadBytes(suite + "/" + name));
    if (ref.ok) {
      EXPECT_TRUE(Contains(line, "matches the reference decode")) << line;
      matched += 1;
    } else {
      EXPECT_FALSE(Contains(line, ": ok")) << line;
    }
  }
  EXPECT_GT(matched, 160);
}

TEST(ToolInfo, SaysWhatTheHostReceived) {
  TempDir dir;
  PngOptions o;
  o.interlace = 1;
  o.beforeIdat = {PlteChunk(Palette(4)), TrnsChunk({255, 128, 0}), PhysChunk(2835, 5669, 1)};
  WriteBytes(dir / "p.png", Png(16, 8, 3, 2, 71, o, 4));
  const ToolRun r = Tool({"info", dir / "p.png"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const char* line : {
           "  format:        PNG (file kind 4, file flags 0x10100)\n",
           "  layout:        palette, 4 bits per pixel (image type 8)\n",
           "  size:          16 x 8 pixels (tiles 16 x 1, 1 plane)\n",
           "  file IHDR:     16 x 8, palette (colour type 3), 2-bit samples, interlaced (Adam7)\n",
           "  resolution:    2835 x 5669 pixels per metre (72 x 144 dots per inch); the header says 72 x 143 "
           "dots per inch\n",
           "  not carried:   1 palette entry is partly transparent (alpha 128) and reaches the host opaque\n",
           "  transparency:  per palette entry: 1 of 4 entries transparent (flags 0x4)\n",
           "  palette:       4 entries\n",
           "  palette alpha: 1 of 4 entries transparent: 2\n",
           "  lines:         8 of 8 received in 1 read call\n",
           "  image data:    complete\n",
       }) {
    EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "  0 #0aff00   1 #46d711   2 #82af22   3 #be8733")) << r.out;

  // JSON: the same facts as numbers, for two files (one that fails) in an array.
  WriteBytes(dir / "bad.png", Bytes{1, 2});
  const ToolRun j = Tool({"info", "--json", "--lines-per-call", "3", dir / "p.png", dir / "bad.png"});
  EXPECT_EQ(j.status, 2) << Describe(j);
  const nlohmann::json t = ParseJson(j.out);
  ASSERT_TRUE(t.is_array()) << j.out;
  ASSERT_EQ(t.size(), 2u) << j.out;
  const nlohmann::json& p = t[0];
  EXPECT_EQ(p["status"], "ok");
  EXPECT_EQ(p["format"], "PNG");
  EXPECT_EQ(p["header"]["imageType"], 8);
  EXPECT_EQ(p["header"]["bitsPerPixel"], 4);
  EXPECT_EQ(p["header"]["yResolution"], 143);
  EXPECT_EQ(p["header"]["transparencyFlags"], 4);
  EXPECT_EQ(p["palette"],
            nlohmann::json::parse("[[10, 255, 0], [70, 215, 17], [130, 175, 34], [190, 135, 51]]"));
  EXPECT_EQ(p["transparentEntries"], nlohmann::json::parse("[false, false, true, false]"));
  EXPECT_EQ(p["linesExpected"], 8);
  EXPECT_EQ(p["linesReceived"], 8);
  EXPECT_EQ(p["readCalls"], 3);
  EXPECT_EQ(p["endedEarly"], false);
  EXPECT_EQ(p["ihdr"]["bitDepth"], 2);
  EXPECT_EQ(p["ihdr"]["interlace"], 1);
  EXPECT_EQ(p["pHYs"], nlohmann::json::parse(R"({"x": 2835, "y": 5669, "unit": 1})"));
  EXPECT_EQ(p["notCarried"].size(), 1u);
  EXPECT_EQ(t[1]["status"], "failed");
  EXPECT_EQ(t[1]["openStatus"], -2);
  EXPECT_EQ(t[1]["pHYs"], nullptr);
  // --chunks adds the chunk list.
  const nlohmann::json withChunks = ParseJson(Tool({"info", "--json", "--chunks", dir / "p.png"}).out);
  ASSERT_TRUE(withChunks.is_array());
  EXPECT_EQ(withChunks[0]["chunks"][0]["type"], "IHDR");
  EXPECT_EQ(withChunks[0]["chunks"].back()["type"], "IEND");
}

// The trace shows every call in the calling order, with its arguments.
TEST(ToolTrace, ShowsEveryCallInOrder) {
  TempDir dir;
  WriteBytes(dir / "g.png", Png(8, 10, 0, 8, 81));
  const ToolRun r = Tool({"trace", "--lines-per-call", "4", dir / "g.png"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The routine names in order, repeats folded.
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  int deliveredLines = 0, readCalls = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find('(');
    const size_t nameStart = line.find_last_of(' ', open);
    if (open == std::string::npos || !Contains(line, "->")) continue;
    const std::string name = line.substr(nameStart + 1, open - nameStart - 1);
    if (name == "SoDeliverLine") deliveredLines += 1;
    if (name == "VwStreamRead") readCalls += 1;
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  EXPECT_EQ(deliveredLines, 10);
  EXPECT_EQ(readCalls, 3);  // 4 + 4 + 2 lines; the third call meets the end
  const std::vector<std::string> start = {"VwAllocProc",
                                          "VwLocalUp",
                                          "VwSetSoRtn",
                                          "VwSetUser",
                                          "VwStreamOpen",
                                          "SoBeginSection",
                                          "SoDeliverBitmapHeader",
                                          "VwStreamSection",
                                          "SoDeliverLine"};
  ASSERT_GE(names.size(), start.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + start.size()), start) << r.out;
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"SoYieldPoint", "VwStreamRead", "VwStreamClose", "VwFreeProc"}))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "SoYieldPoint(8, 0) = 1")) << r.out;  // the fourth line of a call
  EXPECT_TRUE(Contains(r.out, "SoYieldPoint(2, 0) = 1")) << r.out;  // the end
  EXPECT_TRUE(Contains(r.out, "VwStreamOpen(")) << r.out;
  EXPECT_TRUE(Contains(r.out, ", 1574, 0, ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "size 52 type 2 8x10")) << r.out;  // the bitmap header in the detail
  EXPECT_TRUE(Contains(r.out, "10 of 10 lines received")) << r.out;

  const ToolRun json = Tool({"trace", "--json", dir / "g.png"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  const std::vector<nlohmann::json> calls = JsonLines(json.out);
  EXPECT_GT(calls.size(), 30u);
  for (const nlohmann::json& call : calls) ASSERT_TRUE(call.is_object()) << json.out;
  EXPECT_EQ(calls[0]["seq"], 1);
  EXPECT_EQ(calls[0]["direction"], "host->filter");
  EXPECT_EQ(calls[0]["number"], 10);
  EXPECT_EQ(calls[0]["name"], "VwAllocProc");
}

// Batch use: --files-from (lines, NUL-separated with -0, standard input)
// for every command, and --json lines from convert and check.
TEST(ToolBatch, FilesFromAndJsonLines) {
  TempDir dir;
  fs::create_directories(dir / "in dir");
  const Bytes a = Png(6, 5, 2, 8, 231), b = Png(7, 3, 0, 16, 232);
  WriteBytes(dir / "in dir/a.png", a);
  WriteBytes(dir / "in dir/b.png", b);
  WriteBytes(dir / "in dir/bad.png", Bytes{1, 2, 3});
  const std::string names[] = {dir / "in dir/a.png", dir / "in dir/b.png", dir / "in dir/bad.png"};
  std::string lines, nul;
  for (const std::string& n : names) {
    lines += n + "\n";
    nul += n + '\0';
  }
  WriteBytes(dir / "list.txt", Bytes(lines.begin(), lines.end()));
  WriteBytes(dir / "list.nul", Bytes(nul.begin(), nul.end()));

  // check --json: one object a line, the summary on stderr.
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{"--files-from", dir / "list.txt"},
        std::vector<std::string>{"--files-from=" + dir / "list.nul", "-0"}}) {
    SCOPED_TRACE(source[0]);
    std::vector<std::string> args = {"check", "--json"};
    args.insert(args.end(), source.begin(), source.end());
    const ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    const std::vector<nlohmann::json> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    EXPECT_EQ(objects[0]["file"], names[0]);
    EXPECT_EQ(objects[0]["verdict"], "ok");
    EXPECT_EQ(objects[1]["verdict"], "not exact");
    EXPECT_EQ(objects[1]["notExact"][0], "16-bit samples reach the host as their high bytes");
    // No pHYs in these files: the resolution the host is told is made up.
    ASSERT_EQ(objects[0]["metadataNotCarried"].size(), 1u) << objects[0];
    EXPECT_TRUE(Contains(objects[0]["metadataNotCarried"][0].get<std::string>(), "no pHYs"));
    EXPECT_EQ(objects[2]["verdict"], "failed");
    EXPECT_EQ(objects[2]["decode"]["status"], "failed");
    EXPECT_TRUE(Contains(r.err, "3 files: 1 ok, 1 not exact, 0 incomplete, 0 damaged, 1 failed")) << r.err;
  }
  // The list from standard input, for info and convert.
  ToolStreams listIn;
  listIn.in = dir / "list.txt";
  const ToolRun info = ToolWith({"info", "--json", "--files-from", "-"}, listIn);
  EXPECT_EQ(info.status, 2) << Describe(info);
  EXPECT_EQ(ParseJson(info.out).size(), 3u) << info.out;
  const ToolRun convert = ToolWith({"convert", "--json", "--files-from", "-", "-o", dir / "out"}, listIn);
  EXPECT_EQ(convert.status, 2) << Describe(convert);
  const std::vector<nlohmann::json> converted = JsonLines(convert.out);
  ASSERT_EQ(converted.size(), 3u) << convert.out;
  EXPECT_EQ(converted[0]["input"], names[0]);
  EXPECT_EQ(converted[0]["output"], dir / "out/a.png");
  EXPECT_EQ(converted[0]["status"], "ok");
  EXPECT_EQ(converted[0]["linesReceived"], 5);
  EXPECT_EQ(converted[2]["status"], "failed");
  EXPECT_TRUE(Contains(converted[2]["messages"][0].get<std::string>(), "not a PNG this filter can open"));
  EXPECT_EQ(Difference(DecodePngOutput(ReadBytes(dir / "out/b.png")), ExpectedRgba(b)), "");
  // Again with --no-clobber: every output is kept.
  const ToolRun again = ToolWith({"convert", "--json", "-n", "--files-from", "-", "-o", dir / "out"}, listIn);
  const std::vector<nlohmann::json> kept = JsonLines(again.out);
  ASSERT_EQ(kept.size(), 3u) << again.out;
  EXPECT_EQ(kept[0]["status"], "kept");
  // trace takes its one file from a list too.
  WriteBytes(dir / "one.txt", Bytes(names[0].begin(), names[0].end()));
  const ToolRun trace = Tool({"trace", "--files-from", dir / "one.txt"});
  EXPECT_EQ(trace.status, 0) << Describe(trace);
  EXPECT_TRUE(Contains(trace.out, "5 of 5 lines received")) << trace.out;
  const ToolRun missing = Tool({"check", "--files-from", dir / "nothing.txt"});
  EXPECT_EQ(missing.status, 2) << Describe(missing);
  EXPECT_TRUE(Contains(missing.err, "cannot open the list")) << missing.err;
}

// ---------------------------------------------------------------------------
// Options, help, progress.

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

// ---------------------------------------------------------------------------
// report

// The browser of the report tests: its absence skips them, except under CI
// ($CI set), where it is a failure.
#define REQUIRE_CHROMIUM(chromium)                                                             \
  const std::string chromium = FindChromium();                                                 \
  if (chromium.empty() && std::getenv("CI") != nullptr) FAIL() << "chromium is not installed"; \
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)"

std::string FindChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
      const std::string p = std::string(dir) + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return std::string();
}

// Renders a page in headless Chromium and returns the DOM after the load.
std::string RenderedDom(const std::string& chromium, const std::string& page) {
  TempDir profile;
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--dump-dom",
                                   "file://" + fs::absolute(page).string()};
  if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  std::vector<std::string> env = ToolEnvironment();
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
  const std::string outPath = profile / "dom.html";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string();
  // A browser that hangs is stopped after a minute; the page check then fails.
  int status = 0;
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 600) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::string();
    }
    usleep(100 * 1000);
  }
  return ReadText(outPath);
}

// The value of attribute `name` in the first element with id `id`.
std::string Attribute(const std::string& html, const std::string& id, const std::string& name) {
  const size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "(no #" + id + ")";
  const size_t tagEnd = html.find('>', at);
  const size_t tagStart = html.rfind('<', at);
  const std::string tag = html.substr(tagStart, tagEnd - tagStart);
  const size_t a = tag.find(" " + name + "=\"");
  if (a == std::string::npos) return "(no " + name + ")";
  const size_t v = a + name.size() + 3;
  return tag.substr(v, tag.find('"', v) - v);
}

// The verdict of each row, by file name.
std::map<std::string, std::string> Verdicts(const std::string& html) {
  std::map<std::string, std::string> out;
  for (size_t p = 0; (p = html.find("<tr id=\"file-", p)) != std::string::npos; ++p) {
    const size_t f = html.find("data-file=\"", p) + 11;
    const size_t v = html.find("data-verdict=\"", p) + 14;
    out[html.substr(f, html.find('"', f) - f)] = html.substr(v, html.find('"', v) - v);
  }
  return out;
}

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
