// The ancillary chunks that the interface does not carry: what each holds,
// in short, from the start of its data (one function per chunk type), the
// animation of an APNG, and the colour chunks a PNG output keeps.
//
// Nothing here holds more of a chunk than the start the scan keeps
// (kChunkStart bytes): a text's excerpt and an ICC profile's header are
// inflated from that start only, into small fixed buffers.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be16(const uint8_t* b) { return (uint32_t{b[0]} << 8) | b[1]; }

// Characters of a text shown at most.
constexpr size_t kExcerptChars = 48;
// Bytes of a compressed text inflated for its excerpt, and of a profile for its header.
constexpr size_t kInflatedStart = 256;

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A number with at most `decimals` decimals, without trailing zeros: "1000", "0.005".
std::string Decimal(double value, int decimals) {
  std::string text = Fixed(value, decimals);
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// A chunk of a fixed length that has another: "5 bytes, not 4".
std::string WrongLength(uint32_t length, uint32_t want) {
  return Plural(length, "byte", "bytes") + ", not " + std::to_string(want);
}

// The Latin-1 keyword that starts a text, iCCP or sPLT chunk (1 to 79
// bytes and a NUL); false when there is none. `*next` is the byte after the NUL.
bool Keyword(const Bytes& d, std::string* keyword, size_t* next) {
  const size_t end = std::find(d.begin(), d.end(), uint8_t{0}) - d.begin();
  if (end == 0 || end > 79 || end == d.size()) return false;
  keyword->clear();
  for (size_t i = 0; i < end; ++i) {
    const uint8_t c = d[i];
    if (c < 0x80) {
      *keyword += static_cast<char>(c);
    } else {
      *keyword += static_cast<char>(0xC0 | (c >> 6));
      *keyword += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *next = end + 1;
  return true;
}

// The length of the UTF-8 sequence at p (n bytes left), or 0 when it is not one.
size_t Utf8Length(const uint8_t* p, size_t n) {
  const uint8_t c = p[0];
  const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] >> 6) != 2) return 0;
  return len;
}

// The start of a text in quotes, at most kExcerptChars characters, control
// characters and bytes that are not text escaped; "..." when there is more
// (`more`: the text goes on past `n`). Latin-1 (tEXt, zTXt) or UTF-8 (iTXt).
std::string Excerpt(const uint8_t* p, size_t n, bool latin1, bool more) {
  std::string out = "\"";
  size_t chars = 0, i = 0;
  while (i < n && chars < kExcerptChars) {
    const uint8_t c = p[i];
    size_t len = 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (latin1) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if ((len = Utf8Length(p + i, n - i)) != 0) {
      out.append(reinterpret_cast<const char*>(p + i), len);
    } else if (n - i < 4 && more) {
      break;  // a sequence cut by the end of what was read
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      len = 1;
    }
    i += len;
    chars += 1;
  }
  return out + (i < n || more ? "...\"" : "\"");
}

// Inflates the start of a zlib stream into `out` (at most kInflatedStart
// bytes); `*whole` tells whether the stream ended within them.
void InflateStart(const uint8_t* p, size_t n, Bytes* out, bool* whole) {
  out->assign(kInflatedStart, 0);
  *whole = false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    out->clear();
    return;
  }
  z.next_in = const_cast<uint8_t*>(p);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  *whole = rc == Z_STREAM_END;
  out->resize(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR ? out->size() - z.avail_out : 0);
  inflateEnd(&z);
}

// What the header of an ICC profile says (its first 20 bytes at least).
struct IccHeader {
  bool ok = false;
  size_t dataAt = 0;  // where the compressed profile starts in the chunk
  uint32_t size = 0;
  std::string deviceClass, space;  // "display", "RGB"
};

std::string Tag(const uint8_t* p) {
  std::string t(reinterpret_cast<const char*>(p), 4);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& c : t)
    if (c < 0x20 || c > 0x7E) c = '?';
  return t;
}

// The profile of an iCCP chunk: its name, and its header from the start of
// its compressed data.
IccHeader ReadIcc(const Bytes& d, std::string* name, std::string* problem) {
  IccHeader h;
  size_t at = 0;
  if (!Keyword(d, name, &at) || at >= d.size()) {
    *problem = "no profile name";
    return h;
  }
  if (d[at] != 0) {
    *problem = "compression method " + std::to_string(d[at]) + ", not 0";
    return h;
  }
  h.dataAt = at + 1;
  Bytes profile;
  bool whole = false;
  InflateStart(d.data() + at + 1, d.size() - at - 1, &profile, &whole);
  if (profile.size() < 20) {
    *problem = "the profile does not inflate";
    return h;
  }
  h.ok = true;
  h.size = Be32(profile.data());
  const std::string cls = Tag(profile.data() + 12);
  h.deviceClass = cls == "mntr"   ? "display"
                  : cls == "scnr" ? "input"
                  : cls == "prtr" ? "output"
                  : cls == "spac" ? "colour space"
                  : cls == "abst" ? "abstract"
                  : cls == "link" ? "device link"
                  : cls == "nmcl" ? "named colour"
                                  : "'" + cls + "'";
  h.space = Tag(profile.data() + 16);
  return h;
}

// ---------------------------------------------------------------------------
// One function per chunk type: the chunk's data (its start, at most
// kChunkStart bytes) and its length, to a short description. A type with a
// fixed length in PNG's table (KnownChunkOf) comes here with that length
// only (Describe); oFFs and sTER, registered beside PNG, check their own.

std::string Iccp(const Bytes& d, uint32_t length) {
  std::string name, problem;
  const IccHeader h = ReadIcc(d, &name, &problem);
  const std::string quoted = "\"" + name + "\"";
  if (!h.ok) return "ICC profile " + (name.empty() ? std::string() : quoted + " ") + "(" + problem + ")";
  return "ICC profile " + quoted + " (" + h.space + " " + h.deviceClass + " profile, " +
         Plural(h.size, "byte", "bytes") + ", " + std::to_string(length - h.dataAt) + " compressed)";
}

std::string Srgb(const Bytes& d, uint32_t) {
  static const char* const kIntents[] = {"perceptual", "relative colorimetric", "saturation",
                                         "absolute colorimetric"};
  return std::string("rendering intent ") + (d[0] < 4 ? kIntents[d[0]] : "unknown") + " (" +
         std::to_string(d[0]) + ")";
}

std::string Chrm(const Bytes& d, uint32_t) {
  auto xy = [&](int i) {
    return Fixed(Be32(&d[i * 8]) / 100000.0, 4) + ", " + Fixed(Be32(&d[i * 8 + 4]) / 100000.0, 4);
  };
  return "white point " + xy(0) + ", red " + xy(1) + ", green " + xy(2) + ", blue " + xy(3);
}

// The code points of ITU-T H.273 that images use, by name.
const char* PrimariesName(uint8_t code) {
  switch (code) {
    case 1: return "BT.709, sRGB";
    case 4: return "BT.470 M";
    case 5: return "BT.601 625";
    case 6: return "BT.601 525";
    case 7: return "SMPTE 240M";
    case 8: return "generic film";
    case 9: return "BT.2020";
    case 10: return "CIE XYZ";
    case 11: return "DCI-P3";
    case 12: return "Display P3";
    case 22: return "EBU 3213";
  }
  return nullptr;
}

const char* TransferName(uint8_t code) {
  switch (code) {
    case 1: return "BT.709";
    case 4: return "gamma 2.2";
    case 5: return "gamma 2.8";
    case 6: return "BT.601";
    case 7: return "SMPTE 240M";
    case 8: return "linear";
    case 9: return "logarithmic 100:1";
    case 10: return "logarithmic 316:1";
    case 11: return "xvYCC";
    case 12: return "BT.1361";
    case 13: return "sRGB";
    case 14: return "BT.2020 10-bit";
    case 15: return "BT.2020 12-bit";
    case 16: return "PQ";
    case 17: return "SMPTE 428";
    case 18: return "HLG";
  }
  return nullptr;
}

std::string Coded(const char* what, uint8_t code, const char* name) {
  return std::string(what) + " " + std::to_string(code) +
         (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string Cicp(const Bytes& d, uint32_t) {
  return Coded("primaries", d[0], PrimariesName(d[0])) + ", " + Coded("transfer", d[1], TransferName(d[1])) +
         ", " + Coded("matrix", d[2], d[2] == 0 ? "RGB" : nullptr) + ", " +
         (d[3] == 1   ? "full range"
          : d[3] == 0 ? "narrow range"
                      : "range flag " + std::to_string(d[3]));
}

std::string Mdcv(const Bytes& d, uint32_t) {
  auto xy = [&](int i) {
    return Fixed(Be16(&d[i * 4]) * 0.00002, 4) + ", " + Fixed(Be16(&d[i * 4 + 2]) * 0.00002, 4);
  };
  return "mastering display red " + xy(0) + ", green " + xy(1) + ", blue " + xy(2) + ", white point " +
         xy(3) + ", luminance " + Decimal(Be32(&d[20]) * 0.0001, 4) + " to " +
         Decimal(Be32(&d[16]) * 0.0001, 4) + " cd/m2";
}

std::string Clli(const Bytes& d, uint32_t) {
  return "maximum light level " + Decimal(Be32(&d[0]) * 0.0001, 4) + " cd/m2, maximum frame average " +
         Decimal(Be32(&d[4]) * 0.0001, 4) + " cd/m2";
}

std::string Text(const Bytes& d, uint32_t length) {
  std::string keyword;
  size_t at = 0;
  if (!Keyword(d, &keyword, &at)) return "no keyword";
  return "\"" + keyword + "\": " + Excerpt(d.data() + at, d.size() - at, true, length > d.size()) + " (" +
         Plural(length - at, "byte", "bytes") + ")";
}

// The excerpt of a compressed text from the start of its zlib stream.
std::string CompressedExcerpt(const uint8_t* p, size_t n, bool latin1) {
  Bytes text;
  bool whole = false;
  InflateStart(p, n, &text, &whole);
  if (text.empty()) return "(does not inflate)";
  return Excerpt(text.data(), text.size(), latin1, !whole);
}

std::string Ztxt(const Bytes& d, uint32_t length) {
  std::string keyword;
  size_t at = 0;
  if (!Keyword(d, &keyword, &at) || at >= d.size()) return "no keyword";
  const std::string size = " (" + Plural(length - at - 1, "byte", "bytes") + " compressed)";
  if (d[at] != 0) return "\"" + keyword + "\": compression method " + std::to_string(d[at]) + size;
  return "\"" + keyword + "\": " + CompressedExcerpt(d.data() + at + 1, d.size() - at - 1, true) + size;
}

std::string Itxt(const Bytes& d, uint32_t length) {
  std::string keyword;
  size_t at = 0;
  if (!Keyword(d, &keyword, &at) || at + 2 > d.size()) return "no keyword";
  const bool compressed = d[at] != 0;
  const uint8_t method = d[at + 1];
  at += 2;
  // The language tag and the translated keyword, each ended by a NUL.
  std::string fields[2];
  for (std::string& field : fields) {
    const size_t end = std::find(d.begin() + static_cast<long>(at), d.end(), uint8_t{0}) - d.begin();
    field = Excerpt(d.data() + at, end - at, false, end == d.size());
    if (end == d.size()) return "\"" + keyword + "\": " + Plural(length, "byte", "bytes");
    at = end + 1;
  }
  std::string words = "\"" + keyword + "\"";
  if (fields[0] != "\"\"")
    words += " (language " + fields[0] + (fields[1] != "\"\"" ? ", " + fields[1] : "") + ")";
  const std::string size = " (" + Plural(length - at, "byte", "bytes") + (compressed ? " compressed)" : ")");
  if (compressed && method != 0) return words + ": compression method " + std::to_string(method) + size;
  return words + ": " +
         (compressed ? CompressedExcerpt(d.data() + at, d.size() - at, false)
                     : Excerpt(d.data() + at, d.size() - at, false, length > d.size())) +
         size;
}

std::string Time(const Bytes& d, uint32_t) {
  char text[64];
  std::snprintf(text, sizeof text, "last modified %04u-%02u-%02u %02u:%02u:%02u UTC", Be16(&d[0]), d[2], d[3],
                d[4], d[5], d[6]);
  return text;
}

std::string Bkgd(const Bytes& d, uint32_t length) {
  switch (length) {
    case 1: return "background palette entry " + std::to_string(d[0]);
    case 2: return "background grey " + std::to_string(Be16(&d[0]));
    case 6:
      return "background colour " + std::to_string(Be16(&d[0])) + ", " + std::to_string(Be16(&d[2])) + ", " +
             std::to_string(Be16(&d[4]));
  }
  return Plural(length, "byte", "bytes") + ", not 1, 2 or 6";
}

std::string Sbit(const Bytes& d, uint32_t length) {
  static const char* const kNames[4][4] = {
      {"grey"}, {"grey", "alpha"}, {"red", "green", "blue"}, {"red", "green", "blue", "alpha"}};
  if (length < 1 || length > 4) return Plural(length, "byte", "bytes") + ", not 1 to 4";
  std::string words = "significant bits:";
  for (uint32_t i = 0; i < length; ++i)
    words += std::string(i ? ", " : " ") + kNames[length - 1][i] + " " + std::to_string(d[i]);
  return words;
}

std::string Exif(const Bytes& d, uint32_t length) {
  const bool big = d.size() >= 2 && d[0] == 'M' && d[1] == 'M';
  const bool little = d.size() >= 2 && d[0] == 'I' && d[1] == 'I';
  return "Exif data, " + Plural(length, "byte", "bytes") +
         (big      ? " (big-endian)"
          : little ? " (little-endian)"
                   : " (no byte order mark)");
}

std::string Actl(const Bytes& d, uint32_t) {
  const uint32_t plays = Be32(&d[4]);
  return Plural(Be32(&d[0]), "frame", "frames") + ", " +
         (plays == 0 ? std::string("played forever") : "played " + Plural(plays, "time", "times"));
}

std::string Fctl(const Bytes& d, uint32_t) {
  const uint32_t den = Be16(&d[22]) == 0 ? 100 : Be16(&d[22]);
  return "frame " + std::to_string(Be32(&d[4])) + " x " + std::to_string(Be32(&d[8])) + " at " +
         std::to_string(Be32(&d[12])) + ", " + std::to_string(Be32(&d[16])) + ", shown " +
         std::to_string(Be16(&d[20])) + "/" + std::to_string(den) + " s (sequence " +
         std::to_string(Be32(&d[0])) + ")";
}

std::string Gama(const Bytes& d, uint32_t) { return "gamma " + Fixed(Be32(&d[0]) / 100000.0, 5); }

std::string Hist(const Bytes&, uint32_t length) {
  return "histogram of " + Plural(length / 2, "palette entry", "palette entries");
}

std::string Splt(const Bytes& d, uint32_t length) {
  std::string name;
  size_t at = 0;
  if (!Keyword(d, &name, &at) || at >= d.size()) return "no palette name";
  const uint32_t entry = d[at] == 16 ? 10 : 6;
  return "suggested palette \"" + name + "\", " + Plural((length - at - 1) / entry, "entry", "entries") +
         " of " + std::to_string(d[at]) + " bits";
}

std::string Offs(const Bytes& d, uint32_t length) {
  if (length != 9) return WrongLength(length, 9);
  return "image offset " + std::to_string(static_cast<int32_t>(Be32(&d[0]))) + ", " +
         std::to_string(static_cast<int32_t>(Be32(&d[4]))) + (d[8] == 1 ? " micrometres" : " pixels");
}

std::string Ster(const Bytes& d, uint32_t length) {
  if (length != 1) return WrongLength(length, 1);
  return d[0] == 0   ? "stereo pair, cross-fused"
         : d[0] == 1 ? "stereo pair, divergent"
                     : "stereo mode " + std::to_string(d[0]);
}

std::string Other(const Bytes&, uint32_t length) { return Plural(length, "byte", "bytes"); }

struct Describer {
  const char* type;
  std::string (*describe)(const Bytes& start, uint32_t length);
};

const Describer kDescribers[] = {
    {"iCCP", Iccp}, {"sRGB", Srgb}, {"cHRM", Chrm}, {"cICP", Cicp}, {"mDCV", Mdcv},
    {"cLLI", Clli}, {"tEXt", Text}, {"zTXt", Ztxt}, {"iTXt", Itxt}, {"tIME", Time},
    {"bKGD", Bkgd}, {"sBIT", Sbit}, {"eXIf", Exif}, {"acTL", Actl}, {"fcTL", Fctl},
    {"gAMA", Gama}, {"hIST", Hist}, {"sPLT", Splt}, {"oFFs", Offs}, {"sTER", Ster},
};

// Whether the chunk has the fixed length PNG gives its type (the rules'
// table), when it gives one.
bool LengthRight(const ChunkEntry& c) {
  const KnownChunk* known = KnownChunkOf(c.type);
  return known == nullptr || known->length < 0 || c.length == static_cast<uint32_t>(known->length);
}

// The description of a chunk from its start; a chunk whose type has a fixed
// length is described only with that length (the functions above rely on
// it), by its length otherwise.
std::string Describe(const ChunkEntry& c, const Bytes& start) {
  if (!LengthRight(c)) return WrongLength(c.length, KnownChunkOf(c.type)->length);
  for (const Describer& d : kDescribers)
    if (std::memcmp(c.type, d.type, 4) == 0) return d.describe(start, c.length);
  return Other(start, c.length) + ", of a type not known here";
}

// Chunks whose content another phrase covers: gAMA (not applied) and the
// animation's own.
bool SaidElsewhere(const std::string& type) { return type == "gAMA" || type == "acTL" || type == "fcTL"; }

bool IsCritical(const uint8_t* type) { return (type[0] & 0x20) == 0; }

}  // namespace

void NoteChunk(const ChunkEntry& c, const std::vector<uint8_t>& start, AncillaryScan* into) {
  const std::string type = ChunkName(c.type);
  const bool beforeImageData = !into->imageDataSeen;
  if (type == "IDAT") into->imageDataSeen = true;
  // pHYs and tRNS reach the host, in part (ResolutionWords, SampleDifferences).
  if (IsCritical(c.type) || type == "fdAT" || type == "pHYs" || type == "tRNS") return;
  if (beforeImageData && type == "acTL" && !into->animated && LengthRight(c) && start.size() == c.length) {
    into->animated = true;
    into->frames = Be32(&start[0]);
    into->plays = Be32(&start[4]);
  }
  if (beforeImageData && type == "fcTL") into->defaultImageIsFrame = true;
  if (beforeImageData && type == "sBIT" && into->sbit.empty() && c.crcOk) into->sbit = start;
  if (type == "iCCP" && into->iccSpace.empty()) {
    std::string name, problem;
    const IccHeader h = ReadIcc(start, &name, &problem);
    if (h.ok) into->iccSpace = h.space;
  }
  size_t same = 0;
  for (const ChunkContent& k : into->contents) same += std::memcmp(k.type, c.type, 4) == 0 ? 1 : 0;
  if (same >= AncillaryScan::kContentsPerType || into->contents.size() >= AncillaryScan::kContents) {
    if (same == 0) {
      into->otherLeftOut += 1;
      return;
    }
    for (auto& [name, count] : into->leftOut) {
      if (name == type) {
        count += 1;
        return;
      }
    }
    into->leftOut.push_back({type, 1});
    return;
  }
  ChunkContent k;
  k.offset = c.offset;
  k.length = c.length;
  std::memcpy(k.type, c.type, 4);
  k.words = Describe(c, start);
  into->contents.push_back(std::move(k));
}

std::vector<std::string> ChunkDifferences(const AncillaryScan& scan) {
  std::vector<std::string> out;
  for (const ChunkContent& k : scan.contents) {
    const std::string type = ChunkName(k.type);
    if (!SaidElsewhere(type)) out.push_back(type + " " + k.words);
  }
  for (const auto& [type, count] : scan.leftOut) {
    if (!SaidElsewhere(type)) out.push_back("and " + std::to_string(count) + " more " + type + " chunks");
  }
  if (scan.otherLeftOut != 0)
    out.push_back("and " + Plural(scan.otherLeftOut, "more ancillary chunk", "more ancillary chunks"));
  if (scan.animated) out.push_back(AnimationDifference(scan));
  return out;
}

std::string AnimationDifference(const AncillaryScan& scan) {
  if (!scan.animated) return std::string();
  return "an animation of " + Plural(scan.frames, "frame", "frames") + ", " +
         (scan.plays == 0 ? std::string("played forever") : "played " + Plural(scan.plays, "time", "times")) +
         " (acTL): only the default image is delivered, " +
         (scan.defaultImageIsFrame ? "the animation's first frame" : "which is not part of the animation");
}

std::string ContentAt(const AncillaryScan& scan, uint64_t offset) {
  for (const ChunkContent& k : scan.contents)
    if (k.offset == offset) return k.words;
  return std::string();
}

bool IsColourChunk(const uint8_t* type) {
  for (const char* colour : {"gAMA", "cHRM", "sRGB", "iCCP", "cICP", "mDCV", "cLLI"})
    if (std::memcmp(type, colour, 4) == 0) return true;
  return false;
}

void KeepColour(const FileScan& scan, const Source& source, PictureLayout* layout,
                std::vector<std::string>* notes) {
  layout->copyFrom = &source;
  const bool colourImage = layout->channels >= 3;
  bool plte = false;
  std::vector<std::string> taken;
  for (const ChunkEntry& c : scan.chunks) {
    const std::string type = ChunkName(c.type);
    if (type == "IDAT") break;
    if (type == "PLTE") plte = true;
    if (!IsColourChunk(c.type)) continue;
    // Where the colour chunks stand and how long they are, as the rules say it.
    const KnownChunk& known = *KnownChunkOf(c.type);
    const std::string left =
        "the " + type + " chunk at offset " + std::to_string(c.offset) + " is not kept: ";
    const bool second = std::find(taken.begin(), taken.end(), type) != taken.end();
    if (!second) taken.push_back(type);
    if (second) {
      notes->push_back(left + "it is the second of its type");
    } else if (!c.crcOk) {
      notes->push_back(left + "its CRC is wrong");
    } else if (!LengthRight(c)) {
      notes->push_back(left + "it is " + WrongLength(c.length, known.length));
    } else if (plte && known.place == ChunkPlace::kBeforePlte) {
      notes->push_back(left + "it comes after PLTE, where it does not count");
    } else if (type == "iCCP" && scan.ancillary.iccSpace.empty()) {
      notes->push_back(left + "its profile does not inflate");
    } else if (type == "iCCP" && (scan.ancillary.iccSpace == "RGB") != colourImage) {
      notes->push_back(left + "its profile is " + scan.ancillary.iccSpace + ", the image " +
                       (colourImage ? "colour" : "grey"));
    } else {
      layout->copies.push_back(c);
    }
    // The same chunk again right after it (one entry of the list).
    if (c.repeats != 0) {
      notes->push_back("the " + type + " chunk at offset " + std::to_string(c.offset + 12 + c.length) +
                       " is not kept: it is the second of its type" +
                       (c.repeats > 1
                            ? " (and " + std::to_string(c.repeats - 1) + " more after it, not kept either)"
                            : ""));
    }
  }
  // sBIT: the significant bits of the output's 8-bit samples, which keep the
  // file's high bits (16-bit samples their high bytes; 1-, 2- and 4-bit grey
  // widened by repeating their bits): each value at most 8, and 8 for an
  // alpha channel the file does not have (made from tRNS).
  const std::vector<uint8_t>& s = scan.ancillary.sbit;
  if (s.empty() || !scan.hasIhdr) return;
  const uint8_t ct = scan.colourType;
  if ((ct == 0 || ct == 4) == colourImage) return;
  const size_t want = ct == 0 ? 1 : ct == 4 ? 2 : ct == 6 ? 4 : 3;
  const uint32_t most = ct == 3 ? 8 : scan.bitDepth;
  bool fits = s.size() == want;
  for (uint8_t v : s) fits = fits && v >= 1 && v <= most;
  if (!fits) {
    notes->push_back("the sBIT chunk is not kept: its values do not fit the image");
    return;
  }
  std::vector<uint8_t> bits(s.begin(), s.begin() + (colourImage ? 3 : 1));
  if (layout->hasAlpha()) bits.push_back(ct == 4 ? s[1] : ct == 6 ? s[3] : 8);
  for (uint8_t& v : bits) v = std::min<uint8_t>(v, 8);
  if (std::any_of(bits.begin(), bits.end(), [](uint8_t v) { return v < 8; })) layout->sbit = bits;
}

}  // namespace vspng::tool
