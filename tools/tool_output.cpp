// Outputs as a shell redirection opens them, but safely: a file that is not
// regular (a pipe, a device) is written where it is; a regular file is
// written under a temporary name beside it and renamed into place, keeping
// the old file's mode, owner and group (or, in a folder the process may not
// write, written in place). The temporary files are removed when the tool is
// interrupted or hung up. Standard output's writes are checked. Every output
// is checked against every input before the first is written.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tool.h"

namespace vspng::tool {

namespace {

mode_t gUmask = 022;

// The temporary files being written, for the signal handler: a fixed table
// (at most one file per worker thread), each slot free, being filled, or
// holding a name. Initialised at compile time to zeros: a table set up at
// start would write one word into each of its 1100 pages (4.4 MiB resident
// before the tool does anything); untouched, a slot's page stays unmapped
// until a file is written through it.
constexpr int kTempSlots = 1100;
constexpr int kSlotFree = 0, kSlotFilling = 1, kSlotSet = 2;
struct TempSlot {
  std::atomic<int> state{kSlotFree};
  char path[PATH_MAX]{};
};
constinit TempSlot gTemps[kTempSlots];

int RegisterTemp(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = kSlotFree;
    if (!gTemps[i].state.compare_exchange_strong(expected, kSlotFilling)) continue;
    std::memcpy(gTemps[i].path, path.c_str(), path.size() + 1);
    gTemps[i].state.store(kSlotSet);
    return i;
  }
  return -1;
}

void UnregisterTemp(int slot) {
  if (slot >= 0) gTemps[slot].state.store(kSlotFree);
}

// The signals that remove the temporary files and end the process.
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGTERM};

// A thread creates a temporary file and records it in the table with the
// cleanup signals blocked, counted in gCreating; the handler first sets gExiting,
// then waits for the creations under way. So every file made before the
// handler began is in the table when it removes them, and none is made after
// (another worker thread might otherwise create one between the handler's
// look through the table and the exit).
std::atomic<int> gCreating{0};
std::atomic<bool> gExiting{false};

// mkostemp on `temp`, the file recorded in the table (its slot in *slot, -1
// when the table is full). Returns the descriptor, or -1 with errno set.
int CreateTemp(std::string* temp, int* slot) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  for (const int sig : kCleanupSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  gCreating.fetch_add(1);
  const bool exiting = gExiting.load();
  int fd = -1;
  if (!exiting) {
    fd = mkostemp(temp->data(), O_CLOEXEC);
    if (fd >= 0) *slot = RegisterTemp(*temp);
  }
  const int saved = errno;
  gCreating.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (exiting) {
    for (;;) pause();  // the handler is removing the files on another thread and ends the process
  }
  errno = saved;
  return fd;
}

// SIGHUP, SIGINT and SIGTERM: the temporary files go, and the status is 128 + the signal.
void RemoveTempsAndExit(int sig) {
  gExiting.store(true);
  // A thread that is creating a file has these signals blocked, so it is
  // not this one; its creation takes microseconds (at most 10 s are waited).
  for (int i = 0; i < 100000 && gCreating.load() != 0; ++i) {
    struct timespec nap = {0, 100000};
    nanosleep(&nap, nullptr);
  }
  for (TempSlot& slot : gTemps) {
    if (slot.state.load() == kSlotSet) unlink(slot.path);
  }
  _exit(128 + sig);
}

// The file a path names once its symbolic links are followed (the last
// name in the chain when it leads nowhere, as a redirection creates it).
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    const std::string next(target, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
  }
  return path;
}

// The first write error on standard output, as errno gave it (0: none).
std::atomic<int> gStdoutErrno{0};

}  // namespace

void StartUp() {
  gUmask = umask(022);
  umask(gUmask);
  struct sigaction action {};
  action.sa_handler = RemoveTempsAndExit;
  sigemptyset(&action.sa_mask);
  for (const int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  for (const int sig : kCleanupSignals) {
    // A signal ignored from the start (nohup, a background job of a
    // non-interactive shell) stays ignored.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

OutputFile::~OutputFile() { Abandon(); }

OutputFile::Result OutputFile::Open(const std::string& target, const Source* input, bool noClobber,
                                    std::string* error) {
  target_ = FollowLinks(target);
  struct stat st;
  const bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && noClobber) return kKept;
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "cannot write " + target + ": it is a directory";
    return kFailed;
  }
  if (exists && input != nullptr && input->IsFile(st)) {
    *error = "refusing to write over the input file " + input->path();
    return kFailed;
  }
  if (exists && access(target_.c_str(), W_OK) != 0) {
    *error = "cannot write " + target + ": " + ErrnoWords(errno);
    return kFailed;
  }
  // A pipe, a device, a socket: written as it is, never replaced.
  if (exists && !S_ISREG(st.st_mode)) return OpenInPlace(target, 0, error);
  const size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".vspng-XXXXXX";
  const int fd = CreateTemp(&temp, &slot_);
  if (fd < 0 && exists && (errno == EACCES || errno == EPERM)) {
    // A writable file in a folder the process may not write: no file can
    // be made beside it, so it is written in place, truncated first, as a
    // redirection writes it.
    return OpenInPlace(target, O_TRUNC, error);
  }
  if (fd < 0) {
    *error = "cannot create a file in " + dir + ": " + ErrnoWords(errno);
    return kFailed;
  }
  temp_ = temp;
  if (exists) {
    // The new file takes the old one's owner, group and mode where the
    // process may set them (the owner first: a change of owner clears the
    // set-id bits).
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Neither: the new file is the process's, as a new file would be.
    }
    fchmod(fd, st.st_mode & 07777);
  } else {
    fchmod(fd, 0666 & ~gUmask);
  }
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    *error = std::string("cannot write: ") + ErrnoWords(errno);
    close(fd);
    Abandon();
    return kFailed;
  }
  noClobber_ = noClobber;
  return kOpened;
}

OutputFile::Result OutputFile::OpenInPlace(const std::string& target, int flags, std::string* error) {
  const int fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0 || (file_ = fdopen(fd, "wb")) == nullptr) {
    *error = "cannot write " + target + ": " + ErrnoWords(errno);
    if (fd >= 0) close(fd);
    return kFailed;
  }
  direct_ = true;
  return kOpened;
}

bool OutputFile::Commit(std::string* error) {
  if (file_ == nullptr) return false;
  std::string why;
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0)
    why = std::string("write failed: ") + ErrnoWords(errno);
  if (std::fclose(file_) != 0 && why.empty()) why = std::string("write failed: ") + ErrnoWords(errno);
  file_ = nullptr;
  if (direct_) {
    if (!why.empty()) *error = why;
    return why.empty();
  }
  if (why.empty()) {
    if (noClobber_) {
      // A file that appeared meanwhile is kept: link does not replace.
      if (link(temp_.c_str(), target_.c_str()) != 0)
        why = errno == EEXIST ? target_ + " appeared meanwhile; kept (--no-clobber)"
                              : "cannot make " + target_ + ": " + ErrnoWords(errno);
    } else if (rename(temp_.c_str(), target_.c_str()) != 0) {
      why = "cannot rename " + temp_ + " to " + target_ + ": " + ErrnoWords(errno);
    }
  }
  if (noClobber_ || !why.empty()) unlink(temp_.c_str());
  UnregisterTemp(slot_);
  slot_ = -1;
  temp_.clear();
  if (!why.empty()) *error = why;
  return why.empty();
}

void OutputFile::Abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) unlink(temp_.c_str());
  UnregisterTemp(slot_);
  slot_ = -1;
  temp_.clear();
}

OutputFile::Result WriteOutput(const std::string& target, bool noClobber,
                               const std::function<bool(FILE*, std::string*)>& write, std::string* error) {
  if (target == "-") {
    const bool wrote = write(stdout, error);
    if (StdoutFailed(error)) return OutputFile::kFailed;  // the reason in the words of standard output
    return wrote ? OutputFile::kOpened : OutputFile::kFailed;
  }
  OutputFile file;
  const OutputFile::Result opened = file.Open(target, nullptr, noClobber, error);
  if (opened != OutputFile::kOpened) return opened;
  if (!write(file.file(), error)) return OutputFile::kFailed;  // the temporary file goes with `file`
  return file.Commit(error) ? OutputFile::kOpened : OutputFile::kFailed;
}

std::string ErrnoWords(int error) {
  // strerror's words for EROFS ("Read-only file system") read as if the file were read-only.
  if (error == EROFS) return "it is on a read-only file system";
  return std::strerror(error);
}

// ---------------------------------------------------------------------------
// Outputs against inputs.

namespace {

// The path a name resolves to: its symbolic links followed, absolute,
// without "." and "..", whether the file exists or not.
std::string ResolvedPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p =
      std::filesystem::weakly_canonical(std::filesystem::absolute(FollowLinks(path), ec), ec);
  return ec ? path : p.string();
}

}  // namespace

TargetCheck::TargetCheck(const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    struct stat st;
    const bool known = input == "-" ? fstat(STDIN_FILENO, &st) == 0 : stat(input.c_str(), &st) == 0;
    // Only a regular file holds bytes an output could destroy (a pipe or a
    // device read as an input is read whole first).
    if (!known || !S_ISREG(st.st_mode)) continue;
    inputFiles_.emplace(FileId{st.st_dev, st.st_ino}, input);
    if (input != "-") inputPaths_.emplace(ResolvedPath(input), input);
  }
}

TargetCheck::Clash TargetCheck::Claim(const std::string& target, const std::string& input, std::string* why) {
  struct stat st;
  const bool toStdout = target == "-";
  const bool exists = toStdout ? fstat(STDOUT_FILENO, &st) == 0 : stat(target.c_str(), &st) == 0;
  const std::string shown = toStdout ? std::string("standard output") : target;
  const std::string resolved = toStdout ? std::string() : ResolvedPath(target);
  std::string inputHit;
  if (exists && S_ISREG(st.st_mode)) {
    const auto it = inputFiles_.find(FileId{st.st_dev, st.st_ino});
    if (it != inputFiles_.end()) inputHit = it->second;
  }
  if (inputHit.empty() && !resolved.empty()) {
    const auto it = inputPaths_.find(resolved);
    if (it != inputPaths_.end()) inputHit = it->second;
  }
  const std::string hitShown = inputHit == "-" ? std::string("standard input") : inputHit;
  if (!inputHit.empty()) {
    *why = inputHit != input
               ? "refusing to write its output " + shown + " over the input file " + hitShown
               : "refusing to write over the input file " + hitShown +
                     (hitShown == shown ? std::string() : " (the output " + shown + " is that file)");
    return kInput;
  }
  if (toStdout) return kFree;
  // Two outputs of one run: the same name once resolved, or the same file
  // under two names.
  std::string outputHit;
  const auto byPath = outputPaths_.find(resolved);
  if (byPath != outputPaths_.end()) outputHit = byPath->second;
  if (outputHit.empty() && exists) {
    const auto byFile = outputFiles_.find(FileId{st.st_dev, st.st_ino});
    if (byFile != outputFiles_.end()) outputHit = byFile->second;
  }
  if (!outputHit.empty()) {
    *why = "its output " + target + " is already the output of " + outputHit;
    return kOutput;
  }
  outputPaths_.emplace(resolved, input);
  if (exists) outputFiles_.emplace(FileId{st.st_dev, st.st_ino}, input);
  return kFree;
}

// ---------------------------------------------------------------------------
// Standard output.

void NoteStdoutError(int error) {
  int none = 0;
  gStdoutErrno.compare_exchange_strong(none, error != 0 ? error : EIO);
}

namespace {

// Set once a caller was handed the words of the error (and said them).
std::atomic<bool> gStdoutErrorTold{false};

int FlushStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) NoteStdoutError(errno);
  return gStdoutErrno.load();
}

std::string StdoutErrorWords(int e) {
  return std::string("write error on standard output: ") + std::strerror(e);
}

}  // namespace

void StdoutErrorTold() {
  NoteStdoutError(EIO);
  gStdoutErrorTold.store(true);
}

bool StdoutFailed(std::string* error) {
  const int e = FlushStdout();
  if (e == 0) return false;
  *error = StdoutErrorWords(e);
  gStdoutErrorTold.store(true);
  return true;
}

int FinishStdout(int status) {
  const int e = FlushStdout();
  if (e == 0) return status;
  if (!gStdoutErrorTold.load()) std::fprintf(stderr, "vspng: %s\n", StdoutErrorWords(e).c_str());
  return kExitFailed;
}

}  // namespace vspng::tool
