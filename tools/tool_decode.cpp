// Decoding one file through the host layer's read loop, with the lines
// handed to the command's sink as they arrive, and how it went in words.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tool.h"

namespace vspng::tool {

namespace {

// Keeps the progress bar's count and passes everything on.
class ProgressSink : public host::RowSink {
 public:
  // Both pointers are borrowed and either may be null: without progress nothing is counted, and
  // without a next sink both calls answer true.
  ProgressSink(host::RowSink* next, LineProgress* progress) : next_(next), progress_(progress) {}
  bool Begin(const host::DecodeResult& r) override {
    if (progress_ != nullptr) progress_->expected.store(r.linesExpected);
    return next_ == nullptr || next_->Begin(r);
  }
  // The count comes from the running result, not from index, and is stored before the line is
  // passed on, so a next sink that returns false does not hold it back.
  bool Line(const host::DecodeResult& r, uint64_t index, const uint8_t* pixels,
            const uint8_t* alpha) override {
    if (progress_ != nullptr) progress_->received.store(r.linesReceived);
    return next_ == nullptr || next_->Line(r, index, pixels, alpha);
  }

 private:
  host::RowSink* next_;
  LineProgress* progress_;
};

// The first bytes of the file as the filter reads them: the first chunk's
// header and, when it is an IHDR, its fields. Used for the bit depth that a
// colour key needs and for the words of an open that failed.
struct FirstChunk {
  // Stays 0 when the file cannot be opened or its size cannot be found, as well as for an empty
  // file.
  uint64_t fileSize = 0;
  uint8_t signature[8] = {0};
  size_t signatureBytes = 0;
  bool headerRead = false;  // the first chunk header is there
  uint32_t length = 0;
  uint8_t type[4] = {0, 0, 0, 0};
  // The fields below are filled only when this is set; otherwise they are zeros that say nothing
  // about the file.
  bool ihdr = false;  // it is a 13-byte IHDR with all its data
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0, colourType = 0, compression = 0;
};

// Fills the result in stages and returns at the first one the file does not reach, so the flags
// tell how far it got. A file that cannot be opened gives the all-default result, the same as an
// empty one.
FirstChunk PeekFirstChunk(const Source& source) {
  FirstChunk c;
  FILE* f = source.OpenFile();
  if (f == nullptr) return c;
  // 29 bytes are the 8-byte signature, the 4-byte length, the 4-byte type and the 13 data bytes of
  // an IHDR.
  uint8_t b[29];
  const size_t got = std::fread(b, 1, sizeof b, f);
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    c.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  std::fclose(f);
  // Only bytes that were really read are copied, since b is not initialised; the rest of the
  // signature stays zero.
  c.signatureBytes = got < 8 ? got : 8;
  std::memcpy(c.signature, b, c.signatureBytes);
  // 16 bytes are the signature and one chunk header. A 12-byte file stops here with its signature
  // kept and headerRead false.
  if (got < 16) return c;
  c.headerRead = true;
  c.length = Be32(b + 8);
  std::memcpy(c.type, b + 12, 4);
  // length and type are already stored at this point, so a wrong first chunk or a wrong IHDR
  // length can still be named in a message.
  if (got < 29 || std::memcmp(c.type, "IHDR", 4) != 0 || c.length != 13) return c;
  c.ihdr = true;
  c.width = Be32(b + 16);
  c.height = Be32(b + 20);
  c.bitDepth = b[24];
  c.colourType = b[25];
  c.compression = b[26];
  return c;
}

std::string ChunkTypeWords(const uint8_t* t) { return "'" + ChunkName(t) + "'"; }

// Why the open failed, in words: from what the file holds where the status
// leaves a choice, else the host layer's words for the status.
std::string OpenFailureWords(int32_t status, const FirstChunk& c) {
  const std::string code = " (status " + std::to_string(status) + ")";
  char text[160];
  // Without a complete IHDR there are no fields to quote, so this status then falls through to the
  // host layer's words.
  if (status == VW_ERR_TYPE && c.ihdr) {
    // The tool always passes the PNG file type, so the layout is the cause.
    const char* colour = ColourTypeWords(c.colourType);
    if (colour == nullptr) {
      std::snprintf(text, sizeof text, "colour type %u is not one PNG defines", c.colourType);
    } else {
      std::snprintf(text, sizeof text, "bit depth %u is not one PNG allows for colour type %u (%s)",
                    c.bitDepth, c.colourType, colour);
    }
    return text + code;
  }
  // These tests narrow step by step, and each relies on the ones before it having passed;
  // reordering them would make the messages wrong.
  if (status == VW_ERR_HEADER) {
    if (!c.headerRead) {
      return "the file is " + Plural(c.fileSize, "byte", "bytes") +
             " long, too short for a signature and an IHDR chunk" + code;
    }
    if (std::memcmp(c.type, "IHDR", 4) != 0) {
      return "the first chunk is " + ChunkTypeWords(c.type) + ", not a 13-byte IHDR" + code;
    }
    if (c.length != 13)
      return "the IHDR chunk is " + Plural(c.length, "byte", "bytes") + " long, not 13" + code;
    // The type is IHDR and the length 13 by now, so only missing data can leave ihdr unset: a
    // 20-byte file has the chunk header but 4 of the 13 data bytes.
    if (!c.ihdr) {
      return "the file ends inside the IHDR chunk, after " + Plural(c.fileSize, "byte", "bytes") + code;
    }
    // Reached by elimination: the IHDR is complete and well formed, which leaves its dimensions as
    // the cause.
    std::snprintf(text, sizeof text, "the image size %u x %u is out of range", c.width, c.height);
    return text + code;
  }
  if (status == VW_ERR_COMPRESSION && c.ihdr) {
    std::snprintf(text, sizeof text, "the compression method is %u, not 0", c.compression);
    return text + code;
  }
  return host::DescribeOpenStatus(status);
}

// The option that sets a limit of the host layer.
const char* LimitOption(host::LimitKind kind) {
  switch (kind) {
    case host::LimitKind::kWidth: return "--max-width";
    case host::LimitKind::kHeight: return "--max-height";
    case host::LimitKind::kPixels: return "--max-pixels";
    case host::LimitKind::kLineBytes: return "--max-line-bytes";
    // Leaves the switch for the general words below, which also serve a value outside the
    // enumeration.
    case host::LimitKind::kNone: break;
  }
  return "a limit";
}

std::string LinesWords(const Received& r) {
  return std::to_string(r.linesReceived) + " of " + std::to_string(r.linesExpected) + " lines received";
}

}  // namespace

// The null result for other values, such as 1 or 5, is how OpenFailureWords tells an undefined
// colour type from a bad bit depth, so callers must test for it before printing.
const char* ColourTypeWords(uint8_t c) {
  switch (c) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "palette";
    case 4: return "grey with alpha";
    case 6: return "RGB with alpha";
    default: return nullptr;
  }
}

// An explicit count, 0 included, wins. Otherwise, with several jobs, the cores left after one per
// job are shared out evenly: 16 cores and 4 jobs give (16 - 4) / 4 = 3 each, while 8 cores and 6
// jobs give 2 / 6 = 0.
int InflateThreadsFor(const DriveOptions& drive, unsigned cores) {
  if (drive.inflateThreads >= 0) return drive.inflateThreads;
  if (drive.jobs <= 1) return -1;
  const unsigned jobs = static_cast<unsigned>(drive.jobs);
  // Keeps the unsigned subtraction below from wrapping round. It also covers a core count of 0,
  // which hardware_concurrency returns when it cannot tell.
  if (cores <= jobs) return 0;
  const unsigned each = (cores - jobs) / jobs;
  return static_cast<int>(std::min<unsigned>(each, host::kInflateAutoWorkers));
}

DecodeSettings SettingsFor(const DriveOptions& drive, LineProgress* progress) {
  DecodeSettings settings;
  settings.linesPerCall = drive.linesPerCall;
  settings.inflateWorkers = InflateThreadsFor(drive, std::thread::hardware_concurrency());
  // True only for an explicit count above 0; a count worked out by InflateThreadsFor leaves it
  // false.
  settings.inflateOneReader = drive.inflateThreads > 0;
  settings.inflateBudget = drive.inflateBudget;
  settings.limits = drive.limits;
  settings.progress = progress;
  return settings;
}

// Opens the path and hands over to the overload below. A failed open comes back as a result with
// only path and message set, not as an exception.
Received DecodeFile(const host::FilterLibrary& library, const std::string& path,
                    const DecodeSettings& settings, host::RowSink* sink) {
  Source source;
  std::string error;
  if (!Source::Open(path, &source, &error)) {
    Received r;
    r.path = path;
    r.message = error;
    return r;
  }
  return DecodeFile(library, source, settings, sink);
}

Received DecodeFile(const host::FilterLibrary& library, const Source& source, const DecodeSettings& settings,
                    host::RowSink* sink) {
  Received r;
  r.path = source.path();
  std::string error;
  std::unique_ptr<host::FileStream> file = source.Stream(&error);
  if (!file) {
    r.message = error;
    return r;
  }

  // The stream's inflate options are set before Decode is given the stream.
  file->inflateOptions().workers = settings.inflateWorkers;
  file->inflateOptions().workersForOneReader = settings.inflateOneReader;
  file->inflateOptions().budget = settings.inflateBudget;
  // Lives on this stack frame and is passed by pointer in the options, so it has to stay declared
  // outside any scope that ends before Decode returns.
  ProgressSink forward(sink, settings.progress);
  host::DecodeOptions options;
  options.session.linesPerCall = settings.linesPerCall;
  options.session.trace = settings.trace;
  options.session.limits = settings.limits;
  options.keepPixels = false;
  options.sink = &forward;
  // Assigns only the base part of r, leaving the members that Received adds as they were.
  static_cast<host::DecodeResult&>(r) = host::Decode(library, *file, options);
  r.opened = r.openStatus == VW_OK;

  if (!r.opened) {
    // The file is opened a second time just to word the failure, so a successful decode does not
    // pay for it.
    const FirstChunk c = PeekFirstChunk(source);
    // Tests the type alone, not the length. A file with a damaged signature but an IHDR in its
    // place is therefore still described as a PNG that could not be opened, not as another kind of
    // file.
    const bool ihdrFollows = c.headerRead && std::memcmp(c.type, "IHDR", 4) == 0;
    if (r.openStatus == VW_ERR_MEMORY) {
      r.message = "the filter ran out of memory: " + host::DescribeOpenStatus(r.openStatus);
    } else if (c.signatureBytes == 8 && !ihdrFollows && !IsPngSignature(c.signature)) {
      // A file of another kind: what it looks like, not the chunk it does not have.
      r.message = NotPngWords(c.signature, c.signatureBytes);
    } else {
      r.message = "not a PNG this filter can open: " + OpenFailureWords(r.openStatus, c);
    }
    return r;
  }
  // Checked before the section status and the header, so a broken limit is reported with the
  // option that sets it even if those would fail too.
  if (r.limitExceeded) {
    r.message = "over a limit of this host: " + r.limitMessage + " (" + LimitOption(r.limitBroken) + ")";
    return r;
  }
  if (r.sectionStatus != VW_OK) {
    r.message = "the image could not be started: " + host::DescribeSectionStatus(r.sectionStatus);
    return r;
  }
  if (!r.headerDelivered) {
    r.message = "the filter delivered no bitmap header";
    return r;
  }
  // Success needs both: no early end and no reported error. Every return above leaves outcome at
  // its initial value.
  if (!r.endedEarly && r.errorsReported == 0) {
    r.outcome = Outcome::kOk;
    return r;
  }
  // From here the header has arrived but the image is not whole; the branches below only choose
  // the words.
  r.outcome = Outcome::kIncomplete;
  const std::string failedLine = "line " + std::to_string(r.linesReceived + 1) + " could not be read";
  if (!r.inflateOpened) {
    // A file cut short before its image data, or one without any.
    const FileScan head = ScanFile(source, ScanDepth::kChunks);
    // An empty cut list means the scan found no truncation, so the image data is simply absent;
    // otherwise the first cut is quoted.
    r.message = head.cut.empty() ? "the file has no image data (no IDAT chunk): " + LinesWords(r)
                                 : "the file is cut short before its image data (" + head.cut.front() +
                                       "): " + LinesWords(r);
  } else if (r.dataDamaged) {
    // The decompressing stream says why, interlaced or not (for an
    // interlaced image the filter only ends it).
    const std::string why = host::DescribeInflateFailure(r.inflateStats);
    r.message =
        "the image data is damaged: " + (r.linesReceived < r.linesExpected ? failedLine + ": " + why : why) +
        "; " + LinesWords(r);
  } else if (r.errorsReported != 0 && !r.dataShort) {
    r.message =
        "the image data is damaged: " + failedLine + " (the filter reported an error); " + LinesWords(r);
  } else if (r.linesReceived >= r.linesExpected) {
    // The line count is full although the decode ended early, so the count alone would look like
    // success; the words say why it is not.
    r.message =
        "the image data ended early: every line was assembled from the rows it held; " + LinesWords(r);
  } else {
    r.message = "the image data ended early: " + LinesWords(r);
  }
  return r;
}

std::string ImageTypeName(uint32_t imageType) {
  switch (imageType) {
    case VW_IMAGE_GREY: return "grey";
    case VW_IMAGE_BILEVEL: return "bi-level";
    case VW_IMAGE_PALETTE: return "palette";
    case VW_IMAGE_RGB: return "RGB";
    default: return "unknown image type " + std::to_string(imageType);
  }
}

// Only the two alpha flags add words here; a colour key or palette transparency is left to
// TransparencyWords.
std::string LayoutWords(const SoBitmapHeader& h) {
  std::string words = ImageTypeName(h.imageType);
  if (h.transparencyFlags == VW_TRANS_ALPHA_GREY || h.transparencyFlags == VW_TRANS_ALPHA_RGB)
    words += " with alpha";
  words += ", " + Plural(h.bitsPerPixel, "bit", "bits") + " per pixel";
  return words;
}

std::string TransparencyWords(const Received& r) {
  const SoBitmapHeader& h = r.header;
  char text[160];
  switch (h.transparencyFlags) {
    case VW_TRANS_NONE: return "none";
    case VW_TRANS_ALPHA_GREY: return "an alpha byte per pixel, delivered beside each line (code 32, grey)";
    case VW_TRANS_ALPHA_RGB: return "an alpha byte per pixel, delivered beside each line (code 1, RGB)";
    case VW_TRANS_COLOUR_KEY:
      // For RGB the key is packed with red in the lowest byte: 0x0a141e reads as red 30, green 20,
      // blue 10. For other image types the whole value is printed as one grey level.
      if (h.imageType == VW_IMAGE_RGB) {
        std::snprintf(text, sizeof text,
                      "colour key: red %u, green %u, blue %u are transparent (value 0x%06x)",
                      h.transparentValue & 0xFF, (h.transparentValue >> 8) & 0xFF,
                      (h.transparentValue >> 16) & 0xFF, h.transparentValue);
      } else {
        std::snprintf(text, sizeof text, "colour key: grey %u is transparent", h.transparentValue);
      }
      return text;
    case VW_TRANS_PALETTE: {
      if (r.transparencies.empty()) return "per palette entry (no entries delivered)";
      // The check above makes back() valid. When several sets were delivered, the last one is
      // counted.
      const std::vector<bool>& t = r.transparencies.back().transparent;
      uint64_t n = 0;
      for (bool b : t) n += b ? 1 : 0;
      return "per palette entry: " + std::to_string(n) + " of " + Plural(t.size(), "entry", "entries") +
             " transparent";
    }
    default: return "unknown transparency flags " + Hex32(h.transparencyFlags);
  }
}

std::string ShortSummary(const Received& r) {
  // Without a delivered header there are no dimensions to show, so callers get an empty string.
  if (!r.headerDelivered) return std::string();
  return std::to_string(r.header.width) + " x " + std::to_string(r.header.height) + ", " +
         LayoutWords(r.header);
}

}  // namespace vspng::tool
