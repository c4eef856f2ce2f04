// vspng check: decodes every PNG under the paths, one line per file.
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

// Gives each input file one verdict by setting two independent readings side by side: a scan of
// the file as stored and a decode through the filter library. RunCheck reads the options, starts
// the batch and hands RunBatch two callbacks, one that fills a result slot through Check and one
// that prints, counts and empties it. CheckFile does the work under Check and records facts for
// the JSON as it learns them, so that an early return still leaves those gathered so far. The exit
// status comes from the verdict counts alone.
const char kHelp[] =
    "Usage: vspng check [OPTIONS] PATH...\n"
    "\n"
    "Checks every PNG under the paths (files as named, directories searched for\n"
    "*.png; '-' reads standard input): the file itself, as stored (the signature,\n"
    "every chunk's CRC, length and place, chunks that may appear once, unknown\n"
    "critical chunks, the IHDR's fields, PLTE and tRNS for the colour type, the\n"
    "zlib header, deflate data, length and Adler-32 of the image data, data after\n"
    "IEND), and its decode through the filter, which checks none of those. One\n"
    "line per file, each finding named (past 10 of one kind, the rest counted),\n"
    "then a summary:\n"
    "  ok            decoded completely, no finding; the host receives the samples\n"
    "                as stored\n"
    "  ok, not exact decoded completely, no finding, but the host receives some\n"
    "                samples otherwise (partly transparent palette entries arrive\n"
    "                opaque, 16-bit samples as their high bytes); said how\n"
    "  incomplete    the image data ended early (the file is cut short); how many\n"
    "                lines came\n"
    "  DAMAGED       the file breaks PNG's rules (a wrong CRC or signature, a chunk\n"
    "                out of order, twice or of the wrong length, a wrong zlib header\n"
    "                or Adler-32, data after IEND, ...), however well it decoded\n"
    "  FAILED        the filter could not read it (or the file is not PNG: what it\n"
    "                looks like)\n"
    "The summary also counts the ok files whose gAMA chunk the host does not get\n"
    "applied, or whose resolution the host is told though the file gives none\n"
    "(the interface carries neither).\n"
    "Exit status: 2 when a file FAILED or is DAMAGED, else 3 when one is\n"
    "incomplete, else 0 (ok and not exact alike); 1 and 4 as below.\n"
    "\n"
    "Options:\n"
    "      --reference       also compare the bytes the host received with libpng's\n"
    "                        decode (alpha taken out, 16-bit samples to their high\n"
    "                        byte, 2-bit samples widened to 4 bits, no gamma); a\n"
    "                        difference counts as a failure\n"
    "  -q, --quiet           print only the files that were not ok, and the summary\n"
    "      --json            one JSON object per file, one a line (the summary goes to\n"
    "                        stderr): file, verdict, line (the text line), findings,\n"
    "                        rulesBroken (each rule's name and count), notExact,\n"
    "                        decode, reference\n"
    "  -j, --jobs N          check N files at a time (default 1), each with its own\n"
    "                        state record\n"
    "      --progress        always draw the progress bar on stderr\n"
    "      --no-progress     never draw it (the default draws it on a terminal when\n"
    "                        the work lasts)\n"
    "  -h, --help            this text\n"
    "\n";

// What check makes of a file: the decode's outcome, and the file's own
// findings on top.
enum class CheckVerdict { kExact, kNotExact, kIncomplete, kDamaged, kFailed };

// Indexed by the numeric value of CheckVerdict, so the order must follow the enum. A new
// enumerator needs a word here, a slot in the counts of RunCheck and a place in its summary.
const char* const kVerdictWords[] = {"ok", "not exact", "incomplete", "damaged", "failed"};

// Starts as a failure, so the early returns in CheckFile set only the line.
struct CheckResult {
  CheckVerdict verdict = CheckVerdict::kFailed;
  // Decoded completely, but with a gAMA chunk not applied or a resolution
  // the file does not give (counted apart from the samples that differ).
  bool metadataNotCarried = false;
  // Must begin with the input's path and ": ", because Check cuts exactly that much off for the
  // JSON.
  std::string line;
  Json json;  // the same facts, for --json
};

// The separator goes in front of every part but the first, so one part comes back unchanged and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

// Settles the verdict by precedence, first match wins: unreadable input, difference from the
// reference, another format's signature, failed decode, damage, early end, samples not exact,
// exact. Moving a test changes what a file with several problems is called.
CheckResult CheckFile(const host::FilterLibrary& library, const InputFile& input, bool reference,
                      const DriveOptions& drive, LineProgress* progress, Json* facts) {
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
  // The scan comes before the decode and does not depend on it, so findings are in the facts even
  // when the decode fails.
  const FileScan scan = ScanFile(source, ScanDepth::kWholeFile);
  (*facts)["findings"] = Findings(scan);
  (*facts)["rulesBroken"] = scan.BrokenJson();
  (*facts)["notExact"] = SampleDifferences(scan);
  std::vector<std::string> metadata;
  // What Differences lists beyond SampleDifferences is taken as metadata. The two are matched by
  // their exact text, so a difference worded otherwise in one of them would be counted as
  // metadata.
  for (const std::string& d : Differences(scan, nullptr)) {
    bool sample = false;
    for (const std::string& s : SampleDifferences(scan)) sample = sample || s == d;
    if (!sample) metadata.push_back(d);
  }
  (*facts)["metadataNotCarried"] = metadata;
  // With --reference every line is compared with libpng's row as it arrives.
  std::unique_ptr<ReferenceCheck> check;
  // Stays null without --reference. DecodeFile is then given a null pointer, and Finish is called
  // only under the same flag.
  if (reference) check = std::make_unique<ReferenceCheck>(source);
  const Received r = DecodeFile(library, source, SettingsFor(drive, progress), check.get());
  (*facts)["decode"] = {{"status", r.outcome == Outcome::kOk           ? "complete"
                                   : r.outcome == Outcome::kIncomplete ? "incomplete"
                                                                       : "failed"},
                        {"linesReceived", r.linesReceived},
                        {"linesExpected", r.linesExpected}};
  if (r.outcome != Outcome::kOk) (*facts)["decode"]["message"] = r.message;
  std::string decode;  // the decode in words
  switch (r.outcome) {
    case Outcome::kOk: decode = ShortSummary(r); break;
    case Outcome::kIncomplete:
    case Outcome::kFailed: decode = r.message; break;
  }
  if (reference) {
    const Comparison cmp = check->Finish(r);
    (*facts)["reference"] = {{"verdict", VerdictName(cmp.verdict)}, {"words", cmp.words}};
    // Agreement, and a rejection by the reference alone, only add words to the line; the verdict
    // is still decided below. When the filter alone rejects, just the words before the first colon
    // are added, or all of them if there is no colon.
    switch (cmp.verdict) {
      case Verdict::kMatch:
      case Verdict::kIncompleteMatch:
      case Verdict::kBothReject:
      case Verdict::kOnlyReferenceRejects: decode += "; " + cmp.words; break;
      // Returns ahead of the tests for damage and early end, so a difference counts as failed even
      // for a file that would otherwise be DAMAGED.
      case Verdict::kDiffers:
        c.verdict = CheckVerdict::kFailed;
        c.line = input.path + ": DIFFERS: " + cmp.words;
        return c;
      case Verdict::kOnlyFilterRejects:
        decode += " (" + cmp.words.substr(0, cmp.words.find(':')) + ")";
        break;
    }
  }
  // A file whose signature is another format's says only that.
  if (scan.notPng) {
    // Reads the first damage entry, so a scan that sets notPng must have listed at least one.
    c.line = input.path + ": FAILED: " + scan.damage.front();
    return c;
  }
  const std::vector<std::string> findings = Findings(scan);
  // After the decode's words, the findings that they do not hold already.
  std::vector<std::string> more;
  // A finding whose text already occurs within the decode's words is dropped, so the same fact is
  // not said twice in one line.
  for (const std::string& f : findings)
    if (decode.find(f) == std::string::npos) more.push_back(f);
  // Carries its own leading separator, so it can be appended as it is, also when there is nothing
  // to add.
  const std::string found = more.empty() ? std::string() : "; " + Joined(more);
  if (r.outcome == Outcome::kFailed) {
    c.line = input.path + ": FAILED: " + decode + found;
  } else if (IsDamaged(scan, r.outcome)) {
    // Breaks PNG's rules, or is cut short past the image data (no IEND).
    c.verdict = CheckVerdict::kDamaged;
    // Names the full list of findings and not just the remaining ones, since here they are the
    // reason for the verdict and stand before the decode's words.
    c.line = input.path + ": DAMAGED: " + Joined(findings) +
             "; decoded: " + (r.outcome == Outcome::kOk ? "complete, " : "incomplete, ") + decode;
  } else if (r.outcome == Outcome::kIncomplete) {
    c.verdict = CheckVerdict::kIncomplete;
    c.line = input.path + ": incomplete: " + decode + found;
  } else if (const std::vector<std::string> lost = SampleDifferences(scan); !lost.empty()) {
    c.verdict = CheckVerdict::kNotExact;
    // Set only here and in the exact case, which is why the summary can speak of "the ok and not
    // exact" files.
    c.metadataNotCarried = !metadata.empty();
    c.line = input.path + ": ok, not exact (" + decode + "): " + Joined(lost);
  } else {
    c.verdict = CheckVerdict::kExact;
    c.metadataNotCarried = !metadata.empty();
    c.line = input.path + ": ok (" + decode + ")";
  }
  return c;
}

CheckResult Check(const host::FilterLibrary& library, const InputFile& input, bool reference,
                  const DriveOptions& drive, LineProgress* progress) {
  // Kept apart from the result's own JSON so that verdict and line, known last, can be set ahead
  // of the facts.
  Json facts;
  facts["file"] = input.path;
  CheckResult c = CheckFile(library, input, reference, drive, progress, &facts);
  c.json["file"] = input.path;
  c.json["verdict"] = kVerdictWords[static_cast<int>(c.verdict)];
  // Skips the path and the ": " after it: for "a.png: ok (...)" the cut is at 5 + 2 = 7, which
  // leaves "ok (...)". A line shorter than that would make substr throw.
  c.json["line"] = c.line.substr(input.path.size() + 2);
  for (const auto& [key, value] : facts.items()) {
    if (key != "file") c.json[key] = value;
  }
  return c;
}

}  // namespace

// Each stage that can refuse (options, operands, batch start) returns before any file is decoded.
int RunCheck(int argc, char** argv) {
  const char* command = "check";
  DriveOptions drive;
  std::vector<std::string> operands;
  bool reference = false, quiet = false, json = false;
  const std::vector<Option> own = {Flag("reference", 0, &reference), Flag("quiet", 'q', &quiet),
                                   Flag("json", 0, &json)};
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs at least one path");
  std::vector<InputFile> inputs;
  std::unique_ptr<host::FilterLibrary> library;
  if (!StartBatch(operands, drive, &inputs, &library, &status)) return status;

  // Sized once before the batch, so each job writes its own slot and no slot moves while several
  // jobs run.
  std::vector<CheckResult> results(inputs.size());
  uint64_t counts[5] = {0, 0, 0, 0, 0};  // by CheckVerdict
  uint64_t metadataFiles = 0;            // ok or not exact, with a gAMA not applied or a resolution made up
  RunBatch(
      inputs.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        results[i] = Check(*library, inputs[i], reference, drive, progress);
      },
      [&](size_t i) {
        // The counters changed here are plain integers shared between calls, so this callback
        // relies on not being run by two threads at once.
        const CheckResult& c = results[i];
        // Not exact counts as ok here, so --quiet hides both kinds of line.
        const bool ok = c.verdict == CheckVerdict::kExact || c.verdict == CheckVerdict::kNotExact;
        if (json) {
          if (!quiet || !ok) PrintLine(stdout, JsonLine(c.json));
        } else if (!quiet || !ok) {
          PrintLine(stdout, c.line);
        }
        counts[static_cast<int>(c.verdict)] += 1;
        if (c.metadataNotCarried) metadataFiles += 1;
        // Frees the line and JSON once printed, so memory does not grow with the text of a long
        // batch.
        results[i] = CheckResult();
      });
  // Goes to stderr with --json, so that stdout holds nothing but JSON lines.
  PrintLine(json ? stderr : stdout,
            Plural(inputs.size(), "file", "files") + ": " + std::to_string(counts[0]) + " ok, " +
                std::to_string(counts[1]) + " not exact, " + std::to_string(counts[2]) + " incomplete, " +
                std::to_string(counts[3]) + " damaged, " + std::to_string(counts[4]) + " failed" +
                (metadataFiles == 0 ? std::string()
                                    : "; of the ok and not exact, " + std::to_string(metadataFiles) +
                                          " with a gAMA or resolution the host does not get"));
  // The worst verdict decides: with 10 ok, 1 incomplete and 1 damaged the sum counts[3] +
  // counts[4] is 1, so the status is kExitFailed and the incomplete file no longer matters.
  return FinishStdout(counts[3] + counts[4] != 0 ? kExitFailed : counts[2] != 0 ? kExitIncomplete : kExitOk);
}

}  // namespace vspng::tool
