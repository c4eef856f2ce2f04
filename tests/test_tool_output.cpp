// Where the tool's outputs go: files opened as a shell redirection opens them
// (FIFOs, symbolic links, devices, modes, read-only targets), interrupts, and
// standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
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

// Every file below `dir` (symbolic links as links): its bytes, or where the link points.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      tree[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      tree[name] = ReadText(e.path().string());
    } else if (e.is_directory()) {
      tree[name] = "(directory)";
    }
  }
  return tree;
}

// No way of naming an input as an output writes over it, with one file or
// many, whatever the number of jobs: each output is checked against every
// input before the first file is written, and the colliding files are
// refused. The folder holds a.png; d/a.png and d/a.pam (other PNG files);
// link.png, a symbolic link to a.png; dl, one to d; hard.png and e/a.png,
// hard links to a.png.
TEST(ToolOutput, NoInputIsEverWrittenOver) {
  struct Case {
    const char* name;
    std::string command;  // for /bin/sh in the folder
    const char* message;  // on stderr
  };
  const Case cases[] = {
      {"an input named later as the output", "vspng convert a.png d/a.png -o d",
       "a.png: refusing to write its output d/a.png over the input file d/a.png"},
      {"the same with four jobs", "vspng convert -j 4 a.png d/a.png -o d",
       "a.png: refusing to write its output d/a.png over the input file d/a.png"},
      {"the output folder as an input", "vspng convert a.png d -o d",
       "a.png: refusing to write its output d/a.png over the input file d/a.png"},
      {"the output folder as an input, four jobs", "vspng convert -j 4 a.png d -o d",
       "refusing to write its output d/a.png over the input file d/a.png"},
      {"another format's extension", "vspng convert -f pam a.png d/a.pam -o d",
       "a.png: refusing to write its output d/a.pam over the input file d/a.pam"},
      {"the input as the output", "vspng convert a.png a.png", "refusing to write over the input file a.png"},
      {"./", "vspng convert a.png ./a.png",
       "refusing to write over the input file a.png (the output ./a.png is that file)"},
      {"..", "vspng convert a.png d/../a.png", "(the output d/../a.png is that file)"},
      {"an absolute path", "vspng convert a.png \"$PWD/a.png\"",
       "refusing to write over the input file a.png"},
      {"a symbolic link to the input", "vspng convert a.png link.png", "(the output link.png is that file)"},
      {"the input through a symbolic link", "vspng convert link.png a.png",
       "refusing to write over the input file link.png"},
      {"a symbolic link to the output folder", "vspng convert d/a.png -o dl",
       "refusing to write over the input file d/a.png (the output dl/a.png is that file)"},
      {"a hard link", "vspng convert a.png hard.png", "(the output hard.png is that file)"},
      {"a hard link in the output folder", "vspng convert a.png -o e",
       "refusing to write over the input file a.png (the output e/a.png is that file)"},
      {"standard input", "vspng convert - a.png < a.png",
       "refusing to write over the input file standard input (the output a.png is that file)"},
      {"/dev/stdin", "vspng convert /dev/stdin a.png < a.png",
       "refusing to write over the input file /dev/stdin (the output a.png is that file)"},
      {"standard output appended to the input", "vspng convert -f pam a.png - >> a.png",
       "refusing to write over the input file a.png (the output standard output is that file)"},
      {"the report over an input", "vspng report d -o d/a.png",
       "refusing to write its output d/a.png over the input file d/a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "e");
    WriteBytes(dir / "a.png", Png(9, 7, 2, 8, 210));
    WriteBytes(dir / "d/a.png", Png(5, 4, 0, 8, 211));
    WriteBytes(dir / "d/a.pam", Png(6, 3, 6, 8, 212));
    ASSERT_EQ(symlink("a.png", (dir / "link.png").c_str()), 0);
    ASSERT_EQ(symlink("d", (dir / "dl").c_str()), 0);
    ASSERT_EQ(link((dir / "a.png").c_str(), (dir / "hard.png").c_str()), 0);
    ASSERT_EQ(link((dir / "a.png").c_str(), (dir / "e/a.png").c_str()), 0);
    const std::map<std::string, std::string> before = Tree(dir.path());
    const ToolRun r = Shell(c.command, dir.path());
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // Nothing written anywhere: every file and link as it was, no temporary file.
    EXPECT_EQ(Tree(dir.path()), before);
  }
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

// The lines of `text`, without empty ones.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// A full disk gives one error line with the reason, whatever the format and
// whether the output is a file or standard output.
TEST(ToolOutput, FullDeviceGivesOneErrorLine) {
  TempDir dir;
  // Noise, so that no output fits in a stdio buffer.
  WriteBytes(dir / "noise.png", Png(300, 200, 2, 8, 220));
  for (const char* format : {"pam", "png", "pnm"}) {
    SCOPED_TRACE(format);
    ToolStreams full;
    full.out = "/dev/full";
    const std::vector<ToolRun> runs = {Tool({"convert", "-f", format, dir / "noise.png", "/dev/full"}),
                                       ToolWith({"convert", "-f", format, dir / "noise.png", "-"}, full)};
    for (const ToolRun& r : runs) {
      EXPECT_EQ(r.status, 2) << Describe(r);
      const std::vector<std::string> lines = Lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(Contains(lines[0], "vspng: " + dir / "noise.png" + ": ")) << r.err;
      EXPECT_TRUE(Contains(lines[0], "No space left on device")) << r.err;
    }
  }
}

// A run of the tool in a mount namespace of its own, where `setup` (shell
// commands in the folder) mounts what the test needs. Skips the test when
// the process may not make one (it takes root, or user namespaces).
#define IN_MOUNT_NAMESPACE(run, dir, setup, command)                                                    \
  const ToolRun run = Shell("unshare -m sh -c '" + std::string(setup) + " && " + (command) + "'", dir); \
  if (run.status == 97) GTEST_SKIP() << "cannot mount a file system in a namespace of its own: " << run.err

// A full file system and a read-only one, mounted for the test: one line
// with the reason for the full one (no temporary file left), "read-only
// file system" for the other, for a file and a folder target.
TEST(ToolOutput, FullAndReadOnlyFileSystems) {
  TempDir dir;
  WriteBytes(dir / "noise.png", Png(300, 200, 2, 8, 221));
  WriteBytes(dir / "small.png", Png(8, 8, 2, 8, 222));
  fs::create_directories(dir / "m");
  const std::string full = "{ mount -t tmpfs -o size=64k tmpfs m || exit 97; }";
  const std::string readOnly =
      "{ mount -t tmpfs tmpfs m || exit 97; } && mkdir m/sub && echo old > m/old.pam && "
      "mount -o remount,ro m";
  struct Case {
    const char* name;
    std::string setup;
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      {"a file on a full file system", full, "vspng convert -f pam noise.png m/x.pam",
       "vspng: noise.png: write failed: No space left on device"},
      {"PNG on a full file system", full, "vspng convert noise.png m/x.png",
       "vspng: noise.png: cannot write PNG: write failed: No space left on device"},
      {"a folder on a full file system", full, "vspng convert -f pam noise.png -o m/out",
       "vspng: noise.png: write failed: No space left on device"},
      {"a new file on a read-only file system", readOnly, "vspng convert small.png m/new.pam",
       "vspng: small.png: cannot create a file in m/: it is on a read-only file system"},
      {"a file on a read-only file system", readOnly, "vspng convert small.png m/old.pam",
       "vspng: small.png: cannot write m/old.pam: it is on a read-only file system"},
      {"a new folder on a read-only file system", readOnly, "vspng convert small.png -o m/out",
       "vspng: cannot make the output directory m/out: it is on a read-only file system"},
      {"a folder on a read-only file system", readOnly, "vspng convert small.png -o m/sub",
       "vspng: small.png: cannot create a file in m/sub/: it is on a read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IN_MOUNT_NAMESPACE(r, dir.path(), c.setup, "{ " + c.command + "; s=$?; ls -A m m/* >&2; exit $s; }");
    EXPECT_EQ(r.status, 2) << Describe(r);
    // The tool's line, then what ls found in the mount: no temporary file.
    EXPECT_FALSE(Contains(r.err, ".vspng-")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    size_t lines = 0;
    for (const std::string& line : Lines(r.err)) lines += Contains(line, "vspng: ") ? 1 : 0;
    EXPECT_EQ(lines, 1u) << r.err;
  }
}

// Makes `dir` a folder where no file can be made but whose files may be
// written: not writable for a process without root; immutable for root,
// whom permissions do not stop. Empty when it is, else why not.
std::string ForbidNewFiles(const std::string& dir, bool forbid) {
  if (geteuid() != 0) return chmod(dir.c_str(), forbid ? 0555 : 0755) == 0 ? "" : std::strerror(errno);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  std::string why;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::strerror(errno);
  } else {
    flags = forbid ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = std::strerror(errno);
  }
  if (fd >= 0) close(fd);
  return why;
}

// A writable file in a folder where no file can be made is written in
// place, as a redirection writes it (keeping its inode and mode); a new
// file there is refused.
TEST(ToolOutput, WritableFileInAFolderThatIsNotIsWrittenInPlace) {
  TempDir dir;
  const Bytes png = Png(9, 7, 6, 8, 223);
  WriteBytes(dir / "in.png", png);
  fs::create_directories(dir / "locked");
  WriteBytes(dir / "locked/old.pam", Bytes(5000, 'x'));  // longer than the output: truncated
  chmod((dir / "locked/old.pam").c_str(), 0640);
  struct stat before {};
  stat((dir / "locked/old.pam").c_str(), &before);
  const std::string why = ForbidNewFiles(dir / "locked", true);
  if (!why.empty()) GTEST_SKIP() << "cannot make a folder where no file can be made: " << why;
  const ToolRun r = Tool({"convert", dir / "in.png", dir / "locked/old.pam"});
  const ToolRun fresh = Tool({"convert", dir / "in.png", dir / "locked/new.pam"});
  const ToolRun batch = Tool({"convert", "-f", "pam", dir / "in.png", "-o", dir / "locked"});
  ForbidNewFiles(dir / "locked", false);
  EXPECT_EQ(r.status, 0) << Describe(r);
  struct stat after {};
  stat((dir / "locked/old.pam").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ModeOf(dir / "locked/old.pam"), 0640u);
  EXPECT_EQ(Difference(ParsePam(ReadBytes(dir / "locked/old.pam")).rgba, ExpectedRgba(png)), "");
  EXPECT_EQ(fresh.status, 2) << Describe(fresh);
  EXPECT_TRUE(Contains(fresh.err, "cannot create a file in " + dir / "locked/")) << fresh.err;
  EXPECT_EQ(batch.status, 2) << Describe(batch);
  EXPECT_TRUE(Contains(batch.err, "cannot create a file in " + dir / "locked/")) << batch.err;
  EXPECT_EQ(FilesIn(dir / "locked"), std::vector<std::string>{"old.pam"});
}

// -q leaves errors only: no notes (what the interface does not carry), no
// line for a kept file, no summary; --json still carries the notes. The
// summary counts kept files as kept.
TEST(ToolOutput, QuietLeavesOnlyErrorsAndKeptFilesAreCounted) {
  TempDir dir;
  // A gAMA chunk, as most PNG files have: a note.
  WriteBytes(dir / "gamma.png", Png(6, 5, 2, 8, 224, WithChunks({GamaChunk(45455)})));
  WriteBytes(dir / "plain.png", Png(6, 5, 0, 8, 225));
  PngOptions cut;
  cut.zlibLevel = 0;
  cut.truncateAt = 8 + 25 + 8 + 2 + 5 + 7 * 2;
  WriteBytes(dir / "cut.png", Png(6, 5, 0, 8, 226, cut));
  fs::create_directories(dir / "out");
  WriteBytes(dir / "out/plain.png", Bytes{'o', 'l', 'd'});
  const std::string gamma = dir / "gamma.png", plain = dir / "plain.png", cutPng = dir / "cut.png";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stderrHas;  // empty: nothing on stderr
  };
  const Case cases[] = {
      {"a note", {"convert", gamma, dir / "a.pam"}, 0, {"note: written as the host receives it"}},
      {"a note with -q", {"convert", "-q", gamma, dir / "b.pam"}, 0, {}},
      {"a batch",
       {"convert", "-n", gamma, plain, "-o", dir / "out"},
       0,
       {"out/plain.png exists; kept (--no-clobber)", "note: written as the host receives it",
        "vspng: 2 files: 1 converted, 1 kept, 0 incomplete, 0 damaged, 0 failed"}},
      {"a batch with -q", {"convert", "-q", "-n", gamma, plain, "-o", dir / "out"}, 0, {}},
      {"errors with -q",
       {"convert", "-q", cutPng, dir / "missing.png", gamma, "-o", dir / "out2"},
       2,
       {"cut.png: the image data ended early", "missing.png: cannot open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_EQ(Lines(r.err).size(), c.stderrHas.size()) << r.err;
    for (const std::string& part : c.stderrHas) EXPECT_TRUE(Contains(r.err, part)) << part << "\n" << r.err;
    EXPECT_FALSE(Contains(r.err, "note:") && Contains(c.name, "-q")) << r.err;
  }
  const ToolRun json = Tool({"convert", "-q", "--json", gamma, "-o", dir / "out3"});
  EXPECT_EQ(json.err, "");
  const std::vector<nlohmann::json> lines = JsonLines(json.out);
  ASSERT_EQ(lines.size(), 1u) << json.out;
  EXPECT_TRUE(Contains(lines[0]["messages"].dump(), "the gAMA chunk (gamma 0.45455) is not applied"))
      << json.out;
}

// SIGHUP, SIGINT and SIGTERM during a directory conversion: the temporary
// files go and the status is 128 + the signal. A SIGHUP ignored from the
// start (nohup) stays ignored: the conversion goes on to its end.
TEST(ToolOutput, InterruptRemovesTemporaryFiles) {
  TempDir dir;
  fs::create_directories(dir / "in");
  for (int i = 0; i < 6; ++i)
    WriteBytes(dir / ("in/" + std::to_string(i) + ".png"), WritePng(BlankImage(3000, 2000, 2, 8)));
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, 0}) {
    SCOPED_TRACE(sig);
    const bool ignored = sig == 0;  // SIGHUP, ignored when the tool starts
    const std::string out = dir / ("out" + std::to_string(sig));
    // The tool starts with the signal's disposition in this process (posix_spawn
    // hands on an ignored signal as ignored): the default, or ignored, whatever
    // this process was started with.
    const int sent = ignored ? SIGHUP : sig;
    struct sigaction startWith {
    }, old{};
    startWith.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigaction(sent, &startWith, &old);
    const pid_t pid = StartTool({"convert", dir / "in", "-o", out, "-j", "2"}, ToolStreams(), dir / "stdout",
                                dir / "stderr");
    sigaction(sent, &old, nullptr);
    ASSERT_GT(pid, 0);
    // Wait for a temporary file, then interrupt.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(out, ec))
        seen = seen || Contains(e.path().filename().string(), ".vspng-");
      if (!seen) usleep(500);
    }
    kill(pid, sent);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(seen) << "no temporary file appeared";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ignored ? 0 : 128 + sig);
    if (ignored) {
      EXPECT_EQ(FilesIn(out).size(), 6u);
    }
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
    const char* finding = nullptr;  // what check finds in the file itself, which makes it DAMAGED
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
       "the file has no image data (no IDAT chunk): 0 of 6 lines received", "the file has no IDAT chunk"},
      {"damaged image data", Png(8, 6, 0, 8, 52, damaged), false, 3,
       "the image data is damaged: line 1 could not be read",
       "the deflate data of the image data is damaged (invalid block type)"},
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
    // damage in the file itself (damaged deflate data, no IDAT chunk), which
    // makes it DAMAGED.
    const ToolRun check = Tool({"check", in});
    const bool damaged = c.finding != nullptr;
    EXPECT_EQ(check.status, damaged ? 2 : c.status) << Describe(check);
    EXPECT_TRUE(
        Contains(check.out, in + ": " +
                                (damaged ? "DAMAGED: " + std::string(c.finding) + "; decoded: incomplete, "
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

}  // namespace
}  // namespace vspng::test
