// PNG's rules as the scan of the stored file checks them: one table of the
// rules with their messages, how findings are kept (a few of each rule in
// full, the rest counted), and the rules of the chunk sequence (order,
// chunks that may appear once, fixed lengths, PLTE and tRNS for the colour
// type, the IHDR's fields), from one table of PNG's ancillary chunks (their
// place, count and length), which the descriptions of content and
// --keep-colour read too (KnownChunkOf).
#include <cstring>
#include <string>

#include "tool.h"

namespace vspng::tool {

namespace {

// The number and order of %s in a message have to match the details that FileScan::Find gets for
// that rule: a surplus %s is printed as it stands, and a surplus detail is dropped.
struct RuleInfo {
  Rule rule;
  const char* name;     // short, for the summary of repeats and for JSON
  bool cut;             // the file is cut short (else: damage)
  const char* message;  // the finding; each %s takes the next detail in order
};

// One entry per rule, in the order of Rule.
constexpr RuleInfo kRules[] = {
    {Rule::kNotPng, "not PNG", false, "%s"},
    {Rule::kSignature, "signature", false, "the signature is damaged: %s instead of %s"},
    {Rule::kChunkType, "chunk type", false,
     "the chunk at offset %s has no valid type (%s); the rest of the file is not read"},
    {Rule::kChunkTooLong, "chunk length limit", false,
     "the %s chunk at offset %s claims %s bytes, more than PNG allows"},
    {Rule::kCrc, "CRC", false, "the %s chunk at offset %s has a wrong CRC (0x%s stored, 0x%s computed)"},
    {Rule::kIhdrFirst, "IHDR first", false, "the first chunk is %s, not IHDR"},
    {Rule::kIhdrField, "IHDR field", false, "the IHDR's %s is %s, %s"},
    {Rule::kChunkLength, "chunk length", false, "the %s chunk at offset %s is %s long, not %s"},
    {Rule::kUnknownCritical, "unknown critical chunk", false,
     "the %s chunk at offset %s is critical (its first letter is upper case) but not one PNG defines"},
    {Rule::kReservedBit, "reserved bit", false,
     "the %s chunk at offset %s has a lower-case third letter, which PNG reserves"},
    {Rule::kOnce, "chunk once", false, "a second %s chunk, at offset %s: PNG allows one"},
    {Rule::kOrder, "chunk order", false, "the %s chunk at offset %s comes %s; it belongs %s"},
    {Rule::kIdatConsecutive, "consecutive IDAT", false,
     "the IDAT chunk at offset %s follows another chunk after IDAT: the IDAT chunks must be consecutive"},
    {Rule::kChunkValue, "chunk value", false, "the %s chunk at offset %s gives %s %s, not %s"},
    {Rule::kSrgbWithIccp, "sRGB with iCCP", false,
     "the file has both sRGB and iCCP chunks: PNG allows one of them"},
    {Rule::kPlteMissing, "PLTE missing", false,
     "the image has colour type 3 (palette) but no PLTE chunk before its image data"},
    {Rule::kPlteNotAllowed, "PLTE not allowed", false,
     "the PLTE chunk at offset %s is in a %s image (colour type %s), which has no palette"},
    {Rule::kPlteLength, "PLTE length", false,
     "the PLTE chunk at offset %s is %s long, not a multiple of 3 from 3 to 768"},
    {Rule::kPlteEntries, "PLTE entries", false,
     "the PLTE chunk at offset %s has %s, more than %s-bit indices reach (%s)"},
    {Rule::kTrnsNotAllowed, "tRNS not allowed", false,
     "the tRNS chunk at offset %s is in an image with an alpha channel (colour type %s)"},
    {Rule::kTrnsEntries, "tRNS entries", false,
     "the tRNS chunk at offset %s has %s, more than the palette's %s"},
    {Rule::kNoIdat, "no IDAT", false, "the file has no IDAT chunk"},
    {Rule::kZlibHeader, "zlib header", false, "the zlib header of the image data is wrong (%s)"},
    {Rule::kDeflate, "deflate data", false, "the deflate data of the image data is damaged (%s)"},
    {Rule::kDeflateEndsEarly, "deflate ends early", false,
     "the deflate stream of the image data ends early: it inflates to %s of the %s the image's rows need"},
    {Rule::kZlibNoEnd, "zlib stream end", false,
     "the zlib stream of the image data does not end (its last block or its Adler-32 checksum is missing)"},
    {Rule::kAdler, "Adler-32", false, "the Adler-32 checksum of the image data is wrong"},
    {Rule::kDataAfterZlib, "data after zlib", false, "%s of image data follow the end of its zlib stream"},
    {Rule::kAfterIend, "data after IEND", false, "%s the IEND chunk"},
    {Rule::kCutSignature, "cut in signature", true, "the file ends inside the signature, after %s"},
    {Rule::kCutChunkHeader, "cut in chunk header", true, "the file ends inside a chunk header at offset %s"},
    {Rule::kCutChunk, "cut in chunk", true, "the file ends inside the %s chunk at offset %s"},
    {Rule::kCutZlib, "cut in zlib stream", true, "the zlib stream of the image data ends early"},
    {Rule::kCutNoIend, "no IEND", true, "the file ends without an IEND chunk"},
};
static_assert(sizeof kRules / sizeof kRules[0] == kRuleCount, "one table entry per rule");
// FileScan uses a rule's value directly as an index into kRules, so an entry out of place would
// report one rule with the message of another. Being constexpr, this loop lets the assertion below
// stop the build instead.
constexpr bool RulesInOrder() {
  for (size_t i = 0; i < kRuleCount; ++i)
    if (static_cast<size_t>(kRules[i].rule) != i) return false;
  return true;
}
static_assert(RulesInOrder(), "the table in the order of Rule");

// The ancillary chunks of PNG (third edition, with the animation chunks);
// IHDR, PLTE, IDAT and IEND the rules treat by themselves.
constexpr KnownChunk kKnown[] = {
    {"cHRM", ChunkPlace::kBeforePlte, true, 32},  {"gAMA", ChunkPlace::kBeforePlte, true, 4},
    {"iCCP", ChunkPlace::kBeforePlte, true, -1},  {"sBIT", ChunkPlace::kBeforePlte, true, -1},
    {"sRGB", ChunkPlace::kBeforePlte, true, 1},   {"cICP", ChunkPlace::kBeforePlte, true, 4},
    {"mDCV", ChunkPlace::kBeforePlte, true, 24},  {"cLLI", ChunkPlace::kBeforePlte, true, 8},
    {"bKGD", ChunkPlace::kAfterPlte, true, -1},   {"hIST", ChunkPlace::kAfterPlte, true, -1},
    {"tRNS", ChunkPlace::kAfterPlte, true, -1},   {"pHYs", ChunkPlace::kBeforeIdat, true, 9},
    {"sPLT", ChunkPlace::kBeforeIdat, false, -1}, {"acTL", ChunkPlace::kBeforeIdat, true, 8},
    {"eXIf", ChunkPlace::kAnywhere, true, -1},    {"tIME", ChunkPlace::kAnywhere, true, 7},
    {"tEXt", ChunkPlace::kAnywhere, false, -1},   {"zTXt", ChunkPlace::kAnywhere, false, -1},
    {"iTXt", ChunkPlace::kAnywhere, false, -1},   {"fcTL", ChunkPlace::kAnywhere, false, 26},
    {"fdAT", ChunkPlace::kAfterIdat, false, -1},
};
constexpr size_t kKnownCount = sizeof kKnown / sizeof kKnown[0];
// seenAt_ is indexed by position in kKnown, so a chunk added to the table needs kKnownTypes raised
// with it.
static_assert(kKnownCount == ChunkRules::kKnownTypes, "a place for each known chunk");

// Position of a type in kKnown, or -1, which IHDR, PLTE, IDAT and IEND get too. Exactly four bytes
// are compared, case included, so `type` needs no terminator and may be raw file bytes or a
// literal such as "iCCP".
int KnownIndex(const void* type) {
  for (size_t i = 0; i < kKnownCount; ++i)
    if (std::memcmp(kKnown[i].type, type, 4) == 0) return static_cast<int>(i);
  return -1;
}

bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// The length of bKGD, sBIT and tRNS for a colour type; -1 when it has none.
int32_t LengthFor(const uint8_t* type, uint8_t colourType) {
  // All three tables are indexed by colour type; 1 and 5 do not exist and hold -1. In bKGD and
  // tRNS a grey or RGB sample takes two bytes, hence 2 and 6, while a palette background is a
  // one-byte index. sBIT has one byte per channel, and three for a palette.
  static const int32_t bkgd[7] = {2, -1, 6, 1, 2, -1, 6};
  static const int32_t sbit[7] = {1, -1, 3, 3, 2, -1, 4};
  // Type 3 is -1 because the length then depends on the palette, and 4 and 6 because tRNS is not
  // allowed there; Chunk handles these cases before it asks here.
  static const int32_t trns[7] = {2, -1, 6, -1, -1, -1, -1};
  if (colourType > 6) return -1;
  if (Is(type, "bKGD")) return bkgd[colourType];
  if (Is(type, "sBIT")) return sbit[colourType];
  if (Is(type, "tRNS")) return trns[colourType];
  return -1;
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and the caller
// must not free it; null means a type the table does not have.
const KnownChunk* KnownChunkOf(const uint8_t* type) {
  const int k = KnownIndex(type);
  return k < 0 ? nullptr : &kKnown[k];
}

// Counts a broken rule and, for the first kFindingsShown times, writes its message into `cut` or
// `damage`.
void FileScan::Find(Rule rule, std::initializer_list<std::string> details) {
  const size_t index = static_cast<size_t>(rule);
  // The count rises before the test and also for findings that are not kept: CloseFindings and
  // BrokenJson need the full number.
  broken[index] += 1;
  if (broken[index] > kFindingsShown) return;
  const RuleInfo& info = kRules[index];
  std::string text;
  const std::string* next = details.begin();
  for (const char* p = info.message; *p != '\0'; ++p) {
    // p[1] can be read because p[0] is not the terminator. Details are appended without being
    // scanned, so a percent sign inside one stays plain text.
    if (p[0] == '%' && p[1] == 's' && next != details.end()) {
      text += *next++;
      ++p;
    } else {
      text += *p;
    }
  }
  (info.cut ? cut : damage).push_back(text);
}

// Run this once, after the last Find: it appends a line for each rule over the limit, a second run
// would append them again, and later findings would be missing from the numbers. With 10 breaks
// and a limit of 3, say, the line reads "and 7 more of the same kind".
void FileScan::CloseFindings() {
  for (size_t i = 0; i < kRuleCount; ++i) {
    if (broken[i] <= kFindingsShown) continue;
    (kRules[i].cut ? cut : damage)
        .push_back("and " + std::to_string(broken[i] - kFindingsShown) + " more of the same kind (" +
                   kRules[i].name + ")");
  }
}

// Gives the full counts, including findings kept only as a number. Rules that were not broken are
// left out, so a file without findings gives an empty object.
Json FileScan::BrokenJson() const {
  Json o = Json::object();
  for (size_t i = 0; i < kRuleCount; ++i)
    if (broken[i] != 0) o[kRules[i].name] = broken[i];
  return o;
}

// All findings are written through this pointer, so the scan has to stay valid as long as the
// other methods may be called.
ChunkRules::ChunkRules(FileScan* scan) : scan_(scan) {}

// Takes the chunks one by one in file order and judges each by its type, length and offset against
// what earlier calls recorded. The contents go to Ihdr and Values. Ihdr has to run before the
// chunks after IHDR arrive, since the checks that depend on the colour type are skipped until
// ihdrOk_ is set.
void ChunkRules::Chunk(const uint8_t* type, uint32_t length, uint64_t offset) {
  const std::string name = ChunkName(type);
  const std::string at = std::to_string(offset);
  auto order = [&](const char* where, const char* belongs) {
    scan_->Find(Rule::kOrder, {name, at, where, belongs});
  };
  // A negative `want` means that no length is fixed; testing it first keeps the cast to unsigned
  // from turning -1 into a huge length.
  auto wrongLength = [&](int32_t want, const std::string& words) {
    if (want >= 0 && length != static_cast<uint32_t>(want))
      scan_->Find(Rule::kChunkLength, {name, at, Plural(length, "byte", "bytes"), words});
  };
  const bool first = chunks_ == 0;
  chunks_ += 1;
  const bool idat = Is(type, "IDAT");
  // Stands ahead of the early returns so that a chunk of whatever type ends the IDAT run. The flag
  // is not cleared: in IDAT, tEXt, IDAT, IDAT both later IDAT chunks are reported.
  if (idatSeen_ && !idat) afterIdat_ = true;
  if (Is(type, "IHDR")) {
    // A repeated IHDR is reported as a repeat only, not for its place as well, but its length is
    // still checked.
    if (ihdrSeen_) {
      scan_->Find(Rule::kOnce, {name, at});
    } else if (!first) {
      order("after other chunks", "first");
    }
    ihdrSeen_ = true;
    wrongLength(13, "13");
    return;
  }
  if (first) scan_->Find(Rule::kIhdrFirst, {name});
  if (idat) {
    if (idatSeen_ && afterIdat_) scan_->Find(Rule::kIdatConsecutive, {at});
    // Tested at the first IDAT only, so the finding comes once however many IDAT chunks follow.
    // End covers a file that has no IDAT.
    if (!idatSeen_ && ihdrOk_ && colourType_ == 3 && !plteSeen_) scan_->Find(Rule::kPlteMissing, {});
    idatSeen_ = true;
    return;
  }
  if (Is(type, "IEND")) {
    wrongLength(0, "0");
    return;
  }
  if (Is(type, "PLTE")) {
    // Returning here keeps paletteEntries_ at the count of the first PLTE, which tRNS and hIST are
    // measured against.
    if (plteSeen_) {
      scan_->Find(Rule::kOnce, {name, at});
      return;
    }
    plteSeen_ = true;
    if (idatSeen_) order("after IDAT", "before IDAT");
    // PLTE is optional for most colour types, so a bKGD, hIST or tRNS is known to be too early
    // only once a PLTE turns up. The finding therefore names the earlier chunk and its offset, not
    // the PLTE.
    for (size_t i = 0; i < kKnownCount; ++i) {
      if (kKnown[i].place == ChunkPlace::kAfterPlte && seenAt_[i] != 0) {
        scan_->Find(Rule::kOrder, {kKnown[i].type, std::to_string(seenAt_[i]), "before PLTE",
                                   "after PLTE and before IDAT"});
      }
    }
    // Types 2 and 6 may carry a PLTE as a suggested palette, so only the two grey types are
    // reported.
    if (ihdrOk_ && (colourType_ == 0 || colourType_ == 4)) {
      scan_->Find(Rule::kPlteNotAllowed, {at, ColourTypeWords(colourType_), std::to_string(colourType_)});
    }
    if (length == 0 || length > 768 || length % 3 != 0) {
      // Reached only with a valid length. At bit depth 2 the indices reach 1 << 2 = 4 entries, so
      // a PLTE of 15 bytes, 5 entries, is reported and one of 12 is not. ihdrOk_ guarantees a
      // depth that is valid for the shift.
      scan_->Find(Rule::kPlteLength, {at, Plural(length, "byte", "bytes")});
    } else if (ihdrOk_ && colourType_ == 3 && length / 3 > (1u << bitDepth_)) {
      scan_->Find(Rule::kPlteEntries, {at, Plural(length / 3, "entry", "entries"), std::to_string(bitDepth_),
                                       Plural(1u << bitDepth_, "entry", "entries")});
    }
    paletteEntries_ = length / 3;
    return;
  }
  // Bit 0x20 is what separates lower from upper case in ASCII. The critical chunks PNG defines
  // have returned above, so an upper-case first letter here means an unknown one.
  if ((type[0] & 0x20) == 0) {
    scan_->Find(Rule::kUnknownCritical, {name, at});
    return;
  }
  // No type in kKnown has a lower-case third letter, so this return does not keep a known chunk
  // from its checks.
  if ((type[2] & 0x20) != 0) {
    scan_->Find(Rule::kReservedBit, {name, at});
    return;
  }
  const int k = KnownIndex(type);
  if (k < 0) return;  // an ancillary chunk PNG does not define: allowed anywhere
  const KnownChunk& known = kKnown[k];
  // A repeat is reported once and not checked further, so its place and length add no findings.
  if (known.once && seenAt_[k] != 0) {
    scan_->Find(Rule::kOnce, {name, at});
    return;
  }
  // Keeps the offset of the first chunk of a type, also for those that may repeat. 0 stands for
  // "not seen", which works because a PNG's eight signature bytes come before its first chunk.
  if (seenAt_[k] == 0) seenAt_[k] = offset;
  // Whichever of the two comes second triggers this. Since both may appear once and repeats have
  // returned above, a file gets the finding at most once.
  if ((Is(type, "sRGB") && seenAt_[KnownIndex("iCCP")] != 0) ||
      (Is(type, "iCCP") && seenAt_[KnownIndex("sRGB")] != 0)) {
    scan_->Find(Rule::kSrgbWithIccp, {});
  }
  // For kAfterPlte only the IDAT side is tested here; the PLTE side is settled in the PLTE branch,
  // when that chunk arrives.
  switch (known.place) {
    case ChunkPlace::kAnywhere: break;
    case ChunkPlace::kBeforePlte:
      // IDAT is tested first so that a chunk after both PLTE and IDAT gets one finding, not two.
      if (idatSeen_) {
        order("after IDAT", "before PLTE and IDAT");
      } else if (plteSeen_) {
        order("after PLTE", "before PLTE and IDAT");
      }
      break;
    case ChunkPlace::kBeforeIdat:
    case ChunkPlace::kAfterPlte:
      if (idatSeen_)
        order("after IDAT",
              known.place == ChunkPlace::kAfterPlte ? "after PLTE and before IDAT" : "before IDAT");
      break;
    case ChunkPlace::kAfterIdat:
      if (!idatSeen_) order("before IDAT", "after IDAT");
      break;
  }
  if (known.length >= 0) wrongLength(known.length, std::to_string(known.length));
  // What follows depends on the colour type, which means nothing when the IHDR was missing or
  // wrong.
  if (!ihdrOk_) return;
  const std::string forType = " for colour type " + std::to_string(colourType_);
  if (Is(type, "tRNS") && (colourType_ == 4 || colourType_ == 6)) {
    scan_->Find(Rule::kTrnsNotAllowed, {at, std::to_string(colourType_)});
  } else if (Is(type, "tRNS") && colourType_ == 3) {
    // A tRNS shorter than the palette is allowed, so only a surplus is reported. Without a PLTE so
    // far there is no count to compare with.
    if (plteSeen_ && length > paletteEntries_) {
      scan_->Find(Rule::kTrnsEntries,
                  {at, Plural(length, "entry", "entries"), Plural(paletteEntries_, "entry", "entries")});
    }
  } else if (Is(type, "hIST")) {
    // hIST, unlike tRNS, must match exactly: 16 palette entries need 32 bytes.
    if (plteSeen_)
      wrongLength(static_cast<int32_t>(2 * paletteEntries_),
                  std::to_string(2 * paletteEntries_) + ", 2 for each palette entry");
  } else {
    // -1 comes back for chunks whose length does not depend on the colour type. An sBIT of 4 bytes
    // in an RGB image is reported as not "3 for colour type 2".
    const int32_t want = LengthFor(type, colourType_);
    if (want >= 0) wrongLength(want, std::to_string(want) + forType);
  }
}

// Reads d[0] to d[12], so the caller must pass all 13 bytes of an IHDR. It stores the colour type
// and depth that Chunk and End rely on, and a further call replaces them.
void ChunkRules::Ihdr(const uint8_t* d) {
  const uint32_t width = Be32(d), height = Be32(d + 4);
  const uint8_t depth = d[8], colour = d[9];
  auto field = [&](const char* what, uint64_t value, const std::string& words) {
    scan_->Find(Rule::kIhdrField, {what, std::to_string(value), words});
  };
  bool ok = true;
  if (width == 0 || width > 0x7FFFFFFFu) {
    field("width", width, "not 1 to 2^31 - 1");
    ok = false;
  }
  if (height == 0 || height > 0x7FFFFFFFu) {
    field("height", height, "not 1 to 2^31 - 1");
    ok = false;
  }
  // The depth is judged only for a known colour type. That also keeps the null that
  // ColourTypeWords returns for an unknown one out of the string built below.
  if (ColourTypeWords(colour) == nullptr) {
    field("colour type", colour, "not one PNG defines");
    ok = false;
  } else if (FileBits(colour, depth) == 0) {
    field("bit depth", depth,
          "not one PNG allows for colour type " + std::to_string(colour) + " (" + ColourTypeWords(colour) +
              ")");
    ok = false;
  }
  // These three are reported but leave `ok` alone, because the later checks use only the colour
  // type and the depth.
  if (d[10] != 0) field("compression method", d[10], "not 0");
  if (d[11] != 0) field("filter method", d[11], "not 0");
  if (d[12] > 1) field("interlace method", d[12], "not 0 (none) or 1 (Adam7)");
  // A wrong width or height clears this too, and with it the later checks by colour type.
  ihdrOk_ = ok;
  colourType_ = colour;
  bitDepth_ = depth;
}

// Checks the contents of sRGB, gAMA, pHYs and tIME; other types pass through without a finding.
// Each test asks for the exact size before it indexes `d`, so a chunk of the wrong length is
// skipped here and reported by Chunk alone.
void ChunkRules::Values(const uint8_t* type, uint64_t offset, const std::vector<uint8_t>& d) {
  const std::string name = ChunkName(type);
  const std::string at = std::to_string(offset);
  auto value = [&](const char* what, uint64_t v, const char* allowed) {
    scan_->Find(Rule::kChunkValue, {name, at, what, std::to_string(v), allowed});
  };
  if (Is(type, "sRGB") && d.size() == 1 && d[0] > 3) value("rendering intent", d[0], "0 to 3");
  if (Is(type, "gAMA") && d.size() == 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0)
    value("gamma", 0, "above 0");
  if (Is(type, "pHYs") && d.size() == 9 && d[8] > 1) value("unit", d[8], "0 (none) or 1 (metre)");
  if (Is(type, "tIME") && d.size() == 7) {
    // The year is stored with its high byte first: 0x07 0xE8 gives 7 * 256 + 232 = 2024.
    const uint32_t year = (uint32_t{d[0]} << 8) | d[1];
    if (year == 0) value("year", year, "1 to 65535");
    if (d[2] < 1 || d[2] > 12) value("month", d[2], "1 to 12");
    if (d[3] < 1 || d[3] > 31) value("day", d[3], "1 to 31");
    if (d[4] > 23) value("hour", d[4], "0 to 23");
    if (d[5] > 59) value("minute", d[5], "0 to 59");
    // 60 is allowed for a leap second.
    if (d[6] > 60) value("second", d[6], "0 to 60");
  }
}

// Call after the last chunk. Without an IEND the file may simply have been cut before its image
// data, so a missing IDAT is not held against it.
void ChunkRules::End(bool iendSeen) {
  if (!iendSeen) return;
  if (!idatSeen_) {
    // Chunk makes this test at the first IDAT, which never came here, so the finding cannot appear
    // twice.
    if (colourType_ == 3 && ihdrOk_ && !plteSeen_) scan_->Find(Rule::kPlteMissing, {});
    scan_->Find(Rule::kNoIdat, {});
  }
}

}  // namespace vspng::tool
