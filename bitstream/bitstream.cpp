// The catalogue of families and parts, and what a configuration file's first
// bytes and its size say about it.
#include "bitstream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <limits>
#include <utility>

#include "unicode.h"

namespace qv::bitstream {
namespace {

// Checks the part tables at compile time, answers lookups in them by name or size, and turns the
// start and length of a file into facts and wording. ReadFacts reads the size and the head from
// disk and hands them to Inspect, which fills a FileFacts without touching the disk. Describe and
// WarningFor then build their text from those facts alone, so they depend on how Inspect sets the
// fields together. The lookups share constant tables and hand out pointers into them, so callers
// never free a Die, Part or FamilyTiming.
static_assert(!kFamilies.empty() && !kDies.empty() && !kParts.empty(),
              "the catalogue is not empty");

// The shape the lookups rely on (the generator checks the data's side too):
// rows by family in family order, sizes ascending within a family, and each
// row's parts where it says, pointing back at it.
constexpr bool RowsInOrder() {
    // Walks the rows once at compile time, so a table edit that breaks a rule stops the build.
    // DieOf, FamilyOf and NamesOf index without bounds checks because of what is proved here.
    for (std::size_t i = 0; i < kDies.size(); ++i) {
        const Die& d = kDies[i];
        if (d.family >= kFamilies.size() || d.partCount == 0 || d.bits != d.bytes * 8)
            return false;
        // Has to come before the loop below, which indexes kParts up to this sum.
        if (d.firstPart + d.partCount > kParts.size())
            return false;
        for (std::size_t p = d.firstPart; p < d.firstPart + d.partCount; ++p)
            if (kParts[p].die != i || kParts[p].bytes != d.bytes)
                return false;
        // The first row has no predecessor to compare with, so it must simply start at part 0.
        if (i == 0) {
            if (d.firstPart != 0)
                return false;
            continue;
        }
        // Each row's parts begin right where the previous row's end, with no gap or overlap: a row
        // with firstPart 4 and partCount 3 must be followed by one with firstPart 7.
        const Die& before = kDies[i - 1];
        if (d.firstPart != before.firstPart + before.partCount)
            return false;
        if (d.family < before.family)
            return false;
        // Equal sizes are refused within one family but allowed across families, which is why a
        // size lookup returns a list of rows.
        if (d.family == before.family && d.bytes <= before.bytes)
            return false;
    }
    // Together with the contiguity check this proves that every part belongs to exactly one row.
    const Die& last = kDies.back();
    return last.firstPart + last.partCount == kParts.size();
}
static_assert(RowsInOrder(), "the catalogue's rows and parts are in order");

// Compares whole names without regard to case. The casts matter because toupper is undefined for
// negative char values, and the final test rejects a name that is only the beginning of the other.
bool SameName(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsTextByte(std::uint8_t b) {
    return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\r' || b == '\n';
}

// Printable ASCII, tabs and line ends, and UTF-8 sequences (a README with a
// dash in it is text too). A sequence cut off by the end of the head counts.
bool LooksLikeText(const std::uint8_t* p, std::size_t n) {
    if (n == 0)
        return false;
    // Steps by whole characters: the bytes E2 80 93 give more = 2, both followers pass the
    // 10xxxxxx test, and i moves on by 3.
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        if (IsTextByte(b)) {
            ++i;
            continue;
        }
        // The ranges leave out C0, C1 and F5 to FF, which cannot begin a valid UTF-8 sequence. A
        // file that starts with 0xFF padding is therefore never taken for text.
        std::size_t more = 0;
        if (b >= 0xC2 && b <= 0xDF)
            more = 1;
        else if (b >= 0xE0 && b <= 0xEF)
            more = 2;
        else if (b >= 0xF0 && b <= 0xF4)
            more = 3;
        else
            return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if (i + k >= n)
                return true;  // cut off at the end of what was read
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += more + 1;
    }
    return true;
}

std::string Join(const std::vector<std::string>& names, const char* separator) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out += separator;
        out += name;
    }
    return out;
}

std::string Bytes(std::uint64_t n) {
    return GroupThousands(n) + (n == 1 ? " byte" : " bytes");
}

// Gives two upper-case digits at all times, so 10 becomes 0x0A.
std::string Hex(std::uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0x0F];
}

// The names of every row's parts, row after row.
std::vector<std::string> NamesOfAll(const std::vector<const Die*>& dies) {
    std::vector<std::string> names;
    for (const Die* d : dies)
        for (auto& name : NamesOf(*d)) names.push_back(std::move(name));
    return names;
}

// The catalogue's parts around a size that is no part's: the largest size
// below it and the smallest above it, each with its parts' names.
std::string Neighbours(std::uint64_t size) {
    // Zero stands for "none found yet". SizeLine calls this only for BetweenParts, where a smaller
    // and a larger row both exist, so neither stays zero.
    std::uint64_t below = 0;
    std::uint64_t above = 0;
    for (const auto& d : kDies) {
        if (d.bytes < size && d.bytes > below)
            below = d.bytes;
        if (d.bytes > size && (above == 0 || d.bytes < above))
            above = d.bytes;
    }
    return Join(PartsOfSize(below), "/") + " (" + Bytes(below) + ") and " +
           Join(PartsOfSize(above), "/") + " (" + Bytes(above) + ")";
}

// The start of the file, for Describe: what comes first, said as a clause.
std::string StartLine(const FileFacts& f) {
    // The order of these tests matters: each return narrows what the later lines may assume, down
    // to which optional fields can be dereferenced.
    if (f.size == 0)
        return "the file is empty";
    if (f.headBytes == 0)
        return "its first bytes were not looked at";
    if (f.looksLikeText)
        return "looks like text, not like a raw bitstream";
    const std::string padding = Bytes(f.paddingBytes) + " of 0xFF padding";
    if (f.startsLikeRaw)
        return "starts like a raw bitstream: " + padding + ", sync byte 0x6A at offset " +
               GroupThousands(*f.syncOffset);
    std::string line = "does not start like a raw bitstream: ";
    // A sync byte that gets this far had too little padding before it, since enough padding has
    // already returned above.
    if (f.syncOffset)
        return line + "sync byte 0x6A at offset " + GroupThousands(*f.syncOffset) + " after only " +
               padding + " (at least " + GroupThousands(kMinPaddingBytes) + " come first)";
    // With no padding and a non-empty head, Inspect has set byteAfterPadding to the file's first
    // byte, so the dereference holds.
    if (f.paddingBytes == 0)
        return line + "no 0xFF padding, it starts with " + Hex(*f.byteAfterPadding);
    if (f.byteAfterPadding)
        return line + padding + ", then " + Hex(*f.byteAfterPadding) +
               " where the sync byte 0x6A belongs";
    // Here the whole head was 0xFF. Only when the padding is as long as the file can the text
    // speak of every byte; otherwise just the part that was read is known.
    if (f.paddingBytes == f.size)
        return line + "every byte is 0xFF, there is no sync byte";
    return line + "its first " + Bytes(f.paddingBytes) + " are all 0xFF, with no sync byte";
}

// Where the size stands against the catalogue, for Describe.
std::string SizeLine(const FileFacts& f) {
    // Empty adds no line because StartLine has already said so.
    switch (f.sizeFit) {
        case SizeFit::Empty:
            return "";
        case SizeFit::PartSize:
            return "uncompressed size of: " + NameParts(f.diesOfSize);
        case SizeFit::BetweenParts:
            return "uncompressed size of no part: it lies between " + Neighbours(f.size);
        case SizeFit::AboveLargest:
            return "larger than every part's uncompressed size (" +
                   Join(PartsOfSize(LargestPartBytes()), "/") + ", " + Bytes(LargestPartBytes()) +
                   ")";
        case SizeFit::BelowSmallest:
            return "smaller than every part's uncompressed size (" +
                   Join(PartsOfSize(SmallestPartBytes()), "/") + ", " + Bytes(SmallestPartBytes()) +
                   ")";
    }
    return "";
}

// What a file that may be compressed could be, for Describe; empty for one
// that may not.
std::string CompressedLine(const FileFacts& f) {
    if (!f.possiblyCompressed)
        return "";
    std::string line = "possibly a compressed bitstream: compression typically makes a file " +
                       std::to_string(kCompressionSavesLeastPercent) + " to " +
                       std::to_string(kCompressionSavesMostPercent) + "% smaller";
    // The list can be empty when no part's size falls in the compression range; the general
    // sentence then stands alone.
    if (!f.compressedFrom.empty())
        line += ", so it could be one for " + NameParts(f.compressedFrom);
    return line;
}

// Why a file does not look like a raw bitstream, for WarningFor.
std::string Reason(const FileFacts& f) {
    // Follows the same order of cases as StartLine, so the two texts agree. WarningFor calls it
    // only for files that fail LooksLikeRawBitstream, which is why a sync byte here means too
    // little padding.
    if (f.size == 0)
        return "it is empty";
    if (f.headBytes == 0)
        return "its first bytes were not looked at";
    if (f.looksLikeText)
        return "it looks like text";
    if (f.syncOffset)
        return "only " + Bytes(f.paddingBytes) + " of 0xFF padding before the sync byte 0x6A";
    if (f.paddingBytes == 0)
        return "it does not start with 0xFF padding";
    if (f.byteAfterPadding)
        return "no sync byte 0x6A after its 0xFF padding";
    if (f.paddingBytes == f.size)
        return "every byte is 0xFF";
    return "its first " + Bytes(f.paddingBytes) + " are all 0xFF, with no sync byte";
}

}  // namespace

// Returns null for an unknown name; otherwise the pointer is into the constant table and stays
// valid.
const Part* FindPart(const std::string& name) {
    for (const auto& p : kParts)
        if (SameName(name, p.name))
            return &p;
    return nullptr;
}

const FamilyTiming* FindFamily(const std::string& name) {
    for (const auto& f : kFamilies)
        if (SameName(name, f.family))
            return &f;
    return nullptr;
}

const Die& DieOf(const Part& part) {
    return kDies[part.die];
}

const FamilyTiming& FamilyOf(const Die& die) {
    return kFamilies[die.family];
}

std::vector<std::string> NamesOf(const Die& die) {
    std::vector<std::string> names;
    for (std::size_t p = die.firstPart; p < die.firstPart + die.partCount; ++p)
        names.emplace_back(kParts[p].name);
    return names;
}

// An unknown name gives 0, so callers must treat 0 as "no such part" and not as a size.
std::uint64_t PartBytes(const std::string& name) {
    const Part* part = FindPart(name);
    return part ? part->bytes : 0;
}

std::vector<std::string> PartNames() {
    std::vector<std::string> names;
    for (const auto& p : kParts) names.emplace_back(p.name);
    return names;
}

std::vector<std::string> PartsOfSize(std::uint64_t bytes) {
    return NamesOfAll(DiesOfSize(bytes));
}

std::vector<const Die*> DiesOfSize(std::uint64_t bytes) {
    return DiesWithin(bytes, bytes);
}

// Both ends are included, so DiesOfSize can pass the same value twice. Rows come back in catalogue
// order, and low above high gives an empty list.
std::vector<const Die*> DiesWithin(std::uint64_t low, std::uint64_t high) {
    std::vector<const Die*> dies;
    for (const auto& d : kDies)
        if (d.bytes >= low && d.bytes <= high)
            dies.push_back(&d);
    return dies;
}

std::vector<const Die*> DiesCompressedTo(std::uint64_t bytes) {
    // 100 * bytes lies between (100 - most) and (100 - least) percent of the
    // uncompressed size; no overflow for any file a disk holds.
    std::vector<const Die*> dies;
    // Beyond this limit the multiplication by 100 would wrap round and could match unrelated rows.
    // The same guard on d.bytes covers both products below, as their percentages are at most 100.
    if (bytes > std::numeric_limits<std::uint64_t>::max() / 100)
        return dies;
    for (const auto& d : kDies) {
        if (d.bytes > std::numeric_limits<std::uint64_t>::max() / 100)
            continue;
        // Whole-number arithmetic avoids rounding at the edges, and both edges count. If the
        // savings were 20 to 60 percent, a 1,000-byte part would match files of 400 to 800 bytes.
        if (bytes * 100 >= d.bytes * (100 - kCompressionSavesMostPercent) &&
            bytes * 100 <= d.bytes * (100 - kCompressionSavesLeastPercent))
            dies.push_back(&d);
    }
    return dies;
}

std::uint64_t SmallestPartBytes() {
    // Every row is scanned because sizes ascend only within a family, so the first row need not be
    // the smallest. Reading front() relies on the assertion that the tables are not empty.
    std::uint64_t smallest = kDies.front().bytes;
    for (const auto& d : kDies) smallest = std::min(smallest, d.bytes);
    return smallest;
}

std::uint64_t LargestPartBytes() {
    std::uint64_t largest = 0;
    for (const auto& d : kDies) largest = std::max(largest, d.bytes);
    return largest;
}

std::string NameParts(const std::vector<const Die*>& dies) {
    // Each family's names, families in the order they first come.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> groups;
    // Groups sit in a vector, not a map, to keep the order of first appearance. The iterator is
    // taken from insert because growing the vector invalidates the old one.
    for (const Die* d : dies) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [d](const auto& g) { return g.first == d->family; });
        if (group == groups.end())
            group = groups.insert(groups.end(), {d->family, {}});
        for (auto& name : NamesOf(*d)) group->second.push_back(std::move(name));
    }
    std::string out;
    for (const auto& [family, names] : groups) {
        if (!out.empty())
            out += ", ";
        out += Join(names, ", ");
        // The family is added once, after its whole group, unless every name already begins with
        // it and a space. For a family "X", names "X 1" and "X 2" stay as they are, while "A1" and
        // "A2" become "A1, A2 (X)".
        const std::string prefix = std::string(kFamilies[family].family) + " ";
        const bool named = std::all_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return StartsWith(n, prefix); });
        if (!named)
            out += std::string(" (") + kFamilies[family].family + ")";
    }
    return out;
}

FileFacts Inspect(const std::uint8_t* head, std::size_t headBytes, std::uint64_t fileBytes) {
    FileFacts f;
    f.size = fileBytes;
    // A null head counts as no bytes looked at, and a head longer than the file is cut to the
    // file's size, so the scans below stay within both.
    if (!head)
        headBytes = 0;
    if (headBytes > fileBytes)
        headBytes = static_cast<std::size_t>(fileBytes);
    f.headBytes = headBytes;

    while (f.paddingBytes < headBytes && head[f.paddingBytes] == kPaddingByte) ++f.paddingBytes;
    // Left unset when the head is all padding or empty; StartLine and Reason use that to tell
    // "wrong byte" from "no byte seen".
    if (f.paddingBytes < headBytes)
        f.byteAfterPadding = head[f.paddingBytes];
    // An unset optional never equals the sync byte. Offsets count from zero, so 40 padding bytes
    // at offsets 0 to 39 put the sync byte at offset 40, the padding count itself. A file starting
    // directly with the sync byte gets no offset.
    if (f.paddingBytes > 0 && f.byteAfterPadding == kSyncByte)
        f.syncOffset = f.paddingBytes;
    f.startsLikeRaw = f.syncOffset && f.paddingBytes >= kMinPaddingBytes;
    f.looksLikeText = LooksLikeText(head, headBytes);

    // Zero is tested first because it would otherwise count as below the smallest part.
    if (fileBytes == 0)
        f.sizeFit = SizeFit::Empty;
    else if (fileBytes < SmallestPartBytes())
        f.sizeFit = SizeFit::BelowSmallest;
    else if (fileBytes > LargestPartBytes())
        f.sizeFit = SizeFit::AboveLargest;
    else {
        f.diesOfSize = DiesOfSize(fileBytes);
        f.partsOfSize = NamesOfAll(f.diesOfSize);
        // Only an exact match is a part size; one byte more or less than a part's size lands in
        // another class.
        f.sizeFit = f.diesOfSize.empty() ? SizeFit::BetweenParts : SizeFit::PartSize;
    }

    // Needs sizeFit and the start flags set above. An exact part size is taken as uncompressed,
    // and a file above the largest part is not what compression would produce.
    f.possiblyCompressed = LooksLikeRawBitstream(f) && (f.sizeFit == SizeFit::BelowSmallest ||
                                                        f.sizeFit == SizeFit::BetweenParts);
    if (f.possiblyCompressed)
        f.compressedFrom = DiesCompressedTo(fileBytes);
    return f;
}

bool LooksLikeRawBitstream(const FileFacts& facts) {
    return facts.startsLikeRaw && !facts.looksLikeText;
}

std::string Describe(const FileFacts& facts) {
    std::string out = "size: " + Bytes(facts.size) + "\n" + StartLine(facts);
    for (const std::string& line : {SizeLine(facts), CompressedLine(facts)})
        if (!line.empty())
            out += "\n" + line;
    return out;
}

// An empty string means no warning. Only the first bytes decide this; an odd size alone gives no
// warning.
std::string WarningFor(const FileFacts& facts, const std::string& name) {
    if (LooksLikeRawBitstream(facts))
        return "";
    return name + " does not look like a raw bitstream (" + Reason(facts) +
           "): it is sent as it is";
}

Expected<FileFacts> ReadFacts(const std::string& path) {
    // Says which step failed, with the system's reason when it left one and
    // `otherwise` when it did not.
    auto fail = [&](const char* what, int reason, const char* otherwise) {
        std::string text = std::string("cannot ") + what + " \"" + path + "\"";
        const char* why = reason != 0 ? std::strerror(reason) : otherwise;
        if (why)
            text += std::string(": ") + why;
        return Failure::Input(std::move(text));
    };

    // errno is cleared before each step because successful calls do not reset it, and a stale
    // value would be reported as the reason for this failure.
    errno = 0;
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    if (!in)
        return fail("open", errno, nullptr);

    errno = 0;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0)
        return fail("find the size of", errno, nullptr);
    const std::uint64_t size = static_cast<std::uint64_t>(end);

    // Short files are read whole and longer ones only up to kHeadBytes, so memory use does not
    // grow with the file.
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)));
    errno = 0;
    in.seekg(0, std::ios::beg);
    // An empty file skips the read; gcount is then 0, matches the empty head, and the file is
    // reported as empty instead of as a read error.
    if (!head.empty())
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A folder opens on some systems and fails here.
    if (!in || static_cast<std::size_t>(in.gcount()) != head.size())
        return fail("read", errno, "it ended early");

    // The full size goes along with the head, so Inspect can tell a head that is the entire file
    // from one that is only its start.
    return Inspect(head.data(), head.size(), size);
}

std::string GroupThousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    // A comma goes in wherever the digits still to come are a multiple of three: for 1234567 that
    // is at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test on i prevents a
    // leading comma for 123.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace qv::bitstream
