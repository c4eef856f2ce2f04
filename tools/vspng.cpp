// vspng: the command-line host of the PNG import filter.
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.h"

namespace {

// Picks the subcommand named by the first argument and hands the rest of the command line to it.
// The names and their functions stand in one table that Find searches, both for running a command
// and for "help COMMAND". Options before the command are not parsed, apart from the help and
// version words that main answers itself. The subcommand's result becomes the exit status.
const char kUsage[] =
    "Usage: vspng COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "A host for the PNG import filter: it loads the filter library, drives it through\n"
    "its calling order with a state record per file, and shows what the host\n"
    "received.\n"
    "\n"
    "Commands:\n"
    "  convert IN OUT          the image as the host received it, as PAM, PNM or PNG\n"
    "  convert IN... -o DIR    the same for several files or directories\n"
    "  info IN...              what the host received: format, bitmap header, palette,\n"
    "                          transparency, lines received (--json for JSON)\n"
    "  trace IN                every call between host and filter, in order\n"
    "  check PATH...           decode every PNG under the paths, one line per file\n"
    "  report DIR... -o FILE   an HTML page: each file beside what the host received,\n"
    "                          with the verdict of the comparison with libpng\n"
    "  help [COMMAND]          this text, or the text of a command\n"
    "\n"
    "'vspng COMMAND --help' describes a command and its options. Every command takes\n"
    "--filter PATH, --lines-per-call N, --inflate-threads N, --inflate-budget MIB\n"
    "and the limits --max-width, --max-height, --max-pixels and --max-line-bytes;\n"
    "convert, info, check and report take -j N.\n"
    "\n";

// run takes its arguments as main does: argv[0] is the command's name and the count includes it.
struct Command {
  const char* name;
  int (*run)(int, char**);
};

// A new command needs an entry here and a line in kUsage, which is separate text.
const Command kCommands[] = {
    {"convert", vspng::tool::RunConvert}, {"info", vspng::tool::RunInfo},
    {"trace", vspng::tool::RunTrace},     {"check", vspng::tool::RunCheck},
    {"report", vspng::tool::RunReport},
};

// Names must match exactly, without abbreviations; null means that there is no such command.
const Command* Find(const char* name) {
  for (const Command& c : kCommands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

void PrintUsage(FILE* out) {
  std::fputs(kUsage, out);
  std::fputs(vspng::tool::kExitStatusHelp, out);
}

}  // namespace

int main(int argc, char** argv) {
  vspng::tool::StartUp();
  // Usage shown for a missing command goes to standard error with a failing status; usage that was
  // asked for goes to standard output.
  if (argc < 2) {
    PrintUsage(stderr);
    return vspng::tool::kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    PrintUsage(stdout);
    return vspng::tool::FinishStdout(vspng::tool::kExitOk);
  }
  if (first == "--version") {
    std::printf("vspng %s\n", VSPNG_VERSION);
    return vspng::tool::FinishStdout(vspng::tool::kExitOk);
  }
  if (first == "help") {
    if (argc < 3) {
      PrintUsage(stdout);
      return vspng::tool::FinishStdout(vspng::tool::kExitOk);
    }
    const Command* c = Find(argv[2]);
    if (c == nullptr) {
      std::fprintf(stderr, "vspng: no command '%s'\n", argv[2]);
      return vspng::tool::kExitUsage;
    }
    // argv elements are writable strings, so the word is an array of its own rather than a
    // literal. "help info" thus runs as "info --help", with the closing null that argv has by
    // convention.
    char help[] = "--help";
    char* args[] = {argv[2], help, nullptr};
    return c->run(2, args);
  }
  const Command* c = Find(argv[1]);
  if (c == nullptr) {
    std::fprintf(stderr, "vspng: no command '%s'\nTry 'vspng --help'.\n", argv[1]);
    return vspng::tool::kExitUsage;
  }
  // Shifted by one so that the name takes the place of the program: "vspng info a.png" calls run
  // with 2 and {"info", "a.png"}, and an option scan starts after the name.
  return c->run(argc - 1, argv + 1);
}
