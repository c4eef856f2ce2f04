// Small helpers of the tool: the command line, loading the filter, reading a
// file, text.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

const char kDriveOptionsHelp[] =
    "How the host drives the filter:\n"
    "  --filter PATH         the filter library to load (default: $VSPNG_FILTER, else\n"
    "                        libvs_png.so beside the program, in ../lib or\n"
    "                        ../filters/png from it, else the installed one)\n"
    "  --lines-per-call N    lines the host takes per VwStreamRead call: its answer to\n"
    "                        SoYieldPoint is 0 (go on) until N lines came in the call;\n"
    "                        0 (the default) takes every line in one call\n"
    "Inputs:\n"
    "  --files-from FILE     read the inputs from FILE ('-': standard input), one path\n"
    "                        a line, after those named on the command line\n"
    "  -0, --null            the paths in FILE end with NUL, not a newline (as\n"
    "                        find -print0 writes them)\n";

// The limits, with the host layer's defaults.
std::string LimitsHelp() {
  const host::Limits d;
  char text[720];
  std::snprintf(text, sizeof text,
                "  --max-width N         refuse an image wider than N pixels (default %u)\n"
                "  --max-height N        refuse an image of more than N lines (default %u)\n"
                "  --max-pixels N        refuse an image of more than N pixels (default %llu)\n"
                "  --max-line-bytes N    refuse an image whose delivered line takes more than N\n"
                "                        bytes (default %llu)\n"
                "An image over a limit is refused from its IHDR, before anything is allocated\n"
                "for its lines, with a message that names the limit (exit status 2).\n",
                d.maxWidth, d.maxHeight, static_cast<unsigned long long>(d.maxPixels),
                static_cast<unsigned long long>(d.maxLineBytes));
  return text;
}

}  // namespace

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  every file was read completely\n"
    "  1  the command line is wrong\n"
    "  2  some file could not be opened, read or written (the message says why)\n"
    "  3  no failure, but the image data of some file ended early; the lines\n"
    "     received were kept\n"
    "  4  the filter library could not be loaded\n"
    "When files fail and others end early, the status is 2.\n";

bool ArgReader::Next() {
  ++index_;
  if (index_ >= argc_) return false;
  current_ = argv_[index_];
  hasAttached_ = false;
  attached_.clear();
  if (!endOfOptions_ && current_ == "--") {
    endOfOptions_ = true;
    return Next();
  }
  option_ = !endOfOptions_ && current_.size() > 1 && current_[0] == '-';
  return true;
}

bool ArgReader::Is(const char* shortName, const char* longName) {
  if (!option_) return false;
  if (longName != nullptr) {
    const size_t n = std::strlen(longName);
    if (current_ == longName) return true;
    if (current_.size() > n && current_.compare(0, n, longName) == 0 && current_[n] == '=') {
      attached_ = current_.substr(n + 1);
      hasAttached_ = true;
      return true;
    }
  }
  if (shortName != nullptr) {
    const size_t n = std::strlen(shortName);
    if (current_ == shortName) return true;
    // "-j4": a short option with its value attached.
    if (n == 2 && current_.size() > 2 && current_[1] != '-' && current_.compare(0, 2, shortName) == 0) {
      attached_ = current_.substr(2);
      hasAttached_ = true;
      return true;
    }
  }
  return false;
}

bool ArgReader::Flag(const char* shortName, const char* longName, bool* flag) {
  if (!Is(shortName, longName)) return false;
  *flag = true;
  return true;
}

bool ArgReader::Value(std::string* value) {
  if (hasAttached_) {
    *value = attached_;
    return true;
  }
  if (index_ + 1 >= argc_) return false;
  ++index_;
  *value = argv_[index_];
  return true;
}

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "vspng %s: %s\nTry 'vspng %s --help'.\n", command, message.c_str(), command);
  return kExitUsage;
}

namespace {

bool ParseCount(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseLimit(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The options that every subcommand takes, as OwnOptions.
bool ParseDriveOption(ArgReader& args, DriveOptions* options, std::string* problem) {
  std::string value;
  if (args.Is(nullptr, "--filter")) {
    if (!args.Value(&value) || value.empty()) {
      *problem = "--filter needs a library path";
    } else {
      options->filterPath = value;
    }
    return true;
  }
  if (args.Is(nullptr, "--lines-per-call")) {
    long n = 0;
    if (!args.Value(&value) || !ParseCount(value, 0, UINT32_MAX, &n)) {
      *problem = "--lines-per-call needs a number of lines (0 for all in one call)";
    } else {
      options->linesPerCall = static_cast<uint32_t>(n);
    }
    return true;
  }
  // The host layer's limits, each checked against the IHDR.
  uint64_t n = 0;
  auto limit = [&](const char* name, uint64_t max, const char* what) {
    if (!args.Is(nullptr, name)) return false;
    if (!args.Value(&value) || !ParseLimit(value, max, &n))
      *problem = std::string(name) + " needs a number of " + what;
    return true;
  };
  host::Limits& limits = options->limits;
  if (limit("--max-width", UINT32_MAX, "pixels")) {
    limits.maxWidth = static_cast<uint32_t>(n);
    return true;
  }
  if (limit("--max-height", UINT32_MAX, "lines")) {
    limits.maxHeight = static_cast<uint32_t>(n);
    return true;
  }
  if (limit("--max-pixels", UINT64_MAX, "pixels")) {
    limits.maxPixels = n;
    return true;
  }
  if (limit("--max-line-bytes", UINT64_MAX, "bytes")) {
    limits.maxLineBytes = n;
    return true;
  }
  if (args.Is("-j", "--jobs")) {
    long n = 0;
    if (!args.Value(&value) || !ParseCount(value, 1, 1024, &n)) {
      *problem = "-j needs a number of worker threads from 1 to 1024";
    } else {
      options->jobs = static_cast<int>(n);
    }
    return true;
  }
  if (args.Is(nullptr, "--files-from")) {
    if (!args.Value(&value) || value.empty()) {
      *problem = "--files-from needs a file of paths ('-' for standard input)";
    } else {
      options->filesFrom = value;
    }
    return true;
  }
  if (args.Is("-0", "--null")) {
    options->nulSeparated = true;
    return true;
  }
  if (args.Is(nullptr, "--progress")) {
    options->progress = 1;
    return true;
  }
  if (args.Is(nullptr, "--no-progress")) {
    options->progress = 0;
    return true;
  }
  return false;
}

}  // namespace

bool ReadCommandLine(int argc, char** argv, const char* command, const char* help, const OwnOptions& own,
                     DriveOptions* drive, std::vector<std::string>* operands, int* exitStatus) {
  ArgReader args(argc, argv);
  while (args.Next()) {
    if (!args.IsOption()) {
      operands->push_back(args.current());
      continue;
    }
    if (args.Is("-h", "--help")) {
      std::fputs(help, stdout);
      std::fputs(kDriveOptionsHelp, stdout);
      std::fputs(LimitsHelp().c_str(), stdout);
      std::fputs("\n", stdout);
      std::fputs(kExitStatusHelp, stdout);
      *exitStatus = FinishStdout(kExitOk);
      return false;
    }
    std::string problem;
    const bool known = (own && own(args, &problem)) || ParseDriveOption(args, drive, &problem);
    if (!known) problem = "unknown option " + args.current();
    if (!problem.empty()) {
      *exitStatus = UsageError(command, problem);
      return false;
    }
  }
  if (!drive->filesFrom.empty()) {
    std::string error;
    if (!ReadFileList(drive->filesFrom, drive->nulSeparated, operands, &error)) {
      std::fprintf(stderr, "vspng %s: %s\n", command, error.c_str());
      *exitStatus = kExitFailed;
      return false;
    }
  }
  return true;
}

bool ReadFileList(const std::string& list, bool nulSeparated, std::vector<std::string>* paths,
                  std::string* error) {
  FILE* f = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open the list " + list + ": " + std::strerror(errno);
    return false;
  }
  const char end = nulSeparated ? '\0' : '\n';
  std::string path;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c != end) {
      path += static_cast<char>(c);
      continue;
    }
    if (!nulSeparated && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) paths->push_back(path);
    path.clear();
  }
  if (!path.empty()) paths->push_back(path);
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) *error = "cannot read the list " + list;
  return !failed;
}

std::unique_ptr<host::FilterLibrary> LoadFilter(const DriveOptions& options) {
  const std::string path =
      options.filterPath.empty() ? host::FilterLibrary::DefaultPath() : options.filterPath;
  std::string error;
  std::unique_ptr<host::FilterLibrary> library = host::FilterLibrary::Load(path, &error);
  if (!library) {
    std::fprintf(stderr, "vspng: cannot load the filter library: %s\n", error.c_str());
    if (options.filterPath.empty()) {
      std::fprintf(stderr, "vspng: name it with --filter PATH or in $VSPNG_FILTER\n");
    }
  }
  return library;
}

// ---------------------------------------------------------------------------
// Text.

std::string JsonLine(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Base64(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < data.size()) {
    const uint32_t v = (data[i] << 16) | (i + 1 < data.size() ? data[i + 1] << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace vspng::tool
