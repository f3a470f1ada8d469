// The catalogue of parts and what a configuration file's first and last
// bytes and its size say about it.
#include "bitstream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>

namespace qv::bitstream {
namespace {

static_assert(kParts.size() > 0, "the catalogue is not empty");

constexpr bool SortedBySize() {
    for (std::size_t i = 1; i < kParts.size(); ++i)
        if (kParts[i].bytes < kParts[i - 1].bytes) return false;
    return true;
}
static_assert(SortedBySize(), "the catalogue lists its parts smallest first");

bool SameName(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool IsTextByte(std::uint8_t b) {
    return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\r' || b == '\n';
}

// Printable ASCII, tabs and line ends, and UTF-8 sequences (a README with a
// dash in it is text too). A sequence cut off by the end of the head counts.
bool LooksLikeText(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return false;
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        if (IsTextByte(b)) {
            ++i;
            continue;
        }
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
            if (i + k >= n) return true;  // cut off at the end of what was read
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

std::string Join(const std::vector<std::string>& names, const char* separator) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

std::string Bytes(std::uint64_t n) {
    return GroupThousands(n) + (n == 1 ? " byte" : " bytes");
}

std::string Hex(std::uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[b >> 4] + kDigits[b & 0x0F];
}

// The catalogue's parts around a size that is no part's: the largest size
// below it and the smallest above it, each with its parts' names.
std::string Neighbours(std::uint64_t size) {
    std::uint64_t below = 0;
    std::uint64_t above = 0;
    for (const auto& p : kParts) {
        if (p.bytes < size) below = p.bytes;
        if (p.bytes > size && above == 0) above = p.bytes;
    }
    return Join(PartsOfSize(below), "/") + " (" + Bytes(below) + ") and " +
           Join(PartsOfSize(above), "/") + " (" + Bytes(above) + ")";
}

// The start of the file, for Describe: what comes first, said as a clause.
std::string StartLine(const FileFacts& f) {
    if (f.size == 0) return "the file is empty";
    if (f.headBytes == 0) return "its first bytes were not looked at";
    if (f.looksLikeText) return "looks like text, not like a raw bitstream";
    const std::string padding = Bytes(f.paddingBytes) + " of 0xFF padding";
    if (f.startsLikeRaw)
        return "starts like a raw bitstream: " + padding + ", sync byte 0x6A at offset " +
               GroupThousands(*f.syncOffset);
    std::string line = "does not start like a raw bitstream: ";
    if (f.syncOffset)
        return line + "sync byte 0x6A at offset " + GroupThousands(*f.syncOffset) + " after only " +
               padding + " (at least " + GroupThousands(kMinPaddingBytes) + " come first)";
    if (f.paddingBytes == 0) return line + "no 0xFF padding, it starts with " + Hex(*f.byteAfterPadding);
    if (f.byteAfterPadding)
        return line + padding + ", then " + Hex(*f.byteAfterPadding) +
               " where the sync byte 0x6A belongs";
    if (f.paddingBytes == f.size) return line + "every byte is 0xFF, there is no sync byte";
    return line + "its first " + Bytes(f.paddingBytes) + " are all 0xFF, with no sync byte";
}

// Where the size stands against the catalogue, for Describe.
std::string SizeLine(const FileFacts& f) {
    switch (f.sizeFit) {
    case SizeFit::Empty:
        return "";
    case SizeFit::PartSize:
        return "uncompressed size of: " + Join(f.partsOfSize, ", ");
    case SizeFit::BetweenParts:
        return "uncompressed size of no part: it lies between " + Neighbours(f.size);
    case SizeFit::AboveLargest:
        return "larger than every part's uncompressed size (" +
               Join(PartsOfSize(LargestPartBytes()), "/") + ", " + Bytes(LargestPartBytes()) +
               ")";
    case SizeFit::BelowSmallest: {
        std::string line = "smaller than every part's uncompressed size (" +
                           Join(PartsOfSize(SmallestPartBytes()), "/") + ", " +
                           Bytes(SmallestPartBytes()) + ")";
        if (f.likelyCompressed) return line + ": likely a compressed bitstream";
        if (f.startsLikeRaw && f.tailSeen)
            return line + ", but it does not end in 0xFF padding as a compressed bitstream does";
        return line;
    }
    }
    return "";
}

// Why a file does not look like a raw bitstream, for WarningFor.
std::string Reason(const FileFacts& f) {
    if (f.size == 0) return "it is empty";
    if (f.headBytes == 0) return "its first bytes were not looked at";
    if (f.looksLikeText) return "it looks like text";
    if (f.syncOffset)
        return "only " + Bytes(f.paddingBytes) + " of 0xFF padding before the sync byte 0x6A";
    if (f.paddingBytes == 0) return "it does not start with 0xFF padding";
    if (f.byteAfterPadding) return "no sync byte 0x6A after its 0xFF padding";
    if (f.paddingBytes == f.size) return "every byte is 0xFF";
    return "its first " + Bytes(f.paddingBytes) + " are all 0xFF, with no sync byte";
}

}  // namespace

std::uint64_t PartBytes(const std::string& name) {
    for (const auto& p : kParts)
        if (SameName(name, p.name)) return p.bytes;
    return 0;
}

std::vector<std::string> PartNames() {
    std::vector<std::string> names;
    for (const auto& p : kParts) names.emplace_back(p.name);
    return names;
}

std::vector<std::string> PartsOfSize(std::uint64_t bytes) {
    std::vector<std::string> names;
    for (const auto& p : kParts)
        if (p.bytes == bytes) names.emplace_back(p.name);
    return names;
}

std::uint64_t SmallestPartBytes() { return kParts.front().bytes; }

std::uint64_t LargestPartBytes() { return kParts.back().bytes; }

FileFacts Inspect(const std::uint8_t* head, std::size_t headBytes, std::uint64_t fileBytes,
                  const std::uint8_t* tail, std::size_t tailBytes) {
    FileFacts f;
    f.size = fileBytes;
    if (!head) headBytes = 0;
    if (headBytes > fileBytes) headBytes = static_cast<std::size_t>(fileBytes);
    f.headBytes = headBytes;

    while (f.paddingBytes < headBytes && head[f.paddingBytes] == kPaddingByte) ++f.paddingBytes;
    if (f.paddingBytes < headBytes) f.byteAfterPadding = head[f.paddingBytes];
    if (f.paddingBytes > 0 && f.byteAfterPadding == kSyncByte) f.syncOffset = f.paddingBytes;
    f.startsLikeRaw = f.syncOffset && f.paddingBytes >= kMinPaddingBytes;
    f.looksLikeText = LooksLikeText(head, headBytes);

    if (fileBytes == 0)
        f.sizeFit = SizeFit::Empty;
    else if (fileBytes < SmallestPartBytes())
        f.sizeFit = SizeFit::BelowSmallest;
    else if (fileBytes > LargestPartBytes())
        f.sizeFit = SizeFit::AboveLargest;
    else {
        f.partsOfSize = PartsOfSize(fileBytes);
        f.sizeFit = f.partsOfSize.empty() ? SizeFit::BetweenParts : SizeFit::PartSize;
    }

    if (tail && tailBytes > 0 && fileBytes > 0) {
        if (tailBytes > fileBytes) {
            tail += tailBytes - static_cast<std::size_t>(fileBytes);
            tailBytes = static_cast<std::size_t>(fileBytes);
        }
        f.tailSeen = true;
        while (f.tailPaddingBytes < tailBytes &&
               tail[tailBytes - 1 - f.tailPaddingBytes] == kPaddingByte)
            ++f.tailPaddingBytes;
    }
    f.likelyCompressed = f.sizeFit == SizeFit::BelowSmallest && f.startsLikeRaw &&
                         (!f.tailSeen || f.tailPaddingBytes >= kMinTailPaddingBytes);
    return f;
}

bool LooksLikeRawBitstream(const FileFacts& facts) {
    return facts.startsLikeRaw && !facts.looksLikeText;
}

std::string Describe(const FileFacts& facts) {
    std::string out = "size: " + Bytes(facts.size) + "\n" + StartLine(facts);
    const std::string size = SizeLine(facts);
    if (!size.empty()) out += "\n" + size;
    return out;
}

std::string WarningFor(const FileFacts& facts, const std::string& name) {
    if (LooksLikeRawBitstream(facts)) return "";
    return name + " does not look like a raw bitstream (" + Reason(facts) +
           "): it is sent as it is";
}

bool ReadFacts(const std::string& path, FileFacts* facts, std::string* error) {
    // Says which step failed, with the system's reason when it left one and
    // `otherwise` when it did not.
    auto fail = [&](const char* what, int reason, const char* otherwise) {
        if (error) {
            *error = std::string("cannot ") + what + " \"" + path + "\"";
            const char* why = reason != 0 ? std::strerror(reason) : otherwise;
            if (why) *error += std::string(": ") + why;
        }
        return false;
    };

    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("open", errno, nullptr);

    errno = 0;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) return fail("find the size of", errno, nullptr);
    const std::uint64_t size = static_cast<std::uint64_t>(end);

    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)));
    errno = 0;
    in.seekg(0, std::ios::beg);
    if (!head.empty()) in.read(reinterpret_cast<char*>(head.data()),
                               static_cast<std::streamsize>(head.size()));
    // A folder opens on some systems and fails here.
    if (!in || static_cast<std::size_t>(in.gcount()) != head.size())
        return fail("read", errno, "it ended early");

    // The tail lies within the head for a file no longer than the head.
    std::vector<std::uint8_t> tail;
    if (size > head.size()) {
        tail.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailBytes)));
        errno = 0;
        in.seekg(static_cast<std::streamoff>(size - tail.size()), std::ios::beg);
        in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
        if (!in || static_cast<std::size_t>(in.gcount()) != tail.size())
            return fail("read", errno, "it ended early");
    } else {
        tail = head;
    }

    if (facts) *facts = Inspect(head.data(), head.size(), size, tail.data(), tail.size());
    return true;
}

std::string GroupThousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace qv::bitstream
