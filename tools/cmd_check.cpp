// vspng check: decodes every PNG under the paths, one line per file.
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

const char kHelp[] =
    "Usage: vspng check [OPTIONS] PATH...\n"
    "\n"
    "Decodes every PNG under the paths (files as named, directories searched for\n"
    "*.png) through the filter and prints one line per file: ok, incomplete (the\n"
    "image data ended early; how many lines came), or FAILED with the reason in\n"
    "words; then a summary. The exit status says whether every file was read.\n"
    "\n"
    "Options:\n"
    "      --reference       also compare the bytes the host received with libpng's\n"
    "                        decode (alpha taken out, 16-bit samples to their high\n"
    "                        byte, 2-bit samples widened to 4 bits, no gamma); a\n"
    "                        difference counts as a failure\n"
    "  -q, --quiet           print only the files that were not ok, and the summary\n"
    "  -j, --jobs N          check N files at a time (default 1), each with its own\n"
    "                        state record\n"
    "      --progress        always draw the progress bar on stderr\n"
    "      --no-progress     never draw it (the default draws it on a terminal when\n"
    "                        the work lasts)\n"
    "  -h, --help            this text\n"
    "\n";

struct CheckResult {
  Outcome outcome = Outcome::kFailed;
  std::string line;
};

CheckResult Check(const host::FilterLibrary& library, const InputFile& input, bool reference,
                  const DriveOptions& drive, LineProgress* progress) {
  CheckResult c;
  if (!input.problem.empty()) {
    c.line = input.path + ": FAILED: " + input.problem;
    return c;
  }
  Source source;
  std::string error;
  if (!Source::Open(input.path, &source, &error)) {
    c.line = input.path + ": FAILED: " + error;
    return c;
  }
  // With --reference every line is compared with libpng's row as it arrives.
  std::unique_ptr<ReferenceCheck> check;
  if (reference) check = std::make_unique<ReferenceCheck>(source);
  const Received r = DecodeFile(library, source, SettingsFor(drive, progress), check.get());
  c.outcome = r.outcome;
  switch (r.outcome) {
    case Outcome::kOk: c.line = input.path + ": ok (" + ShortSummary(r) + ")"; break;
    case Outcome::kIncomplete: c.line = input.path + ": incomplete: " + r.message; break;
    case Outcome::kFailed: c.line = input.path + ": FAILED: " + r.message; break;
  }
  if (!reference) return c;
  const Comparison cmp = check->Finish(r);
  switch (cmp.verdict) {
    case Verdict::kMatch:
    case Verdict::kIncompleteMatch:
    case Verdict::kBothReject:
    case Verdict::kOnlyReferenceRejects: c.line += "; " + cmp.words; break;
    case Verdict::kDiffers:
      c.outcome = Outcome::kFailed;
      c.line = input.path + ": DIFFERS: " + cmp.words;
      break;
    case Verdict::kOnlyFilterRejects: c.line += " (" + cmp.words.substr(0, cmp.words.find(':')) + ")"; break;
  }
  return c;
}

}  // namespace

int RunCheck(int argc, char** argv) {
  const char* command = "check";
  DriveOptions drive;
  std::vector<std::string> operands;
  bool reference = false, quiet = false;
  const OwnOptions own = [&](ArgReader& args, std::string*) {
    return args.Flag(nullptr, "--reference", &reference) || args.Flag("-q", "--quiet", &quiet);
  };
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs at least one path");
  const std::vector<InputFile> inputs = CollectInputs(operands);
  if (inputs.empty()) {
    std::fprintf(stderr, "vspng: no PNG files found\n");
    return kExitFailed;
  }
  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  std::vector<CheckResult> results(inputs.size());
  StatusTally tally;
  RunBatch(
      inputs.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        results[i] = Check(*library, inputs[i], reference, drive, progress);
      },
      [&](size_t i) {
        const CheckResult& c = results[i];
        if (!quiet || c.outcome != Outcome::kOk) PrintLine(stdout, c.line);
        tally.Count(c.outcome);
        results[i] = CheckResult();
      });
  PrintLine(stdout, Plural(inputs.size(), "file", "files") + ": " + std::to_string(tally.ok) + " ok, " +
                        std::to_string(tally.incomplete) + " incomplete, " + std::to_string(tally.failed) +
                        " failed");
  return FinishStdout(tally.exitStatus());
}

}  // namespace vspng::tool
