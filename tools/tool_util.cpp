// Small helpers of the tool: the command line, loading the filter, reading a
// file, text.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "tool.h"

namespace vspng::tool {

namespace {

// Turns a command's arguments into settings and a list of inputs, and holds small loading and text
// helpers. An option is a record whose apply function stores its value through a captured pointer
// and returns an empty string, or the message to show when it refuses the value. ReadCommandLine
// joins the command's own records with the common ones, derives getopt_long's tables from the
// joined list and calls apply as the scan meets an option. Only after a scan without a problem
// does it answer --help, collect the operands and append the paths of --files-from. LoadFilter
// then works from the settings stored this way.
const char kDriveOptionsHelp[] =
    "How the host drives the filter:\n"
    "  --filter PATH         the filter library to load (default: $VSPNG_FILTER, else\n"
    "                        libvs_png.so beside the program, in its installation's\n"
    "                        library directory or ../filters/png from it, else the\n"
    "                        installed one)\n"
    "  --lines-per-call N    lines the host takes per VwStreamRead call: its answer to\n"
    "                        SoYieldPoint is 0 (go on) until N lines came in the call;\n"
    "                        0 (the default) takes every line in one call\n"
    "  --inflate-threads N   threads that inflate the image data ahead of the filter,\n"
    "                        besides the one that decodes (0 to 8; 0: none), for\n"
    "                        every image; by default for interlaced ones and for\n"
    "                        large ones whose rows cost a fair share of the decode,\n"
    "                        one per spare core, at most 4, and with -j N the cores\n"
    "                        beyond N shared out among the N files; data under\n"
    "                        256 KiB starts none\n"
    "  --inflate-budget MIB  memory each image's decompressing stream may take beyond\n"
    "                        what the width needs, for its index of access points\n"
    "                        (0 to 1024; default 16; 0: no index)\n"
    "Inputs:\n"
    "  --files-from FILE     read the inputs from FILE ('-': standard input), one path\n"
    "                        a line, after those named on the command line\n"
    "  -0, --null            the paths in FILE end with NUL, not a newline (as\n"
    "                        find -print0 writes them)\n";

// The limits, with the host layer's defaults.
std::string LimitsHelp() {
  // The defaults shown come from a fresh Limits, so the help text follows when the host layer
  // changes them.
  const host::Limits d;
  // snprintf cuts off what does not fit, so a longer help text needs a larger buffer.
  char text[760];
  std::snprintf(text, sizeof text,
                "Limits of the host:\n"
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

// One text for both the --help of a command and the general usage, so the two agree on the
// statuses.
const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  every file was read completely\n"
    "  1  the command line is wrong\n"
    "  2  some file could not be opened, read or written (the message says why)\n"
    "  3  no failure, but the image data of some file ended early, or (convert,\n"
    "     info) some file breaks PNG's rules; the lines received were kept\n"
    "  4  the filter library could not be loaded\n"
    "When files fail and others end early, the status is 2.\n";

// Returns the exit status along with printing, so that a caller can pass the result straight on.
int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "vspng %s: %s\nTry 'vspng %s --help'.\n", command, message.c_str(), command);
  return kExitUsage;
}

namespace {

// Accepts a decimal number from min to max, both included, and leaves *out untouched on failure.
// strtol takes a sign, so a negative text is refused by the range rather than by its form: with
// min 0, "-1" parses and then fails v < min.
bool ParseCount(const std::string& text, long min, long max, long* out) {
  // strtol would turn an empty text into 0 with *end at the terminator, which passes as a valid 0
  // wherever min allows it.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so a leftover error
  // would refuse a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // *end is the first character not used: "12x" stops at the x and is refused.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The unsigned counterpart of ParseCount, for limits that may reach UINT64_MAX. A number beyond 64
// bits is caught by errno, since v > max cannot be true for that max.
bool ParseLimit(const std::string& text, uint64_t max, uint64_t* out) {
  // strtoull accepts a minus sign and wraps the value, so "-1" would become the largest limit
  // there is. Requiring a digit first rules that out, along with leading blanks and a plus sign.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The options that every subcommand takes.
std::vector<Option> DriveOptionList(DriveOptions* options) {
  // The host layer's limits, each checked against the IHDR.
  auto limit = [](const char* name, uint64_t max, const char* what, auto* target) {
    // The closure copies the name, the bound and the target pointer, because it runs long after
    // this lambda has returned. The bound must fit the target's type: the cast below would
    // silently cut off a larger number.
    return Option{name, 0, true, [=](const std::string& value) {
                    uint64_t n = 0;
                    if (!ParseLimit(value, max, &n))
                      return std::string("--") + name + " needs a number of " + what;
                    *target = static_cast<std::remove_pointer_t<decltype(target)>>(n);
                    return std::string();
                  }};
  };
  // The records keep pointers into *options, so it must outlive the list and must not move while
  // the list is in use.
  host::Limits& limits = options->limits;
  return {
      {"filter", 0, true,
       [=](const std::string& value) {
         // An empty filterPath stands for the default library in LoadFilter, so an empty value
         // must not pass as a path.
         if (value.empty()) return std::string("--filter needs a library path");
         options->filterPath = value;
         return std::string();
       }},
      {"lines-per-call", 0, true,
       [=](const std::string& value) {
         long n = 0;
         // The upper bound is what makes the cast to uint32_t below lossless.
         if (!ParseCount(value, 0, UINT32_MAX, &n))
           return std::string("--lines-per-call needs a number of lines (0 for all in one call)");
         options->linesPerCall = static_cast<uint32_t>(n);
         return std::string();
       }},
      limit("max-width", UINT32_MAX, "pixels", &limits.maxWidth),
      limit("max-height", UINT32_MAX, "lines", &limits.maxHeight),
      limit("max-pixels", UINT64_MAX, "pixels", &limits.maxPixels),
      limit("max-line-bytes", UINT64_MAX, "bytes", &limits.maxLineBytes),
      {"inflate-threads", 0, true,
       [=](const std::string& value) {
         long n = 0;
         if (!ParseCount(value, 0, host::kInflateMaxWorkers, &n))
           return std::string("--inflate-threads needs a number of threads from 0 to ") +
                  std::to_string(host::kInflateMaxWorkers);
         options->inflateThreads = static_cast<int>(n);
         return std::string();
       }},
      {"inflate-budget", 0, true,
       [=](const std::string& value) {
         long n = 0;
         if (!ParseCount(value, 0, 1024, &n))
           return std::string("--inflate-budget needs a number of MiB from 0 to 1024");
         // MiB to bytes: 16 becomes 16777216, and the largest accepted value, 1024, becomes
         // 1073741824.
         options->inflateBudget = static_cast<size_t>(n) << 20;
         return std::string();
       }},
      {"jobs", 'j', true,
       [=](const std::string& value) {
         long n = 0;
         if (!ParseCount(value, 1, 1024, &n))
           return std::string("-j needs a number of worker threads from 1 to 1024");
         options->jobs = static_cast<int>(n);
         return std::string();
       }},
      Flag("progress", 0, &options->progressAlways),
      Flag("no-progress", 0, &options->progressNever),
      {"files-from", 0, true,
       [=](const std::string& value) {
         // An empty filesFrom means that no list was given, so an empty value would otherwise be
         // ignored without a word.
         if (value.empty()) return std::string("--files-from needs a file of paths ('-' for standard input)");
         options->filesFrom = value;
         return std::string();
       }},
      Flag("null", '0', &options->nulSeparated),
  };
}

}  // namespace

// Builds an option without a value: apply ignores its argument and cannot fail. The flag is only
// ever set to true, so repeating the option changes nothing.
Option Flag(const char* longName, char shortName, bool* flag) {
  return {longName, shortName, false, [flag](const std::string&) {
            *flag = true;
            return std::string();
          }};
}

// whenEmpty is also the message for a value left out altogether, since ReadCommandLine then
// applies an empty string.
Option Value(const char* longName, char shortName, std::string* value, const char* whenEmpty) {
  return {longName, shortName, true, [=](const std::string& given) {
            if (given.empty()) return std::string(whenEmpty);
            *value = given;
            return std::string();
          }};
}

// Returns true when the command should go on. On false, *exitStatus holds the status to leave
// with, which after --help is not an error; on true it is not written.
bool ReadCommandLine(int argc, char** argv, const char* command, const char* help,
                     const std::vector<Option>& own, DriveOptions* drive, std::vector<std::string>* operands,
                     int* exitStatus) {
  bool wantHelp = false;
  // The position in this list is the option's identity during the scan, so the list must stay
  // unchanged once the tables below are built.
  std::vector<Option> all = own;
  const std::vector<Option> common = DriveOptionList(drive);
  all.insert(all.end(), common.begin(), common.end());
  all.push_back(Flag("help", 'h', &wantHelp));
  // getopt_long's tables: a long option answers 256 + its index, a short one its letter.
  std::vector<option> longs;
  std::string shorts = ":";  // ':' for a missing value, '?' for an unknown option
  for (size_t i = 0; i < all.size(); ++i) {
    // Adding 256 keeps the codes of long options apart from letters: index 3 answers 259, which no
    // character code reaches.
    longs.push_back({all[i].longName, all[i].takesValue ? required_argument : no_argument, nullptr,
                     static_cast<int>(256 + i)});
    if (all[i].shortName != 0) {
      shorts += all[i].shortName;
      if (all[i].takesValue) shorts += ':';
    }
  }
  // getopt_long finds the end of its table by an entry of zeros.
  longs.push_back({nullptr, 0, nullptr, 0});
  // Silences getopt's own messages; the problem is reported once, through UsageError.
  opterr = 0;
  optind = 0;  // a fresh scan (GNU getopt: also reinitialises)
  std::string problem;
  // The problem is tested before getopt_long is called again, so the first one ends the scan and
  // is the one reported.
  for (int c;
       problem.empty() && (c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
    const Option* o = nullptr;
    if (c >= 256) {
      o = &all[static_cast<size_t>(c - 256)];
    } else if (c == '?') {
      // optopt holds the letter of an unknown short option and is 0 for an unknown long one, which
      // is then quoted from the word just scanned.
      problem = "unknown option " +
                (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]));
      break;
    } else {
      // ':' (a missing value) or a short option: found by its letter.
      const int letter = c == ':' ? optopt : c;
      for (const Option& candidate : all) {
        if (candidate.shortName != 0 && candidate.shortName == letter) o = &candidate;
      }
      if (o == nullptr && c == ':') {
        // A long option without its value: optopt holds its 256 + index.
        if (optopt >= 256) o = &all[static_cast<size_t>(optopt - 256)];
      }
      if (o == nullptr) {
        problem = std::string("unknown option ") + argv[optind - 1];
        break;
      }
      if (c == ':') {
        // Applying an empty value draws out the option's own message, such as the range that -j
        // accepts. The general wording serves an option that lets an empty value pass.
        problem = o->apply(std::string());
        if (problem.empty()) problem = std::string("--") + o->longName + " needs a value";
        break;
      }
    }
    // optarg is null for an option without a value, and a std::string must not be built from a
    // null pointer.
    problem = o->apply(o->takesValue && optarg != nullptr ? std::string(optarg) : std::string());
  }
  if (!problem.empty()) {
    *exitStatus = UsageError(command, problem);
    return false;
  }
  // Answered after the whole scan, so a wrong option later on the line still wins over --help,
  // while --files-from is not read.
  if (wantHelp) {
    std::fputs(help, stdout);
    std::fputs(kDriveOptionsHelp, stdout);
    std::fputs(LimitsHelp().c_str(), stdout);
    std::fputs("\n", stdout);
    std::fputs(kExitStatusHelp, stdout);
    *exitStatus = FinishStdout(kExitOk);
    return false;
  }
  // By default getopt_long moves the operands behind the options while it scans, so they lie
  // together from optind on, in their given order.
  for (int i = optind; i < argc; ++i) operands->push_back(argv[i]);
  if (drive->progressAlways) drive->progress = 1;
  // Applied last, so --no-progress wins when both flags are given; with neither, progress keeps
  // the value it came with.
  if (drive->progressNever) drive->progress = 0;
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

// Appends to *paths and skips empty entries. After a read error the paths read so far stay in the
// list, so the caller has to go by the result.
bool ReadFileList(const std::string& list, bool nulSeparated, std::vector<std::string>* paths,
                  std::string* error) {
  FILE* f = list == "-" ? stdin : std::fopen(list.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open the list " + list + ": " + std::strerror(errno);
    return false;
  }
  const char end = nulSeparated ? '\0' : '\n';
  std::string path;
  // An int, since a path may contain the byte 0xFF, which has to stay distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c != end) {
      path += static_cast<char>(c);
      continue;
    }
    // Lets a list with CRLF line ends work. With NUL as the end, a trailing carriage return
    // belongs to the path and is kept.
    if (!nulSeparated && !path.empty() && path.back() == '\r') path.pop_back();
    if (!path.empty()) paths->push_back(path);
    path.clear();
  }
  // The last path counts even when the file ends without a terminator.
  if (!path.empty()) paths->push_back(path);
  // Asked before fclose, after which the stream may no longer be used; fgetc returns EOF for an
  // error and for the end alike.
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) *error = "cannot read the list " + list;
  return !failed;
}

// Returns null after printing the reason. The hint about naming a library appears only if none was
// named with --filter.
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

// Works byte by byte, so UTF-8 sequences pass through unchanged. Both kinds of quote are replaced,
// which lets the result stand in an attribute quoted either way.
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
  // Four digits for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for fewer than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One or two bytes are left, and the absent ones count as zero bits. The single byte 0x4D gives
  // the digits 19 and 16, hence "TQ==".
  if (i < data.size()) {
    const uint32_t v = (data[i] << 16) | (i + 1 < data.size() ? data[i + 1] << 8 : 0);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    // With two bytes left, the third digit carries the last four bits of the second byte; with one
    // there is nothing to carry, so padding takes its place.
    out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Prints no leading zeros: 255 gives "0xff" and 0 gives "0x0".
std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// Trailing slashes are dropped first, so "a/b/" gives "b" rather than an empty name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Only 1 takes the singular, so 0 reads "0 lines".
std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace vspng::tool
