// vspng report: one HTML page that shows, for every PNG of a directory, the
// original as a browser shows it beside what the host received, with the
// verdict of the byte comparison against libpng's decode.
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

const char kHelp[] =
    "Usage: vspng report [OPTIONS] DIR... -o REPORT.html\n"
    "\n"
    "Writes one self-contained HTML page (the images embedded as data: URIs) with a\n"
    "row for every PNG under the directories: the original file as the browser\n"
    "shows it, beside the image as the host received it from the filter\n"
    "(re-encoded as PNG, as 'vspng convert' writes it), and the verdict of the byte\n"
    "comparison against libpng's decode of the same file: alpha taken out, 16-bit\n"
    "samples to their high byte, 2-bit samples widened to 4 bits (grey v to 5v),\n"
    "no gamma, CRCs and the signature not checked, the padding bits at the end of a\n"
    "line not compared. Files that the filter or libpng reject are listed with\n"
    "their messages. A script in the page marks every image that the browser could\n"
    "not show.\n"
    "\n"
    "The exit status is 0 when the page was written, whatever the verdicts\n"
    "('vspng check --reference' gives a status for them), and 2 when it could not be.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     the page to write (required; '-' for standard output)\n"
    "  -n, --no-clobber      keep FILE when it exists\n"
    "  -j, --jobs N          read N files at a time (default 1)\n"
    "      --progress        always draw the progress bar on stderr\n"
    "      --no-progress     never draw it\n"
    "  -h, --help            this text\n"
    "\n";

struct Row {
  std::string name;
  std::string summary;  // layout and size, or empty
  std::string filterMessage;
  Comparison comparison;
  std::vector<std::string> notes;
  std::vector<uint8_t> original;
  std::vector<uint8_t> ours;  // empty when the filter delivered nothing to show
  std::string oursError;
  uint32_t width = 0, height = 0;  // for the display size; 0 when unknown
};

Row MakeRow(const host::FilterLibrary& library, const InputFile& input, const DriveOptions& drive,
            LineProgress* progress) {
  Row row;
  row.name = input.relative;
  Source source;
  std::string problem = input.problem;
  if (problem.empty() && !Source::Open(input.path, &source, &problem) && problem.empty())
    problem = "cannot open";
  if (!problem.empty()) {
    row.filterMessage = problem;
    row.comparison.verdict = Verdict::kBothReject;
    row.comparison.words = problem;
    return row;
  }
  source.ReadAll(&row.original);  // empty when it cannot be read
  // Each line is compared with libpng's row and re-encoded as PNG as it arrives.
  ReferenceCheck check(source);
  PictureSink picture([&](std::string*) { return MakePngMemoryWriter(&row.ours); });
  SinkPair both(check, picture);
  const Received r = DecodeFile(library, source, SettingsFor(drive, progress), &both);
  row.comparison = check.Finish(r);
  if (r.outcome != Outcome::kOk) row.filterMessage = r.message;
  if (r.headerDelivered) {
    row.summary = ShortSummary(r);
    row.width = r.header.width;
    row.height = r.header.height;
  } else if (check.height() != 0) {
    row.width = check.width();
    row.height = check.height();
  }
  if (r.outcome != Outcome::kFailed) {
    row.notes = picture.Notes();
    if (!picture.Finish()) {
      row.oursError = picture.error();
      row.ours.clear();
    }
  }
  return row;
}

// Display size: small images are enlarged by a whole factor, large ones shrunk to fit.
std::string SizeAttributes(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return std::string();
  const uint32_t longest = w > h ? w : h;
  constexpr uint32_t kBox = 192;
  uint64_t dw, dh;
  if (longest <= kBox) {
    uint32_t scale = kBox / longest;
    if (scale > 8) scale = 8;
    dw = uint64_t{w} * scale;
    dh = uint64_t{h} * scale;
  } else {
    dw = uint64_t{w} * kBox / longest;
    dh = uint64_t{h} * kBox / longest;
  }
  if (dw == 0) dw = 1;
  if (dh == 0) dh = 1;
  return " width=\"" + std::to_string(dw) + "\" height=\"" + std::to_string(dh) + "\"";
}

const char* VerdictClass(Verdict v) {
  switch (v) {
    case Verdict::kMatch: return "match";
    case Verdict::kDiffers: return "differs";
    case Verdict::kIncompleteMatch: return "incomplete";
    case Verdict::kBothReject: return "corrupt";
    case Verdict::kOnlyFilterRejects: return "differs";
    case Verdict::kOnlyReferenceRejects: return "lenient";
  }
  return "differs";
}

const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse}"
    "th,td{border-bottom:1px solid #ccc;padding:6px 10px;text-align:left;vertical-align:top}"
    "td.img{min-width:200px}"
    ".board{display:inline-block;background-color:#fff;"
    "background-image:linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%),"
    "linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%);"
    "background-size:16px 16px;background-position:0 0,8px 8px;line-height:0}"
    "img{image-rendering:pixelated;image-rendering:crisp-edges}"
    "img[data-loaded=no]{outline:3px dashed #c00;min-width:48px;min-height:48px}"
    ".verdict{font-weight:bold}"
    "tr.match .verdict{color:#176f2c}tr.differs .verdict{color:#b00}"
    "tr.incomplete .verdict{color:#a65e00}tr.corrupt .verdict{color:#555}tr.lenient .verdict{color:#6a3d9a}"
    ".name{font-family:monospace;font-size:110%}.small{color:#555;font-size:90%}"
    ".none{color:#777;font-style:italic}"
    "#image-check{margin:1em 0;padding:.5em;background:#f4f4f4}";

// Marks every image with data-loaded yes or no once the page has loaded, and
// sums them up in #image-check (data-state "done", counts per role).
const char kScript[] =
    "<script>\n"
    "window.addEventListener('load', function () {\n"
    "  var images = document.querySelectorAll('img[data-role]');\n"
    "  var count = {ours: 0, original: 0}, failed = {ours: 0, original: 0}, names = [];\n"
    "  for (var i = 0; i < images.length; i++) {\n"
    "    var img = images[i], role = img.getAttribute('data-role');\n"
    "    var ok = img.complete && img.naturalWidth > 0;\n"
    "    img.setAttribute('data-loaded', ok ? 'yes' : 'no');\n"
    "    count[role] += 1;\n"
    "    if (!ok) { failed[role] += 1; names.push(role + ':' + img.getAttribute('data-file')); }\n"
    "  }\n"
    "  var check = document.getElementById('image-check');\n"
    "  check.setAttribute('data-state', 'done');\n"
    "  check.setAttribute('data-ours', count.ours);\n"
    "  check.setAttribute('data-ours-failed', failed.ours);\n"
    "  check.setAttribute('data-originals', count.original);\n"
    "  check.setAttribute('data-originals-failed', failed.original);\n"
    "  check.setAttribute('data-failed-names', names.join(' '));\n"
    "  check.textContent = 'The browser showed ' + (count.ours - failed.ours) + ' of ' + count.ours +\n"
    "      ' images as the host received them and ' + (count.original - failed.original) + ' of ' +\n"
    "      count.original + ' original files' + (names.length ? '; not shown (dashed red): ' +\n"
    "      names.join(', ') : '') + '.';\n"
    "});\n"
    "</script>\n";

std::string Page(const std::vector<Row>& rows, const std::vector<std::string>& dirs) {
  std::map<Verdict, uint64_t> counts;
  for (const Row& r : rows) counts[r.comparison.verdict] += 1;
  std::string dirList;
  for (size_t i = 0; i < dirs.size(); ++i) dirList += (i ? ", " : "") + HtmlEscape(dirs[i]);

  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>vspng conformance report</title>\n<style>";
  html += kStyle;
  html += "</style>\n</head>\n<body>\n";
  html += "<h1>Conformance report</h1>\n";
  html += "<p>" + Plural(rows.size(), "file", "files") + " from " + dirList +
          ", each read through the filter as a host receives it and compared byte for byte with "
          "libpng's decode (alpha taken out, 16-bit samples to their high byte, 2-bit samples widened "
          "to 4 bits, no gamma, CRCs and the signature not checked). The browser applies a file's gamma and "
          "colour chunks and its own checks; the host receives the samples as stored, shown here as "
          "<code>vspng convert</code> writes them, so files with a gAMA chunk look lighter or darker on the "
          "left, and damaged files the browser refuses are marked with a dashed red frame.</p>\n";
  html += "<p id=\"summary\">";
  const Verdict order[] = {Verdict::kMatch,      Verdict::kDiffers,           Verdict::kIncompleteMatch,
                           Verdict::kBothReject, Verdict::kOnlyFilterRejects, Verdict::kOnlyReferenceRejects};
  bool first = true;
  for (Verdict v : order) {
    if (counts[v] == 0) continue;
    html += std::string(first ? "" : ", ") + "<span data-verdict=\"" + VerdictName(v) + "\">" +
            std::to_string(counts[v]) + " " + VerdictName(v) + "</span>";
    first = false;
  }
  html +=
      "</p>\n<div id=\"image-check\" data-state=\"pending\">The images have not been checked yet.</div>\n";
  html +=
      "<table>\n<tr><th>file</th><th>as a browser shows the file</th><th>as the host received it</th>"
      "<th>verdict</th></tr>\n";
  for (const Row& r : rows) {
    const std::string name = HtmlEscape(r.name);
    const std::string size = SizeAttributes(r.width, r.height);
    html += "<tr class=\"" + std::string(VerdictClass(r.comparison.verdict)) + "\" data-file=\"" + name +
            "\" data-verdict=\"" + VerdictName(r.comparison.verdict) + "\">\n";
    html += "<td><div class=\"name\">" + name + "</div>";
    if (!r.summary.empty()) html += "<div class=\"small\">" + HtmlEscape(r.summary) + "</div>";
    html += "</td>\n";
    html += "<td class=\"img\">";
    if (!r.original.empty()) {
      html += "<span class=\"board\"><img data-role=\"original\" data-file=\"" + name + "\" alt=\"" + name +
              " as the browser shows it\"" + size + " src=\"data:image/png;base64," + Base64(r.original) +
              "\"></span>";
    } else {
      html += "<span class=\"none\">the file could not be read</span>";
    }
    html += "</td>\n<td class=\"img\">";
    if (!r.ours.empty()) {
      html += "<span class=\"board\"><img data-role=\"ours\" data-file=\"" + name + "\" alt=\"" + name +
              " as the host received it\"" + size + " src=\"data:image/png;base64," + Base64(r.ours) +
              "\"></span>";
    } else {
      html += "<span class=\"none\">" + HtmlEscape(r.oursError.empty() ? "nothing delivered" : r.oursError) +
              "</span>";
    }
    html += "</td>\n<td><div class=\"verdict\">" + std::string(VerdictName(r.comparison.verdict)) + "</div>";
    html += "<div>" + HtmlEscape(r.comparison.words) + "</div>";
    if (!r.filterMessage.empty() && r.comparison.words.find(r.filterMessage) == std::string::npos) {
      html += "<div class=\"small\">filter: " + HtmlEscape(r.filterMessage) + "</div>";
    }
    for (const std::string& note : r.notes)
      html += "<div class=\"small\">note: " + HtmlEscape(note) + "</div>";
    html += "</td>\n</tr>\n";
  }
  html += "</table>\n";
  html += kScript;
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace

int RunReport(int argc, char** argv) {
  const char* command = "report";
  DriveOptions drive;
  std::vector<std::string> operands;
  std::string output;
  bool noClobber = false;
  const OwnOptions own = [&](ArgReader& args, std::string* problem) {
    if (args.Flag("-n", "--no-clobber", &noClobber)) return true;
    if (!args.Is("-o", "--output")) return false;
    if (!args.Value(&output) || output.empty()) *problem = "-o needs a file name";
    return true;
  };
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs a directory of PNG files");
  if (output.empty()) return UsageError(command, "needs -o REPORT.html");
  const std::vector<InputFile> inputs = CollectInputs(operands);
  if (inputs.empty()) {
    std::fprintf(stderr, "vspng: no PNG files found under %s\n", operands[0].c_str());
    return kExitFailed;
  }
  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  std::vector<Row> rows(inputs.size());
  RunBatch(
      inputs.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) { rows[i] = MakeRow(*library, inputs[i], drive, progress); },
      [&](size_t) {});
  const std::string html = Page(rows, operands);
  std::string error;
  const OutputFile::Result written = WriteOutput(
      output, noClobber,
      [&](FILE* out, std::string* why) {
        if (std::fwrite(html.data(), 1, html.size(), out) != html.size()) {
          *why = std::string("write failed: ") + std::strerror(errno);
          return false;
        }
        return true;
      },
      &error);
  if (written == OutputFile::kKept) {
    std::fprintf(stderr, "vspng: %s exists; kept (--no-clobber)\n", output.c_str());
    return kExitOk;
  }
  if (written == OutputFile::kFailed) {
    std::fprintf(stderr, "vspng: %s: %s\n", output == "-" ? "standard output" : output.c_str(),
                 error.c_str());
    return kExitFailed;
  }
  std::map<Verdict, uint64_t> counts;
  for (const Row& r : rows) counts[r.comparison.verdict] += 1;
  std::string summary = "vspng: " + output + ": " + Plural(rows.size(), "file", "files");
  for (const auto& [v, n] : counts) summary += ", " + std::to_string(n) + " " + VerdictName(v);
  PrintLine(stderr, summary);
  return kExitOk;
}

}  // namespace vspng::tool
