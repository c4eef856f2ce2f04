// vspng convert: the image as the host received it, written as PAM, PNM or PNG.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "tool.h"

namespace vspng::tool {

namespace {

// Decodes PNGs through the filter library and writes the received lines out as PAM, PNM or PNG.
// RunConvert turns the operands into a list of jobs, settles the format, and checks all targets
// against all inputs before the library is loaded or an image written. RunBatch then calls Convert
// once per job and passes each JobResult to a callback that prints, tallies and frees it. Problems
// known early travel in the job itself, so a refused input is reported like a failed one and the
// others still run.
const char kHelp[] =
    "Usage: vspng convert [OPTIONS] IN OUT\n"
    "       vspng convert [OPTIONS] IN... -o DIR\n"
    "\n"
    "Writes the image as the host received it from the filter. The format follows\n"
    "OUT's extension: .pam (PAM, alpha kept), .pnm (PBM, PGM or PPM, whichever fits\n"
    "the layout), .pbm, .pgm, .ppm, or .png (re-encoded with libpng, so that any\n"
    "viewer shows it). OUT '-' writes to standard output (PAM unless --format).\n"
    "With -o, every IN (files, or directories searched for *.png) is written into\n"
    "DIR, under its name with the format's extension; files found in a directory\n"
    "keep their place below it. With --parents each keeps its whole path as named\n"
    "(as cp --parents does; a leading / or ../ dropped): a/x.png and b/x.png become\n"
    "DIR/a/x.png and DIR/b/x.png. Two inputs whose outputs would be one file are\n"
    "an error: the first is written, the second refused.\n"
    "\n"
    "What the interface does not carry is said in a note (one line): partly\n"
    "transparent palette entries (the host learns only whether an entry is fully\n"
    "transparent), the low bytes of 16-bit samples, the gAMA chunk (never\n"
    "applied). PNG output carries the file's pHYs as it is, and none when the file\n"
    "has none; with --keep-colour also its colour chunks (gAMA, cHRM, sRGB, iCCP,\n"
    "cICP, mDCV, cLLI) as they are stored, which describe the 8-bit samples written\n"
    "as well as the file's own, and an sBIT for the samples written when the file\n"
    "has one. A chunk that is damaged, misplaced or a second of its type, and an\n"
    "iCCP profile of the other colour space, are left out with a note.\n"
    "\n"
    "The samples are 8 bits: 1- and 4-bit grey are widened (v x 255, v x 17),\n"
    "palette images are expanded through the delivered palette (entries marked\n"
    "transparent get alpha 0), alpha lines become an alpha channel, and a colour\n"
    "key becomes alpha where it can be matched exactly (not for 16-bit files, whose\n"
    "low bytes the host never sees). A bi-level image is PAM BLACKANDWHITE (MAXVAL 1)\n"
    "and PBM. PNM cannot hold transparency: such an image is refused unless\n"
    "--drop-alpha is given.\n"
    "\n"
    "IN '-' reads standard input (whole, before decoding). OUT is opened as a shell\n"
    "redirection opens it, but safely: a FIFO, a device or a socket is written as\n"
    "it is, a symbolic link is followed, and a regular file is written to a\n"
    "temporary name beside it and renamed into place, so it never holds a\n"
    "half-written file; the new file keeps the old one's mode (and owner and group\n"
    "where allowed), or gets 0666 less the umask. A target that may not be written\n"
    "is refused. An existing file in a directory that may not be written (where no\n"
    "temporary file can be made) is written in place, truncated first, as a\n"
    "redirection writes it. Before anything is written every output is checked\n"
    "against every input (the same file under any name: symbolic links, ./, ..,\n"
    "hard links, standard input): an output that is an input is refused, and no\n"
    "input is ever written over. SIGHUP, SIGINT and SIGTERM remove the temporary\n"
    "files (exit status 129, 130 and 143).\n"
    "\n"
    "When the image data ends early the lines received are kept, the missing ones\n"
    "are black (and transparent when the image has alpha), and the exit status is 3.\n"
    "A file that breaks PNG's rules in its chunks (a wrong CRC or signature, a chunk\n"
    "out of order, data after IEND, ...: the findings of check but those of the zlib\n"
    "stream) is written as the host received it, its damage is said on standard\n"
    "error (also with -q), and the exit status is 3.\n"
    "Lines are expanded and written as they arrive, so the memory a conversion takes\n"
    "follows the width of the image, not its height.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  write one file per input into DIR (made when missing)\n"
    "      --parents         with -o: keep each input's path as named below DIR\n"
    "  -f, --format FMT      pam, pnm, pbm, pgm, ppm or png, whatever the extension\n"
    "                        (default with -o: png)\n"
    "      --drop-alpha      write PNM without the transparency instead of refusing\n"
    "      --keep-colour     PNG output: keep the file's colour chunks (above)\n"
    "  -n, --no-clobber      keep every output that exists (a line on stderr says so);\n"
    "                        an output is linked into place, which never replaces a\n"
    "                        file, so runs side by side never write one twice\n"
    "  -j, --jobs N          convert N files at a time (default 1), each with its own\n"
    "                        state record\n"
    "      --progress        always draw the progress bar on stderr\n"
    "      --no-progress     never draw it (the default draws it on a terminal when\n"
    "                        the work lasts)\n"
    "  -q, --quiet           only errors on stderr: no notes, no line per kept file,\n"
    "                        no summary; no line per converted file on stdout\n"
    "      --json            one JSON object per input on stdout, one a line: input,\n"
    "                        output, status (ok, incomplete, damaged, failed, kept),\n"
    "                        lines, damage (the findings), messages (not with\n"
    "                        OUT '-')\n"
    "  -h, --help            this text\n"
    "\n";

// One input with its output. A problem, set when inputs are collected or when targets are checked,
// makes Convert report it and touch neither file.
struct Job {
  InputFile input;
  std::string target;   // empty: standard output
  std::string problem;  // known before decoding
};

// What Convert hands to the reporting callback. It starts as a failure, so an early return that
// adds an error line needs to set nothing else.
struct JobResult {
  Outcome outcome = Outcome::kFailed;
  bool kept = false;                // --no-clobber left the output alone
  std::vector<std::string> damage;  // where the file breaks PNG's rules, as check says it
  uint64_t linesReceived = 0, linesExpected = 0;
  std::vector<std::string> notes;   // lines for stderr that are no error (not with -q): they come first
  std::vector<std::string> errors;  // lines for stderr
  // Stays empty for kept and failed inputs, so nothing is printed on stdout for them.
  std::string done;                 // line for stdout
};

// The colour chunks of a file before its image data that a PNG output can
// keep, but gAMA (said by itself).
std::vector<std::string> ColourChunks(const FileScan& scan) {
  std::vector<std::string> found;
  for (const ChunkEntry& c : scan.chunks) {
    const std::string type = ChunkName(c.type);
    // Keeps file order and names a type once: iCCP, cHRM, iCCP gives iCCP, cHRM.
    if (IsColourChunk(c.type) && type != "gAMA" && std::find(found.begin(), found.end(), type) == found.end())
      found.push_back(type);
  }
  return found;
}

// Runs in a fixed order: refuse or keep, open, scan, decode into the sink, finish, commit, and
// only then word the notes. Text about the written file is thus produced only when it really was
// written. The lines start with "vspng: INPUT: ", which JsonOf strips again.
JobResult Convert(const host::FilterLibrary& library, const Job& job, Format format, bool dropAlpha,
                  bool keepColour, bool noClobber, const DriveOptions& drive, LineProgress* progress) {
  JobResult result;
  const std::string& in = job.input.path;
  if (!job.problem.empty()) {
    result.errors.push_back("vspng: " + in + ": " + job.problem);
    return result;
  }
  const std::string shown = job.target.empty() ? std::string("standard output") : job.target;
  // An existing output is left alone before anything is read.
  struct stat st;
  // An early way out that saves the decode. It does not replace the check in OutputFile::Open,
  // which is given noClobber as well, since a file may appear between here and there. As stat
  // follows symbolic links, a dangling link does not count as existing here.
  if (noClobber && !job.target.empty() && stat(job.target.c_str(), &st) == 0) {
    // Kept counts as success, so it leaves the exit status alone; RunConvert takes it out of the
    // converted number again.
    result.outcome = Outcome::kOk;
    result.kept = true;
    result.notes.push_back("vspng: " + in + ": " + job.target + " exists; kept (--no-clobber)");
    return result;
  }
  Source source;
  std::string error;
  if (!Source::Open(in, &source, &error)) {
    result.errors.push_back("vspng: " + in + ": " + error);
    return result;
  }
  // The file's chunks: the pHYs and colour chunks the output carries, what
  // the host does not receive, and where the file breaks PNG's rules (its
  // zlib stream is the decode's to read).
  const FileScan scan = ScanFile(source, ScanDepth::kChunks);
  // The output is opened once the image can be read, and written line by
  // line as the lines arrive.
  OutputFile file;
  // Set from inside the sink's callback. A null writer alone could not tell an output left alone
  // from one that failed to open.
  bool kept = false;
  // The sink calls this function for its writer during the decode and holds references to the
  // locals here, so file, source and scan must outlive it.
  PictureSink sink(
      [&](std::string* why) -> std::unique_ptr<PictureWriter> {
        if (job.target.empty()) return MakeWriter(format, dropAlpha, stdout);
        const OutputFile::Result opened = file.Open(job.target, &source, noClobber, why);
        if (opened == OutputFile::kKept) {
          kept = true;
          *why = job.target + " exists; kept (--no-clobber)";
        }
        // For a kept output as for a failed one, no writer is returned and the reason is left in
        // why, from where it is read back through sink.error().
        if (opened != OutputFile::kOpened) return nullptr;
        return MakeWriter(format, dropAlpha, file.file());
      },
      &scan, keepColour ? &source : nullptr);
  const Received r = DecodeFile(library, source, SettingsFor(drive, progress), &sink);
  result.linesReceived = r.linesReceived;
  result.linesExpected = r.linesExpected;
  // Tested before the decode's outcome, because a decode whose sink got no writer must not be
  // reported as an error when the output was merely kept.
  if (kept) {
    result.outcome = Outcome::kOk;
    result.kept = true;
    result.notes.push_back("vspng: " + in + ": " + sink.error());
    return result;
  }
  // Returns before Commit, so the output of a failed decode is not put in place.
  if (r.outcome == Outcome::kFailed) {
    result.errors.push_back("vspng: " + in + ": " + r.message);
    return result;
  }
  // The sink has to finish before the output is checked or committed, or an image still lacking
  // its end could be put in place.
  bool written = sink.Finish();
  if (!written) error = sink.error();
  // For standard output success is known only after asking whether writing to it failed; a file
  // still has to be committed. Either step can turn written back to false and fill error.
  if (written && job.target.empty()) {
    written = !StdoutFailed(&error);
  } else if (written) {
    written = file.Commit(&error);
  } else if (job.target.empty()) {
    // Marks the stdout failure as already reported, since the error line added below carries the
    // reason.
    StdoutErrorTold();  // the writer's words say why, once
  }
  if (!written) {
    result.errors.push_back("vspng: " + in + ": " + error);
    return result;
  }
  // A damaged file is written as the host received it, and said to be damaged.
  if (IsDamaged(scan, r.outcome)) {
    // A non-empty list does more than inform: it makes the JSON status "damaged", adds to the
    // damaged count and turns an otherwise good outcome into kIncomplete.
    result.damage = Findings(scan);
    std::string line = "vspng: " + in + ": damaged: ";
    // Each finding ends in "; ", so the closing words about where the image went can follow
    // directly.
    for (const std::string& finding : result.damage) line += finding + "; ";
    result.errors.push_back(line + "written to " + shown + " as the host received it");
  }
  std::vector<std::string> lost = SampleDifferences(scan);
  // Gamma has its own wording here, and ColourChunks leaves gAMA out, so it is not named twice.
  // With --keep-colour neither message is made; what the sink has to say comes through its Notes.
  if (scan.hasGama && !keepColour) lost.push_back(GammaDifference(scan));
  if (scan.ancillary.animated) lost.push_back(AnimationDifference(scan.ancillary));
  if (const std::vector<std::string> colour = ColourChunks(scan); !colour.empty() && !keepColour) {
    std::string list;
    for (size_t i = 0; i < colour.size(); ++i) list += (i ? ", " : "") + colour[i];
    // The hint appears for PNG only, because RunConvert refuses --keep-colour for the other
    // formats.
    lost.push_back("the colour chunks " + list + " are left out" +
                   (format == Format::kPng ? " (--keep-colour keeps them)" : ""));
  }
  if (!lost.empty()) {
    // All differences share one line, with "; " between them, so an input gets at most one such
    // note however much is lost.
    std::string line = "vspng: " + in + ": note: written as the host receives it, not as stored: ";
    for (size_t i = 0; i < lost.size(); ++i) line += (i ? "; " : "") + lost[i];
    result.notes.push_back(line);
  }
  for (const std::string& note : sink.Notes()) result.notes.push_back("vspng: " + in + ": note: " + note);
  // An early end and damage can come together; the damage is already recorded above, and this
  // branch adds the message about the missing lines.
  if (r.outcome == Outcome::kIncomplete) {
    result.outcome = Outcome::kIncomplete;
    result.errors.push_back("vspng: " + in + ": " + r.message + "; written to " + shown +
                            " with the missing lines " +
                            (sink.layout().hasAlpha() ? "black and transparent" : "black"));
    // With 40 of 100 lines the text ends "(incomplete: 40 of 100 lines)", or "(incomplete: 40 of
    // 100 lines; damaged)" when there were findings as well.
    result.done = in + " -> " + shown + " (incomplete: " + std::to_string(r.linesReceived) + " of " +
                  std::to_string(r.linesExpected) + " lines" + (result.damage.empty() ? ")" : "; damaged)");
    return result;
  }
  // Damage ends as an image that ended early does: the output kept, exit status 3.
  result.outcome = result.damage.empty() ? Outcome::kOk : Outcome::kIncomplete;
  result.done = in + " -> " + shown + (result.damage.empty() ? "" : " (damaged)");
  return result;
}

// One line of --json: what became of one input.
Json JsonOf(const Job& job, const JobResult& r) {
  Json o;
  o["input"] = job.input.path;
  o["output"] = job.target.empty() ? std::string("-") : job.target;
  // The order matters: a damaged file has the outcome kIncomplete and a kept one kOk, so both must
  // be tested before the outcome or they would be called "incomplete" and "ok".
  o["status"] = r.kept                              ? "kept"
                : !r.damage.empty()                 ? "damaged"
                : r.outcome == Outcome::kOk         ? "ok"
                : r.outcome == Outcome::kIncomplete ? "incomplete"
                                                    : "failed";
  o["linesReceived"] = r.linesReceived;
  o["linesExpected"] = r.linesExpected;
  o["damage"] = r.damage;
  // The messages as stderr has them, without the "vspng: INPUT: " in front.
  const std::string prefix = "vspng: " + job.input.path + ": ";
  // Created as an array so that an input without messages gives [] and not null.
  Json messages = Json::array();
  // Notes before errors, the order in which the lines go to stderr. "vspng: a.png: note: x"
  // becomes "note: x"; a line without the prefix is passed on whole.
  for (const std::vector<std::string>* lines : {&r.notes, &r.errors}) {
    for (const std::string& line : *lines)
      messages.push_back(line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line);
  }
  o["messages"] = messages;
  return o;
}

// The output name of an input under DIR, with the format's extension: its
// place below the directory it was found in (or its base name); with
// `parents`, its path as named, less a leading / and ../ (which would lead
// out of DIR).
std::string TargetIn(const std::string& dir, const InputFile& input, Format format, bool parents) {
  // With parents, DIR "out" and PNG output, "../a/x.png" becomes "out/a/x.png"; without it the
  // input's relative name is used. Standard input has no path to keep and takes the second way
  // too.
  std::filesystem::path rel;
  if (parents && input.path != "-") {
    for (const std::filesystem::path& part :
         std::filesystem::path(input.path).lexically_normal().relative_path()) {
      // Normalising first leaves ".." only at the front of a relative path, so dropping it while
      // rel is still empty removes them all: "a/../../b.png" is first "../b.png", then "b.png".
      if (!(rel.empty() && part == "..")) rel /= part;
    }
  } else {
    rel = input.relative;
  }
  // Only the last extension is replaced, so "scan.2.png" becomes "scan.2" plus the new one. Inputs
  // that differ in nothing else end up with the same target, which the target check then catches.
  rel.replace_extension(FormatExtension(format));
  return (std::filesystem::path(dir) / rel).lexically_normal().string();
}

// Whether `path` lies inside the directory `dir` (given canonical).
bool IsBelow(const std::string& path, const std::filesystem::path& dir) {
  std::error_code ec;
  // Resolves links and dots as far as the path exists, so that both sides are compared in the same
  // form. On an error the answer is no, and the file stays an input.
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto d = dir.begin();
  auto q = p.begin();
  // Compares whole components and not characters, so "/out2/x.png" is not below "/out".
  for (; d != dir.end(); ++d, ++q) {
    if (q == p.end() || *d != *q) return false;
  }
  // Something must remain after the directory's own components: "/out/x.png" has "x.png" left and
  // is below "/out", while "/out" itself is not.
  return q != p.end();
}

}  // namespace

// Errors in the command line return before the first directory is made. Later a problem with a
// single input no longer stops the run but is stored in its job.
int RunConvert(int argc, char** argv) {
  const char* command = "convert";
  DriveOptions drive;
  std::vector<std::string> operands;
  std::string outputDir, formatName;
  bool dropAlpha = false, keepColour = false, quiet = false, noClobber = false, json = false, parents = false;
  const std::vector<Option> own = {
      Value("output-dir", 'o', &outputDir, "-o needs a directory"),
      Flag("parents", 0, &parents),
      Value("format", 'f', &formatName, "--format needs a format name"),
      Flag("drop-alpha", 0, &dropAlpha),
      Flag("keep-colour", 0, &keepColour),
      Flag("quiet", 'q', &quiet),
      Flag("no-clobber", 'n', &noClobber),
      Flag("json", 0, &json),
  };
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;

  Format format = Format::kPng;
  // Remembered because format already holds a default; an extension is consulted only when no
  // format was named.
  const bool formatGiven = !formatName.empty();
  if (formatGiven && !FormatFromName(formatName, &format)) {
    return UsageError(command, "unknown format '" + formatName + "' (pam, pnm, pbm, pgm, ppm or png)");
  }

  const std::string keepColourOnlyPng = "--keep-colour needs PNG output: PAM and PNM hold no colour chunks";
  std::vector<Job> jobs;
  if (outputDir.empty() && parents) return UsageError(command, "--parents needs -o DIR");
  if (outputDir.empty()) {
    if (operands.size() != 2) {
      return UsageError(
          command, operands.size() < 2 ? "needs IN and OUT" : "several inputs need -o DIR for the outputs");
    }
    Job job;
    // Built here and not by CollectInputs, so a directory given as IN is not searched; it is
    // refused below.
    job.input = {operands[0], BaseName(operands[0]), std::string()};
    const std::string& out = operands[1];
    if (out == "-") {
      if (json)
        return UsageError(command, "--json needs OUT to be a file: standard output carries the image");
      // There is no extension to go by, and this default replaces the PNG set above.
      if (!formatGiven) format = Format::kPam;
      if (isatty(STDOUT_FILENO) == 1) {
        return UsageError(command, "standard output is a terminal; name an output file or redirect it");
      }
    } else {
      job.target = out;
      if (!formatGiven && !FormatFromPath(out, &format)) {
        return UsageError(command, "cannot tell the format from '" + out +
                                       "': use .pam, .pnm, .pbm, .pgm, .ppm or .png, or --format");
      }
    }
    // Can be tested only now, since OUT's extension may just have changed the format. With -o the
    // format is already settled and the test comes first.
    if (keepColour && format != Format::kPng) return UsageError(command, keepColourOnlyPng);
    std::error_code ec;
    // The error code keeps this from throwing. A path that does not exist is simply no directory
    // here, and the open in Convert reports it.
    if (job.input.path != "-" && std::filesystem::is_directory(job.input.path, ec)) {
      return UsageError(command, job.input.path + " is a directory: give -o DIR to convert what it holds");
    }
    jobs.push_back(job);
  } else {
    if (operands.empty()) return UsageError(command, "needs at least one input");
    if (keepColour && format != Format::kPng) return UsageError(command, keepColourOnlyPng);
    // Two codes, so that the query below does not overwrite the reason why the directory could not
    // be made.
    std::error_code ec, isDir;
    std::filesystem::create_directories(outputDir, ec);
    // The state afterwards decides, not the result of the creation, so a directory that already
    // exists is accepted.
    if (!std::filesystem::is_directory(outputDir, isDir)) {
      std::fprintf(stderr, "vspng: cannot make the output directory %s%s%s\n", outputDir.c_str(),
                   ec ? ": " : "", ec ? ErrnoWords(ec.value()).c_str() : "");
      return kExitFailed;
    }
    // On an error this is an empty path, which turns off the skipping of earlier outputs below.
    std::filesystem::path outCanonical = std::filesystem::weakly_canonical(outputDir, ec);
    for (const std::string& operand : operands) {
      // Writing into the directory being converted: its files are all inputs.
      std::error_code same;
      // With "-o ." and the operand "." every file found would lie below the output directory and
      // be skipped, leaving nothing to do. An empty path turns the skipping off for the whole run.
      if (std::filesystem::equivalent(operand, outputDir, same)) outCanonical.clear();
    }
    for (const InputFile& input : CollectInputs(operands)) {
      // Files found below the output directory (an earlier run's outputs) are not inputs.
      if (input.found && !outCanonical.empty() && IsBelow(input.path, outCanonical)) continue;
      Job job;
      job.input = input;
      job.problem = input.problem;
      // An input with a problem gets no target, and the checks below pass over it.
      if (job.problem.empty()) job.target = TargetIn(outputDir, input, format, parents);
      jobs.push_back(job);
    }
    if (jobs.empty()) {
      std::fprintf(stderr, "vspng: no PNG files found\n");
      return kExitFailed;
    }
  }
  // Every output against every input, before anything is written: a
  // collision refuses the file whose output it is.
  std::vector<std::string> inputs;
  // All inputs are gathered before the first claim, so an output that would overwrite an input
  // later in the list is refused as well.
  for (const Job& job : jobs) {
    if (job.problem.empty()) inputs.push_back(job.input.path);
  }
  TargetCheck check(inputs);
  for (Job& job : jobs) {
    if (!job.problem.empty()) continue;
    // The reason for a refusal is written into the job, and Convert reports it in its turn. Claims
    // run in job order, so of two jobs with one target the first keeps it.
    const TargetCheck::Clash clash =
        check.Claim(job.target.empty() ? std::string("-") : job.target, job.input.path, &job.problem);
    // With -o out, a/x.png and b/x.png both lead to out/x.png; keeping their paths would separate
    // them, so the option is suggested only when it is not already on.
    if (clash == TargetCheck::kOutput && !parents) job.problem += " (--parents keeps each input's path)";
    if (clash == TargetCheck::kFree && !outputDir.empty()) {
      std::error_code ec;
      // Done only for accepted targets, so a refused input leaves no empty directory behind. The
      // error code is not examined here.
      std::filesystem::create_directories(std::filesystem::path(job.target).parent_path(), ec);
    }
  }

  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  std::vector<JobResult> results(jobs.size());
  StatusTally tally;
  uint64_t kept = 0;     // of tally.ok: outputs that --no-clobber left alone
  uint64_t damaged = 0;  // of tally.incomplete: files written though they break PNG's rules
  // True with -o even for a single input: the "IN -> OUT" line is printed only then, and the
  // summary also needs more than one job.
  const bool batch = !outputDir.empty();
  RunBatch(
      jobs.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        results[i] = Convert(*library, jobs[i], format, dropAlpha, keepColour, noClobber, drive, progress);
      },
      [&](size_t i) {
        // Runs once a job is done. It changes the shared tallies without a lock, so it relies on
        // RunBatch not to overlap these calls.
        JobResult& r = results[i];
        if (!quiet) {
          for (const std::string& line : r.notes) PrintLine(stderr, line);
        }
        // Printed even with --quiet, which holds back notes only.
        for (const std::string& line : r.errors) PrintLine(stderr, line);
        // JSON takes the place of the "IN -> OUT" line and is not silenced by --quiet.
        if (json) {
          PrintLine(stdout, JsonLine(JsonOf(jobs[i], r)));
        } else if (batch && !quiet && !r.done.empty()) {
          PrintLine(stdout, r.done);
        }
        tally.Count(r.outcome);
        // Kept results are always kOk and damaged ones always kIncomplete, so the subtractions in
        // the summary cannot fall below zero.
        kept += r.kept ? 1 : 0;
        damaged += r.damage.empty() ? 0 : 1;
        r = JobResult();  // the lines are printed; free them
      });
  // With 7 ok of which 2 kept, and 3 incomplete of which 1 damaged, it reads 5 converted, 2 kept,
  // 2 incomplete, 1 damaged. The numbers then add up to the files.
  if (batch && jobs.size() > 1 && !quiet) {
    PrintLine(stderr, "vspng: " + Plural(jobs.size(), "file", "files") + ": " +
                          std::to_string(tally.ok - kept) + " converted, " + std::to_string(kept) +
                          " kept, " + std::to_string(tally.incomplete - damaged) + " incomplete, " +
                          std::to_string(damaged) + " damaged, " + std::to_string(tally.failed) + " failed");
  }
  return FinishStdout(tally.exitStatus());
}

}  // namespace vspng::tool
