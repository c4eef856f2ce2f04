// The file as it is stored, read independently of the filter: the
// signature, every chunk with its CRC and PNG's rules for it (tool_rules.cpp),
// the IHDR, the chunks that say how to read the samples (pHYs, gAMA, tRNS),
// the start of every other chunk for what it holds (tool_chunks.cpp), the
// zlib stream of the image data, and what follows IEND. What the interface
// cannot carry is told from it.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

// Used twice: IsPngSignature compares a file's start with it, and ScanFile prints it beside the
// bytes found when the signature is damaged but an IHDR follows.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The longest piece is a space, two digits and the NUL, which fills hex exactly. The first byte
// gets no space, so 0x89, 0x50 gives "89 50".
std::string HexBytes(const uint8_t* b, size_t n) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", b[i]);
    out += hex;
  }
  return out;
}

// Padded with zeros to eight digits, so a stored and a computed CRC can be compared digit by
// digit: 0x1f gives "0000001f".
std::string Hex8(uint32_t v) {
  char hex[12];
  std::snprintf(hex, sizeof hex, "%08x", v);
  return hex;
}

// Tests the ASCII ranges directly, so the answer does not hang on the locale as isalpha's does.
bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes the image's rows take inflated (a filter byte and the samples
// of each row, pass by pass when interlaced: the seven passes of Adam7, their
// first column and row and their steps); 0 when the IHDR does not say.
uint64_t InflatedSize(const FileScan& scan) {
  const uint64_t bits = FileBits(scan.colourType, scan.bitDepth);
  if (!scan.hasIhdr || bits == 0 || scan.interlace > 1) return 0;
  // A row is rounded up to whole bytes after its filter byte: 10 pixels of 1 bit take 1 + (10 + 7)
  // / 8 = 3 bytes. A pass without columns has no rows stored and so no filter bytes either, hence
  // the 0 for w == 0.
  auto rows = [&](uint64_t w, uint64_t h) { return w == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
  if (scan.interlace == 0) return rows(scan.width, scan.height);
  static const uint8_t start[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
  static const uint8_t step[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
  uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    // Counts the columns that fall in the pass, rounding up. A width of 10 in the second pass
    // (start 4, step 8) gives (10 - 4 + 7) / 8 = 1. The comparison comes first because the
    // subtraction is unsigned and would wrap for an image narrower than the start.
    const uint64_t w =
        scan.width > start[p][0] ? (scan.width - start[p][0] + step[p][0] - 1) / step[p][0] : 0;
    const uint64_t h =
        scan.height > start[p][1] ? (scan.height - start[p][1] + step[p][1] - 1) / step[p][1] : 0;
    total += rows(w, h);
  }
  return total;
}

// The zlib stream of the joined IDAT data, inflated into a small buffer
// that is thrown away: its header, its deflate data, its length against
// what the image's rows need, and its Adler-32.
class ZlibCheck {
 public:
  // When zlib cannot be set up, ok_ stays false and both Feed and Finish leave the stream
  // unjudged, so the scan goes on without findings about it.
  ZlibCheck() { ok_ = inflateInit(&z_) == Z_OK; }
  ~ZlibCheck() {
    if (ok_) inflateEnd(&z_);
  }
  // Takes the data in pieces of any size. The inflate state lives on between calls, so the borders
  // between IDAT chunks and between read buffers make no difference. After a failure further data
  // is ignored; after the stream's end it is only counted.
  void Feed(const uint8_t* data, size_t size) {
    fed_ = true;
    if (!ok_ || failed_) return;
    if (ended_) {
      extra_ += size;
      return;
    }
    // zlib declares next_in without const unless told otherwise; inflate only reads from it.
    z_.next_in = const_cast<uint8_t*>(data);
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in != 0 && !ended_) {
      uint8_t out[16384];
      z_.next_out = out;
      z_.avail_out = sizeof out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        // What is left of this buffer lies behind the Adler-32. Later calls add their whole size
        // to the same count.
        extra_ += z_.avail_in;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = true;
        rc_ = rc;
        // Kept as a string because Finish tells the kinds of failure apart by zlib's own wording.
        msg_ = z_.msg != nullptr ? z_.msg : "error " + std::to_string(rc);
        return;
      } else if (rc == Z_BUF_ERROR && z_.avail_out != 0) {
        // No progress although there was room for output: another call with the same input would
        // answer the same, so the loop has to stop here.
        break;
      }
    }
  }
  // The findings once the image data has all been fed.
  void Finish(bool fileCut, FileScan* scan) const {
    // Without any IDAT data fed, as at a depth below kWholeFile, there is nothing to report.
    if (!fed_ || !ok_) return;
    // A need of 0 means the size is unknown, and each length test below is then skipped.
    const uint64_t need = InflatedSize(*scan);
    // zlib compares the Adler-32 after the last deflate block, so total_out is complete in this
    // case and can be held against need.
    const bool checkFailed = failed_ && msg_ == "incorrect data check";
    // A stream that came to its end (its Adler-32 right or wrong) short of the rows.
    if ((ended_ || checkFailed) && need != 0 && z_.total_out < need) {
      scan->Find(Rule::kDeflateEndsEarly, {Plural(z_.total_out, "byte", "bytes"), std::to_string(need)});
    }
    if (failed_) {
      if (checkFailed) {
        scan->Find(Rule::kAdler, {});
      } else if ((z_.total_in < 2 && rc_ == Z_DATA_ERROR) || msg_ == "incorrect header check" ||
                 msg_ == "unknown compression method" || msg_ == "invalid window size") {
        // The two-byte header was refused: zlib's message says so, or the data error came before
        // two bytes were taken in.
        scan->Find(Rule::kZlibHeader, {msg_});
      } else {
        scan->Find(Rule::kDeflate, {msg_});
      }
    } else if (!ended_ && fileCut) {
      // Asked before the length tests below, so that a stream without an end in a cut file is put
      // down to the cut and not also called short.
      scan->Find(Rule::kCutZlib, {});
    } else if (!ended_ && need != 0 && z_.total_out < need) {
      scan->Find(Rule::kDeflateEndsEarly, {Plural(z_.total_out, "byte", "bytes"), std::to_string(need)});
    } else if (!ended_) {
      // The rows are all there, or their size is unknown, but the stream's last block or its
      // Adler-32 never came.
      scan->Find(Rule::kZlibNoEnd, {});
    } else if (extra_ != 0) {
      scan->Find(Rule::kDataAfterZlib, {Plural(extra_, "byte", "bytes")});
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false, fed_ = false, ended_ = false, failed_ = false;
  int rc_ = Z_OK;
  uint64_t extra_ = 0;
  std::string msg_;
};

// Counts a chunk and, when `listed`, adds it to the list: to the entry
// before when it is the same again; once the list is full, the chunks are
// only counted.
void ListChunk(FileScan* scan, const ChunkEntry& c, bool listed) {
  scan->chunkCount += 1;
  if (!listed) return;
  // Merging stops once a chunk has been left off the list, since the last entry is then no longer
  // the chunk just before this one.
  if (scan->chunksNotListed == 0 && !scan->chunks.empty()) {
    ChunkEntry& last = scan->chunks.back();
    // An entry speaks for all the chunks merged into it, so they must agree in type, length and
    // CRC result, and none may be cut. Three whole IDATs of 8192 bytes make one entry: offset is
    // the first one's, lastOffset the third one's.
    if (std::memcmp(last.type, c.type, 4) == 0 && last.length == c.length && last.crcOk == c.crcOk &&
        last.complete && c.complete) {
      last.repeats += 1;
      last.lastOffset = c.offset;
      return;
    }
  }
  if (scan->chunks.size() >= kChunkEntriesKept) {
    scan->chunksNotListed += 1;
    return;
  }
  scan->chunks.push_back(c);
}

}  // namespace

uint32_t FileBits(uint8_t colourType, uint8_t bitDepth) {
#define VSPNG_FILE_BITS(type, depth, fileBits, deliveredBits, imageType, alphaFlags, alphaCode) \
  if (colourType == (type) && bitDepth == (depth)) return fileBits;
  // Each layout of the table becomes one test that returns its bits per pixel in the file. A pair
  // the table does not have falls through to 0, which InflatedSize takes as unknown.
  VW_PNG_LAYOUTS(VSPNG_FILE_BITS)
#undef VSPNG_FILE_BITS
  return 0;
}

// Reads eight bytes whatever the input's size, so the caller must have them; ScanFile checks got
// == 8 first.
bool IsPngSignature(const uint8_t* bytes) { return std::memcmp(bytes, kSignature, 8) == 0; }

std::string NotPngWords(const uint8_t* bytes, size_t size) {
  const std::string like = LooksLike(bytes, size);
  return "not a PNG file" + (like.empty() ? std::string() : ": it looks like " + like) + " (it begins " +
         HexBytes(bytes, size < 8 ? size : 8) + ")";
}

std::string LooksLike(const uint8_t* b, size_t n) {
  auto starts = [&](const char* magic, size_t len, size_t at = 0) {
    // The bounds are checked before the comparison, so short input simply does not match. The
    // length is passed in because some of the marks contain NUL bytes.
    return n >= at + len && std::memcmp(b + at, magic, len) == 0;
  };
  if (starts("\xFF\xD8\xFF", 3)) return "a JPEG image";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "a GIF image";
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "a WebP image";
  if (starts("BM", 2)) return "a BMP image";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "a TIFF image";
  if (starts("%PDF", 4)) return "a PDF document";
  if (starts("PK\x03\x04", 4)) return "a ZIP archive";
  if (starts("\x1F\x8B", 2)) return "a gzip file";
  if (starts("BZh", 3)) return "a bzip2 file";
  // The literal is split because a hex escape takes in every hex digit after it: the 7 would
  // otherwise become part of \xFD.
  if (starts("\xFD"
             "7zXZ\0",
             6))
    return "an xz file";
  if (starts("\x28\xB5\x2F\xFD", 4)) return "a Zstandard file";
  if (starts("P7\n", 3) || (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6')) return "a Netpbm image";
  // Comes last because marks such as GIF89a and %PDF are themselves printable. Bytes from 0x80 up
  // pass as text, which lets UTF-8 through; empty input does not count as text.
  bool text = n != 0;
  for (size_t i = 0; i < n && text; ++i) text = b[i] >= 0x20 || b[i] == '\n' || b[i] == '\r' || b[i] == '\t';
  if (text) return "text";
  return std::string();
}

// Walks the file once from front to back. When the file cannot be opened, which includes empty
// input held in memory, the result has readable false and no findings.
FileScan ScanFile(const Source& source, ScanDepth depth) {
  FileScan scan;
  FILE* f = source.OpenFile();
  if (f == nullptr) return scan;
  scan.readable = true;
  uint8_t head[16];
  const size_t got = std::fread(head, 1, 8, f);
  scan.signatureOk = got == 8 && IsPngSignature(head);
  if (!scan.signatureOk) {
    // A damaged signature is followed by the IHDR all the same.
    uint8_t next[8];
    // Looks ahead at what would be the first chunk's length and type. The seek afterwards puts the
    // position back behind the bytes of the signature, so the chunk loop reads the same header
    // again.
    const size_t more = std::fread(next, 1, 8, f);
    const bool ihdrFollows = more == 8 && std::memcmp(next + 4, "IHDR", 4) == 0;
    std::fseek(f, static_cast<long>(got), SEEK_SET);
    if (ihdrFollows) {
      scan.Find(Rule::kSignature, {HexBytes(head, got), HexBytes(kSignature, 8)});
    } else if (got < 8) {
      scan.Find(Rule::kCutSignature, {Plural(got, "byte", "bytes")});
      std::fclose(f);
      return scan;
    } else {
      scan.notPng = true;
      scan.looksLike = LooksLike(head, got);
      scan.Find(Rule::kNotPng, {NotPngWords(head, got)});
      std::fclose(f);
      return scan;
    }
  }
  ZlibCheck zlib;
  ChunkRules rules(&scan);
  // The list of chunks; at kChunks it ends before the image data.
  auto list = [&](const ChunkEntry& c) {
    // The type is tested as well because a cut IDAT is listed without having gone through
    // NoteChunk.
    const bool beforeImageData = !scan.ancillary.imageDataSeen && std::memcmp(c.type, "IDAT", 4) != 0;
    ListChunk(&scan, c, depth != ScanDepth::kChunks || beforeImageData);
  };
  uint64_t offset = got;
  bool cut = false, ended = false, ihdrRead = false;
  std::vector<uint8_t> data;
  while (!ended) {
    const size_t h = std::fread(head, 1, 8, f);
    // The file ends exactly between two chunks. That is no cut chunk; a missing IEND is dealt with
    // after the loop.
    if (h == 0) break;
    if (h < 8) {
      scan.Find(Rule::kCutChunkHeader, {std::to_string(offset)});
      cut = true;
      break;
    }
    ChunkEntry c;
    c.offset = offset;
    c.length = Be32(head);
    std::memcpy(c.type, head + 4, 4);
    const std::string name = ChunkName(c.type);
    const std::string at = std::to_string(offset);
    if (!IsLetter(c.type[0]) || !IsLetter(c.type[1]) || !IsLetter(c.type[2]) || !IsLetter(c.type[3])) {
      // Without a plausible type the length before it cannot be relied on to find the next chunk,
      // so the walk ends.
      scan.Find(Rule::kChunkType, {at, HexBytes(head + 4, 4)});
      break;
    }
    // PNG lengths go up to 2^31 - 1. A larger one ends the walk before any of its data is read.
    if (c.length > 0x7FFFFFFFu) {
      scan.Find(Rule::kChunkTooLong, {name, at, std::to_string(c.length)});
      list(c);
      break;
    }
    // Called before the data is read, so a chunk that turns out to be cut has been through these
    // rules too.
    rules.Chunk(c.type, c.length, offset);
    const bool idat = name == "IDAT";
    // fdAT holds the frames of an animation. It is image data, so its bytes are not kept, but it
    // does not belong to the IDAT stream and is not fed to zlib.
    const bool imageData = idat || name == "fdAT";
    // The data, through the CRC (and the zlib check for IDAT); the start of
    // every chunk but the image data is kept for its fields.
    const bool keep = !imageData;
    data.clear();
    // A chunk's CRC covers its type and its data but not its length, so it is started with the
    // four type bytes.
    uint32_t crc = static_cast<uint32_t>(crc32(0, head + 4, 4));
    uint32_t left = c.length;
    uint8_t buffer[65536];
    while (left != 0) {
      // Read in pieces of at most 64 KiB, so a huge length in a small file does not lead to a huge
      // allocation.
      const size_t want = left < sizeof buffer ? left : sizeof buffer;
      const size_t n = std::fread(buffer, 1, want, f);
      crc = static_cast<uint32_t>(crc32(crc, buffer, static_cast<uInt>(n)));
      if (idat && depth == ScanDepth::kWholeFile) zlib.Feed(buffer, n);
      // Appends up to kChunkStart bytes in total; once that many are kept, the minimum is 0 and
      // the rest passes through the CRC alone.
      if (keep) data.insert(data.end(), buffer, buffer + std::min(n, kChunkStart - data.size()));
      left -= static_cast<uint32_t>(n);
      if (n < want) break;
    }
    uint8_t stored[4];
    // A short read above leaves left above 0. Data that is whole but lacks its four CRC bytes
    // counts as a cut chunk too.
    if (left != 0 || std::fread(stored, 1, 4, f) != 4) {
      scan.Find(Rule::kCutChunk, {name, at});
      c.complete = false;
      list(c);
      cut = true;
      break;
    }
    c.crcOk = Be32(stored) == crc;
    // A wrong CRC does not end the walk: the length still leads to the next chunk, and the fields
    // below are read all the same.
    if (!c.crcOk) scan.Find(Rule::kCrc, {name, at, Hex8(Be32(stored)), Hex8(crc)});
    NoteChunk(c, data, &scan.ancillary);
    list(c);
    // Length, type and CRC take 12 bytes besides the data: after an IHDR at 8 with 13 bytes, the
    // next chunk begins at 33.
    offset += 12ull + c.length;
    if (keep) rules.Values(c.type, c.offset, data);
    // The first IHDR of the right size counts. A later one cannot change the size and the sample
    // format that the rest of the scan works with.
    if (name == "IHDR" && data.size() == 13 && !ihdrRead) {
      ihdrRead = true;
      rules.Ihdr(data.data());
      scan.hasIhdr = true;
      scan.width = Be32(data.data());
      scan.height = Be32(data.data() + 4);
      scan.bitDepth = data[8];
      scan.colourType = data[9];
      scan.interlace = data[12];
    } else if (name == "pHYs" && data.size() == 9) {
      scan.hasPhys = true;
      scan.physX = Be32(data.data());
      scan.physY = Be32(data.data() + 4);
      scan.physUnit = data[8];
    } else if (name == "gAMA" && data.size() == 4) {
      scan.hasGama = true;
      scan.gama = Be32(data.data());
    } else if (name == "sRGB") {
      scan.hasSrgb = true;
    } else if (name == "tRNS" && scan.colourType == 3) {
      // For palette images the chunk holds one alpha byte per palette entry. colourType comes from
      // the IHDR, so that must have been read by now.
      scan.paletteAlpha = data;
    } else if (name == "IEND") {
      ended = true;
    }
  }
  rules.End(ended);
  // Has to wait for the end of the loop: it compares the inflated length with the size from the
  // IHDR and needs to know whether the file was cut.
  zlib.Finish(cut, &scan);
  if (ended) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) scan.trailingBytes += n;
    if (scan.trailingBytes != 0)
      scan.Find(Rule::kAfterIend, {Plural(scan.trailingBytes, "byte follows", "bytes follow")});
  } else if (!cut && scan.damage.empty()) {
    // When a cut or some damage has been found already, the missing IEND is not reported on top of
    // it.
    scan.Find(Rule::kCutNoIend, {});
  }
  scan.CloseFindings();
  std::fclose(f);
  return scan;
}

std::vector<std::string> Findings(const FileScan& scan) {
  std::vector<std::string> all = scan.damage;
  all.insert(all.end(), scan.cut.begin(), scan.cut.end());
  return all;
}

// Damage always counts. A cut counts only when the outcome is kOk, that is, when the outcome
// itself does not tell of it.
bool IsDamaged(const FileScan& scan, Outcome outcome) {
  return !scan.damage.empty() || (outcome == Outcome::kOk && !scan.cut.empty());
}

// The quote and the backslash are escaped along with the unprintable bytes, so an escape cannot be
// confused with real characters. The bytes 49 00 41 54 give I\x00AT.
std::string ChunkName(const uint8_t* t) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (t[i] >= 0x20 && t[i] < 0x7f && t[i] != '\\' && t[i] != '\'') {
      out += static_cast<char>(t[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", t[i]);
      out += hex;
    }
  }
  return out;
}

std::vector<std::string> SampleDifferences(const FileScan& scan) {
  std::vector<std::string> out;
  if (!scan.hasIhdr) return out;
  std::vector<unsigned> levels;
  uint64_t partly = 0;
  // Collects each alpha other than 0 and 255 once, in order of appearance, while partly counts the
  // entries. With 0, 128, 128, 64, 255 partly is 3 and levels is 128, 64.
  for (uint8_t a : scan.paletteAlpha) {
    if (a == 0 || a == 255) continue;
    partly += 1;
    bool seen = false;
    for (unsigned l : levels) seen = seen || l == a;
    if (!seen) levels.push_back(a);
  }
  if (partly != 0) {
    std::string list;
    for (size_t i = 0; i < levels.size() && i < 8; ++i) list += (i ? ", " : "") + std::to_string(levels[i]);
    if (levels.size() > 8) list += ", ...";
    out.push_back(Plural(partly, "palette entry is", "palette entries are") + " partly transparent (alpha " +
                  list + ") and " + (partly == 1 ? "reaches" : "reach") + " the host opaque");
  }
  if (scan.bitDepth == 16) out.push_back("16-bit samples reach the host as their high bytes");
  return out;
}

std::string GammaDifference(const FileScan& scan) {
  if (!scan.hasGama) return std::string();
  char words[96];
  // gAMA stores the gamma times 100000: 45455 is written as 0.45455.
  std::snprintf(words, sizeof words, "the gAMA chunk (gamma %.5f) is not applied", scan.gama / 100000.0);
  return words;
}

// header may be null; the sentences then speak of the header's resolution in general, without
// numbers and in the singular.
std::vector<std::string> Differences(const FileScan& scan, const SoBitmapHeader* header) {
  std::vector<std::string> out = SampleDifferences(scan);
  if (!scan.hasIhdr) return out;
  if (scan.hasGama) out.push_back(GammaDifference(scan));
  const std::string given = header != nullptr
                                ? "the header's " + std::to_string(header->xResolution) + " x " +
                                      std::to_string(header->yResolution) + " dots per inch"
                                : std::string("the header's resolution");
  const std::string are = header != nullptr ? " are" : " is";
  if (!scan.hasPhys) {
    out.push_back(given + are + " made up: the file gives no resolution (no pHYs)");
  } else if (scan.physUnit != 1) {
    out.push_back(given + are + " made up: the file's pHYs gives an aspect ratio only, " +
                  std::to_string(scan.physX) + " : " + std::to_string(scan.physY));
  }
  return out;
}

std::string ResolutionWords(const FileScan& scan) {
  if (!scan.hasPhys) return "not given (no pHYs chunk)";
  if (scan.physUnit != 1) {
    return "not given; pixel aspect ratio " + std::to_string(scan.physX) + " : " +
           std::to_string(scan.physY) + " (pHYs without a unit)";
  }
  char words[128];
  // An inch is 0.0254 metres, so 2835 pixels per metre come out as 72 dots per inch and 11811 as
  // 300.
  std::snprintf(words, sizeof words, "%u x %u pixels per metre (%.0f x %.0f dots per inch)", scan.physX,
                scan.physY, scan.physX * 0.0254, scan.physY * 0.0254);
  return words;
}

}  // namespace vspng::tool
