// Running the command-line host `vspng` as a program and reading what it
// writes: processes, temporary folders, libpng's decode of a PNG into RGBA,
// PAM, JSON, and the report page rendered in a browser.
#include "tool_harness.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libpng_rows.h"

namespace vspng::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Running the tool.

TempDir::TempDir() {
  std::string t = (fs::temp_directory_path() / "vspng-tool-XXXXXX").string();
  if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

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

// Starts the tool with `args`; its standard error goes to `errPath`. The pid, or -1.
pid_t StartTool(const std::vector<std::string>& args, const ToolStreams& streams, const std::string& outPath,
                const std::string& errPath) {
  std::vector<std::string> argv = {VSPNG_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(argv, streams, outPath, errPath);
}

pid_t StartProgram(std::vector<std::string> argv, const ToolStreams& streams, const std::string& outPath,
                   const std::string& errPath) {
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
  std::vector<std::string> argv = {VSPNG_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(argv, streams);
}

ToolRun Program(const std::vector<std::string>& argv, const ToolStreams& streams) {
  TempDir io;
  const std::string outPath = streams.out.empty() ? io / "out" : streams.out, errPath = io / "err";
  const pid_t pid = StartProgram(argv, streams, outPath, errPath);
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
ToolRun Tool(const std::vector<std::string>& args, const std::string& cwd) {
  ToolStreams streams;
  streams.cwd = cwd;
  return ToolWith(args, streams);
}

ToolRun Shell(const std::string& script, const std::string& cwd) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  std::vector<std::string> env;
  const std::string toolDir = fs::path(VSPNG_TOOL_PATH).parent_path().string();
  for (std::string& e : ToolEnvironment()) {
    if (e.compare(0, 5, "PATH=") != 0) env.push_back(e);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + toolDir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  std::vector<char*> cargv = CStrings(argv), cenv = CStrings(env);
  TempDir io;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (rc != 0) {
    run.err = "cannot start /bin/sh";
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = ReadText(io / "out");
  run.err = ReadText(io / "err");
  return run;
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

namespace {

// libpng's decode to 8-bit RGBA, with the signature checked or not.
Rgba LibpngRgba(const Bytes& png, bool colourKey, bool checkSignature) {
  Rgba out;
  reference::PngReadSettings settings;
  settings.form = reference::RowForm::kRgba8;
  // A colour key of a 16-bit image cannot be matched by the host (it gets
  // the high bytes only), so the tool leaves it out; palette transparency is
  // always applied.
  settings.colourKeyAlpha = colourKey;
  settings.checkSignature = checkSignature;
  reference::MemoryPngInput input(png.data(), png.size());
  reference::PngRowReader reader(input, settings);
  if (!reader.Start()) {
    out.error = reader.error();
    return out;
  }
  out.width = reader.ihdr().width;
  out.height = reader.ihdr().height;
  const size_t rowBytes = size_t{out.width} * 4;
  if (reader.rowBytes() != rowBytes) {
    out.error = "unexpected row size";
    return out;
  }
  out.pixels.assign(rowBytes * out.height, 0);
  for (uint8_t* to = out.pixels.data(); const uint8_t* row = reader.NextRow(); to += rowBytes) {
    std::memcpy(to, row, rowBytes);
  }
  if (reader.failed()) {
    out.error = reader.error();
    return out;
  }
  // The host learns of palette entries only whether they are fully transparent.
  if (reader.ihdr().colourType == 3) {
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = out.pixels[i] == 0 ? 0 : 255;
  }
  out.ok = true;
  return out;
}

}  // namespace

// What the host receives, expanded as the tool documents it, from libpng.
Rgba ExpectedRgba(const Bytes& png, bool colourKey) { return LibpngRgba(png, colourKey, false); }

// A PNG the tool wrote, decoded by libpng with its signature checked too.
Rgba DecodePngOutput(const Bytes& png) { return LibpngRgba(png, true, true); }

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
std::string Difference(const Rgba& got, const Rgba& want, uint32_t lines) {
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

Bytes Png(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth, uint32_t seed, PngOptions options,
          uint32_t paletteEntries) {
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
Bytes PalettePng(uint32_t seed, uint8_t interlace) {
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

// ($CI set), where it is a failure.

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

std::string FindChromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    const std::string p = FindProgram(name);
    if (!p.empty()) return p;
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

}  // namespace vspng::test
