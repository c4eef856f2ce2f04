// vspng report: one HTML page that shows, for every PNG of a directory, the
// original as a browser shows it beside what the host received, with the
// verdict of the byte comparison against libpng's decode.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

// The result for one input, filled by MakeRow on a worker thread and read by Page after the batch.
// Its text is stored unescaped and Page escapes it while writing the HTML; originalLink is the
// exception, because LinkTo has already percent-encoded it. At most one of `original` and
// originalLink is filled, and Page picks the form of the cell by which one it is.
struct Row {
  std::string name;
  std::string summary;  // layout and size, or empty
  // The reason the input could not be used, or the decode's message when its outcome is not kOk;
  // empty after a complete decode.
  std::string filterMessage;
  Comparison comparison;
  std::vector<std::string> notes;
  std::vector<std::string> notCarried;  // where the host's samples differ from the file's
  std::vector<std::string> findings;    // where the file breaks PNG's rules
  std::vector<uint8_t> original;        // embedded when small; empty when large or unreadable
  std::string originalLink;             // the file, linked (large images)
  bool readable = false;
  std::vector<uint8_t> ours;  // empty when the filter delivered nothing to show
  bool preview = false;       // `ours` is shrunk
  // Set when the picture could not be finished; Page then prints it where the image would have
  // been.
  std::string oursError;
  uint32_t width = 0, height = 0;  // for the display size; 0 when unknown
};

// Images larger than this each way are shown as previews of at most this
// size, the original linked rather than embedded.
constexpr uint32_t kPreviewSide = 192;

// The URL of `path` as the page at `page` links it: relative to the page's
// directory, or an absolute file URL when the page goes to standard output.
std::string LinkTo(const std::string& path, const std::string& page) {
  // The error_code overloads report a failure here instead of throwing, which matters because this
  // runs on the batch's worker threads.
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  std::string url;
  if (page != "-") {
    const std::filesystem::path dir = std::filesystem::absolute(page, ec).parent_path();
    // Worked out from the text of the two paths alone, so the page need not exist yet and symbolic
    // links are not resolved. With the file /d/png/a b.png and the page /d/out/r.html this gives
    // ../png/a b.png, which the loop below turns into ../png/a%20b.png.
    url = file.lexically_relative(dir).string();
  }
  // Still empty when the page goes to standard output, and also when lexically_relative finds no
  // relative form, so both cases fall back to the absolute URL.
  if (url.empty()) url = "file://" + file.string();
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which a
  // plain char can give for the bytes of a UTF-8 name. Quotes, ampersands and angle brackets all
  // end up percent-encoded, so Page can put the result into an attribute without HtmlEscape.
  for (unsigned char c : url) {
    if (std::isalnum(c) || std::strchr("/._-~:", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Produces the row of one input in a single pass of the filter: the stored file is scanned, then
// each delivered line goes both to the comparison with libpng and to the PNG shown on the page.
// `page` is needed only to make the link to a large original. RunBatch may run several of these
// calls at once, all sharing `library`, so everything else written here is local or belongs to
// this call's `progress`.
Row MakeRow(const host::FilterLibrary& library, const InputFile& input, const std::string& page,
            const DriveOptions& drive, LineProgress* progress) {
  Row row;
  row.name = input.relative;
  Source source;
  std::string problem = input.problem;
  // Open is tried only when CollectInputs reported no problem. The last test runs after a failed
  // Open and supplies a reason if Open left none, since an empty `problem` would let the code
  // below go on with an unopened source.
  if (problem.empty() && !Source::Open(input.path, &source, &problem) && problem.empty())
    problem = "cannot open";
  if (!problem.empty()) {
    row.filterMessage = problem;
    // An unusable input still gets a verdict, so it is counted, sorted and listed like the others.
    // The same text goes into both message fields, and Page notices the repetition and prints it
    // once.
    row.comparison.verdict = Verdict::kBothReject;
    row.comparison.words = problem;
    return row;
  }
  // The deepest scan is needed because the findings include errors inside the compressed image
  // data, which the shallower depths leave to the decode.
  const FileScan scan = ScanFile(source, ScanDepth::kWholeFile);
  row.readable = scan.readable;
  row.notCarried = SampleDifferences(scan);
  row.findings = Findings(scan);
  // One side past the limit is enough: 193 x 10 is large, 192 x 192 is not. Without an IHDR the
  // size is unknown and the file is treated as small.
  const bool large = scan.hasIhdr && (scan.width > kPreviewSide || scan.height > kPreviewSide);
  // Standard input has no path that a link could name, so it is embedded however large its image
  // is.
  if (large && input.path != "-") {
    row.originalLink = LinkTo(input.path, page);
  } else {
    source.ReadAll(&row.original);  // empty when it cannot be read
  }
  // Each line is compared with libpng's row and re-encoded as PNG (a
  // preview, when large) as it arrives.
  ReferenceCheck check(source);
  // PictureSink calls this opener from Begin, once the image can be read, so `preview` stays false
  // when no picture was started. The lambda writes into `row`, which therefore has to outlive the
  // sink.
  PictureSink picture([&](std::string*) {
    row.preview = large;
    return large ? MakePngPreviewWriter(&row.ours, kPreviewSide) : MakePngMemoryWriter(&row.ours);
  });
  // The order matters: SinkPair asks `check` first and passes a line to `picture` only if the
  // check accepted it. If either one refuses, the decode is stopped.
  SinkPair both(check, picture);
  const Received r = DecodeFile(library, source, SettingsFor(drive, progress), &both);
  // Must come after the decode, because Finish reads the rest of the reference, and before the
  // size is asked for below, because check.width() and check.height() are valid only after it.
  row.comparison = check.Finish(r);
  if (r.outcome != Outcome::kOk) row.filterMessage = r.message;
  // The size from the filter's header is preferred. When the filter delivered none, libpng's size
  // is used, so that an original which only the filter rejects is still shown at a sensible scale.
  if (r.headerDelivered) {
    row.summary = ShortSummary(r);
    row.width = r.header.width;
    row.height = r.header.height;
  } else if (check.height() != 0) {
    row.width = check.width();
    row.height = check.height();
  }
  // An incomplete decode is finished too: Finish writes the lines that never arrived as missing
  // ones, so the page shows a picture of full height.
  if (r.outcome != Outcome::kFailed) {
    row.notes = picture.Notes();
    if (!picture.Finish()) {
      row.oursError = picture.error();
      // A PNG that was not finished would only appear as a broken image, so its bytes are dropped
      // and Page shows oursError instead.
      row.ours.clear();
    }
  }
  return row;
}

// Display size: small images are enlarged by a whole factor, large ones shrunk to fit.
std::string SizeAttributes(uint32_t w, uint32_t h) {
  // With no attributes the browser uses the image's own size. The test also keeps a zero out of
  // the division by `longest` below.
  if (w == 0 || h == 0) return std::string();
  const uint32_t longest = w > h ? w : h;
  constexpr uint32_t kBox = 192;
  uint64_t dw, dh;
  if (longest <= kBox) {
    // Whole-number division keeps every pixel the same size on screen. A 32 x 32 image gets 192 /
    // 32 = 6 and is shown at 192 x 192; a 10 x 4 image would get 19, is held to 8 and is shown at
    // 80 x 32.
    uint32_t scale = kBox / longest;
    if (scale > 8) scale = 8;
    dw = uint64_t{w} * scale;
    dh = uint64_t{h} * scale;
  } else {
    // The multiplication is done in 64 bits because a large side times 192 can exceed 32 bits. A
    // 300 x 200 image becomes 192 x 128.
    dw = uint64_t{w} * kBox / longest;
    dh = uint64_t{h} * kBox / longest;
  }
  // The division can round the short side down to nothing: 1000 x 1 gives 192 x 0, which would
  // hide the image, so each side is at least 1.
  if (dw == 0) dw = 1;
  if (dh == 0) dh = 1;
  return " width=\"" + std::to_string(dw) + "\" height=\"" + std::to_string(dh) + "\"";
}

// Gives the CSS class of a table row, which has to be one of the tr.* names in kStyle. It is
// coarser than VerdictName: a file that only the filter rejects is coloured like one that differs.
// The script filters by data-verdict, not by this class.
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

// The order of the page: problems first.
int Severity(const Row& r) {
  // A smaller number comes earlier on the page. Page also uses the value for data-problem, where
  // anything below 6 is a problem, so renumbering the cases means changing that limit as well.
  switch (r.comparison.verdict) {
    case Verdict::kDiffers: return 0;
    case Verdict::kOnlyFilterRejects: return 1;
    case Verdict::kIncompleteMatch: return 2;
    case Verdict::kBothReject: return 3;
    case Verdict::kOnlyReferenceRejects: return 4;
    case Verdict::kMatch: break;
  }
  // Matching files are split further: 5 when the file itself breaks PNG's rules, 6 when the host's
  // samples differ from the file's by design, 7 when there is nothing to report. A damaged file
  // thus counts as a problem even though filter and libpng agree on it.
  return !r.findings.empty() ? 5 : !r.notCarried.empty() ? 6 : 7;
}

// An id for the row of a file: its name, with what an id cannot hold replaced.
std::string AnchorId(const std::string& name) {
  std::string id = "file-";
  // Works byte by byte, so sub/a b.png becomes file-sub_a_b.png. Page uses the result both as the
  // row's id and in the link that points to it, so the two agree.
  for (unsigned char c : name)
    id += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  return id;
}

// The selectors depend on names set elsewhere: the row classes from VerdictClass, the data-loaded
// attribute and the `broken` class from kScript. The two gradients of .board, shifted by 8 pixels,
// draw a checkerboard that shows through transparent pixels. image-rendering is given twice so
// that a browser which knows only one of the values still enlarges without smoothing.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse}"
    "th,td{border-bottom:1px solid #ccc;padding:6px 10px;text-align:left;vertical-align:top}"
    "td.img{min-width:200px;max-width:420px}"
    ".board{display:inline-block;background-color:#fff;"
    "background-image:linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%),"
    "linear-gradient(45deg,#ccc 25%,transparent 25%,transparent 75%,#ccc 75%);"
    "background-size:16px 16px;background-position:0 0,8px 8px;line-height:0}"
    "img{image-rendering:pixelated;image-rendering:crisp-edges}"
    "img[data-loaded=no]{display:none}"
    ".broken{outline:3px dashed "
    "#c00;padding:6px;max-width:400px;overflow-wrap:anywhere;word-break:break-word}"
    ".verdict{font-weight:bold}"
    "tr.match .verdict{color:#176f2c}tr.differs .verdict{color:#b00}"
    "tr.incomplete .verdict{color:#a65e00}tr.corrupt .verdict{color:#555}tr.lenient .verdict{color:#6a3d9a}"
    ".name{font-family:monospace;font-size:110%;overflow-wrap:anywhere;max-width:320px}"
    ".small{color:#555;font-size:90%;overflow-wrap:anywhere}"
    ".mark{display:inline-block;margin:2px 4px 2px 0;padding:0 6px;border-radius:3px;font-size:85%}"
    ".mark.damaged{background:#fde2e2}.mark.not-exact{background:#fff0c2}"
    ".none{color:#777;font-style:italic}"
    "#filter{margin:1em 0}#filter label{margin-right:1em}"
    "#image-check{margin:1em 0;padding:.5em;background:#f4f4f4}";

// Marks every image with data-loaded yes or no once the page has loaded
// (one that the browser could not show is replaced by a dashed box with its
// name in full), sums them up in #image-check (data-state "done", counts per
// role), and shows the rows of the verdict chosen in #filter.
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
    "    if (!ok) {\n"
    "      failed[role] += 1; names.push(role + ':' + img.getAttribute('data-file'));\n"
    "      var box = document.createElement('div');\n"
    "      box.className = 'broken';\n"
    "      box.textContent = img.getAttribute('alt') + ': not shown by the browser';\n"
    "      img.parentNode.parentNode.insertBefore(box, img.parentNode.nextSibling);\n"
    "    }\n"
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
    "function showVerdict(which) {\n"
    "  var rows = document.querySelectorAll('tr[data-verdict]');\n"
    "  for (var i = 0; i < rows.length; i++) {\n"
    "    var v = rows[i].getAttribute('data-verdict'), p = rows[i].getAttribute('data-problem');\n"
    "    rows[i].style.display = which === 'all' || v === which || (which === 'problems' && p === 'yes') ? "
    "'' : 'none';\n"
    "  }\n"
    "}\n"
    "document.addEventListener('change', function (e) {\n"
    "  if (e.target.name === 'show') showVerdict(e.target.value);\n"
    "});\n"
    "</script>\n";

// Builds the whole page as one string from the finished rows. Text from files and from the command
// line goes through HtmlEscape here, and a new field that shows such text needs the same.
std::string Page(const std::vector<Row>& unordered, const std::vector<std::string>& dirs) {
  // Pointers are sorted rather than rows, since a row can hold the bytes of two images. They stay
  // valid because `unordered` is not changed while the page is built.
  std::vector<const Row*> rows;
  for (const Row& r : unordered) rows.push_back(&r);
  // The sort is stable, so files of equal severity keep the order in which CollectInputs listed
  // them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row* a, const Row* b) { return Severity(*a) < Severity(*b); });
  std::map<Verdict, uint64_t> counts;
  for (const Row* r : rows) counts[r->comparison.verdict] += 1;
  std::string dirList;
  for (size_t i = 0; i < dirs.size(); ++i) dirList += (i ? ", " : "") + HtmlEscape(dirs[i]);

  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>vspng conformance report</title>\n<style>";
  html += kStyle;
  html += "</style>\n</head>\n<body>\n";
  html += "<h1>Conformance report</h1>\n";
  html +=
      "<p>" + Plural(rows.size(), "file", "files") + " from " + dirList +
      ", each read through the filter as a host receives it and compared byte for byte with "
      "libpng's decode (alpha taken out, 16-bit samples to their high byte, 2-bit samples widened "
      "to 4 bits, no gamma, CRCs and the signature not checked). The browser applies a file's gamma and "
      "colour chunks and its own checks; the host receives the samples as stored, shown here as "
      "<code>vspng convert</code> writes them, so files with a gAMA chunk look lighter or darker on the "
      "left, and damaged files the browser refuses are marked with a dashed red frame. Problems come first. "
      "Images larger than " +
      std::to_string(kPreviewSide) +
      " pixels are shown as previews; the original is linked, not embedded.</p>\n";
  html += "<p id=\"summary\">";
  // Fixes the order of the verdicts for both the summary line and the filter buttons.
  const Verdict order[] = {Verdict::kMatch,      Verdict::kDiffers,           Verdict::kIncompleteMatch,
                           Verdict::kBothReject, Verdict::kOnlyFilterRejects, Verdict::kOnlyReferenceRejects};
  bool first = true;
  for (Verdict v : order) {
    // Looking up a verdict that did not occur inserts a zero into the map, which this test then
    // skips.
    if (counts[v] == 0) continue;
    // The explicit std::string is required: without it the expression would add two character
    // pointers, which does not compile.
    html += std::string(first ? "" : ", ") + "<span data-verdict=\"" + VerdictName(v) + "\">" +
            std::to_string(counts[v]) + " " + VerdictName(v) + "</span>";
    first = false;
  }
  html +=
      "</p>\n<form id=\"filter\">Show: <label><input type=\"radio\" name=\"show\" value=\"all\" checked> "
      "all</label>"
      "<label><input type=\"radio\" name=\"show\" value=\"problems\"> problems</label>";
  for (Verdict v : order) {
    if (counts[v] == 0) continue;
    // The button's value has to equal the data-verdict of the rows, because showVerdict compares
    // the two strings. "all" and "problems" above are the two values it treats separately.
    html += std::string("<label><input type=\"radio\" name=\"show\" value=\"") + VerdictName(v) + "\"> " +
            VerdictName(v) + "</label>";
  }
  html += "</form>\n";
  // The script finds this element by its id and changes data-state to "done" after checking the
  // images, so "pending" remains visible where scripts do not run.
  html += "<div id=\"image-check\" data-state=\"pending\">The images have not been checked yet.</div>\n";
  html +=
      "<table>\n<tr><th>file</th><th>as a browser shows the file</th><th>as the host received it</th>"
      "<th>verdict</th></tr>\n";
  for (const Row* row : rows) {
    const Row& r = *row;
    const std::string name = HtmlEscape(r.name);
    // Both images of a row get the same attributes, so a shrunk preview is displayed at the same
    // size as its original and the two can be compared side by side.
    const std::string size = SizeAttributes(r.width, r.height);
    const std::string id = AnchorId(r.name);
    // The script reads data-verdict and data-problem to show or hide the row. A limit of 6 leaves
    // out severities 6 and 7, the matches in which no rule of PNG is broken.
    html += "<tr id=\"" + id + "\" class=\"" + std::string(VerdictClass(r.comparison.verdict)) +
            "\" data-file=\"" + name + "\" data-verdict=\"" + VerdictName(r.comparison.verdict) +
            "\" data-problem=\"" + (Severity(r) < 6 ? "yes" : "no") + "\">\n";
    html += "<td><div class=\"name\"><a href=\"#" + id + "\">" + name + "</a></div>";
    if (!r.summary.empty()) html += "<div class=\"small\">" + HtmlEscape(r.summary) + "</div>";
    html += "</td>\n";
    html += "<td class=\"img\">";
    // A large original is linked, a small one embedded, and the last branch is for a row that
    // holds neither.
    if (!r.originalLink.empty()) {
      html += "<a href=\"" + r.originalLink +
              "\"><span class=\"board\"><img data-role=\"original\" data-file=\"" + name + "\" alt=\"" +
              name + " as the browser shows it\"" + size + " loading=\"lazy\" src=\"" + r.originalLink +
              "\"></span></a><div class=\"small\">the original, linked</div>";
    } else if (!r.original.empty()) {
      html += "<span class=\"board\"><img data-role=\"original\" data-file=\"" + name + "\" alt=\"" + name +
              " as the browser shows it\"" + size + " src=\"data:image/png;base64," + Base64(r.original) +
              "\"></span>";
    } else {
      html += "<span class=\"none\">the file could not be read</span>";
    }
    html += "</td>\n<td class=\"img\">";
    // Tested by content rather than by verdict, so a picture is also shown for a file that differs
    // or is incomplete.
    if (!r.ours.empty()) {
      html += "<span class=\"board\"><img data-role=\"ours\" data-file=\"" + name + "\" alt=\"" + name +
              " as the host received it\"" + size + " src=\"data:image/png;base64," + Base64(r.ours) +
              "\"></span>";
      if (r.preview)
        html += "<div class=\"small\">a preview (<code>vspng convert</code> writes it whole)</div>";
    } else {
      html += "<span class=\"none\">" + HtmlEscape(r.oursError.empty() ? "nothing delivered" : r.oursError) +
              "</span>";
    }
    html += "</td>\n<td><div class=\"verdict\">" + std::string(VerdictName(r.comparison.verdict)) + "</div>";
    html += "<div>" + HtmlEscape(r.comparison.words) + "</div>";
    for (const std::string& f : r.findings)
      html += "<div><span class=\"mark damaged\">damaged</span>" + HtmlEscape(f) + "</div>";
    for (const std::string& lost : r.notCarried)
      html += "<div><span class=\"mark not-exact\">not exact</span>" + HtmlEscape(lost) + "</div>";
    // The comparison's words may already quote the filter's message, as they do for an input that
    // could not be opened; it is added only when they do not.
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

// Runs the command in an order that puts the cheap refusals first: command line, inputs, clash of
// output and input, filter library. Only then are the files decoded, and the page is built and
// written once every row is complete, so a failure before that leaves an existing page untouched.
int RunReport(int argc, char** argv) {
  const char* command = "report";
  DriveOptions drive;
  std::vector<std::string> operands;
  std::string output;
  bool noClobber = false;
  const std::vector<Option> own = {Flag("no-clobber", 'n', &noClobber),
                                   Value("output", 'o', &output, "-o needs a file name")};
  int status = kExitOk;
  if (!ReadCommandLine(argc, argv, command, kHelp, own, &drive, &operands, &status)) return status;
  if (operands.empty()) return UsageError(command, "needs a directory of PNG files");
  if (output.empty()) return UsageError(command, "needs -o REPORT.html");
  const std::vector<InputFile> inputs = CollectInputs(operands);
  // Catches directories without any PNG. A named path that does not exist is still an entry, with
  // its problem set, and becomes a row of the page.
  if (inputs.empty()) {
    std::fprintf(stderr, "vspng: no PNG files found under %s\n", operands[0].c_str());
    return kExitFailed;
  }
  std::vector<std::string> paths;
  for (const InputFile& input : inputs) paths.push_back(input.path);
  std::string clash;
  // Refuses an output that is also one of the inputs, which writing the page would otherwise
  // replace. The second argument is empty because the page belongs to no single input.
  if (TargetCheck(paths).Claim(output, std::string(), &clash) != TargetCheck::kFree) {
    std::fprintf(stderr, "vspng: %s\n", clash.c_str());
    return kExitFailed;
  }
  std::unique_ptr<host::FilterLibrary> library = LoadFilter(drive);
  if (!library) return kExitFilter;

  // Sized in advance so that each worker fills only its own element: the vector never moves during
  // the batch and needs no lock. Nothing is emitted per file, because the page's order is known
  // only when all verdicts are.
  std::vector<Row> rows(inputs.size());
  RunBatch(
      inputs.size(), drive.jobs, WantProgressBar(drive),
      [&](size_t i, LineProgress* progress) {
        rows[i] = MakeRow(*library, inputs[i], output, drive, progress);
      },
      [&](size_t) {});
  const std::string html = Page(rows, operands);
  std::string error;
  const OutputFile::Result written = WriteOutput(
      output, noClobber,
      [&](FILE* out, std::string* why) {
        // A short count means the write failed, and errno is turned into words before another call
        // can change it. Returning false makes WriteOutput report kFailed.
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
  // The map holds only verdicts that occurred and iterates in the order of the enum, so no zero
  // counts are printed.
  for (const auto& [v, n] : counts) summary += ", " + std::to_string(n) + " " + VerdictName(v);
  // Goes to stderr because standard output may be carrying the page itself.
  PrintLine(stderr, summary);
  return kExitOk;
}

}  // namespace vspng::tool
