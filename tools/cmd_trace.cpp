// vspng trace: every call between the host and the filter, in order.
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

const char kHelp[] =
    "Usage: vspng trace [OPTIONS] IN\n"
    "\n"
    "Reads IN as the other commands do and prints every call between the host and\n"
    "the filter in the order they happen: the filter entries the host calls\n"
    "(host -> filter, with their routine table slot) and the host routines the\n"
    "filter calls (filter -> host, with their routine number), each with its\n"
    "arguments, its result and a short description of what it points to (the\n"
    "bitmap header, the first bytes of a line). The two user words that follow the\n"
    "arguments of every host routine are not repeated. Addresses and other large\n"
    "numbers are shown in hexadecimal. A call is listed when it returns, so the host\n"
    "routines that a filter entry calls come before the entry itself (the lines of a\n"
    "VwStreamRead come before its own line).\n"
    "\n"
    "Options:\n"
    "      --json            one JSON object per call, one per line\n"
    "  -h, --help            this text\n"
    "\n";

// Entries that return nothing: their result is not shown.
bool ReturnsNothing(const std::string& name) {
  // Both output forms consult this list, so an entry added here loses its result in the text and
  // in the JSON alike. The loop compares contents, since `name` is a std::string.
  static const char* const kVoid[] = {"VwGetRtns", "VwFreeProc", "VwLocalUp", "VwLocalDown",  "VwSetSoRtn",
                                      "VwSetUser", "VwGetData",  "VwSetData", "VwStreamClose"};
  for (const char* v : kVoid) {
    if (name == v) return true;
  }
  return false;
}

// Numbers strictly between -2^24 and 2^24 are printed in decimal: 16777215 stays as it is,
// 16777216 becomes 0x1000000. A large negative number appears as its 64-bit pattern, so -16777216
// is 0xffffffffff000000.
std::string Number(int64_t v) {
  if (v >= (int64_t{1} << 24) || v <= -(int64_t{1} << 24)) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
  }
  return std::to_string(v);
}

// Formats one call as a line of text. Call 7, a host routine numbered 3 with the arguments 1 and
// 16777216 and the result 0, ends in "#3    NAME(1, 0x1000000) = 0".
std::string Text(uint64_t seq, const host::TraceEvent& e) {
  // Large enough for either format below, even with a 20-digit sequence number and an 11-character
  // call number.
  char head[64];
  if (e.hostRoutine) {
    // "#%-4d " and "[%2d]  " both take six columns for numbers of ordinary length, which keeps the
    // names of both directions aligned.
    std::snprintf(head, sizeof head, "%6llu  filter -> host  #%-4d ", static_cast<unsigned long long>(seq),
                  e.number);
  } else {
    std::snprintf(head, sizeof head, "%6llu  host -> filter  [%2d]  ", static_cast<unsigned long long>(seq),
                  e.number);
  }
  std::string line = head + e.name + "(";
  for (size_t i = 0; i < e.args.size(); ++i) line += (i ? ", " : "") + Number(e.args[i]);
  line += ")";
  if (!ReturnsNothing(e.name)) line += " = " + Number(e.result);
  if (!e.detail.empty()) line += "   " + e.detail;
  return line;
}

// The same facts as Text, but numbers stay JSON integers and are not turned into hexadecimal
// strings. A result or detail that does not apply is left out rather than set to null.
Json JsonOf(uint64_t seq, const host::TraceEvent& e) {
  Json o;
  o["seq"] = seq;
  o["direction"] = e.hostRoutine ? "filter->host" : "host->filter";
  o["number"] = e.number;
  o["name"] = e.name;
  o["args"] = e.args;
  if (!ReturnsNothing(e.name)) o["result"] = e.result;
  if (!e.detail.empty()) o["detail"] = e.detail;
  return o;
}

}  // namespace

// Traces one file by hooking a callback into the decode settings. Calls are printed as they are
// reported, so the lines up to a failure are kept.
int RunTrace(int argc, char** argv) {
  const char* command = "trace";
  DriveOptions drive;
  std::vector<std::string> operands;
  bool json = false;
  const std::vector<Option> own = {Flag("json", 0, &json)};
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.size() != 1)
    return UsageError(command, operands.empty() ? "needs a file" : "traces one file at a time");
  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  const std::string& path = operands[0];
  // The heading and the closing totals are printed in text mode only; with --json standard output
  // holds nothing but one object per line.
  if (!json) {
    std::printf("trace of %s through %s, %s\n", path.c_str(), library->path().c_str(),
                drive.linesPerCall == 0
                    ? "all lines in one read call"
                    : (Plural(drive.linesPerCall, "line", "lines") + " per read call").c_str());
  }
  uint64_t seq = 0, hostCalls = 0, entries = 0;
  DecodeSettings settings = SettingsFor(drive, nullptr);
  // The callback captures the counters and `json` by reference and runs inside DecodeFile below,
  // so they have to be declared before it and outlive it.
  settings.trace = [&](const host::TraceEvent& e) {
    ++seq;
    (e.hostRoutine ? hostCalls : entries) += 1;
    const std::string line = json ? JsonLine(JsonOf(seq, e)) : Text(seq, e);
    // fputs is used because the line may contain percent signs, which printf would take as
    // conversions.
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  };
  // No sink is passed, so the decoded lines are not kept; only the calls and the totals in `r`
  // matter here.
  const Received r = DecodeFile(*library, path, settings);
  // Sends the listed calls out before a failure message can appear on stderr.
  std::fflush(stdout);
  if (!json) {
    std::printf("%s: %s; %s\n", Plural(seq, "call", "calls").c_str(),
                (Plural(entries, "filter entry", "filter entries") + ", " +
                 Plural(hostCalls, "host routine call", "host routine calls"))
                    .c_str(),
                r.headerDelivered ? (std::to_string(r.linesReceived) + " of " +
                                     std::to_string(r.linesExpected) + " lines received")
                                        .c_str()
                                  : "no bitmap header");
  }
  if (r.outcome != Outcome::kOk) std::fprintf(stderr, "vspng: %s: %s\n", path.c_str(), r.message.c_str());
  // A tally of one file, which reuses the mapping from outcome to exit status: an incomplete image
  // gives 3, a failed one 2. FinishStdout changes that to kExitFailed when the trace itself could
  // not be written.
  StatusTally tally;
  tally.Count(r.outcome);
  return FinishStdout(tally.exitStatus());
}

}  // namespace vspng::tool
