// Several files: collecting the inputs, running them on worker threads with
// results in input order, and the progress bar on stderr.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "tool.h"

namespace vspng::tool {

namespace fs = std::filesystem;

namespace {

bool HasPngExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  // Folds ASCII letters by hand, so the result doesn't depend on the locale: "A.PNG" yields ".png"
  // and matches.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".png";
}

}  // namespace

// Operand order is kept and duplicates stay. A path that can't be opened still yields an entry,
// with the reason in its third field, so one bad operand doesn't stop the rest. A directory
// without matching files adds nothing.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& paths) {
  std::vector<InputFile> inputs;
  for (const std::string& path : paths) {
    if (path == "-") {
      inputs.push_back({path, "stdin", std::string()});
      continue;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      inputs.push_back({path, BaseName(path), std::string("cannot open: ") + std::strerror(errno)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      inputs.push_back({path, BaseName(path), std::string()});
      continue;
    }
    std::vector<InputFile> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      inputs.push_back({path, BaseName(path), "cannot read the directory: " + ec.message()});
      continue;
    }
    // When increment fails it sets ec and turns the iterator into the end value, so the loop can
    // end without reaching its own check. The test after the loop is what reports the error; files
    // found before it are still added.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code keeps a failed type query from ending the walk; that one entry is
      // skipped.
      std::error_code typeError;
      if (!it->is_regular_file(typeError) || !HasPngExtension(it->path())) continue;
      const std::string full = it->path().string();
      found.push_back({full, it->path().lexically_relative(path).string(), std::string(), true});
    }
    if (ec) {
      inputs.push_back({path, BaseName(path), "cannot read the directory: " + ec.message()});
    }
    // Directory iteration order is unspecified, so sorting makes runs repeatable. Each directory
    // is sorted on its own, which leaves the operand order intact.
    std::sort(found.begin(), found.end(),
              [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  return inputs;
}

// On false, status holds the exit code; on true it is left untouched. Inputs that carry an error
// message count as inputs here, so they don't trigger the "no PNG files" exit.
bool StartBatch(const std::vector<std::string>& operands, const DriveOptions& drive,
                std::vector<InputFile>* inputs, std::unique_ptr<host::FilterLibrary>* library, int* status) {
  *inputs = CollectInputs(operands);
  if (inputs->empty()) {
    std::fprintf(stderr, "vspng: no PNG files found\n");
    *status = kExitFailed;
    return false;
  }
  *library = LoadFilter(drive);
  if (!*library) {
    *status = kExitFilter;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The progress bar.

namespace {

constexpr auto kBarDelay = std::chrono::milliseconds(300);
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

// Guards the two variables below and keeps lines and bar from mixing. Functions ending in Locked
// expect the caller to hold it; they must not lock it again, since std::mutex isn't recursive.
std::mutex gPrintMutex;
bool gBarDrawn = false;
std::string gBarText;

// Erases the terminal line but keeps gBarText, which lets PrintLine put the same bar back.
void ClearBarLocked() {
  if (gBarDrawn) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    gBarDrawn = false;
  }
}

void DrawBarLocked() {
  if (gBarText.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fputs(gBarText.c_str(), stderr);
  std::fflush(stderr);
  gBarDrawn = true;
}

void ShowBar(const std::string& text) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  gBarText = text;
  DrawBarLocked();
}

void HideBar() {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  ClearBarLocked();
  gBarText.clear();
}

// The bar rounds while the percentage truncates: 0.995 fills 30 of 30 cells but shows 99%, so 100%
// appears only at a full fraction.
std::string BarText(double fraction, const std::string& counts) {
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  const int filled = static_cast<int>(fraction * kBarWidth + 0.5);
  std::string bar = "[";
  for (int i = 0; i < kBarWidth; ++i) bar += i < filled ? '#' : '.';
  char percent[16];
  std::snprintf(percent, sizeof percent, "] %3d%% ", static_cast<int>(fraction * 100));
  return bar + percent + counts;
}

}  // namespace

void PrintLine(FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(gPrintMutex);
  const bool redraw = gBarDrawn;
  ClearBarLocked();
  // The flush comes before the redraw, so the line reaches a shared terminal ahead of the bar.
  if ((std::fputs(line.c_str(), stream) < 0 || std::fputc('\n', stream) < 0 || std::fflush(stream) != 0) &&
      stream == stdout)
    NoteStdoutError(errno);
  if (redraw) DrawBarLocked();
}

Bar WantProgressBar(const DriveOptions& options) {
  if (options.progress == 0) return Bar::kNone;
  if (options.progress == 1) return Bar::kAlways;
  return isatty(STDERR_FILENO) == 1 ? Bar::kWhenLong : Bar::kNone;
}

// Workers call work concurrently and in no fixed finishing order; emit runs on the calling thread,
// in index order. If items 1 and 2 finish before 0, they wait, then 0, 1 and 2 are emitted in
// turn.
void RunBatch(size_t count, int jobs, Bar bar, const std::function<void(size_t, LineProgress*)>& work,
              const std::function<void(size_t)>& emit) {
  if (count == 0) return;
  // Never more threads than items: jobs 8 with count 3 gives 3, and jobs 0 gives 1.
  const size_t workers =
      std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(jobs < 1 ? 1 : jobs), count));
  std::vector<LineProgress> slots(workers);
  std::vector<std::atomic<bool>> busy(workers);
  std::vector<char> done(count, 0);
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable ready;

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (i >= count) break;
        // Counters are reset before busy is set, so the bar doesn't credit this item with the
        // previous one's lines.
        slots[w].received.store(0);
        slots[w].expected.store(0);
        busy[w].store(true);
        work(i, &slots[w]);
        // Cleared before done is set; otherwise the bar could count one item both as finished and
        // as partial.
        busy[w].store(false);
        {
          // The lock makes the results of work visible to emit and prevents a wakeup being lost
          // between the waiter's test and its sleep.
          std::lock_guard<std::mutex> lock(mutex);
          done[i] = 1;
        }
        ready.notify_all();
      }
    });
  }

  const auto start = std::chrono::steady_clock::now();
  const bool showBar = bar != Bar::kNone;
  // An explicit --progress draws at once; the default waits to see whether the work is long.
  const auto delay = bar == Bar::kAlways ? std::chrono::milliseconds(0) : kBarDelay;
  if (bar == Bar::kAlways) {
    ShowBar(BarText(0, count > 1 ? "0/" + std::to_string(count) + " files" : std::string("0 lines")));
  }
  size_t emitted = 0;
  std::unique_lock<std::mutex> lock(mutex);
  while (emitted < count) {
    // The timeout lets the bar advance while no item finishes.
    ready.wait_for(lock, kBarInterval, [&] { return done[emitted] != 0; });
    while (emitted < count && done[emitted]) {
      // Released during emit so that workers can still record finished items.
      lock.unlock();
      emit(emitted);
      ++emitted;
      lock.lock();
    }
    if (!showBar || emitted >= count) continue;
    if (std::chrono::steady_clock::now() - start < delay) continue;
    // Files finished, plus the share of lines of the files in work.
    size_t finished = 0;
    for (char d : done) finished += d ? 1 : 0;
    double partial = 0;
    uint64_t linesIn = 0, linesAll = 0;
    for (size_t w = 0; w < workers; ++w) {
      if (!busy[w].load()) continue;
      const uint64_t e = slots[w].expected.load();
      const uint64_t r = slots[w].received.load();
      // Capped at one item's share, and skipped while expected is 0 to avoid dividing by zero.
      // With 2 of 4 files done and a third at 50 of 100 lines, the fraction is 2.5 / 4 = 0.625,
      // drawn as 62%.
      if (e != 0) partial += static_cast<double>(std::min(r, e)) / static_cast<double>(e);
      linesIn += r;
      linesAll += e;
    }
    std::string counts = count > 1 ? std::to_string(finished) + "/" + std::to_string(count) + " files"
                                   : std::to_string(linesIn) + "/" + std::to_string(linesAll) + " lines";
    lock.unlock();
    ShowBar(BarText((static_cast<double>(finished) + partial) / static_cast<double>(count), counts));
    lock.lock();
  }
  lock.unlock();
  // The threads hold references to this function's locals, so they must end before it returns.
  for (std::thread& t : threads) t.join();
  HideBar();
}

}  // namespace vspng::tool
